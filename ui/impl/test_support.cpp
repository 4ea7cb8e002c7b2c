#include "ui/test_support.h"

#include <SDL.h>

#include <utility>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/dialog_builder.h"
#include "ui/impl/event_loop.h"
#include "ui/impl/keys.h"
#include "ui/impl/toolkit.h"
#include "ui/impl/window_state.h"
#include "ui/paint_manager.h"

namespace ui::test {
namespace {

std::optional<int> lastQuit;

std::optional<int> Remember(std::optional<int> quit) {
    if (quit) {
        lastQuit = quit;
    }
    return quit;
}

Uint16 ModOf(LPARAM modifiers) {
    return static_cast<Uint16>(((modifiers & KEYMOD_SHIFT) != 0 ? KMOD_LSHIFT : 0) |
                               ((modifiers & KEYMOD_CTRL) != 0 ? KMOD_LCTRL : 0) |
                               ((modifiers & KEYMOD_ALT) != 0 ? KMOD_LALT : 0));
}

Uint32 SdlIdOf(HWND hwnd) {
    const WindowState* state = WindowRegistry::Find(hwnd);
    return state != nullptr ? SDL_GetWindowID(state->sdl) : 0;
}

POINT Pixels(POINT pt) {
    return {impl::ToPixels(pt.x), impl::ToPixels(pt.y)};
}

// `pixels` in the window's pixels.
void PushMouse(Uint32 window, Uint32 type, POINT pixels) {
    SDL_Event event{};
    event.type = type;
    const int x = pixels.x;
    const int y = pixels.y;
    if (type == SDL_MOUSEMOTION) {
        event.motion.windowID = window;
        event.motion.x = x;
        event.motion.y = y;
    } else {
        event.button.windowID = window;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        event.button.clicks = 1;
        event.button.x = x;
        event.button.y = y;
    }
    SDL_PushEvent(&event);
}

std::optional<POINT> CentreOf(HWND hwnd, std::string_view name) {
    const CControlUI* control = Find(hwnd, name);
    if (control == nullptr || !control->IsVisible()) {
        return std::nullopt;
    }
    const RECT& pos = control->GetPos();
    return POINT{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
}

// Sends `text` in events SDL could have made: whole characters, at most
// 31 bytes each.
void PushText(Uint32 window, Uint32 type, std::string_view utf8) {
    std::size_t at = 0;
    do {
        std::size_t end = std::min(at + SDL_TEXTINPUTEVENT_TEXT_SIZE - 1, utf8.size());
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
            --end;
        }
        SDL_Event event{};
        event.type = type;
        char* target = type == SDL_TEXTINPUT ? event.text.text : event.edit.text;
        utf8.copy(target, end - at, at);
        if (type == SDL_TEXTINPUT) {
            event.text.windowID = window;
        } else {
            event.edit.windowID = window;
            event.edit.length = static_cast<Sint32>(end - at);
        }
        SDL_PushEvent(&event);
        at = end;
    } while (at < utf8.size());
}

bool SendText(HWND hwnd, Uint32 type, std::string_view utf8) {
    const Uint32 window = SdlIdOf(hwnd);
    if (window == 0) {
        return false;
    }
    PushText(window, type, utf8);
    PumpUntilIdle();
    return true;
}

}  // namespace

void UseHeadless() {
    SetBackend(Backend::Headless);
}

std::optional<int> PumpUntilIdle() {
    return Remember(RunUntilIdle());
}

std::optional<int> PumpFor(std::chrono::milliseconds duration) {
    return Remember(RunFor(duration));
}

std::optional<int> TakeQuit() {
    return std::exchange(lastQuit, std::nullopt);
}

CControlUI* Find(HWND hwnd, std::string_view name) {
    CPaintManagerUI* manager = CPaintManagerUI::FromWindow(hwnd);
    return manager != nullptr ? manager->FindControl(name) : nullptr;
}

bool MoveMouse(HWND hwnd, POINT pt) {
    const Uint32 window = SdlIdOf(hwnd);
    if (window == 0) {
        return false;
    }
    PushMouse(window, SDL_MOUSEMOTION, Pixels(pt));
    PumpUntilIdle();
    return true;
}

bool Hover(HWND hwnd, std::string_view name) {
    const auto centre = CentreOf(hwnd, name);
    return centre && MoveMouse(hwnd, *centre);
}

bool ClickAt(HWND hwnd, POINT pt) {
    return Drag(hwnd, pt, pt);
}

namespace {

bool DragPixels(HWND hwnd, POINT from, POINT to) {
    const Uint32 window = SdlIdOf(hwnd);
    if (window == 0) {
        return false;
    }
    PushMouse(window, SDL_MOUSEMOTION, from);
    PushMouse(window, SDL_MOUSEBUTTONDOWN, from);
    PushMouse(window, SDL_MOUSEMOTION, to);
    PushMouse(window, SDL_MOUSEBUTTONUP, to);
    PumpUntilIdle();
    return true;
}

}  // namespace

bool Drag(HWND hwnd, POINT from, POINT to) {
    return DragPixels(hwnd, Pixels(from), Pixels(to));
}

bool ClickAtPixel(HWND hwnd, int x, int y) {
    return DragPixels(hwnd, {x, y}, {x, y});
}

bool Click(HWND hwnd, std::string_view name) {
    const auto centre = CentreOf(hwnd, name);
    return centre && ClickAt(hwnd, *centre);
}

bool PressKey(HWND hwnd, WPARAM key, LPARAM modifiers) {
    const Uint32 window = SdlIdOf(hwnd);
    const SDL_Keycode code = KeycodeOf(key);
    if (window == 0 || code == SDLK_UNKNOWN) {
        return false;
    }
    for (const Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
        SDL_Event event{};
        event.type = type;
        event.key.windowID = window;
        event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.sym = code;
        event.key.keysym.scancode = SDL_GetScancodeFromKey(code);
        event.key.keysym.mod = ModOf(modifiers);
        SDL_PushEvent(&event);
    }
    PumpUntilIdle();
    return true;
}

bool TypeText(HWND hwnd, std::string_view utf8) {
    return SendText(hwnd, SDL_TEXTINPUT, utf8);
}

bool Compose(HWND hwnd, std::string_view utf8) {
    return SendText(hwnd, SDL_TEXTEDITING, utf8);
}

bool RequestClose(HWND hwnd) {
    const Uint32 window = SdlIdOf(hwnd);
    if (window == 0) {
        return false;
    }
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = window;
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&event);
    PumpUntilIdle();
    return true;
}

bool IsDragArea(HWND hwnd, POINT pt) {
    return HitTestWindow(hwnd, {impl::ToPixels(pt.x), impl::ToPixels(pt.y)}) ==
           SDL_HITTEST_DRAGGABLE;
}

std::u16string ShownToolTip(HWND hwnd) {
    CPaintManagerUI* manager = CPaintManagerUI::FromWindow(hwnd);
    return manager != nullptr ? manager->GetShownToolTip() : std::u16string();
}

bool Screenshot(HWND hwnd, const std::filesystem::path& file) {
    CPaintManagerUI* manager = CPaintManagerUI::FromWindow(hwnd);
    return manager != nullptr && manager->SaveScreenshot(file);
}

SkinHost::SkinHost(std::string file, IDialogBuilderCallback* callback)
    : file_(std::move(file)), callback_(callback) {}

LRESULT SkinHost::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        manager.Init(*this);
        CDialogBuilder builder;
        if (CControlUI* root = builder.Create(file_, callback_, &manager)) {
            manager.AttachDialog(root);
        }
        return 0;
    }
    LRESULT result = 0;
    if (manager.MessageHandler(message, wParam, lParam, result)) {
        return result;
    }
    return CWindowWnd::HandleMessage(message, wParam, lParam);
}

}  // namespace ui::test
