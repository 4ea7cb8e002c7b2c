// The X server's screen for the display monitor classes.
#include <mutex>

#include "platform/wmi/linux_sources.h"
#include "platform/xlib.h"

namespace platform::wmi::linux_sources {

std::optional<XScreen> ReadXScreen() {
    // Xlib is only safe on several threads after XInitThreads, which is not
    // ours to call: one connection at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const XConnection connection;
    Display* display = connection.display();
    if (display == nullptr) {
        return std::nullopt;
    }
    const Xlib& x = connection.xlib();
    const int screen = x.XDefaultScreen(display);
    const int depth = x.XDefaultDepth(display, screen);
    XScreen result{static_cast<std::uint32_t>(x.XDisplayWidth(display, screen)),
                   static_cast<std::uint32_t>(x.XDisplayHeight(display, screen)),
                   static_cast<std::uint32_t>(depth)};
    int count = 0;
    if (XPixmapFormatValues* formats = x.XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth) {
                result.bitsPerPel = static_cast<std::uint32_t>(formats[i].bits_per_pixel);
            }
        }
        x.XFree(formats);
    }
    return result;
}

}  // namespace platform::wmi::linux_sources
