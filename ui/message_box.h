// The modal message box.
#pragma once

#include <string_view>

#include "ui/window.h"

namespace ui {

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows `text` under `caption` with an OK button ("确定", MB_OK) or the
// buttons "是" and "否" (MB_YESNO, named "yes" and "no"), drawn with the
// owner's default font (the skin's "微软雅黑" without an owner), centred over
// `owner` or else on the screen, and waits, running the event loop, until it
// is closed by a button (Enter and Space press the one with the focus, at
// first the last), Esc or the window's close; `owner` takes no input
// meanwhile. Returns the button's answer, IDOK or IDYES or IDNO; Esc, the
// close and a WM_QUIT give the last button's (IDNO: nothing is done that the
// player did not confirm). Without a display (and on the headless backend,
// where nobody could answer, unless a test watches boxes) the box goes to
// stderr as "caption: text", with the answer taken when it asks, and returns
// at once. A WM_QUIT that arrives meanwhile closes the box and stays posted.
int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type);

}  // namespace ui
