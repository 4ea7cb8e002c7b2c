// Breaking text into lines, measuring and drawing it, in pixels of an open
// font and of the system faces that stand in for the glyphs it lacks: all
// of them go by the same runs, so they agree. Indexes are UTF-16 code units
// of the text.
#pragma once

#include <SDL_ttf.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct TextLine {
    std::size_t start = 0;
    std::size_t end = 0;  // the line break ("\r", "\n" or "\r\n") is not part of it
    int width = 0;
};

// The lines of `text`: a new line after each break and, with `maxWidth` > 0,
// wherever the next word would pass that width. Chinese text may break
// between any two characters, except before closing and after opening
// punctuation. Always at least one line.
std::vector<TextLine> LayoutText(TTF_Font* font, std::u16string_view text, int maxWidth);
int TextWidth(TTF_Font* font, std::u16string_view text);
// One line of `text`, TextWidth wide and as high as the font, in `color`;
// null for an empty text.
SDL_Surface* RenderText(TTF_Font* font, std::u16string_view text, SDL_Color color);
// `text` cut to fit `maxWidth`, ending in "…" when it was cut.
std::u16string Ellipsize(TTF_Font* font, std::u16string_view text, int maxWidth);

}  // namespace ui
