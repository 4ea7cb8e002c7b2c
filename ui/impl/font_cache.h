// Open fonts, shared by every window for the life of the process.
#pragma once

#include <SDL_ttf.h>

#include "ui/paint_manager.h"

namespace ui {

// `font` at `pixelSize` pixels to the em; null only when no font is installed.
TTF_Font* OpenFont(const FontInfo& font, int pixelSize);

}  // namespace ui
