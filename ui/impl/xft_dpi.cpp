// Reads Xft.dpi from the X server's resources. Kept apart so that Xlib's
// macros stay out of the rest of the toolkit.
#include <X11/Xlib.h>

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

}  // namespace ui::impl
