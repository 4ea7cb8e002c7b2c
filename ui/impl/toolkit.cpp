#include "ui/impl/toolkit.h"

#include <SDL_image.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "ui/window.h"

namespace ui::impl {
namespace {

Backend chosenBackend = Backend::Display;
std::atomic<bool> ready{false};
std::atomic<bool> tried{false};
bool headless = false;
Uint32 wakeEvent = 0;
float askedScale = 1.0f;
float scale = 1.0f;
std::thread::id mainThread;

bool StartVideo() {
    // Ctrl+C and SIGTERM end the program as usual; SDL would turn them into
    // SDL_QUIT, which nothing here waits for.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // A click that brings the window forward is also a click, as on Windows.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (chosenBackend == Backend::Headless) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    } else if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
        // Only a desktop's display: SDL would otherwise settle for the
        // console's KMS/DRM or an offscreen driver, where nobody sees the window.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "uninst: no display for windows: %s\n", SDL_GetError());
        return false;
    }
    if (TTF_Init() != 0) {
        std::fprintf(stderr, "uninst: fonts unavailable: %s\n", TTF_GetError());
        return false;
    }
    IMG_Init(IMG_INIT_PNG);
    const std::string_view driver = SDL_GetCurrentVideoDriver();
    headless = driver == "dummy";
    // The toolkit draws in memory and copies the changed parts out: on X11
    // the plain window surface, not a texture, which would make SDL create
    // each X window again for OpenGL and load a graphics driver (with Mesa's
    // software one, some 90 MB and a thread per core). Wayland has no plain
    // surface: there a window without SDL's texture never shows.
    if (driver != "wayland") {
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    wakeEvent = SDL_RegisterEvents(1);
    // Text input runs only while a text box has the focus.
    SDL_StopTextInput();
    askedScale =
        ScaleFromSettings(std::getenv("GDK_SCALE"), headless ? std::nullopt : ReadXftDpi());
    scale = askedScale;
    return true;
}

}  // namespace

bool EnsureVideo() {
    if (!tried) {
        mainThread = std::this_thread::get_id();
        tried = true;
        ready = StartVideo();
    }
    return ready;
}

bool VideoReady() {
    return ready;
}
bool IsHeadless() {
    return headless;
}
bool IsMainThread() {
    return !tried || std::this_thread::get_id() == mainThread;
}
Uint32 WakeEventType() {
    return wakeEvent;
}
float ScaleFactor() {
    return scale;
}
float AskedScaleFactor() {
    return askedScale;
}
void SetScaleFactor(float factor) {
    scale = factor;
}

float FittingScale(float asked, SIZE window, SIZE workArea) {
    // Quarter steps as for Xft.dpi, counted in integers so that a window
    // that fits exactly is not lost to rounding.
    const auto quarters = [](int room, int size) {
        return size > 0 ? room * 4 / size : std::numeric_limits<int>::max();
    };
    const int fitting =
        std::min(quarters(workArea.cx, window.cx), quarters(workArea.cy, window.cy));
    return std::max(1.0f, std::min(asked, static_cast<float>(fitting) / 4.0f));
}

float ScaleFromSettings(const char* gdkScale, std::optional<float> xftDpi) {
    float value = 1.0f;
    char* end = nullptr;
    const long parsed = gdkScale != nullptr ? std::strtol(gdkScale, &end, 10) : 0;
    if (parsed >= 1 && *end == '\0') {
        value = static_cast<float>(parsed);
    } else if (xftDpi && *xftDpi > 0) {
        // Quarter steps keep one-pixel lines of the skin crisp enough.
        value = std::round(*xftDpi / 96.0f * 4.0f) / 4.0f;
    }
    return std::clamp(value, 1.0f, 4.0f);
}

std::optional<float> ParseXftDpi(std::string_view resources) {
    constexpr std::string_view kKey = "Xft.dpi:";
    std::size_t at = 0;
    while (at < resources.size()) {
        std::size_t end = resources.find('\n', at);
        if (end == std::string_view::npos) {
            end = resources.size();
        }
        const std::string_view line = resources.substr(at, end - at);
        if (line.substr(0, kKey.size()) == kKey) {
            const std::string value(line.substr(kKey.size()));
            char* stop = nullptr;
            const float dpi = std::strtof(value.c_str(), &stop);
            if (stop != value.c_str() && dpi > 0) {
                return dpi;
            }
        }
        at = end + 1;
    }
    return std::nullopt;
}

int ToPixels(int logical) {
    return static_cast<int>(std::lround(logical * scale));
}
int ToLogical(int pixels) {
    return static_cast<int>(std::floor(pixels / scale));
}

}  // namespace ui::impl

namespace ui {

void SetBackend(Backend backend) {
    impl::chosenBackend = backend;
}
bool IsDisplayAvailable() {
    return impl::EnsureVideo();
}
float GetScaleFactor() {
    impl::EnsureVideo();
    return impl::ScaleFactor();
}

}  // namespace ui
