// Top-level windows on SDL2: the CWindowWnd wrapper with its window
// procedure, the functions a window procedure calls on a window handle, the
// thread-safe post into the event loop, and the choice of backend.
//
// All calls except PostMessage, PostQuitMessage and the paint manager's Post*
// updates belong to the thread that created the first window (the main
// thread). Coordinates are in the skin's units; on a high-density screen the
// toolkit multiplies them by the scale factor at the edge to SDL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/messages.h"

namespace ui {

// A window handle. It stays unique for the life of the process, so a message
// posted to a window that is gone is dropped instead of reaching another one.
struct WindowHandle;
using HWND = WindowHandle*;

// Window styles (the bits of GetWindowStyle).
inline constexpr UINT WS_OVERLAPPED = 0x00000000;
inline constexpr UINT WS_MAXIMIZEBOX = 0x00010000;
inline constexpr UINT WS_MINIMIZEBOX = 0x00020000;
inline constexpr UINT WS_THICKFRAME = 0x00040000;  // the window can be resized
inline constexpr UINT WS_SYSMENU = 0x00080000;
inline constexpr UINT WS_CAPTION = 0x00C00000;  // the window manager draws a frame
inline constexpr UINT WS_CLIPCHILDREN = 0x02000000;
inline constexpr UINT WS_CLIPSIBLINGS = 0x04000000;
inline constexpr UINT WS_VISIBLE = 0x10000000;  // shown once created
inline constexpr UINT WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

// Class styles (GetClassStyle).
inline constexpr UINT CS_DBLCLKS = 0x0008;  // a second quick click arrives as WM_LBUTTONDBLCLK

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

enum class Backend {
    Display,   // the desktop's display through SDL (X11)
    Headless,  // windows drawn in memory only, for tests and screenshots
};

// Chooses the backend; only before the first window. The default is Display;
// SDL_VIDEODRIVER=dummy in the environment also gives Headless.
void SetBackend(Backend backend);

// Starts the video backend if needed; false when no window can be shown
// (no display). Tells why on stderr once.
bool IsDisplayAvailable();

// The scale factor from the skin's units to pixels: GDK_SCALE when it is set
// (an integer of 1 or more), else the display's Xft.dpi / 96, else 1; on a
// display, lowered in quarter steps (not below 1) until each window without
// an owner fits its display's work area.
float GetScaleFactor();

class CWindowWnd {
  public:
    CWindowWnd() = default;
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const { return hwnd_; }
    operator HWND() const { return hwnd_; }

    // Creates the window hidden, sends WM_CREATE, then WM_GETMINMAXINFO
    // (whose track sizes bound the window) and WM_SIZE, and shows it when
    // `style` has WS_VISIBLE. `parent` is the owner (kept above it) or null.
    // Null when the window cannot be made; the reason goes to stderr.
    HWND Create(HWND parent, std::u16string_view title, UINT style, UINT exStyle, int x, int y,
                int cx, int cy);

    // Centres the window over its owner, or else over the work area of its
    // display, and keeps it inside that work area.
    void CenterWindow();
    void ShowWindow(int command = SW_SHOW);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Posts WM_CLOSE.
    void Close();
    // The window's icon from the bytes of a PNG, ICO or BMP image; false
    // when they are not an image.
    bool SetIcon(std::span<const std::byte> image);

    // The window procedure. Messages the override does not take should end
    // in CWindowWnd::HandleMessage, which is DefWindowProc.
    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  protected:
    // The class name, used as the window's X11 WM_CLASS.
    virtual const char* GetWindowClassName() const = 0;
    // Kept for window classes written for Windows, where a window may reuse
    // a system class; there is nothing to reuse here and the toolkit ignores it.
    virtual const char* GetSuperClassName() const { return nullptr; }
    virtual UINT GetClassStyle() const { return 0; }
    // After WM_DESTROY, when the handle is no longer valid; may delete this.
    virtual void OnFinalMessage(HWND hwnd);

  private:
    friend class WindowRegistry;
    HWND hwnd_ = nullptr;
};

// The default window procedure: SC_CLOSE sends WM_CLOSE, WM_CLOSE destroys
// the window, SC_MINIMIZE, SC_MAXIMIZE and SC_RESTORE change its state,
// WM_NCHITTEST is HTCLIENT, WM_NCACTIVATE is 1, WM_PAINT validates; anything
// else gives 0.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// From any thread, also before or after the loop runs. A null window posts
// to the loop itself, where only WM_QUIT has a meaning. False for a window
// that does not exist (any more).
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Ends the running event loop, or the next one, with `exitCode`.
void PostQuitMessage(int exitCode);
// Calls the window procedure at once; main thread only. 0 for no window.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Sends WM_DESTROY, removes the window and calls OnFinalMessage.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);

bool ShowWindow(HWND hwnd, int command);
bool IsWindowVisible(HWND hwnd);
bool IsIconic(HWND hwnd);  // minimised
bool IsZoomed(HWND hwnd);  // maximised
// A disabled window takes no mouse or keyboard input (a modal box's owner).
void EnableWindow(HWND hwnd, bool enable);
bool IsWindowEnabled(HWND hwnd);
HWND GetOwner(HWND hwnd);

UINT GetWindowStyle(HWND hwnd);
// Applies WS_CAPTION (frame or borderless) and WS_THICKFRAME (resizable).
void SetWindowStyle(HWND hwnd, UINT style);
void SetWindowText(HWND hwnd, std::u16string_view text);
// Moves and sizes the window (screen units); sends WM_SIZE when the size changes.
void MoveWindow(HWND hwnd, int x, int y, int cx, int cy);

RECT GetClientRect(HWND hwnd);  // left and top are 0
RECT GetWindowRect(HWND hwnd);  // in screen units
POINT ScreenToClient(HWND hwnd, POINT pt);
POINT ClientToScreen(HWND hwnd, POINT pt);

struct MONITORINFO {
    RECT rcMonitor;  // the display, in screen units
    RECT rcWork;     // the part of it that windows may use
};
// The display that holds most of the window (the first display when none).
MONITORINFO GetMonitorInfo(HWND hwnd);

// Marks part of the client area for WM_PAINT (null: all of it).
void InvalidateRect(HWND hwnd, const RECT* rect);
// What the next WM_PAINT will paint: the bounding box of the invalid parts,
// empty when the window is up to date.
RECT GetUpdateRect(HWND hwnd);

// WM_TIMER to `hwnd` every `elapseMs` until KillTimer; the loop sleeps until
// the next timer is due.
void SetTimer(HWND hwnd, UINT id, UINT elapseMs);
void KillTimer(HWND hwnd, UINT id);

}  // namespace ui
