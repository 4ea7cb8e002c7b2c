#include "ui/impl/event_loop.h"

#include <SDL.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/impl/keys.h"
#include "ui/impl/message_queue.h"
#include "ui/impl/toolkit.h"
#include "ui/impl/window_state.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    HWND hwnd = nullptr;
    UINT id = 0;
    std::chrono::milliseconds interval{0};
    Clock::time_point due;
};

std::vector<Timer>& Timers() {
    static auto* timers = new std::vector<Timer>;
    return *timers;
}

LPARAM ModifiersOf(Uint16 mod) {
    return ((mod & KMOD_SHIFT) != 0 ? KEYMOD_SHIFT : 0) |
           ((mod & KMOD_CTRL) != 0 ? KEYMOD_CTRL : 0) | ((mod & KMOD_ALT) != 0 ? KEYMOD_ALT : 0);
}

LPARAM PointOf(int x, int y) {
    return MAKELPARAM(impl::ToLogical(x), impl::ToLogical(y));
}

// The window that takes input for an event, or null (gone or disabled).
WindowState* InputTarget(Uint32 windowId) {
    WindowState* state = WindowRegistry::FindSdl(windowId);
    return state != nullptr && state->enabled ? state : nullptr;
}

void OnWindowEvent(const SDL_WindowEvent& event) {
    WindowState* state = WindowRegistry::FindSdl(event.windowID);
    if (state == nullptr) {
        return;
    }
    const HWND hwnd = state->hwnd;
    switch (event.event) {
        case SDL_WINDOWEVENT_CLOSE:
            // The window manager's close button or Alt+F4.
            if (state->enabled) {
                SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            OnSdlResized(*state, event.data1, event.data2);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            SetMinimised(*state, true);
            break;
        case SDL_WINDOWEVENT_RESTORED:
            state->maximised = false;
            SetMinimised(*state, false);
            break;
        case SDL_WINDOWEVENT_MAXIMIZED:
            state->maximised = true;
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            InvalidateRect(hwnd, nullptr);
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            SendMessage(hwnd, WM_NCACTIVATE, 1, 0);
            SendMessage(hwnd, WM_SETFOCUS, 0, 0);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            SendMessage(hwnd, WM_NCACTIVATE, 0, 0);
            SendMessage(hwnd, WM_KILLFOCUS, 0, 0);
            break;
        case SDL_WINDOWEVENT_LEAVE:
            SendMessage(hwnd, WM_MOUSELEAVE, 0, 0);
            break;
        default:
            break;
    }
}

void SendText(HWND hwnd, const char* utf8) {
    for (char16_t unit : platform::Utf8ToUtf16(utf8)) {
        SendMessage(hwnd, WM_CHAR, unit, 0);
    }
}

void Translate(const SDL_Event& event) {
    WindowState* target = nullptr;
    switch (event.type) {
        case SDL_WINDOWEVENT:
            OnWindowEvent(event.window);
            return;
        case SDL_MOUSEMOTION:
            if ((target = InputTarget(event.motion.windowID)) != nullptr) {
                SendMessage(target->hwnd, WM_MOUSEMOVE, 0, PointOf(event.motion.x, event.motion.y));
            }
            return;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            target = InputTarget(event.button.windowID);
            if (target == nullptr || event.button.button != SDL_BUTTON_LEFT) {
                return;
            }
            UINT message = WM_LBUTTONUP;
            if (event.type == SDL_MOUSEBUTTONDOWN) {
                const bool doubled =
                    event.button.clicks >= 2 && (target->classStyle & CS_DBLCLKS) != 0;
                message = doubled ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
            }
            SendMessage(target->hwnd, message, 0, PointOf(event.button.x, event.button.y));
            return;
        }
        case SDL_MOUSEWHEEL:
            if ((target = InputTarget(event.wheel.windowID)) != nullptr) {
                SendMessage(target->hwnd, WM_MOUSEWHEEL, static_cast<WPARAM>(event.wheel.y * 120),
                            0);
            }
            return;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if ((target = InputTarget(event.key.windowID)) != nullptr) {
                if (const WPARAM key = KeyOf(event.key.keysym.sym)) {
                    SendMessage(target->hwnd, event.type == SDL_KEYDOWN ? WM_KEYDOWN : WM_KEYUP,
                                key,
                                ModifiersOf(event.key.keysym.mod) |
                                    (event.key.repeat != 0 ? KEYMOD_REPEAT : 0));
                }
            }
            return;
        case SDL_TEXTINPUT:
            if ((target = InputTarget(event.text.windowID)) != nullptr) {
                SendText(target->hwnd, event.text.text);
            }
            return;
        case SDL_TEXTEDITING:
            if ((target = InputTarget(event.edit.windowID)) != nullptr) {
                SendMessage(target->hwnd, WM_IME_COMPOSITION, static_cast<WPARAM>(event.edit.start),
                            reinterpret_cast<LPARAM>(event.edit.text));
            }
            return;
        default:
            return;
    }
}

void ApplyUpdate(const ControlUpdate& update) {
    switch (update.kind) {
        case UpdateKind::Text:
            update.control->SetText(update.text);
            break;
        case UpdateKind::Value:
            static_cast<CProgressUI*>(update.control)->SetValue(update.value);
            break;
        case UpdateKind::Visible:
            update.control->SetVisible(update.value != 0);
            break;
    }
}

// Control changes, then the messages up to a WM_QUIT.
std::optional<int> DispatchPosted() {
    std::vector<ControlUpdate> updates;
    std::deque<PostedMessage> messages;
    MessageQueue::Get().Take(updates, messages);
    for (const ControlUpdate& update : updates) {
        ApplyUpdate(update);
    }
    while (!messages.empty()) {
        const PostedMessage message = messages.front();
        messages.pop_front();
        if (message.message == WM_QUIT && message.hwnd == nullptr) {
            MessageQueue::Get().PutBack(messages);
            return static_cast<int>(message.wParam);
        }
        SendMessage(message.hwnd, message.message, message.wParam, message.lParam);
    }
    return std::nullopt;
}

bool FireTimers() {
    const auto now = Clock::now();
    std::vector<Timer> due;
    for (Timer& timer : Timers()) {
        if (timer.due <= now) {
            due.push_back(timer);
            timer.due = now + timer.interval;
        }
    }
    for (const Timer& timer : due) {
        SendMessage(timer.hwnd, WM_TIMER, timer.id, 0);
    }
    return !due.empty();
}

bool PaintWindows() {
    bool painted = false;
    for (HWND hwnd : WindowRegistry::All()) {
        WindowState* state = WindowRegistry::Find(hwnd);
        if (state != nullptr && !state->dirty.empty() && state->visible && !state->minimised) {
            BeginPaint(*state);
            SendMessage(hwnd, WM_PAINT, 0, 0);
            painted = true;
        }
    }
    return painted;
}

// How long the loop may sleep: until the next timer or `until`; -1 for ever.
int SleepMs(const LoopOptions& options) {
    std::optional<Clock::time_point> wake = options.until;
    for (const Timer& timer : Timers()) {
        wake = wake ? std::min(*wake, timer.due) : timer.due;
    }
    if (!wake) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void Sleep(const LoopOptions& options) {
    const int ms = SleepMs(options);
    if (impl::IsHeadless()) {
        // SDL's dummy driver would poll; nothing but our own posts can come.
        MessageQueue::Get().WaitForPost(std::chrono::milliseconds(ms < 0 ? 3600000 : ms));
        return;
    }
    SDL_Event event;
    if (ms < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, ms)) {
        Translate(event);
    }
}

}  // namespace

void SetTimer(HWND hwnd, UINT id, UINT elapseMs) {
    KillTimer(hwnd, id);
    const std::chrono::milliseconds interval(std::max<UINT>(elapseMs, 1));
    Timers().push_back({hwnd, id, interval, Clock::now() + interval});
}

void KillTimer(HWND hwnd, UINT id) {
    std::erase_if(Timers(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
}

void RemoveTimers(HWND hwnd) {
    std::erase_if(Timers(), [&](const Timer& t) { return t.hwnd == hwnd; });
}

std::optional<int> RunLoop(const LoopOptions& options) {
    if (!impl::EnsureVideo()) {
        // Without a display only posted messages can be handled.
        while (true) {
            if (auto quit = DispatchPosted()) {
                return quit;
            }
            if (options.returnWhenIdle || (options.stop && options.stop())) {
                return std::nullopt;
            }
            MessageQueue::Get().WaitForPost(std::chrono::milliseconds(3600000));
        }
    }
    while (true) {
        if (options.stop && options.stop()) {
            return std::nullopt;
        }
        if (auto quit = DispatchPosted()) {
            return quit;
        }
        bool worked = false;
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            Translate(event);
            worked = true;
        }
        worked = FireTimers() || worked;
        if (worked || MessageQueue::Get().HasWork() || PaintWindows()) {
            continue;
        }
        if (options.returnWhenIdle) {
            return std::nullopt;
        }
        if (options.until && Clock::now() >= *options.until) {
            return std::nullopt;
        }
        Sleep(options);
    }
}

int CPaintManagerUI::MessageLoop() {
    return RunLoop(LoopOptions()).value_or(0);
}

}  // namespace ui
