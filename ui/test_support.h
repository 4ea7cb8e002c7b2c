// Drivers for tests that run windows: real SDL input events (the mouse at a
// control's centre, keys, typed text, the window manager's close), the loop
// pumped until idle, the state a test reads, screenshots, and a window that
// shows a skin alone. Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/messages.h"
#include "ui/paint_manager.h"
#include "ui/window.h"

namespace ui {
class CControlUI;
class IDialogBuilderCallback;
}  // namespace ui

namespace ui::test {

// Windows of this process draw in memory only; call before the first window.
void UseHeadless();

// Runs the loop until nothing is left to do. When it took a WM_QUIT, the
// exit code, which TakeQuit also gives.
std::optional<int> PumpUntilIdle();
// Runs the loop, sleeping between events, for `duration`.
std::optional<int> PumpFor(std::chrono::milliseconds duration);
// The exit code of the last WM_QUIT any pump took, once.
std::optional<int> TakeQuit();

// The control named `name` in the window's tree, or null.
CControlUI* Find(HWND hwnd, std::string_view name);

// Input, each pumped until idle afterwards. Points are client units. False
// when the window or a visible control of that name does not exist.
bool MoveMouse(HWND hwnd, POINT pt);
bool Hover(HWND hwnd, std::string_view name);
bool ClickAt(HWND hwnd, POINT pt);
bool Click(HWND hwnd, std::string_view name);
// A click at a point in the window's pixels, as the display reports one
// (the scale factor times client units).
bool ClickAtPixel(HWND hwnd, int x, int y);
// Presses the button at `from`, moves to `to` and releases it there.
bool Drag(HWND hwnd, POINT from, POINT to);
// A key press and release; `modifiers` are KEYMOD_* bits.
bool PressKey(HWND hwnd, WPARAM key, LPARAM modifiers = 0);
// Text as the input method commits it (UTF-8).
bool TypeText(HWND hwnd, std::string_view utf8);
// Text the input method is still composing.
bool Compose(HWND hwnd, std::string_view utf8);
// The window manager's close request (its close button, Alt+F4).
bool RequestClose(HWND hwnd);

// Whether the window's hit test makes `pt` a place to drag the window from,
// asked the way SDL asks it.
bool IsDragArea(HWND hwnd, POINT pt);
// The tool tip on show in the window, empty when none is.
std::u16string ShownToolTip(HWND hwnd);
bool Screenshot(HWND hwnd, const std::filesystem::path& file);

// Called from inside each message box once it shows, with its window and
// texts; the box waits for what the hook sends it (PressKey, Click...). Set
// null to go back to boxes on stderr in headless runs.
using MessageBoxHook =
    std::function<void(HWND box, const std::u16string& text, const std::u16string& caption)>;
void SetMessageBoxHook(MessageBoxHook hook);

// A window that builds one skin file in WM_CREATE, as a wizard builds its
// own, and leaves every message to its paint manager: the skin without the
// program behind it.
class SkinHost : public CWindowWnd {
  public:
    explicit SkinHost(std::string file, IDialogBuilderCallback* callback = nullptr);

    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    CPaintManagerUI manager;

  protected:
    const char* GetWindowClassName() const override { return "UISkinHost"; }

  private:
    std::string file_;
    IDialogBuilderCallback* callback_;
};

}  // namespace ui::test
