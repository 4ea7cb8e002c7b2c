// What the toolkit asks of Xlib itself, through the functions the platform
// loads at run time. Kept apart so that Xlib's macros stay out of the rest
// of the toolkit.
#include <SDL_syswm.h>

#include "platform/xlib.h"
#include "ui/impl/toolkit.h"

namespace ui::impl {
namespace {

// SDL's connection and the X window behind `window`; null on other backends.
const platform::Xlib* XWindowOf(SDL_Window* window, Display*& display, Window& xwindow) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    const platform::Xlib* x = platform::LoadXlib();
    if (x == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
        info.subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    display = info.info.x11.display;
    xwindow = info.info.x11.window;
    return x;
}

}  // namespace

std::optional<float> ReadXftDpi() {
    const platform::XConnection connection;
    if (connection.display() == nullptr) {
        return std::nullopt;
    }
    const char* resources = connection.xlib().XResourceManagerString(connection.display());
    return resources != nullptr ? ParseXftDpi(resources) : std::nullopt;
}

void SetWindowClass(SDL_Window* window, const char* name) {
    Display* display = nullptr;
    Window xwindow = 0;
    const platform::Xlib* x = XWindowOf(window, display, xwindow);
    if (name == nullptr || x == nullptr) {
        return;
    }
    XClassHint hint;
    hint.res_name = const_cast<char*>(name);
    hint.res_class = const_cast<char*>(name);
    x->XSetClassHint(display, xwindow, &hint);
}

void SetWindowName(SDL_Window* window) {
    Display* display = nullptr;
    Window xwindow = 0;
    const platform::Xlib* x = XWindowOf(window, display, xwindow);
    if (x == nullptr) {
        return;
    }
    // SDL stores the title's UTF-8 bytes in WM_NAME typed STRING, which
    // means Latin-1. ICCCM's way: STRING where Latin-1 holds the title,
    // COMPOUND_TEXT otherwise; Xlib converts in any locale, also "C".
    char* list[] = {const_cast<char*>(SDL_GetWindowTitle(window))};
    XTextProperty name{};
    if (x->Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &name) < Success) {
        return;
    }
    x->XSetWMName(display, xwindow, &name);
    x->XFree(name.value);
    x->XFlush(display);
}

}  // namespace ui::impl
