#include "ui/impl/keys.h"

#include <array>
#include <utility>

namespace ui {
namespace {

constexpr std::array<std::pair<SDL_Keycode, WPARAM>, 16> kKeys = {{
    {SDLK_BACKSPACE, VK_BACK},
    {SDLK_TAB, VK_TAB},
    {SDLK_RETURN, VK_RETURN},
    {SDLK_KP_ENTER, VK_RETURN},
    {SDLK_ESCAPE, VK_ESCAPE},
    {SDLK_SPACE, VK_SPACE},
    {SDLK_PAGEUP, VK_PRIOR},
    {SDLK_PAGEDOWN, VK_NEXT},
    {SDLK_END, VK_END},
    {SDLK_HOME, VK_HOME},
    {SDLK_LEFT, VK_LEFT},
    {SDLK_UP, VK_UP},
    {SDLK_RIGHT, VK_RIGHT},
    {SDLK_DOWN, VK_DOWN},
    {SDLK_DELETE, VK_DELETE},
    {SDLK_F4, VK_F4},
}};

}  // namespace

WPARAM KeyOf(SDL_Keycode key) {
    if (key >= SDLK_a && key <= SDLK_z) {
        return static_cast<WPARAM>('A' + (key - SDLK_a));
    }
    if (key >= SDLK_0 && key <= SDLK_9) {
        return static_cast<WPARAM>(key);
    }
    for (const auto& [sdl, vk] : kKeys) {
        if (sdl == key) {
            return vk;
        }
    }
    return 0;
}

SDL_Keycode KeycodeOf(WPARAM key) {
    if (key >= 'A' && key <= 'Z') {
        return static_cast<SDL_Keycode>(SDLK_a + static_cast<SDL_Keycode>(key - 'A'));
    }
    if (key >= '0' && key <= '9') {
        return static_cast<SDL_Keycode>(key);
    }
    // The first entry of a code wins (Enter, not the keypad's).
    for (const auto& [sdl, vk] : kKeys) {
        if (vk == key) {
            return sdl;
        }
    }
    return SDLK_UNKNOWN;
}

}  // namespace ui
