// The X display the wizard runs on: its windows, their pictures, and input
// through xdotool.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/player/picture.h"

namespace player {

using WindowId = unsigned long;

class XDesktop {
  public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit XDesktop(std::string display);
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // Whether a window manager says it runs (_NET_SUPPORTING_WM_CHECK).
    bool HasWindowManager();
    // The first mapped window whose _NET_WM_NAME is `title`.
    std::optional<WindowId> FindWindow(std::string_view title);
    // The process that owns `window` (_NET_WM_PID).
    std::optional<pid_t> ProcessOf(WindowId window);
    std::optional<Picture> Capture(WindowId window);
    // xdotool with `arguments` on this display; false when it fails.
    bool Xdotool(const std::vector<std::string>& arguments);
    // Text typed with xdotool. Characters the keyboard lacks get spare keys
    // of their own before the first key goes down: xdotool would map them
    // one after the other onto one key, and a window that reads a key press
    // after the next change of that key sees the wrong character.
    bool Type(std::string_view utf8);

  private:
    std::string name_;
    void* display_;  // Display*, kept out of this header with Xlib's macros
};

}  // namespace player
