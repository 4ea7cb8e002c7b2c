#include <algorithm>
#include <cmath>

#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/canvas.h"

namespace ui {

std::string_view CProgressUI::GetClass() const {
    return "ProgressUI";
}

void CProgressUI::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "min") {
        SetMinValue(ParseInt(value));
    } else if (name == "max") {
        SetMaxValue(ParseInt(value));
    } else if (name == "value") {
        SetValue(ParseInt(value));
    } else if (name == "foreimage") {
        foreImage_ = value;
        Invalidate();
    } else if (name == "forecolor") {
        foreColor_ = ParseColor(value).value_or(0);
        Invalidate();
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CProgressUI::SetMinValue(int value) {
    min_ = value;
    max_ = std::max(max_, min_);
    SetValue(value_);
    Invalidate();
}

void CProgressUI::SetMaxValue(int value) {
    max_ = value;
    min_ = std::min(min_, max_);
    SetValue(value_);
    Invalidate();
}

void CProgressUI::SetValue(int value) {
    value = std::clamp(value, min_, max_);
    if (value_ == value) {
        return;
    }
    value_ = value;
    Invalidate();
}

void CProgressUI::PaintStatusImage(Canvas& canvas) {
    if (max_ <= min_ || value_ <= min_) {
        return;
    }
    const RECT& pos = GetPos();
    const double part = static_cast<double>(value_ - min_) / (max_ - min_);
    const RECT fill{pos.left, pos.top, pos.left + static_cast<int>(std::lround(pos.Width() * part)),
                    pos.bottom};
    if (fill.IsEmpty()) {
        return;
    }
    if (!foreImage_.empty()) {
        canvas.DrawImage(foreImage_, fill);
    } else {
        canvas.FillRoundRect(fill, BorderRound(), foreColor_);
    }
}

}  // namespace ui
