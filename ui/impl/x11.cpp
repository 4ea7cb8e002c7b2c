// What the toolkit asks of Xlib itself, through the functions the platform
// loads at run time. Kept apart so that Xlib's macros stay out of the rest
// of the toolkit.
#include <SDL_syswm.h>

#include "platform/xlib.h"
#include "ui/impl/toolkit.h"

namespace ui::impl {

std::optional<float> ReadXftDpi() {
    const platform::XConnection connection;
    if (connection.display() == nullptr) {
        return std::nullopt;
    }
    const char* resources = connection.xlib().XResourceManagerString(connection.display());
    return resources != nullptr ? ParseXftDpi(resources) : std::nullopt;
}

void SetWindowClass(SDL_Window* window, const char* name) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    const platform::Xlib* x = platform::LoadXlib();
    if (name == nullptr || x == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
        info.subsystem != SDL_SYSWM_X11) {
        return;
    }
    XClassHint hint;
    hint.res_name = const_cast<char*>(name);
    hint.res_class = const_cast<char*>(name);
    x->XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
}

}  // namespace ui::impl
