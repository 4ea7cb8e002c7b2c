#include "platform/xlib.h"

#include <cstdlib>

#include "platform/module.h"

namespace platform {
namespace {

constexpr const char* kLibrary = "libX11.so.6";

template <typename Function>
bool Load(Function& function, const char* name) {
    return LoadLibraryFunction(kLibrary, name, function);
}

bool LoadAll(Xlib& x) {
    return Load(x.XOpenDisplay, "XOpenDisplay") && Load(x.XCloseDisplay, "XCloseDisplay") &&
           Load(x.XResourceManagerString, "XResourceManagerString") &&
           Load(x.XSetClassHint, "XSetClassHint") &&
           Load(x.Xutf8TextListToTextProperty, "Xutf8TextListToTextProperty") &&
           Load(x.XSetWMName, "XSetWMName") && Load(x.XFlush, "XFlush") &&
           Load(x.XDefaultScreen, "XDefaultScreen") && Load(x.XDisplayWidth, "XDisplayWidth") &&
           Load(x.XDisplayHeight, "XDisplayHeight") && Load(x.XDefaultDepth, "XDefaultDepth") &&
           Load(x.XListPixmapFormats, "XListPixmapFormats") && Load(x.XFree, "XFree");
}

}  // namespace

const Xlib* LoadXlib() {
    static const Xlib* const xlib = []() -> const Xlib* {
        static Xlib functions{};
        return LoadAll(functions) ? &functions : nullptr;
    }();
    return xlib;
}

// The library is loaded only for a display to open: loading it and the five
// libraries it needs costs a process without one more than its whole probe.
XConnection::XConnection() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return;
    }
    xlib_ = LoadXlib();
    if (xlib_ != nullptr) {
        display_ = xlib_->XOpenDisplay(name);
    }
}

XConnection::~XConnection() {
    if (display_ != nullptr) {
        xlib_->XCloseDisplay(display_);
    }
}

}  // namespace platform
