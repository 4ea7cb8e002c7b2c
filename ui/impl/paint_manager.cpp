#include "ui/paint_manager.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "ui/controls.h"
#include "ui/impl/canvas.h"
#include "ui/impl/message_queue.h"
#include "ui/impl/text_layout.h"
#include "ui/impl/toolkit.h"
#include "ui/impl/window_state.h"

namespace ui {
namespace {

// Window timer ids of the manager; the window's own timers use small ids.
constexpr UINT kToolTipTimer = 0x10000000;
constexpr UINT kFirstControlTimer = 0x10000001;
constexpr UINT kToolTipDelayMs = 500;
constexpr std::uint32_t kToolTipBack = 0xF02B2F45;
constexpr std::uint32_t kToolTipText = 0xFFFFFFFF;

POINT PointOf(LPARAM lParam) {
    return {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

TEventUI MakeEvent(EventType type, CControlUI* sender, POINT mouse, WPARAM key = 0,
                   LPARAM modifiers = 0) {
    TEventUI event;
    event.type = type;
    event.sender = sender;
    event.mouse = mouse;
    event.key = key;
    event.modifiers = modifiers;
    return event;
}

}  // namespace

struct CPaintManagerUI::Impl {
    explicit Impl(CPaintManagerUI& self) : canvas(self) {}

    HWND hwnd = nullptr;
    std::unique_ptr<CControlUI> root;
    std::vector<INotifyUI*> notifiers;
    SIZE initSize;
    RECT caption;
    SIZE roundCorner;
    SIZE minInfo;
    SIZE maxInfo;
    std::map<int, FontInfo> fonts;
    FontInfo defaultFont{u"微软雅黑", 14};
    std::map<std::string, std::string, std::less<>> defaults;
    Canvas canvas;
    bool needLayout = true;
    bool initSent = false;
    CControlUI* focus = nullptr;
    CControlUI* hot = nullptr;
    CControlUI* pushed = nullptr;
    bool focusMark = false;
    POINT mouse;
    std::u16string tipText;
    RECT tipRect;
    std::map<UINT, std::pair<CControlUI*, UINT>> timers;  // window timer -> control, its id
    UINT nextTimer = kFirstControlTimer;
};

Canvas& CanvasOf(CPaintManagerUI& manager) {
    return manager.impl_->canvas;
}

CPaintManagerUI::CPaintManagerUI() : impl_(std::make_unique<Impl>(*this)) {}

CPaintManagerUI::~CPaintManagerUI() {
    impl_->root.reset();
    MessageQueue::Get().Forget(this, nullptr);
    for (const auto& [id, target] : impl_->timers) {
        ui::KillTimer(impl_->hwnd, id);
    }
    ui::KillTimer(impl_->hwnd, kToolTipTimer);
    if (WindowState* state = WindowRegistry::Find(impl_->hwnd)) {
        if (state->manager == this) {
            state->manager = nullptr;
        }
    }
}

void CPaintManagerUI::Init(HWND hwnd) {
    impl_->hwnd = hwnd;
    if (WindowState* state = WindowRegistry::Find(hwnd)) {
        state->manager = this;
        impl_->canvas.Resize(state->client);
    }
}

HWND CPaintManagerUI::GetPaintWindow() const {
    return impl_->hwnd;
}

CPaintManagerUI* CPaintManagerUI::FromWindow(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr ? state->manager : nullptr;
}

bool CPaintManagerUI::AttachDialog(CControlUI* root) {
    if (root == nullptr) {
        return false;
    }
    impl_->root.reset(root);
    root->SetManager(this, nullptr);
    NeedUpdate();
    return true;
}

CControlUI* CPaintManagerUI::GetRoot() const {
    return impl_->root.get();
}

bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    auto& list = impl_->notifiers;
    if (notifier == nullptr || std::find(list.begin(), list.end(), notifier) != list.end()) {
        return false;
    }
    list.push_back(notifier);
    return true;
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    return std::erase(impl_->notifiers, notifier) > 0;
}

void CPaintManagerUI::SendNotify(CControlUI* sender, std::string_view type, WPARAM wParam,
                                 LPARAM lParam) {
    TNotifyUI msg{std::string(type), sender, impl_->mouse, wParam, lParam};
    // A notifier may add or remove notifiers while it runs.
    const std::vector<INotifyUI*> notifiers = impl_->notifiers;
    for (INotifyUI* notifier : notifiers) {
        notifier->Notify(msg);
    }
}

CControlUI* CPaintManagerUI::FindControl(std::string_view name) const {
    return impl_->root != nullptr ? impl_->root->FindControl(name) : nullptr;
}

CControlUI* CPaintManagerUI::FindControl(POINT pt) {
    // Input may come before the first paint: the tree must be where it shows.
    if (impl_->needLayout) {
        Layout();
    }
    return impl_->root != nullptr ? impl_->root->FindControlAt(pt) : nullptr;
}

SIZE CPaintManagerUI::GetInitSize() const {
    return impl_->initSize;
}

void CPaintManagerUI::SetInitSize(int cx, int cy) {
    impl_->initSize = {cx, cy};
    if (WindowState* state = WindowRegistry::Find(impl_->hwnd)) {
        SetClientSize(*state, cx, cy);
    }
}

RECT CPaintManagerUI::GetCaptionRect() const {
    return impl_->caption;
}
void CPaintManagerUI::SetCaptionRect(const RECT& caption) {
    impl_->caption = caption;
}
SIZE CPaintManagerUI::GetRoundCorner() const {
    return impl_->roundCorner;
}
void CPaintManagerUI::SetRoundCorner(int cx, int cy) {
    impl_->roundCorner = {cx, cy};
}
SIZE CPaintManagerUI::GetMinInfo() const {
    return impl_->minInfo;
}
void CPaintManagerUI::SetMinInfo(int cx, int cy) {
    impl_->minInfo = {cx, cy};
}
SIZE CPaintManagerUI::GetMaxInfo() const {
    return impl_->maxInfo;
}
void CPaintManagerUI::SetMaxInfo(int cx, int cy) {
    impl_->maxInfo = {cx, cy};
}

void CPaintManagerUI::SetFont(int index, const FontInfo& font) {
    impl_->fonts[index] = font;
    NeedUpdate();
}

void CPaintManagerUI::SetDefaultFont(const FontInfo& font) {
    impl_->defaultFont = font;
    NeedUpdate();
}

const FontInfo& CPaintManagerUI::GetFont(int index) const {
    const auto found = impl_->fonts.find(index);
    return found != impl_->fonts.end() ? found->second : impl_->defaultFont;
}

void CPaintManagerUI::AddDefaultAttributeList(std::string_view controlName,
                                              std::string_view attributes) {
    impl_->defaults[std::string(controlName)] = attributes;
}

std::string_view CPaintManagerUI::GetDefaultAttributeList(std::string_view controlName) const {
    const auto found = impl_->defaults.find(controlName);
    return found != impl_->defaults.end() ? std::string_view(found->second) : std::string_view();
}

CControlUI* CPaintManagerUI::GetFocus() const {
    return impl_->focus;
}

bool CPaintManagerUI::IsFocusable(const CControlUI* control) const {
    return control != nullptr && control->TakesFocus() && control->IsVisible() &&
           control->IsEnabled();
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
    if (control != nullptr && !IsFocusable(control)) {
        return;
    }
    CControlUI* old = impl_->focus;
    if (old == control) {
        return;
    }
    impl_->focus = control;
    if (old != nullptr) {
        TEventUI event = MakeEvent(EventType::KillFocus, old, impl_->mouse);
        old->DoEvent(event);
        old->Invalidate();
    }
    if (control != nullptr) {
        TEventUI event = MakeEvent(EventType::SetFocus, control, impl_->mouse);
        control->DoEvent(event);
        control->Invalidate();
    }
    if (control != nullptr && control->TakesText()) {
        SDL_StartTextInput();
    } else if (old != nullptr && old->TakesText()) {
        SDL_StopTextInput();
    }
}

bool CPaintManagerUI::SetNextTabControl(bool forward) {
    std::vector<CControlUI*> stops;
    if (impl_->root != nullptr) {
        impl_->root->ForEach([&](CControlUI& control) {
            if (IsFocusable(&control) && control.IsKeyboardEnabled()) {
                stops.push_back(&control);
            }
        });
    }
    if (stops.empty()) {
        return false;
    }
    const auto at = std::find(stops.begin(), stops.end(), impl_->focus);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(stops.size());
    std::ptrdiff_t next = forward ? 0 : n - 1;
    if (at != stops.end()) {
        next = ((at - stops.begin()) + (forward ? 1 : n - 1)) % n;
    }
    impl_->focusMark = true;
    SetFocus(stops[static_cast<std::size_t>(next)]);
    impl_->focus->Invalidate();
    return true;
}

bool CPaintManagerUI::IsFocusMarkShown() const {
    return impl_->focusMark;
}

void CPaintManagerUI::Invalidate(const RECT& rect) {
    InvalidateRect(impl_->hwnd, &rect);
}

void CPaintManagerUI::NeedUpdate() {
    impl_->needLayout = true;
    InvalidateRect(impl_->hwnd, nullptr);
}

const std::u16string& CPaintManagerUI::GetShownToolTip() const {
    return impl_->tipText;
}

void CPaintManagerUI::Layout() {
    impl_->needLayout = false;
    if (impl_->root != nullptr) {
        impl_->root->SetPos(GetClientRect(impl_->hwnd));
    }
    InvalidateRect(impl_->hwnd, nullptr);
    // Once the tree has its places, before it is painted or takes input.
    if (!impl_->initSent && impl_->root != nullptr) {
        impl_->initSent = true;
        SendNotify(impl_->root.get(), "windowinit");
    }
}

void CPaintManagerUI::PaintToolTip(Canvas& canvas) {
    if (impl_->tipText.empty()) {
        return;
    }
    canvas.FillRoundRect(impl_->tipRect, 4, kToolTipBack);
    canvas.DrawText(impl_->tipText, -1, kToolTipText, impl_->tipRect, DT_CENTER | DT_VCENTER);
}

void CPaintManagerUI::Paint() {
    WindowState* state = WindowRegistry::Find(impl_->hwnd);
    if (state == nullptr) {
        return;
    }
    Canvas& canvas = impl_->canvas;
    canvas.Resize(state->client);
    if (impl_->needLayout) {
        Layout();
        if ((state = WindowRegistry::Find(impl_->hwnd)) == nullptr) {
            return;
        }
    }
    // What the layout and the notification invalidated belongs to this paint.
    std::vector<RECT> rects = std::move(state->painting);
    rects.insert(rects.end(), state->dirty.begin(), state->dirty.end());
    state->painting.clear();
    state->dirty.clear();
    if (!canvas.IsReady()) {
        return;
    }
    for (const RECT& rect : rects) {
        canvas.BeginPaint(rect);
        if (impl_->root != nullptr) {
            impl_->root->DoPaint(canvas, rect);
        }
        if (impl_->focusMark && impl_->focus != nullptr && impl_->focus->IsVisible()) {
            impl_->focus->PaintFocusMark(canvas);
        }
        PaintToolTip(canvas);
    }
    canvas.Present(impl_->hwnd, rects);
    if (auto* edit = dynamic_cast<CRichEditUI*>(impl_->focus)) {
        const RECT caret = edit->CaretRect();
        SDL_Rect area{impl::ToPixels(caret.left), impl::ToPixels(caret.top),
                      impl::ToPixels(caret.Width()), impl::ToPixels(caret.Height())};
        SDL_SetTextInputRect(&area);
    }
}

bool CPaintManagerUI::SaveScreenshot(const std::filesystem::path& file) {
    WindowState* state = WindowRegistry::Find(impl_->hwnd);
    if (state == nullptr) {
        return false;
    }
    if (impl_->needLayout || !state->dirty.empty()) {
        BeginPaint(*state);
        Paint();
    }
    return impl_->canvas.SavePng(file);
}

void CPaintManagerUI::PostText(CControlUI* control, std::u16string text) {
    if (impl::IsMainThread()) {
        control->SetText(text);
        return;
    }
    MessageQueue::Get().PostUpdate({this, control, UpdateKind::Text, std::move(text), 0});
}

void CPaintManagerUI::PostValue(CProgressUI* control, int value) {
    if (impl::IsMainThread()) {
        control->SetValue(value);
        return;
    }
    MessageQueue::Get().PostUpdate({this, control, UpdateKind::Value, {}, value});
}

void CPaintManagerUI::PostVisible(CControlUI* control, bool visible) {
    if (impl::IsMainThread()) {
        control->SetVisible(visible);
        return;
    }
    MessageQueue::Get().PostUpdate({this, control, UpdateKind::Visible, {}, visible ? 1 : 0});
}

void CPaintManagerUI::SetTimer(CControlUI* control, UINT id, UINT elapseMs) {
    KillTimer(control, id);
    const UINT timer = impl_->nextTimer++;
    impl_->timers[timer] = {control, id};
    ui::SetTimer(impl_->hwnd, timer, elapseMs);
}

void CPaintManagerUI::KillTimer(CControlUI* control, UINT id) {
    for (auto it = impl_->timers.begin(); it != impl_->timers.end();) {
        if (it->second.first == control && (id == 0 || it->second.second == id)) {
            ui::KillTimer(impl_->hwnd, it->first);
            it = impl_->timers.erase(it);
        } else {
            ++it;
        }
    }
}

void CPaintManagerUI::ReapObjects(CControlUI* control) {
    if (impl_->focus == control) {
        impl_->focus = nullptr;
    }
    if (impl_->hot == control) {
        impl_->hot = nullptr;
        HideToolTip();
    }
    if (impl_->pushed == control) {
        impl_->pushed = nullptr;
    }
    KillTimer(control, 0);
    MessageQueue::Get().Forget(this, control);
}

void CPaintManagerUI::ControlStateChanged() {
    NeedUpdate();
    if (impl_->focus != nullptr && !IsFocusable(impl_->focus)) {
        SetFocus(nullptr);
    }
    const auto gone = [](const CControlUI* c) {
        return c != nullptr && (!c->IsVisible() || !c->IsEnabled());
    };
    if (gone(impl_->hot)) {
        SetHot(nullptr);
    }
    if (gone(impl_->pushed)) {
        impl_->pushed = nullptr;
    }
}

void CPaintManagerUI::HideToolTip() {
    ui::KillTimer(impl_->hwnd, kToolTipTimer);
    if (!impl_->tipText.empty()) {
        impl_->tipText.clear();
        Invalidate(impl_->tipRect);
    }
}

void CPaintManagerUI::ShowToolTip() {
    ui::KillTimer(impl_->hwnd, kToolTipTimer);
    if (impl_->hot == nullptr || impl_->hot->GetToolTip().empty()) {
        return;
    }
    impl_->tipText = impl_->hot->GetToolTip();
    Canvas& canvas = impl_->canvas;
    const int width =
        static_cast<int>(std::ceil(TextWidth(canvas.Font(-1), impl_->tipText) / canvas.Scale())) +
        16;
    const int height = static_cast<int>(std::ceil(canvas.LineHeight(-1))) + 10;
    const RECT client = GetClientRect(impl_->hwnd);
    RECT tip{impl_->mouse.x, impl_->mouse.y + 22, impl_->mouse.x + width,
             impl_->mouse.y + 22 + height};
    // Kept inside the window, above the pointer when there is no room below.
    if (tip.right > client.right) {
        tip = {client.right - width, tip.top, client.right, tip.bottom};
    }
    if (tip.bottom > client.bottom) {
        tip = {tip.left, impl_->mouse.y - 4 - height, tip.right, impl_->mouse.y - 4};
    }
    impl_->tipRect = tip;
    Invalidate(tip);
}

void CPaintManagerUI::SetHot(CControlUI* control) {
    CControlUI* old = impl_->hot;
    if (old == control) {
        return;
    }
    HideToolTip();
    impl_->hot = control;
    if (old != nullptr) {
        TEventUI event = MakeEvent(EventType::MouseLeave, old, impl_->mouse);
        old->DoEvent(event);
    }
    if (control != nullptr) {
        TEventUI event = MakeEvent(EventType::MouseEnter, control, impl_->mouse);
        control->DoEvent(event);
        if (!control->GetToolTip().empty()) {
            ui::SetTimer(impl_->hwnd, kToolTipTimer, kToolTipDelayMs);
        }
    }
}

void CPaintManagerUI::OnMouseMove(POINT pt) {
    impl_->mouse = pt;
    CControlUI* under = FindControl(pt);
    SetHot(under != nullptr && under->IsEnabled() ? under : nullptr);
    if (CControlUI* pushed = impl_->pushed) {
        TEventUI event = MakeEvent(EventType::MouseMove, pushed, pt);
        pushed->DoEvent(event);
    }
}

void CPaintManagerUI::OnButtonDown(POINT pt) {
    impl_->mouse = pt;
    HideToolTip();
    CControlUI* control = FindControl(pt);
    if (control == nullptr || !control->IsEnabled()) {
        return;
    }
    impl_->focusMark = false;
    if (IsFocusable(control)) {
        SetFocus(control);
    }
    impl_->pushed = control;
    TEventUI event = MakeEvent(EventType::ButtonDown, control, pt);
    control->DoEvent(event);
}

void CPaintManagerUI::OnButtonUp(POINT pt) {
    impl_->mouse = pt;
    CControlUI* control = impl_->pushed;
    impl_->pushed = nullptr;
    if (control != nullptr) {
        // The control may end the window; nothing of the manager is used after.
        TEventUI event = MakeEvent(EventType::ButtonUp, control, pt);
        control->DoEvent(event);
    }
}

bool CPaintManagerUI::OnKeyDown(WPARAM key, LPARAM modifiers) {
    HideToolTip();
    if (impl_->focus != nullptr && !IsFocusable(impl_->focus)) {
        SetFocus(nullptr);
    }
    if (key == VK_TAB) {
        SetNextTabControl((modifiers & KEYMOD_SHIFT) == 0);
        return true;
    }
    CControlUI* focus = impl_->focus;
    if (focus == nullptr) {
        return false;
    }
    if (key == VK_RETURN || key == VK_SPACE) {
        impl_->focusMark = impl_->focusMark || !focus->TakesText();
    }
    TEventUI event = MakeEvent(EventType::KeyDown, focus, impl_->mouse, key, modifiers);
    focus->DoEvent(event);
    return event.handled;
}

bool CPaintManagerUI::MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    result = 0;
    switch (message) {
        case WM_PAINT:
            Paint();
            return true;
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) {
                impl_->canvas.Resize({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
                NeedUpdate();
            }
            return false;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            if (impl_->minInfo.cx > 0 && impl_->minInfo.cy > 0) {
                info->ptMinTrackSize = {impl_->minInfo.cx, impl_->minInfo.cy};
            }
            if (impl_->maxInfo.cx > 0 && impl_->maxInfo.cy > 0) {
                info->ptMaxTrackSize = {impl_->maxInfo.cx, impl_->maxInfo.cy};
            }
            return false;
        }
        case WM_MOUSEMOVE:
            OnMouseMove(PointOf(lParam));
            return true;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            OnButtonDown(PointOf(lParam));
            return true;
        case WM_LBUTTONUP:
            OnButtonUp(PointOf(lParam));
            return true;
        case WM_MOUSELEAVE:
            SetHot(nullptr);
            return true;
        case WM_MOUSEWHEEL:
            if (CControlUI* hot = impl_->hot) {
                TEventUI event = MakeEvent(EventType::ScrollWheel, hot, impl_->mouse, wParam);
                hot->DoEvent(event);
            }
            return true;
        case WM_KEYDOWN:
            return OnKeyDown(wParam, lParam);
        case WM_CHAR:
        case WM_IME_COMPOSITION:
            if (CControlUI* focus = impl_->focus; focus != nullptr && IsFocusable(focus)) {
                TEventUI event =
                    MakeEvent(message == WM_CHAR ? EventType::Char : EventType::Composition, focus,
                              impl_->mouse, wParam);
                if (message == WM_IME_COMPOSITION && lParam != 0) {
                    event.text = reinterpret_cast<const char*>(lParam);
                }
                focus->DoEvent(event);
                return event.handled;
            }
            return false;
        case WM_KILLFOCUS:
            impl_->pushed = nullptr;
            HideToolTip();
            return false;
        case WM_TIMER:
            if (wParam == kToolTipTimer) {
                ShowToolTip();
                return true;
            }
            if (const auto found = impl_->timers.find(static_cast<UINT>(wParam));
                found != impl_->timers.end()) {
                TEventUI event = MakeEvent(EventType::Timer, found->second.first, impl_->mouse,
                                           found->second.second);
                found->second.first->DoEvent(event);
                return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace ui
