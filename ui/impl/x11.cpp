// What the toolkit asks of Xlib itself. Kept apart so that Xlib's macros
// stay out of the rest of the toolkit.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

#include "ui/impl/toolkit.h"

namespace ui::impl {

std::optional<float> ReadXftDpi() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        return std::nullopt;
    }
    std::optional<float> dpi;
    if (const char* resources = XResourceManagerString(display)) {
        dpi = ParseXftDpi(resources);
    }
    XCloseDisplay(display);
    return dpi;
}

void SetWindowClass(SDL_Window* window, const char* name) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (name == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
        info.subsystem != SDL_SYSWM_X11) {
        return;
    }
    XClassHint hint;
    hint.res_name = const_cast<char*>(name);
    hint.res_class = const_cast<char*>(name);
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
}

}  // namespace ui::impl
