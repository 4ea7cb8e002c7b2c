// SDL key codes and the toolkit's VK_* codes, both ways, from one table.
#pragma once

#include <SDL.h>

#include "ui/messages.h"

namespace ui {

// 0 for a key the toolkit does not pass on.
WPARAM KeyOf(SDL_Keycode key);
// SDLK_UNKNOWN for a code without a key.
SDL_Keycode KeycodeOf(WPARAM key);

}  // namespace ui
