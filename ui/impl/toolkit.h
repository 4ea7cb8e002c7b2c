// The process-wide state of the toolkit: SDL's video subsystem, the backend,
// the scale factor and the main thread.
#pragma once

#include <SDL.h>

#include <optional>
#include <string_view>

#include "ui/messages.h"

namespace ui::impl {

// Starts SDL's video subsystem, SDL_ttf and SDL_image once; false when the
// backend cannot start (reported on stderr once).
bool EnsureVideo();
// True once EnsureVideo succeeded; safe from any thread.
bool VideoReady();
bool IsHeadless();
// Whether this is the thread that started the toolkit.
bool IsMainThread();

// The SDL event type that wakes the loop for posted messages.
Uint32 WakeEventType();

// The scale factor in use: the asked one, or lower where a window would not
// fit the screen at that.
float ScaleFactor();
float AskedScaleFactor();
void SetScaleFactor(float factor);
// The largest scale in quarter steps, not above `asked`, at which a window
// of `window` (logical units) fits a work area of `workArea` pixels;
// `asked` where it fits, and 1 where not even that fits: nothing below it.
float FittingScale(float asked, SIZE window, SIZE workArea);
// The scale factor for these settings: GDK_SCALE (an integer >= 1) wins,
// else the Xft.dpi resource over 96; never below 1 or above 4.
float ScaleFromSettings(const char* gdkScale, std::optional<float> xftDpi);
// The Xft.dpi value of an X resource string ("Xft.dpi:\t144\n...").
std::optional<float> ParseXftDpi(std::string_view resources);
// The Xft.dpi resource of the X display; nothing without one.
std::optional<float> ReadXftDpi();
// Names the window's X11 WM_CLASS (both parts); nothing on other backends.
void SetWindowClass(SDL_Window* window, const char* name);
// Sets the window's X11 WM_NAME from its title as ICCCM encodes it, after
// SDL has set the title; nothing on other backends.
void SetWindowName(SDL_Window* window);

// Logical units to pixels and back.
int ToPixels(int logical);
int ToLogical(int pixels);

}  // namespace ui::impl
