// The toolkit's message numbers and the small records that travel with them.
// The numbers are those of the Windows messages they stand for, so a window
// procedure written for Windows reads the same here.
#pragma once

#include <cstdint>

namespace ui {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct POINT {
    int x = 0;
    int y = 0;
    friend bool operator==(const POINT&, const POINT&) = default;
};

struct SIZE {
    int cx = 0;
    int cy = 0;
    friend bool operator==(const SIZE&, const SIZE&) = default;
};

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(POINT pt) const {
        return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom;
    }
    friend bool operator==(const RECT&, const RECT&) = default;
};

// The overlap of two rectangles; an empty rectangle when they do not meet.
RECT IntersectRect(const RECT& a, const RECT& b);
// The smallest rectangle that holds both; an empty one counts as nothing.
RECT UnionRect(const RECT& a, const RECT& b);

// Window messages. WM_CREATE and WM_NCHITTEST carry no CREATESTRUCT and no
// frame: the toolkit's windows have no non-client area, so WM_NCCALCSIZE and
// WM_NCPAINT are never sent; their numbers exist for window procedures that
// answer them.
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;       // wParam SIZE_*, lParam MAKELPARAM(cx, cy)
inline constexpr UINT WM_SETFOCUS = 0x0007;   // the window got the keyboard
inline constexpr UINT WM_KILLFOCUS = 0x0008;  // the window lost the keyboard
inline constexpr UINT WM_PAINT = 0x000F;      // sent when an invalidated window is idle
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;           // wParam the exit code; ends the loop
inline constexpr UINT WM_GETMINMAXINFO = 0x0024;  // lParam MINMAXINFO*
inline constexpr UINT WM_NCCALCSIZE = 0x0083;
inline constexpr UINT WM_NCHITTEST = 0x0084;  // lParam screen point; result HT*
inline constexpr UINT WM_NCPAINT = 0x0085;
inline constexpr UINT WM_NCACTIVATE = 0x0086;  // wParam non-zero when the window is active
inline constexpr UINT WM_KEYDOWN = 0x0100;     // wParam VK_*, lParam KEYMOD_* bits
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;             // wParam one UTF-16 code unit of typed text
inline constexpr UINT WM_IME_COMPOSITION = 0x010F;  // lParam const char* UTF-8 text being composed
inline constexpr UINT WM_SYSCOMMAND = 0x0112;       // wParam SC_*
inline constexpr UINT WM_TIMER = 0x0113;            // wParam the timer id
inline constexpr UINT WM_MOUSEMOVE = 0x0200;        // lParam MAKELPARAM(x, y) in client units
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;  // only for classes with CS_DBLCLKS
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;     // wParam the signed wheel steps (120 a notch)
inline constexpr UINT WM_MOUSELEAVE = 0x02A3;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;

inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;

// Key codes of WM_KEYDOWN.
inline constexpr WPARAM VK_BACK = 0x08;
inline constexpr WPARAM VK_TAB = 0x09;
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_SPACE = 0x20;
inline constexpr WPARAM VK_PRIOR = 0x21;
inline constexpr WPARAM VK_NEXT = 0x22;
inline constexpr WPARAM VK_END = 0x23;
inline constexpr WPARAM VK_HOME = 0x24;
inline constexpr WPARAM VK_LEFT = 0x25;
inline constexpr WPARAM VK_UP = 0x26;
inline constexpr WPARAM VK_RIGHT = 0x27;
inline constexpr WPARAM VK_DOWN = 0x28;
inline constexpr WPARAM VK_DELETE = 0x2E;
inline constexpr WPARAM VK_F4 = 0x73;
// Letters and digits are their upper-case ASCII codes ('A', '0').

// Modifier bits in the lParam of WM_KEYDOWN and WM_KEYUP.
inline constexpr LPARAM KEYMOD_SHIFT = 1;
inline constexpr LPARAM KEYMOD_CTRL = 2;
inline constexpr LPARAM KEYMOD_ALT = 4;
inline constexpr LPARAM KEYMOD_REPEAT = 8;  // the key is held down and repeats

struct MINMAXINFO {
    POINT ptReserved;
    POINT ptMaxSize;
    POINT ptMaxPosition;
    POINT ptMinTrackSize;  // 0 means no lower bound
    POINT ptMaxTrackSize;  // 0 means no upper bound
};

constexpr LPARAM MAKELPARAM(int low, int high) {
    return static_cast<LPARAM>(
        static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}
constexpr int GET_X_LPARAM(LPARAM value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
}
constexpr int GET_Y_LPARAM(LPARAM value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((value >> 16) & 0xFFFF));
}

}  // namespace ui
