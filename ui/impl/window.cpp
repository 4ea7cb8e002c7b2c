#include "ui/window.h"

#include <SDL_image.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/codepage.h"
#include "ui/impl/message_queue.h"
#include "ui/impl/toolkit.h"
#include "ui/impl/window_state.h"

namespace ui {
namespace {

// Window handles are numbers that are never reused.
std::map<std::uintptr_t, std::unique_ptr<WindowState>>& States() {
    static auto* states = new std::map<std::uintptr_t, std::unique_ptr<WindowState>>;
    return *states;
}

std::uintptr_t IdOf(HWND hwnd) {
    return reinterpret_cast<std::uintptr_t>(hwnd);
}

SDL_HitTestResult SDLCALL OnHitTest(SDL_Window*, const SDL_Point* area, void* data) {
    return HitTestWindow(reinterpret_cast<HWND>(data), *area);
}

RECT ToLogical(const SDL_Rect& r) {
    return {impl::ToLogical(r.x), impl::ToLogical(r.y), impl::ToLogical(r.x + r.w),
            impl::ToLogical(r.y + r.h)};
}

void InvalidateAll(WindowState& state) {
    AddDirty(state, {0, 0, state.client.cx, state.client.cy});
}

// SDL refuses a minimum above the maximum it has and a maximum below its
// minimum: when the scale grows, the maximum goes first.
void ApplyTrackSizes(WindowState& state, bool maximumFirst = false) {
    const auto px = [](int v) { return v > 0 ? impl::ToPixels(v) : 0; };
    const auto maximum = [&] {
        if (state.maxTrack.x > 0 && state.maxTrack.y > 0) {
            SDL_SetWindowMaximumSize(state.sdl, px(state.maxTrack.x), px(state.maxTrack.y));
        }
    };
    if (maximumFirst) {
        maximum();
    }
    SDL_SetWindowMinimumSize(state.sdl, px(state.minTrack.x), px(state.minTrack.y));
    if (!maximumFirst) {
        maximum();
    }
}

int DisplayOf(const WindowState* state) {
    const int display = state != nullptr ? SDL_GetWindowDisplayIndex(state->sdl) : 0;
    return display >= 0 ? display : 0;
}

// The asked scale, or the largest below it at which every window of its own
// (owned ones follow their owner) fits its display's work area: a bigger
// window would hide its own buttons off the screen. Pictures in memory have
// no screen to fit.
void FitScaleToScreens() {
    if (impl::IsHeadless()) {
        return;
    }
    float fitting = impl::AskedScaleFactor();
    for (auto& [id, state] : States()) {
        SDL_Rect work{};
        if (state->owner == nullptr && state->sdl != nullptr &&
            SDL_GetDisplayUsableBounds(DisplayOf(state.get()), &work) == 0) {
            fitting = impl::FittingScale(fitting, state->client, {work.w, work.h});
        }
    }
    if (fitting == impl::ScaleFactor()) {
        return;
    }
    const bool growing = fitting > impl::ScaleFactor();
    impl::SetScaleFactor(fitting);
    for (auto& [id, state] : States()) {
        if (state->sdl != nullptr) {
            ApplyTrackSizes(*state, growing);
            SDL_SetWindowSize(state->sdl, impl::ToPixels(state->client.cx),
                              impl::ToPixels(state->client.cy));
            InvalidateAll(*state);
        }
    }
}

}  // namespace

WindowState& WindowRegistry::Add(CWindowWnd* wnd) {
    static std::uintptr_t nextId = 1;
    auto state = std::make_unique<WindowState>();
    const std::uintptr_t id = nextId++;
    state->hwnd = reinterpret_cast<HWND>(id);
    state->wnd = wnd;
    return *States().emplace(id, std::move(state)).first->second;
}

WindowState* WindowRegistry::Find(HWND hwnd) {
    auto& states = States();
    const auto found = states.find(IdOf(hwnd));
    return found != states.end() ? found->second.get() : nullptr;
}

WindowState* WindowRegistry::FindSdl(Uint32 windowId) {
    for (auto& [id, state] : States()) {
        if (state->sdl != nullptr && SDL_GetWindowID(state->sdl) == windowId) {
            return state.get();
        }
    }
    return nullptr;
}

void WindowRegistry::Remove(HWND hwnd) {
    States().erase(IdOf(hwnd));
}

std::vector<HWND> WindowRegistry::All() {
    std::vector<HWND> all;
    for (auto& [id, state] : States()) {
        all.push_back(state->hwnd);
    }
    return all;
}

void WindowRegistry::Finish(CWindowWnd& wnd, HWND hwnd) {
    wnd.hwnd_ = nullptr;
    wnd.OnFinalMessage(hwnd);
}

void AddDirty(WindowState& state, const RECT& rect) {
    const RECT clipped = IntersectRect(rect, {0, 0, state.client.cx, state.client.cy});
    if (clipped.IsEmpty()) {
        return;
    }
    for (RECT& known : state.dirty) {
        if (IntersectRect(known, clipped) == clipped) {
            return;
        }
    }
    state.dirty.push_back(clipped);
    // Many small parts cost more to paint one by one than their outline.
    if (state.dirty.size() > 12) {
        RECT all;
        for (const RECT& part : state.dirty) {
            all = UnionRect(all, part);
        }
        state.dirty = {all};
    }
}

void BeginPaint(WindowState& state) {
    state.painting = std::move(state.dirty);
    state.dirty.clear();
}

void SetClientSize(WindowState& state, int cx, int cy) {
    if (state.client == SIZE{cx, cy}) {
        return;
    }
    state.client = {cx, cy};
    FitScaleToScreens();
    SDL_SetWindowSize(state.sdl, impl::ToPixels(cx), impl::ToPixels(cy));
    InvalidateAll(state);
    SendMessage(state.hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cx, cy));
}

void OnSdlResized(WindowState& state, int pixelWidth, int pixelHeight) {
    const SIZE logical{impl::ToLogical(pixelWidth), impl::ToLogical(pixelHeight)};
    if (state.client == logical) {
        return;
    }
    state.client = logical;
    InvalidateAll(state);
    SendMessage(state.hwnd, WM_SIZE, state.maximised ? SIZE_MAXIMIZED : SIZE_RESTORED,
                MAKELPARAM(logical.cx, logical.cy));
}

void SetMinimised(WindowState& state, bool minimised) {
    if (state.minimised == minimised) {
        return;
    }
    state.minimised = minimised;
    if (!minimised) {
        InvalidateAll(state);
    }
    SendMessage(state.hwnd, WM_SIZE, minimised ? SIZE_MINIMIZED : SIZE_RESTORED,
                MAKELPARAM(state.client.cx, state.client.cy));
}

SDL_HitTestResult HitTestWindow(HWND hwnd, const SDL_Point& pixels) {
    WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr || !state->enabled) {
        return SDL_HITTEST_NORMAL;
    }
    const POINT screen =
        ClientToScreen(hwnd, {impl::ToLogical(pixels.x), impl::ToLogical(pixels.y)});
    const LRESULT hit = SendMessage(hwnd, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
    return hit == HTCAPTION ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

CWindowWnd::~CWindowWnd() {
    if (WindowState* state = WindowRegistry::Find(hwnd_)) {
        RemoveTimers(hwnd_);
        SDL_DestroyWindow(state->sdl);
        WindowRegistry::Remove(hwnd_);
    }
}

HWND CWindowWnd::Create(HWND parent, std::u16string_view title, UINT style, UINT /*exStyle*/, int x,
                        int y, int cx, int cy) {
    if (!impl::EnsureVideo()) {
        return nullptr;
    }
    WindowState& state = WindowRegistry::Add(this);
    hwnd_ = state.hwnd;
    state.owner = WindowRegistry::Find(parent) != nullptr ? parent : nullptr;
    state.style = style;
    state.classStyle = GetClassStyle();
    state.client = {cx, cy};
    Uint32 flags = SDL_WINDOW_HIDDEN;
    flags |= (style & WS_CAPTION) == WS_CAPTION ? 0 : SDL_WINDOW_BORDERLESS;
    flags |= (style & WS_THICKFRAME) != 0 ? SDL_WINDOW_RESIZABLE : 0;
    state.sdl = SDL_CreateWindow(platform::Utf16ToUtf8(title).c_str(), impl::ToPixels(x),
                                 impl::ToPixels(y), impl::ToPixels(cx), impl::ToPixels(cy), flags);
    if (state.sdl == nullptr) {
        std::fprintf(stderr, "uninst: cannot create a window: %s\n", SDL_GetError());
        WindowRegistry::Remove(hwnd_);
        hwnd_ = nullptr;
        return nullptr;
    }
    impl::SetWindowClass(state.sdl, GetWindowClassName());
    impl::SetWindowName(state.sdl);
    FitScaleToScreens();
    SDL_SetWindowHitTest(state.sdl, OnHitTest, reinterpret_cast<void*>(IdOf(hwnd_)));
    if (state.owner != nullptr) {
        SDL_SetWindowModalFor(state.sdl, WindowRegistry::Find(state.owner)->sdl);
    }
    const HWND self = hwnd_;
    if (SendMessage(WM_CREATE) == -1) {
        DestroyWindow(self);
        return nullptr;
    }
    if (WindowState* created = WindowRegistry::Find(self)) {
        MINMAXINFO info{};
        SendMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        created->minTrack = info.ptMinTrackSize;
        created->maxTrack = info.ptMaxTrackSize;
        ApplyTrackSizes(*created);
        SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(created->client.cx, created->client.cy));
        if ((created->style & WS_VISIBLE) != 0) {
            ShowWindow(SW_SHOW);
        }
    }
    return WindowRegistry::Find(self) != nullptr ? self : nullptr;
}

// In pixels: centred to the pixel whatever the scale.
void CWindowWnd::CenterWindow() {
    const WindowState* state = WindowRegistry::Find(hwnd_);
    SDL_Rect work{};
    if (state == nullptr || SDL_GetDisplayUsableBounds(DisplayOf(state), &work) != 0) {
        return;
    }
    SDL_Rect around = work;
    if (state->owner != nullptr && IsWindowVisible(state->owner) && !IsIconic(state->owner)) {
        const WindowState* owner = WindowRegistry::Find(state->owner);
        SDL_GetWindowPosition(owner->sdl, &around.x, &around.y);
        around.w = impl::ToPixels(owner->client.cx);
        around.h = impl::ToPixels(owner->client.cy);
    }
    // Along one axis: the middle of `around`, kept inside the work area.
    const auto place = [](int aroundAt, int aroundSize, int workAt, int workSize, int size) {
        return std::clamp(aroundAt + (aroundSize - size) / 2, workAt,
                          std::max(workAt, workAt + workSize - size));
    };
    SDL_SetWindowPosition(
        state->sdl, place(around.x, around.w, work.x, work.w, impl::ToPixels(state->client.cx)),
        place(around.y, around.h, work.y, work.h, impl::ToPixels(state->client.cy)));
}

void CWindowWnd::ShowWindow(int command) {
    ui::ShowWindow(hwnd_, command);
}

LRESULT CWindowWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ui::SendMessage(hwnd_, message, wParam, lParam);
}

bool CWindowWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ui::PostMessage(hwnd_, message, wParam, lParam);
}

void CWindowWnd::Close() {
    PostMessage(WM_CLOSE);
}

bool CWindowWnd::SetIcon(std::span<const std::byte> image) {
    WindowState* state = WindowRegistry::Find(hwnd_);
    if (state == nullptr || image.empty()) {
        return false;
    }
    SDL_RWops* source = SDL_RWFromConstMem(image.data(), static_cast<int>(image.size()));
    SDL_Surface* icon = IMG_Load_RW(source, 1);
    if (icon == nullptr) {
        return false;
    }
    SDL_SetWindowIcon(state->sdl, icon);
    SDL_FreeSurface(icon);
    return true;
}

LRESULT CWindowWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd_, message, wParam, lParam);
}

void CWindowWnd::OnFinalMessage(HWND) {}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr) {
        return 0;
    }
    switch (message) {
        case WM_SYSCOMMAND:
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    SendMessage(hwnd, WM_CLOSE, 0, 0);
                    break;
                case SC_MINIMIZE:
                    ShowWindow(hwnd, SW_MINIMIZE);
                    break;
                case SC_MAXIMIZE:
                    SDL_MaximizeWindow(state->sdl);
                    state->maximised = true;
                    break;
                case SC_RESTORE:
                    ShowWindow(hwnd, SW_RESTORE);
                    break;
                default:
                    break;
            }
            return 0;
        case WM_KEYDOWN:
            // Alt+F4 closes as on Windows; with a window manager it never gets here.
            if (wParam == VK_F4 && (lParam & KEYMOD_ALT) != 0) {
                SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
            return 0;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_NCHITTEST:
            return HTCLIENT;
        case WM_NCACTIVATE:
            return 1;
        case WM_PAINT:
            state->painting.clear();
            return 0;
        default:
            return 0;
    }
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Any thread: the handle is checked when the message is delivered.
    MessageQueue::Get().Post({hwnd, message, wParam, lParam});
    return true;
}

void PostQuitMessage(int exitCode) {
    MessageQueue::Get().Post({nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr ? state->wnd->HandleMessage(message, wParam, lParam) : 0;
}

bool DestroyWindow(HWND hwnd) {
    WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr) {
        return false;
    }
    CWindowWnd* wnd = state->wnd;
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    if ((state = WindowRegistry::Find(hwnd)) == nullptr) {
        return true;
    }
    RemoveTimers(hwnd);
    SDL_DestroyWindow(state->sdl);
    WindowRegistry::Remove(hwnd);
    WindowRegistry::Finish(*wnd, hwnd);
    return true;
}

bool IsWindow(HWND hwnd) {
    return WindowRegistry::Find(hwnd) != nullptr;
}

bool ShowWindow(HWND hwnd, int command) {
    WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr) {
        return false;
    }
    const bool wasVisible = state->visible;
    switch (command) {
        case SW_HIDE:
            SDL_HideWindow(state->sdl);
            state->visible = false;
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
            SDL_ShowWindow(state->sdl);
            state->visible = true;
            SDL_MinimizeWindow(state->sdl);
            SetMinimised(*state, true);
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            SDL_ShowWindow(state->sdl);
            state->visible = true;
            if (state->minimised || state->maximised) {
                SDL_RestoreWindow(state->sdl);
                state->maximised = false;
                SetMinimised(*state, false);
            }
            break;
        default:
            SDL_ShowWindow(state->sdl);
            state->visible = true;
            break;
    }
    if (state->visible && !wasVisible) {
        InvalidateAll(*state);
    }
    return wasVisible;
}

bool IsWindowVisible(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr && state->visible;
}

bool IsIconic(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr && state->minimised;
}

bool IsZoomed(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr && state->maximised;
}

void EnableWindow(HWND hwnd, bool enable) {
    if (WindowState* state = WindowRegistry::Find(hwnd)) {
        state->enabled = enable;
    }
}

bool IsWindowEnabled(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr && state->enabled;
}

HWND GetOwner(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr ? state->owner : nullptr;
}

UINT GetWindowStyle(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr ? state->style : 0;
}

void SetWindowStyle(HWND hwnd, UINT style) {
    WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr) {
        return;
    }
    state->style = style;
    SDL_SetWindowBordered(state->sdl, (style & WS_CAPTION) == WS_CAPTION ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowResizable(state->sdl, (style & WS_THICKFRAME) != 0 ? SDL_TRUE : SDL_FALSE);
}

void SetWindowText(HWND hwnd, std::u16string_view text) {
    if (WindowState* state = WindowRegistry::Find(hwnd)) {
        SDL_SetWindowTitle(state->sdl, platform::Utf16ToUtf8(text).c_str());
        impl::SetWindowName(state->sdl);
    }
}

void MoveWindow(HWND hwnd, int x, int y, int cx, int cy) {
    if (WindowState* state = WindowRegistry::Find(hwnd)) {
        SDL_SetWindowPosition(state->sdl, impl::ToPixels(x), impl::ToPixels(y));
        SetClientSize(*state, cx, cy);
    }
}

RECT GetClientRect(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr ? RECT{0, 0, state->client.cx, state->client.cy} : RECT{};
}

RECT GetWindowRect(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr) {
        return {};
    }
    int x = 0;
    int y = 0;
    SDL_GetWindowPosition(state->sdl, &x, &y);
    const POINT origin{impl::ToLogical(x), impl::ToLogical(y)};
    return {origin.x, origin.y, origin.x + state->client.cx, origin.y + state->client.cy};
}

POINT ScreenToClient(HWND hwnd, POINT pt) {
    const RECT window = GetWindowRect(hwnd);
    return {pt.x - window.left, pt.y - window.top};
}

POINT ClientToScreen(HWND hwnd, POINT pt) {
    const RECT window = GetWindowRect(hwnd);
    return {pt.x + window.left, pt.y + window.top};
}

MONITORINFO GetMonitorInfo(HWND hwnd) {
    const int display = DisplayOf(WindowRegistry::Find(hwnd));
    SDL_Rect bounds{};
    SDL_Rect usable{};
    if (SDL_GetDisplayBounds(display, &bounds) != 0) {
        return {};
    }
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) {
        usable = bounds;
    }
    return {ToLogical(bounds), ToLogical(usable)};
}

void InvalidateRect(HWND hwnd, const RECT* rect) {
    if (WindowState* state = WindowRegistry::Find(hwnd)) {
        if (rect != nullptr) {
            AddDirty(*state, *rect);
        } else {
            InvalidateAll(*state);
        }
    }
}

RECT GetUpdateRect(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    RECT all;
    if (state != nullptr) {
        for (const RECT& part : state->dirty) {
            all = UnionRect(all, part);
        }
    }
    return all;
}

}  // namespace ui
