// The modal message box.
#pragma once

#include <string_view>

#include "ui/window.h"

namespace ui {

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr int IDOK = 1;

// Shows `text` under `caption` with an OK button ("确定"), drawn with the
// owner's default font (the skin's "微软雅黑" without an owner), centred over
// `owner` or else on the screen, and waits, running the event loop, until it
// is closed by the button, Enter, Space, Esc or the window's close; `owner`
// takes no input meanwhile. Returns IDOK. Without a display (and on the
// headless backend, where nobody could answer, unless a test watches boxes)
// the box goes to stderr as "caption: text" and returns at once. A WM_QUIT
// that arrives meanwhile closes the box and stays posted.
int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type);

}  // namespace ui
