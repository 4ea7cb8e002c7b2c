// Open fonts, shared by every window for the life of the process.
#pragma once

#include <SDL_ttf.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "ui/paint_manager.h"

namespace ui {

// `font` at `pixelSize` pixels to the em; null only when no font is installed.
TTF_Font* OpenFont(const FontInfo& font, int pixelSize);

// A stretch of text (UTF-16 code units [start, end)) and the font that draws it.
struct FontRun {
    std::size_t start = 0;
    std::size_t end = 0;
    TTF_Font* font = nullptr;
};
// `text` cut where the face changes: characters that a font of OpenFont has
// no glyph for are drawn with a system face that has them, when one does.
// Empty for an empty text.
std::vector<FontRun> FontRuns(TTF_Font* font, std::u16string_view text);

}  // namespace ui
