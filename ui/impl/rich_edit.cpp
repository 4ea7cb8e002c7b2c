#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/canvas.h"
#include "ui/impl/text_layout.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

constexpr std::uint32_t kCompositionColor = 0xFF4F46E5;

bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// How many code units the character before (or at) `at` takes; a
// carriage return and line feed count as one break.
std::size_t UnitsBefore(const std::u16string& text, std::size_t at) {
    if (at >= 2 && ((IsLow(text[at - 1]) && IsHigh(text[at - 2])) ||
                    (text[at - 1] == u'\n' && text[at - 2] == u'\r'))) {
        return 2;
    }
    return at > 0 ? 1 : 0;
}

std::size_t UnitsAt(const std::u16string& text, std::size_t at) {
    if (at + 1 < text.size() && ((IsHigh(text[at]) && IsLow(text[at + 1])) ||
                                 (text[at] == u'\r' && text[at + 1] == u'\n'))) {
        return 2;
    }
    return at < text.size() ? 1 : 0;
}

// The line that holds the caret: the last one starting at or before it.
std::size_t LineOf(const std::vector<TextLine>& lines, std::size_t caret) {
    std::size_t line = 0;
    while (line + 1 < lines.size() && lines[line + 1].start <= caret) {
        ++line;
    }
    return line;
}

struct EditLayout {
    std::vector<TextLine> lines;
    float lineHeight = 0;
    TTF_Font* font = nullptr;
    float scale = 1;
};

EditLayout Lay(CRichEditUI& edit, const RECT& area, int font) {
    EditLayout layout;
    if (edit.GetManager() == nullptr) {
        layout.lines.push_back({0, edit.GetText().size(), 0});
        return layout;
    }
    Canvas& canvas = CanvasOf(*edit.GetManager());
    layout.font = canvas.Font(font);
    layout.scale = canvas.Scale();
    layout.lineHeight = canvas.LineHeight(font);
    const int width = edit.IsMultiLine() ? static_cast<int>(area.Width() * layout.scale) : 0;
    layout.lines = LayoutText(layout.font, edit.GetText(), width);
    return layout;
}

}  // namespace

CRichEditUI::CRichEditUI() {
    textStyle_ = DT_LEFT | DT_TOP | DT_WORDBREAK;
}

std::string_view CRichEditUI::GetClass() const {
    return "RichEditUI";
}

void CRichEditUI::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "multiline" || name == "wantreturn") {
        SetMultiLine(ParseBool(value));
    } else if (name == "maxchar") {
        SetLimitText(static_cast<std::size_t>(std::max(ParseInt(value), 0)));
    } else if (name == "caretcolor") {
        caretColor_ = ParseColor(value).value_or(caretColor_);
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CRichEditUI::SetText(std::u16string_view text) {
    CLabelUI::SetText(text);
    caret_ = GetText().size();
    KeepCaretVisible();
}

void CRichEditUI::SetCaret(std::size_t index) {
    caret_ = std::min(index, GetText().size());
    if (caret_ > 0 && caret_ < GetText().size() && UnitsBefore(GetText(), caret_ + 1) == 2) {
        --caret_;  // never between the halves of a pair
    }
    KeepCaretVisible();
    Invalidate();
}

RECT CRichEditUI::CaretRect() {
    const RECT area = TextRect();
    const EditLayout layout = Lay(*this, area, GetFont());
    const std::size_t line = LineOf(layout.lines, caret_);
    const std::size_t start = layout.lines[line].start;
    const float x =
        TextWidth(layout.font, std::u16string_view(GetText()).substr(start, caret_ - start)) /
        layout.scale;
    const int left = area.left + static_cast<int>(std::lround(x));
    const int top = area.top + static_cast<int>(std::lround(line * layout.lineHeight)) - scroll_;
    return {left, top, left + 1, top + static_cast<int>(std::ceil(layout.lineHeight))};
}

void CRichEditUI::KeepCaretVisible() {
    if (GetManager() == nullptr || GetPos().IsEmpty()) {
        return;
    }
    const RECT area = TextRect();
    const RECT caret = CaretRect();
    if (caret.top < area.top) {
        scroll_ -= area.top - caret.top;
    } else if (caret.bottom > area.bottom) {
        scroll_ += caret.bottom - area.bottom;
    }
    scroll_ = std::max(scroll_, 0);
}

void CRichEditUI::Insert(std::u16string_view text) {
    composition_.clear();
    std::u16string value = GetText();
    std::size_t room = limit_ == 0 ? text.size() : limit_ - std::min(limit_, value.size());
    room = std::min(room, text.size());
    if (room > 0 && room < text.size() && IsHigh(text[room - 1])) {
        --room;  // a pair goes in whole or not at all
    }
    if (room == 0) {
        Invalidate();
        return;
    }
    value.insert(caret_, text.substr(0, room));
    caret_ += room;
    CLabelUI::SetText(value);
    KeepCaretVisible();
    Invalidate();
}

void CRichEditUI::EraseBefore() {
    const std::size_t n = UnitsBefore(GetText(), caret_);
    if (n == 0) {
        return;
    }
    std::u16string value = GetText();
    value.erase(caret_ - n, n);
    caret_ -= n;
    CLabelUI::SetText(value);
    KeepCaretVisible();
}

void CRichEditUI::EraseAfter() {
    const std::size_t n = UnitsAt(GetText(), caret_);
    if (n == 0) {
        return;
    }
    std::u16string value = GetText();
    value.erase(caret_, n);
    CLabelUI::SetText(value);
}

void CRichEditUI::MoveCaretToPoint(POINT pt) {
    const RECT area = TextRect();
    const EditLayout layout = Lay(*this, area, GetFont());
    if (layout.font == nullptr || layout.lineHeight <= 0) {
        return;
    }
    const int row = static_cast<int>((pt.y - area.top + scroll_) / layout.lineHeight);
    const TextLine& line =
        layout.lines[static_cast<std::size_t>(std::clamp<int>(row, 0, layout.lines.size() - 1))];
    const float x = static_cast<float>(pt.x - area.left) * layout.scale;
    std::size_t best = line.start;
    float bestDistance = std::abs(x);
    for (std::size_t at = line.start; at < line.end;) {
        at += UnitsAt(GetText(), at);
        const std::u16string_view prefix =
            std::u16string_view(GetText()).substr(line.start, at - line.start);
        const float distance = std::abs(static_cast<float>(TextWidth(layout.font, prefix)) - x);
        if (distance < bestDistance) {
            best = at;
            bestDistance = distance;
        }
    }
    SetCaret(best);
}

void CRichEditUI::MoveCaretLine(int lines) {
    const RECT caret = CaretRect();
    const EditLayout layout = Lay(*this, TextRect(), GetFont());
    MoveCaretToPoint({caret.left, caret.top + static_cast<int>(lines * layout.lineHeight +
                                                               layout.lineHeight / 2)});
}

bool CRichEditUI::OnKey(WPARAM key, LPARAM modifiers) {
    const std::u16string& text = GetText();
    switch (key) {
        case VK_RETURN:
            if (!multiLine_) {
                return false;
            }
            Insert(u"\r");
            return true;
        case VK_BACK:
            EraseBefore();
            return true;
        case VK_DELETE:
            EraseAfter();
            return true;
        case VK_LEFT:
            SetCaret(caret_ - UnitsBefore(text, caret_));
            return true;
        case VK_RIGHT:
            SetCaret(caret_ + UnitsAt(text, caret_));
            return true;
        case VK_UP:
        case VK_DOWN:
            MoveCaretLine(key == VK_UP ? -1 : 1);
            return true;
        case VK_HOME:
        case VK_END: {
            const EditLayout layout = Lay(*this, TextRect(), GetFont());
            const TextLine& line = layout.lines[LineOf(layout.lines, caret_)];
            SetCaret(key == VK_HOME ? line.start : line.end);
            return true;
        }
        case VK_SPACE:
            return true;  // the blank arrives as typed text
        case 'V':
            if ((modifiers & KEYMOD_CTRL) != 0) {
                if (char* clip = SDL_GetClipboardText()) {
                    std::u16string pasted = platform::Utf8ToUtf16(clip);
                    SDL_free(clip);
                    if (!multiLine_) {
                        std::replace(pasted.begin(), pasted.end(), u'\n', u' ');
                        std::replace(pasted.begin(), pasted.end(), u'\r', u' ');
                    }
                    Insert(pasted);
                }
                return true;
            }
            return false;
        default:
            return false;
    }
}

void CRichEditUI::DoEvent(TEventUI& event) {
    switch (event.type) {
        case EventType::SetFocus:
        case EventType::KillFocus:
            composition_.clear();
            Invalidate();
            break;
        case EventType::ButtonDown:
            MoveCaretToPoint(event.mouse);
            break;
        case EventType::Char: {
            // A pair arrives one half at a time and goes in whole; control
            // characters come as keys, not as text.
            const auto unit = static_cast<char16_t>(event.key);
            if (IsHigh(unit)) {
                pendingHigh_ = unit;
            } else if (IsLow(unit)) {
                if (pendingHigh_ != 0) {
                    Insert(std::u16string{pendingHigh_, unit});
                }
                pendingHigh_ = 0;
            } else if (unit >= 0x20 && unit != 0x7F) {
                Insert(std::u16string(1, unit));
            }
            event.handled = true;
            break;
        }
        case EventType::Composition:
            composition_ = event.text;
            Invalidate();
            event.handled = true;
            break;
        case EventType::KeyDown:
            event.handled = OnKey(event.key, event.modifiers);
            break;
        case EventType::ScrollWheel: {
            const EditLayout layout = Lay(*this, TextRect(), GetFont());
            const int content =
                static_cast<int>(std::ceil(layout.lines.size() * layout.lineHeight));
            const int step = static_cast<int>(layout.lineHeight) *
                             -static_cast<int>(static_cast<LPARAM>(event.key) / 120);
            scroll_ = std::clamp(scroll_ + step, 0, std::max(content - TextRect().Height(), 0));
            Invalidate();
            break;
        }
        default:
            break;
    }
}

void CRichEditUI::PaintText(Canvas& canvas) {
    const RECT area = TextRect();
    const EditLayout layout = Lay(*this, area, GetFont());
    const std::u16string& text = GetText();
    const std::size_t caretLine = LineOf(layout.lines, caret_);
    const std::u16string composition = platform::Utf8ToUtf16(composition_);
    canvas.PushClip(area);
    for (std::size_t i = 0; i < layout.lines.size(); ++i) {
        const TextLine& line = layout.lines[i];
        const float y = area.top + i * layout.lineHeight - scroll_;
        if (y + layout.lineHeight < area.top || y > area.bottom) {
            continue;
        }
        const std::u16string_view all =
            std::u16string_view(text).substr(line.start, line.end - line.start);
        if (i != caretLine || composition.empty()) {
            canvas.DrawTextRun(all, GetFont(), CurrentTextColor(), area.left, y);
            continue;
        }
        // What the input method composes shows at the caret, underlined.
        const std::u16string_view before = all.substr(0, caret_ - line.start);
        const float x1 = area.left + TextWidth(layout.font, before) / layout.scale;
        const float x2 = x1 + TextWidth(layout.font, composition) / layout.scale;
        canvas.DrawTextRun(before, GetFont(), CurrentTextColor(), area.left, y);
        canvas.DrawTextRun(composition, GetFont(), kCompositionColor, x1, y);
        canvas.DrawTextRun(all.substr(before.size()), GetFont(), CurrentTextColor(), x2, y);
        const int base = static_cast<int>(y + layout.lineHeight) - 1;
        canvas.FillRect({static_cast<int>(x1), base, static_cast<int>(std::ceil(x2)), base + 1},
                        kCompositionColor);
    }
    if (IsFocused() && composition.empty()) {
        canvas.FillRect(CaretRect(), caretColor_);
    }
    canvas.PopClip();
}

void CRichEditUI::PaintFocusMark(Canvas&) {}

void CRichEditUI::PaintBorder(Canvas& canvas) {
    const std::uint32_t color = IsFocused() ? FocusBorderColor() : BorderColor();
    canvas.DrawBorder(GetPos(), std::max(BorderSize(), 1), BorderRound(), color);
}

}  // namespace ui
