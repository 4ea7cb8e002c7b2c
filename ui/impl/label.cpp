#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/canvas.h"

namespace ui {
namespace {

constexpr UINT kHorizontal = DT_LEFT | DT_CENTER | DT_RIGHT;
constexpr UINT kVertical = DT_TOP | DT_VCENTER | DT_BOTTOM;

}  // namespace

std::string_view CLabelUI::GetClass() const {
    return "LabelUI";
}

void CLabelUI::SetAttribute(std::string_view name, std::string_view value) {
    const auto flag = [&](UINT bit) {
        SetTextStyle(ParseBool(value) ? (textStyle_ | bit) : (textStyle_ & ~bit));
    };
    if (name == "font") {
        SetFont(ParseInt(value));
    } else if (name == "textcolor") {
        SetTextColor(ParseColor(value).value_or(0));
    } else if (name == "disabledtextcolor") {
        SetDisabledTextColor(ParseColor(value).value_or(0));
    } else if (name == "textpadding") {
        SetTextPadding(ParseRect(value));
    } else if (name == "align") {
        const UINT h = value == "center" ? DT_CENTER : value == "right" ? DT_RIGHT : DT_LEFT;
        SetTextStyle((textStyle_ & ~kHorizontal) | h);
    } else if (name == "valign") {
        const UINT v = value == "top" ? DT_TOP : value == "bottom" ? DT_BOTTOM : DT_VCENTER;
        SetTextStyle((textStyle_ & ~kVertical) | v);
    } else if (name == "endellipsis") {
        flag(DT_END_ELLIPSIS);
    } else if (name == "wordbreak" || name == "multiline") {
        flag(DT_WORDBREAK);
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

void CLabelUI::SetFont(int index) {
    font_ = index;
    Invalidate();
}

void CLabelUI::SetTextColor(std::uint32_t color) {
    textColor_ = color;
    Invalidate();
}

void CLabelUI::SetDisabledTextColor(std::uint32_t color) {
    disabledTextColor_ = color;
    Invalidate();
}

void CLabelUI::SetTextStyle(UINT style) {
    textStyle_ = style;
    Invalidate();
}

void CLabelUI::SetTextPadding(const RECT& padding) {
    textPadding_ = padding;
    Invalidate();
}

std::uint32_t CLabelUI::CurrentTextColor() const {
    return IsEnabled() ? textColor_ : disabledTextColor_;
}

RECT CLabelUI::TextRect() const {
    const RECT& pos = GetPos();
    return {pos.left + textPadding_.left, pos.top + textPadding_.top,
            pos.right - textPadding_.right, pos.bottom - textPadding_.bottom};
}

void CLabelUI::PaintText(Canvas& canvas) {
    canvas.DrawText(GetText(), font_, CurrentTextColor(), TextRect(), textStyle_);
}

CTextUI::CTextUI() {
    textStyle_ = DT_LEFT | DT_TOP | DT_WORDBREAK;
}

std::string_view CTextUI::GetClass() const {
    return "TextUI";
}

}  // namespace ui
