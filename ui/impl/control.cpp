#include <algorithm>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/canvas.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

// The focus mark is a ring of this width, this far outside the control.
constexpr int kFocusRingSize = 2;
constexpr int kFocusRingGap = 1;
constexpr int kFocusRingRound = 4;
constexpr int kFocusRingReach = kFocusRingSize + kFocusRingGap;

RECT Inflate(const RECT& rc, int by) {
    return {rc.left - by, rc.top - by, rc.right + by, rc.bottom + by};
}

}  // namespace

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
    if (manager_ != nullptr) {
        manager_->ReapObjects(this);
    }
}

std::string_view CControlUI::GetClass() const {
    return "ControlUI";
}

void CControlUI::SetAttribute(std::string_view name, std::string_view value) {
    const auto color = [&] { return ParseColor(value).value_or(0); };
    if (name == "name") {
        SetName(value);
    } else if (name == "text") {
        SetText(platform::Utf8ToUtf16(value));
    } else if (name == "tooltip") {
        SetToolTip(platform::Utf8ToUtf16(value));
    } else if (name == "userdata") {
        SetUserData(platform::Utf8ToUtf16(value));
    } else if (name == "pos") {
        SetFloatPos(ParseRect(value));
    } else if (name == "float") {
        SetFloat(ParseBool(value));
    } else if (name == "padding") {
        SetPadding(ParseRect(value));
    } else if (name == "width") {
        SetFixedWidth(ParseInt(value));
    } else if (name == "height") {
        SetFixedHeight(ParseInt(value));
    } else if (name == "bkcolor" || name == "bkcolor1") {
        SetBkColor(color());
    } else if (name == "bkcolor2") {
        SetBkColor2(color());
    } else if (name == "bordercolor") {
        SetBorderColor(color());
    } else if (name == "focusbordercolor") {
        SetFocusBorderColor(color());
    } else if (name == "bordersize") {
        SetBorderSize(ParseInt(value));
    } else if (name == "borderround") {
        SetBorderRound(ParseSize(value).cx);
    } else if (name == "bkimage") {
        SetBkImage(value);
    } else if (name == "visible") {
        SetVisible(ParseBool(value));
    } else if (name == "enabled") {
        SetEnabled(ParseBool(value));
    } else if (name == "mouse") {
        SetMouseEnabled(ParseBool(value));
    } else if (name == "keyboard") {
        SetKeyboardEnabled(ParseBool(value));
    }
}

void CControlUI::ApplyAttributeList(std::string_view list) {
    for (const auto& [name, value] : ParseAttributeList(list)) {
        SetAttribute(name, value);
    }
}

void CControlUI::SetText(std::u16string_view text) {
    if (text_ == text) {
        return;
    }
    text_ = text;
    Invalidate();
}

bool CControlUI::IsVisible() const {
    return visible_ && (parent_ == nullptr || parent_->IsVisible());
}

void CControlUI::SetVisible(bool visible) {
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    if (manager_ != nullptr) {
        manager_->ControlStateChanged();
    }
}

bool CControlUI::IsEnabled() const {
    return enabled_ && (parent_ == nullptr || parent_->IsEnabled());
}

void CControlUI::SetEnabled(bool enabled) {
    if (enabled_ == enabled) {
        return;
    }
    enabled_ = enabled;
    Invalidate();
    if (manager_ != nullptr) {
        manager_->ControlStateChanged();
    }
}

void CControlUI::SetPos(const RECT& rc) {
    if (pos_ == rc) {
        return;
    }
    Invalidate();
    pos_ = rc;
    Invalidate();
}

void CControlUI::SetFloat(bool floating) {
    float_ = floating;
    NeedParentUpdate();
}

void CControlUI::SetFloatPos(const RECT& rc) {
    floatPos_ = rc;
    fixed_ = {rc.Width(), rc.Height()};
    NeedParentUpdate();
}

void CControlUI::SetFixedWidth(int cx) {
    fixed_.cx = std::max(cx, 0);
    NeedParentUpdate();
}

void CControlUI::SetFixedHeight(int cy) {
    fixed_.cy = std::max(cy, 0);
    NeedParentUpdate();
}

void CControlUI::SetPadding(const RECT& padding) {
    padding_ = padding;
    NeedParentUpdate();
}

void CControlUI::SetBkColor(std::uint32_t color) {
    bkColor_ = color;
    Invalidate();
}

void CControlUI::SetBkColor2(std::uint32_t color) {
    bkColor2_ = color;
    Invalidate();
}

void CControlUI::SetBorderColor(std::uint32_t color) {
    borderColor_ = color;
    Invalidate();
}

void CControlUI::SetFocusBorderColor(std::uint32_t color) {
    focusBorderColor_ = color;
    Invalidate();
}

void CControlUI::SetBorderSize(int size) {
    borderSize_ = std::max(size, 0);
    Invalidate();
}

void CControlUI::SetBorderRound(int radius) {
    borderRound_ = std::max(radius, 0);
    Invalidate();
}

void CControlUI::SetBkImage(std::string_view image) {
    bkImage_ = image;
    Invalidate();
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
    manager_ = manager;
    parent_ = parent;
}

CControlUI* CControlUI::FindControl(std::string_view name) {
    return name_ == name ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(POINT pt) {
    return visible_ && mouse_ && pos_.Contains(pt) ? this : nullptr;
}

void CControlUI::ForEach(const std::function<void(CControlUI&)>& visit) {
    visit(*this);
}

bool CControlUI::IsFocused() const {
    return manager_ != nullptr && manager_->GetFocus() == this;
}

void CControlUI::SetFocus() {
    if (manager_ != nullptr) {
        manager_->SetFocus(this);
    }
}

bool CControlUI::Activate() {
    return false;
}

void CControlUI::Invalidate() {
    // With the room of the focus mark, which lies outside.
    if (manager_ != nullptr && !pos_.IsEmpty()) {
        manager_->Invalidate(Inflate(pos_, kFocusRingReach));
    }
}

void CControlUI::NeedParentUpdate() {
    if (manager_ != nullptr) {
        manager_->NeedUpdate();
    }
}

SIZE CControlUI::EstimateSize(SIZE) {
    return fixed_;
}

void CControlUI::DoEvent(TEventUI&) {}

void CControlUI::DoPaint(Canvas& canvas, const RECT&) {
    if (!canvas.IsVisible(pos_)) {
        return;
    }
    PaintBkColor(canvas);
    PaintBkImage(canvas);
    PaintStatusImage(canvas);
    PaintText(canvas);
    PaintBorder(canvas);
}

void CControlUI::PaintBkColor(Canvas& canvas) {
    if (bkColor2_ != 0 && bkColor_ != 0) {
        canvas.FillGradient(pos_, bkColor_, bkColor2_);
    } else {
        canvas.FillRoundRect(pos_, borderRound_, bkColor_);
    }
}

void CControlUI::PaintBkImage(Canvas& canvas) {
    if (!bkImage_.empty()) {
        canvas.DrawImage(bkImage_, pos_);
    }
}

void CControlUI::PaintStatusImage(Canvas&) {}

void CControlUI::PaintText(Canvas&) {}

void CControlUI::PaintBorder(Canvas& canvas) {
    canvas.DrawBorder(pos_, borderSize_, borderRound_, borderColor_);
}

void CControlUI::PaintFocusMark(Canvas& canvas) {
    canvas.DrawBorder(Inflate(pos_, kFocusRingReach), kFocusRingSize,
                      std::max(borderRound_, kFocusRingRound) + kFocusRingReach, focusBorderColor_);
}

}  // namespace ui
