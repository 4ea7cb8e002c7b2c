#include <algorithm>

#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/canvas.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

// The size along the layout's direction, and across it.
int Along(const SIZE& size, bool vertical) {
    return vertical ? size.cy : size.cx;
}
int Across(const SIZE& size, bool vertical) {
    return vertical ? size.cx : size.cy;
}

}  // namespace

void CContainerUI::LayOutLine(const RECT& rc, bool vertical) {
    const RECT inner = InnerRect(rc);
    const auto inFlow = [](const CControlUI& c) { return c.visible_ && !c.float_; };
    const int length = vertical ? inner.Height() : inner.Width();
    const int breadth = vertical ? inner.Width() : inner.Height();
    int used = 0;
    int shared = 0;
    int count = 0;
    for (const auto& item : items_) {
        if (!inFlow(*item)) {
            continue;
        }
        const RECT& pad = item->GetPadding();
        const int fixed = Along(item->EstimateSize({inner.Width(), inner.Height()}), vertical);
        used += fixed + (vertical ? pad.top + pad.bottom : pad.left + pad.right);
        shared += fixed == 0 ? 1 : 0;
        ++count;
    }
    used += childPadding_ * std::max(count - 1, 0);
    int left = std::max(length - used, 0);
    int at = vertical ? inner.top : inner.left;
    for (const auto& item : items_) {
        if (!inFlow(*item)) {
            continue;
        }
        const RECT& pad = item->GetPadding();
        const SIZE size = item->EstimateSize({inner.Width(), inner.Height()});
        int along = Along(size, vertical);
        if (along == 0) {
            along = left / std::max(shared, 1);
            left -= along;
            --shared;
        }
        const int padBefore = vertical ? pad.top : pad.left;
        const int padAfter = vertical ? pad.bottom : pad.right;
        const int crossBefore = vertical ? pad.left : pad.top;
        const int crossAfter = vertical ? pad.right : pad.bottom;
        int across = Across(size, vertical);
        if (across == 0) {
            across = breadth - crossBefore - crossAfter;
        }
        const int start = at + padBefore;
        const int cross = (vertical ? inner.left : inner.top) + crossBefore;
        item->SetPos(vertical ? RECT{cross, start, cross + across, start + along}
                              : RECT{start, cross, start + along, cross + across});
        at = start + along + padAfter + childPadding_;
    }
    for (const auto& item : items_) {
        if (item->visible_ && item->float_) {
            PlaceFloat(*item, rc);
        }
    }
}

CContainerUI::CContainerUI() = default;
CContainerUI::~CContainerUI() = default;

std::string_view CContainerUI::GetClass() const {
    return "ContainerUI";
}

void CContainerUI::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "inset") {
        SetInset(ParseRect(value));
    } else if (name == "childpadding") {
        SetChildPadding(ParseInt(value));
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

bool CContainerUI::Add(CControlUI* control) {
    return AddAt(control, GetCount());
}

bool CContainerUI::AddAt(CControlUI* control, int index) {
    if (control == nullptr || index < 0 || index > GetCount()) {
        return false;
    }
    items_.emplace(items_.begin() + index, control);
    control->SetManager(GetManager(), this);
    NeedParentUpdate();
    return true;
}

bool CContainerUI::Remove(CControlUI* control) {
    const auto found = std::find_if(items_.begin(), items_.end(),
                                    [&](const auto& item) { return item.get() == control; });
    if (found == items_.end()) {
        return false;
    }
    items_.erase(found);
    NeedParentUpdate();
    return true;
}

void CContainerUI::RemoveAll() {
    items_.clear();
    NeedParentUpdate();
}

CControlUI* CContainerUI::GetItemAt(int index) const {
    return index >= 0 && index < GetCount() ? items_[static_cast<std::size_t>(index)].get()
                                            : nullptr;
}

void CContainerUI::SetInset(const RECT& inset) {
    inset_ = inset;
    NeedParentUpdate();
}

void CContainerUI::SetChildPadding(int padding) {
    childPadding_ = padding;
    NeedParentUpdate();
}

RECT CContainerUI::InnerRect(const RECT& rc) const {
    return {rc.left + inset_.left, rc.top + inset_.top, rc.right - inset_.right,
            rc.bottom - inset_.bottom};
}

void CContainerUI::PlaceFloat(CControlUI& child, const RECT& rc) {
    const RECT& at = child.GetFloatPos();
    child.SetPos({rc.left + at.left, rc.top + at.top, rc.left + at.right, rc.top + at.bottom});
}

void CContainerUI::SetPos(const RECT& rc) {
    CControlUI::SetPos(rc);
    const RECT inner = InnerRect(rc);
    for (const auto& item : items_) {
        if (!item->visible_) {
            continue;
        }
        if (item->IsFloat()) {
            PlaceFloat(*item, rc);
            continue;
        }
        const RECT& pad = item->GetPadding();
        item->SetPos({inner.left + pad.left, inner.top + pad.top, inner.right - pad.right,
                      inner.bottom - pad.bottom});
    }
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
    CControlUI::SetManager(manager, parent);
    for (const auto& item : items_) {
        item->SetManager(manager, this);
    }
}

CControlUI* CContainerUI::FindControl(std::string_view name) {
    if (CControlUI* self = CControlUI::FindControl(name)) {
        return self;
    }
    for (const auto& item : items_) {
        if (CControlUI* found = item->FindControl(name)) {
            return found;
        }
    }
    return nullptr;
}

CControlUI* CContainerUI::FindControlAt(POINT pt) {
    if (!visible_ || !GetPos().Contains(pt)) {
        return nullptr;
    }
    // The last child is drawn last, so it is the one on top.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (CControlUI* found = (*it)->FindControlAt(pt)) {
            return found;
        }
    }
    return IsMouseEnabled() ? this : nullptr;
}

void CContainerUI::ForEach(const std::function<void(CControlUI&)>& visit) {
    visit(*this);
    for (const auto& item : items_) {
        item->ForEach(visit);
    }
}

void CContainerUI::DoPaint(Canvas& canvas, const RECT& dirty) {
    if (!canvas.IsVisible(GetPos())) {
        return;
    }
    CControlUI::DoPaint(canvas, dirty);
    canvas.PushClip(GetPos());
    for (const auto& item : items_) {
        if (item->visible_) {
            item->DoPaint(canvas, dirty);
        }
    }
    canvas.PopClip();
}

std::string_view CVerticalLayoutUI::GetClass() const {
    return "VerticalLayoutUI";
}

void CVerticalLayoutUI::SetPos(const RECT& rc) {
    CControlUI::SetPos(rc);
    LayOutLine(rc, true);
}

std::string_view CHorizontalLayoutUI::GetClass() const {
    return "HorizontalLayoutUI";
}

void CHorizontalLayoutUI::SetPos(const RECT& rc) {
    CControlUI::SetPos(rc);
    LayOutLine(rc, false);
}

std::string_view CChildLayoutUI::GetClass() const {
    return "ChildLayoutUI";
}

void CChildLayoutUI::SetAttribute(std::string_view name, std::string_view value) {
    if (name == "xmlfile") {
        SetChildLayoutXML(value);
    } else {
        CContainerUI::SetAttribute(name, value);
    }
}

}  // namespace ui
