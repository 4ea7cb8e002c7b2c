// The X server's screen for the display monitor classes.
#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

#include "platform/wmi/linux_sources.h"

namespace platform::wmi::linux_sources {

std::optional<XScreen> ReadXScreen() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    // Xlib is only safe on several threads after XInitThreads, which is not
    // ours to call: one connection at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        return std::nullopt;
    }
    const int screen = DefaultScreen(display);
    XScreen result{static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                   static_cast<std::uint32_t>(DisplayHeight(display, screen)),
                   static_cast<std::uint32_t>(DefaultDepth(display, screen))};
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == DefaultDepth(display, screen)) {
                result.bitsPerPel = static_cast<std::uint32_t>(formats[i].bits_per_pixel);
            }
        }
        XFree(formats);
    }
    XCloseDisplay(display);
    return result;
}

}  // namespace platform::wmi::linux_sources
