#include "tools/player/picture.h"

#include <SDL.h>
#include <SDL_image.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace player {
namespace {

using Surface = std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)>;

}  // namespace

std::optional<Picture> LoadPng(const std::filesystem::path& file) {
    const Surface loaded(IMG_Load(file.c_str()), SDL_FreeSurface);
    if (!loaded) {
        return std::nullopt;
    }
    const Surface rgb(SDL_ConvertSurfaceFormat(loaded.get(), SDL_PIXELFORMAT_RGB24, 0),
                      SDL_FreeSurface);
    if (!rgb) {
        return std::nullopt;
    }
    Picture picture{rgb->w, rgb->h, {}};
    const std::size_t row = static_cast<std::size_t>(rgb->w) * 3;
    picture.rgb.resize(row * static_cast<std::size_t>(rgb->h));
    for (int y = 0; y < rgb->h; ++y) {
        std::memcpy(picture.rgb.data() + row * static_cast<std::size_t>(y),
                    static_cast<const std::uint8_t*>(rgb->pixels) + rgb->pitch * y, row);
    }
    return picture;
}

bool SavePng(const Picture& picture, const std::filesystem::path& file) {
    // SDL only reads the pixels here, though its signature does not say so.
    void* pixels = const_cast<std::uint8_t*>(picture.rgb.data());
    const Surface surface(
        SDL_CreateRGBSurfaceWithFormatFrom(pixels, picture.width, picture.height, 24,
                                           picture.width * 3, SDL_PIXELFORMAT_RGB24),
        SDL_FreeSurface);
    return surface && IMG_SavePNG(surface.get(), file.c_str()) == 0;
}

bool Alike(const Picture& a, const Picture& b, int x, int y) {
    // Antialiased edges and the wizard's own colours for hover and focus
    // stay within this; another page's text or picture does not.
    constexpr int kTolerance = 48;
    const int bx = x * b.width / a.width;
    const int by = y * b.height / a.height;
    const std::uint8_t* pa = &a.rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
    const std::uint8_t* pb = &b.rgb[(static_cast<std::size_t>(by) * b.width + bx) * 3];
    for (int c = 0; c < 3; ++c) {
        if (std::abs(pa[c] - pb[c]) > kTolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace player
