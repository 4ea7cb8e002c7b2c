#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/canvas.h"
#include "ui/paint_manager.h"

namespace ui {

CButtonUI::CButtonUI() {
    textStyle_ = DT_CENTER | DT_VCENTER | DT_END_ELLIPSIS;
}

std::string_view CButtonUI::GetClass() const {
    return "ButtonUI";
}

void CButtonUI::SetAttribute(std::string_view name, std::string_view value) {
    const auto color = [&] { return ParseColor(value).value_or(0); };
    if (name == "normalimage") {
        SetNormalImage(value);
    } else if (name == "hotimage") {
        SetHotImage(value);
    } else if (name == "pushedimage") {
        SetPushedImage(value);
    } else if (name == "focusedimage") {
        SetFocusedImage(value);
    } else if (name == "disabledimage") {
        SetDisabledImage(value);
    } else if (name == "hottextcolor") {
        hotTextColor_ = color();
    } else if (name == "pushedtextcolor") {
        pushedTextColor_ = color();
    } else if (name == "hotbkcolor") {
        hotBkColor_ = color();
    } else if (name == "pushedbkcolor") {
        pushedBkColor_ = color();
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

bool CButtonUI::Activate() {
    if (!IsVisible() || !IsEnabled() || GetManager() == nullptr) {
        return false;
    }
    GetManager()->SendNotify(this, "click");
    return true;
}

void CButtonUI::DoEvent(TEventUI& event) {
    switch (event.type) {
        case EventType::MouseEnter:
        case EventType::MouseLeave:
            hot_ = event.type == EventType::MouseEnter;
            Invalidate();
            break;
        case EventType::ButtonDown:
            pushed_ = true;
            Invalidate();
            break;
        case EventType::ButtonUp: {
            const bool clicked = pushed_ && GetPos().Contains(event.mouse);
            pushed_ = false;
            Invalidate();
            // The notification may end the window: nothing of this after it.
            if (clicked) {
                Activate();
            }
            break;
        }
        case EventType::KeyDown:
            if ((event.key == VK_RETURN || event.key == VK_SPACE) &&
                (event.modifiers & KEYMOD_REPEAT) == 0) {
                event.handled = true;
                Activate();
            }
            break;
        default:
            break;
    }
}

const std::string& CButtonUI::CurrentImage() const {
    const auto pick = [this](const std::string& image) -> const std::string& {
        return image.empty() ? normalImage_ : image;
    };
    if (!IsEnabled()) {
        return pick(disabledImage_);
    }
    if (pushed_ && hot_) {
        return pick(pushedImage_.empty() ? hotImage_ : pushedImage_);
    }
    return hot_ ? pick(hotImage_) : normalImage_;
}

std::uint32_t CButtonUI::CurrentBkColor() const {
    if (IsEnabled() && pushed_ && hot_ && pushedBkColor_ != 0) {
        return pushedBkColor_;
    }
    if (IsEnabled() && hot_ && hotBkColor_ != 0) {
        return hotBkColor_;
    }
    return GetBkColor();
}

std::uint32_t CButtonUI::CurrentTextColor() const {
    if (IsEnabled() && pushed_ && hot_ && pushedTextColor_ != 0) {
        return pushedTextColor_;
    }
    if (IsEnabled() && hot_ && hotTextColor_ != 0) {
        return hotTextColor_;
    }
    return CLabelUI::CurrentTextColor();
}

void CButtonUI::PaintBkColor(Canvas& canvas) {
    const std::uint32_t color = CurrentBkColor();
    if (color == GetBkColor()) {
        CLabelUI::PaintBkColor(canvas);
    } else {
        canvas.FillRoundRect(GetPos(), BorderRound(), color);
    }
}

void CButtonUI::PaintStatusImage(Canvas& canvas) {
    const std::string& image = CurrentImage();
    if (!image.empty()) {
        canvas.DrawImage(image, GetPos());
    }
}

void CButtonUI::PaintFocusMark(Canvas& canvas) {
    if (focusedImage_.empty()) {
        CLabelUI::PaintFocusMark(canvas);
    } else {
        canvas.DrawImage(focusedImage_, GetPos());
    }
}

std::string_view COptionUI::GetClass() const {
    return "OptionUI";
}

void COptionUI::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "group") {
        SetGroup(value);
    } else if (name == "selected") {
        Selected(ParseBool(value), false);
    } else if (name == "selectedimage") {
        selectedImage_ = value;
    } else if (name == "selectedhotimage") {
        selectedHotImage_ = value;
    } else if (name == "selectedtextcolor") {
        selectedTextColor_ = ParseColor(value).value_or(0);
    } else if (name == "selectedbkcolor") {
        selectedBkColor_ = ParseColor(value).value_or(0);
    } else {
        CButtonUI::SetAttribute(name, value);
    }
}

bool COptionUI::Activate() {
    if (!IsVisible() || !IsEnabled() || GetManager() == nullptr) {
        return false;
    }
    // A check box toggles; a member of a group is chosen.
    Selected(group_.empty() ? !selected_ : true);
    GetManager()->SendNotify(this, "click");
    return true;
}

void COptionUI::Selected(bool selected, bool notify) {
    if (selected_ == selected) {
        return;
    }
    selected_ = selected;
    Invalidate();
    CPaintManagerUI* manager = GetManager();
    if (manager == nullptr) {
        return;
    }
    if (selected && !group_.empty() && manager->GetRoot() != nullptr) {
        manager->GetRoot()->ForEach([&](CControlUI& control) {
            auto* other = dynamic_cast<COptionUI*>(&control);
            if (other != nullptr && other != this && other->group_ == group_) {
                other->Selected(false, notify);
            }
        });
    }
    if (notify) {
        manager->SendNotify(this, "selectchanged");
    }
}

const std::string& COptionUI::CurrentImage() const {
    if (selected_ && IsHot() && !selectedHotImage_.empty()) {
        return selectedHotImage_;
    }
    if (selected_ && !selectedImage_.empty()) {
        return selectedImage_;
    }
    return CButtonUI::CurrentImage();
}

std::uint32_t COptionUI::CurrentBkColor() const {
    return selected_ && selectedBkColor_ != 0 ? selectedBkColor_ : CButtonUI::CurrentBkColor();
}

std::uint32_t COptionUI::CurrentTextColor() const {
    return selected_ && selectedTextColor_ != 0 && IsEnabled() ? selectedTextColor_
                                                               : CButtonUI::CurrentTextColor();
}

}  // namespace ui
