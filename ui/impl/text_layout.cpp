#include "ui/impl/text_layout.h"

#include <algorithm>

#include "platform/codepage.h"
#include "ui/impl/font_cache.h"

namespace ui {
namespace {

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsWide(char16_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF) || IsHighSurrogate(c);
}

bool NoBreakBefore(char16_t c) {
    return std::u16string_view(u"，。、！？；：）》」』】〕’”…·,.!?;:)]}%").find(c) !=
           std::u16string_view::npos;
}

bool NoBreakAfter(char16_t c) {
    return std::u16string_view(u"（《「『【〔‘“([{").find(c) != std::u16string_view::npos;
}

// Whether a line may end right before `at`.
bool CanBreakBefore(std::u16string_view text, std::size_t at) {
    const char16_t prev = text[at - 1];
    const char16_t cur = text[at];
    if (IsHighSurrogate(prev) || cur == u' ') {
        return false;
    }
    if (prev == u' ') {
        return true;
    }
    return (IsWide(prev) || IsWide(cur)) && !NoBreakBefore(cur) && !NoBreakAfter(prev);
}

// The code units of the first `codePoints` code points.
std::size_t UnitsOf(std::u16string_view text, int codePoints) {
    std::size_t at = 0;
    for (int i = 0; i < codePoints && at < text.size(); ++i) {
        at += IsHighSurrogate(text[at]) && at + 1 < text.size() ? 2 : 1;
    }
    return at;
}

std::u16string_view Part(std::u16string_view text, const FontRun& run) {
    return text.substr(run.start, run.end - run.start);
}

// One face's stretch of text, in pixels.
int RunWidth(TTF_Font* font, std::u16string_view text) {
    int w = 0;
    int h = 0;
    TTF_SizeUTF8(font, platform::Utf16ToUtf8(text).c_str(), &w, &h);
    return w;
}

// The code units at the start of `text` that fit into `maxWidth`, measured
// run by run as TextWidth measures.
std::size_t FittingUnits(TTF_Font* font, std::u16string_view text, int maxWidth) {
    int used = 0;
    for (const FontRun& run : FontRuns(font, text)) {
        const std::u16string_view part = Part(text, run);
        const int width = RunWidth(run.font, part);
        if (used + width > maxWidth) {
            int extent = 0;
            int count = 0;
            TTF_MeasureUTF8(run.font, platform::Utf16ToUtf8(part).c_str(), maxWidth - used, &extent,
                            &count);
            return run.start + UnitsOf(part, count);
        }
        used += width;
    }
    return text.size();
}

void WrapParagraph(TTF_Font* font, std::u16string_view text, std::size_t start, std::size_t end,
                   int maxWidth, std::vector<TextLine>& lines) {
    while (true) {
        const std::u16string_view rest = text.substr(start, end - start);
        const int width = TextWidth(font, rest);
        if (maxWidth <= 0 || width <= maxWidth || rest.empty()) {
            lines.push_back({start, end, width});
            return;
        }
        std::size_t fit = start + std::max<std::size_t>(FittingUnits(font, rest, maxWidth), 1);
        if (IsHighSurrogate(text[fit - 1]) && fit < end) {
            ++fit;
        }
        if (fit >= end) {
            lines.push_back({start, end, width});
            return;
        }
        std::size_t cut = fit;
        while (cut > start + 1 && !CanBreakBefore(text, cut)) {
            --cut;
        }
        if (cut == start + 1 && !CanBreakBefore(text, cut)) {
            cut = fit;  // one long word: break it where it overflows
        }
        // Blanks at the break stay on the line they end.
        while (cut < end && text[cut] == u' ') {
            ++cut;
        }
        lines.push_back({start, cut, TextWidth(font, text.substr(start, cut - start))});
        if (cut >= end) {
            return;
        }
        start = cut;
    }
}

}  // namespace

int TextWidth(TTF_Font* font, std::u16string_view text) {
    if (font == nullptr || text.empty()) {
        return 0;
    }
    int width = 0;
    for (const FontRun& run : FontRuns(font, text)) {
        width += RunWidth(run.font, Part(text, run));
    }
    return width;
}

SDL_Surface* RenderText(TTF_Font* font, std::u16string_view text, SDL_Color color) {
    const std::vector<FontRun> runs = FontRuns(font, text);
    if (runs.size() == 1 && runs.front().font == font) {
        return TTF_RenderUTF8_Blended(font, platform::Utf16ToUtf8(text).c_str(), color);
    }
    const int width = TextWidth(font, text);
    SDL_Surface* line = width > 0 ? SDL_CreateRGBSurfaceWithFormat(0, width, TTF_FontHeight(font),
                                                                   32, SDL_PIXELFORMAT_ARGB8888)
                                  : nullptr;
    if (line == nullptr) {
        return nullptr;
    }
    int x = 0;
    for (const FontRun& run : runs) {
        const std::u16string_view part = Part(text, run);
        // Each face on the line's baseline; the runs do not overlap, so
        // their pixels are copied as they are.
        if (SDL_Surface* piece =
                TTF_RenderUTF8_Blended(run.font, platform::Utf16ToUtf8(part).c_str(), color)) {
            SDL_SetSurfaceBlendMode(piece, SDL_BLENDMODE_NONE);
            SDL_Rect to{x, TTF_FontAscent(font) - TTF_FontAscent(run.font), piece->w, piece->h};
            SDL_BlitSurface(piece, nullptr, line, &to);
            SDL_FreeSurface(piece);
        }
        x += RunWidth(run.font, part);
    }
    return line;
}

std::vector<TextLine> LayoutText(TTF_Font* font, std::u16string_view text, int maxWidth) {
    std::vector<TextLine> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t stop = text.find_first_of(u"\r\n", start);
        if (stop == std::u16string_view::npos) {
            stop = text.size();
        }
        WrapParagraph(font, text, start, stop, maxWidth, lines);
        if (stop == text.size()) {
            return lines;
        }
        start = stop +
                (text[stop] == u'\r' && stop + 1 < text.size() && text[stop + 1] == u'\n' ? 2 : 1);
    }
}

std::u16string Ellipsize(TTF_Font* font, std::u16string_view text, int maxWidth) {
    if (TextWidth(font, text) <= maxWidth) {
        return std::u16string(text);
    }
    std::u16string cut(text);
    while (!cut.empty()) {
        cut.pop_back();
        if (!cut.empty() && IsHighSurrogate(cut.back())) {
            cut.pop_back();
        }
        if (TextWidth(font, cut + u"…") <= maxWidth) {
            break;
        }
    }
    return cut + u"…";
}

}  // namespace ui
