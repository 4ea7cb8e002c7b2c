// Xlib, loaded at run time instead of linked: the program then starts on a
// desktop without the X11 libraries (a Wayland session without Xwayland),
// and whatever it asks of X behaves there as without a display.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {

// The Xlib functions the program calls, under their Xlib names. The function
// forms stand in for Xlib's macros (XDefaultScreen for DefaultScreen), which
// reach into the Display structure.
struct Xlib {
    decltype(&::XOpenDisplay) XOpenDisplay;
    decltype(&::XCloseDisplay) XCloseDisplay;
    decltype(&::XResourceManagerString) XResourceManagerString;
    decltype(&::XSetClassHint) XSetClassHint;
    decltype(&::Xutf8TextListToTextProperty) Xutf8TextListToTextProperty;
    decltype(&::XSetWMName) XSetWMName;
    decltype(&::XFlush) XFlush;
    decltype(&::XDefaultScreen) XDefaultScreen;
    decltype(&::XDisplayWidth) XDisplayWidth;
    decltype(&::XDisplayHeight) XDisplayHeight;
    decltype(&::XDefaultDepth) XDefaultDepth;
    decltype(&::XListPixmapFormats) XListPixmapFormats;
    decltype(&::XFree) XFree;
};

// libX11.so.6's functions, loaded once for the process; null when the library
// or any of the functions cannot be loaded.
const Xlib* LoadXlib();

// A connection to the X server that DISPLAY names, closed with the object.
// Not connected when DISPLAY is unset or empty, libX11 cannot be loaded or
// the server does not answer.
class XConnection {
  public:
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // Null when not connected.
    Display* display() const { return display_; }
    // The functions to use on the display; only while connected.
    const Xlib& xlib() const { return *xlib_; }

  private:
    const Xlib* xlib_ = nullptr;
    Display* display_ = nullptr;
};

}  // namespace platform
