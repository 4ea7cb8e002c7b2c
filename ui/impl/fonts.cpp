#include "ui/fonts.h"

#include <SDL_ttf.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "ui/impl/font_cache.h"
#include "ui/impl/system_fonts.h"

namespace ui {

struct FontResource {
    std::shared_ptr<const std::vector<std::byte>> bytes;
    std::vector<std::pair<std::string, int>> faces;  // family name, face index
};

namespace {

using FontBytes = std::shared_ptr<const std::vector<std::byte>>;

// Private fonts and open fonts are reached from the main thread, but a
// program may register its font before it starts the toolkit; one lock
// keeps that simple.
std::mutex fontLock;

// Counts the registrations and removals of private fonts, so that fonts
// opened before one stay with whoever holds them while later look-ups see it.
int privateGeneration = 0;

std::vector<FontResource*>& PrivateFonts() {
    static auto* fonts = new std::vector<FontResource*>;
    return *fonts;
}

bool EnsureTtf() {
    return TTF_WasInit() > 0 || TTF_Init() == 0;
}

std::string StyleQuery(bool bold, bool italic) {
    return std::string(bold ? ":bold" : "") + (italic ? ":italic" : "");
}

struct OpenKey {
    std::u16string family;
    int size;
    int style;  // TTF_STYLE_* bits
    int generation;
    auto operator<=>(const OpenKey&) const = default;
};

// A font the skin's texts are drawn with, and the system faces that draw
// the characters it has no glyph for.
struct OpenEntry {
    int size = 0;
    int style = 0;
    FontBytes bytes;                          // for private fonts
    std::map<char32_t, TTF_Font*> fallbacks;  // null where no system face helps
};

std::map<OpenKey, TTF_Font*>& OpenByKey() {
    static auto* open = new std::map<OpenKey, TTF_Font*>;
    return *open;
}

std::map<TTF_Font*, OpenEntry>& OpenEntries() {
    static auto* entries = new std::map<TTF_Font*, OpenEntry>;
    return *entries;
}

// SDL_ttf draws bold and italic itself when the face lacks them.
void Prepare(TTF_Font* font, int style) {
    TTF_SetFontStyle(font, style);
    TTF_SetFontHinting(font, TTF_HINTING_LIGHT);
}

// The registered face named `family`, else the first one registered: the
// program's own font draws the skin alike on every machine, whatever family
// the skin names. Private fonts must exist.
std::pair<const FontResource*, int> PrivateFace(const std::string& family) {
    for (const FontResource* resource : PrivateFonts()) {
        for (const auto& [name, index] : resource->faces) {
            if (platform::ascii::EqualNoCase(name, family)) {
                return {resource, index};
            }
        }
    }
    const FontResource* first = PrivateFonts().front();
    return {first, first->faces.front().second};
}

TTF_Font* OpenPrivate(const std::string& family, int size, FontBytes& bytes) {
    if (PrivateFonts().empty()) {
        return nullptr;
    }
    const auto [resource, index] = PrivateFace(family);
    SDL_RWops* source =
        SDL_RWFromConstMem(resource->bytes->data(), static_cast<int>(resource->bytes->size()));
    TTF_Font* font = TTF_OpenFontIndexRW(source, 1, size, index);
    if (font != nullptr) {
        bytes = resource->bytes;
    }
    return font;
}

// The system face for `c` in the bold and italic of `style`, looked up once
// for every size: a look-up sorts all installed fonts.
std::optional<FontFile> SystemFaceFor(char32_t c, int style) {
    static auto* known = new std::map<std::pair<char32_t, int>, std::optional<FontFile>>;
    const int weight = style & (TTF_STYLE_BOLD | TTF_STYLE_ITALIC);
    auto [found, added] = known->try_emplace({c, weight});
    if (added) {
        found->second = FindSystemFace("sans-serif" + StyleQuery((weight & TTF_STYLE_BOLD) != 0,
                                                                 (weight & TTF_STYLE_ITALIC) != 0),
                                       std::u32string(1, c));
    }
    return found->second;
}

// A system face with `c` at the size and in the style of `entry`, opened
// once for every font and character that need it.
TTF_Font* OpenFallback(char32_t c, const OpenEntry& entry) {
    const auto file = SystemFaceFor(c, entry.style);
    if (!file) {
        return nullptr;
    }
    static auto* faces = new std::map<std::tuple<std::string, int, int, int>, TTF_Font*>;
    auto [found, added] =
        faces->try_emplace({file->path.string(), file->index, entry.size, entry.style}, nullptr);
    if (added) {
        found->second = TTF_OpenFontIndex(file->path.c_str(), entry.size, file->index);
        if (found->second != nullptr) {
            Prepare(found->second, entry.style);
        }
    }
    return found->second;
}

TTF_Font* FaceFor(TTF_Font* font, OpenEntry& entry, char32_t c) {
    if (TTF_GlyphIsProvided32(font, c)) {
        return font;
    }
    auto [found, added] = entry.fallbacks.try_emplace(c, nullptr);
    if (added) {
        found->second = OpenFallback(c, entry);
    }
    return found->second != nullptr ? found->second : font;
}

char32_t NextCodePoint(std::u16string_view text, std::size_t& at) {
    const char16_t unit = text[at++];
    if (unit >= 0xD800 && unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 &&
        text[at] <= 0xDFFF) {
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[at++] - 0xDC00);
    }
    return unit;
}

}  // namespace

HANDLE AddFontMemResourceEx(const void* bytes, std::size_t size, void* reserved,
                            std::uint32_t* fonts) {
    if (fonts != nullptr) {
        *fonts = 0;
    }
    std::lock_guard guard(fontLock);
    if (bytes == nullptr || size == 0 || reserved != nullptr || !EnsureTtf()) {
        return nullptr;
    }
    const auto* first = static_cast<const std::byte*>(bytes);
    auto resource = std::make_unique<FontResource>();
    resource->bytes = std::make_shared<const std::vector<std::byte>>(first, first + size);
    for (int index = 0;; ++index) {
        SDL_RWops* source = SDL_RWFromConstMem(resource->bytes->data(), static_cast<int>(size));
        TTF_Font* font = TTF_OpenFontIndexRW(source, 1, 12, index);
        if (font == nullptr) {
            break;
        }
        const char* family = TTF_FontFaceFamilyName(font);
        resource->faces.emplace_back(family != nullptr ? family : "", index);
        const long faces = TTF_FontFaces(font);
        TTF_CloseFont(font);
        if (index + 1 >= faces) {
            break;
        }
    }
    if (resource->faces.empty()) {
        return nullptr;
    }
    if (fonts != nullptr) {
        *fonts = static_cast<std::uint32_t>(resource->faces.size());
    }
    PrivateFonts().push_back(resource.get());
    ++privateGeneration;
    return resource.release();
}

bool RemoveFontMemResourceEx(HANDLE handle) {
    std::lock_guard guard(fontLock);
    auto& fonts = PrivateFonts();
    const auto found = std::find(fonts.begin(), fonts.end(), handle);
    if (found == fonts.end()) {
        return false;
    }
    fonts.erase(found);
    ++privateGeneration;
    // Open fonts hold their own reference to the bytes.
    delete handle;
    return true;
}

FontFile MatchFontFile(std::u16string_view family, bool bold, bool italic) {
    std::string escaped;
    for (char c : platform::Utf16ToUtf8(family)) {
        if (c == '-' || c == ':' || c == ',' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    // The family as asked, else the face nearest to it that shows Chinese:
    // the skin's texts are Chinese, and a Latin-only face would show boxes.
    const auto found = FindSystemFace(escaped + StyleQuery(bold, italic) + ":lang=zh-cn", U"中文");
    return found.value_or(FontFile{});
}

TTF_Font* OpenFont(const FontInfo& info, int pixelSize) {
    std::lock_guard guard(fontLock);
    const int style = (info.bold ? TTF_STYLE_BOLD : 0) | (info.italic ? TTF_STYLE_ITALIC : 0) |
                      (info.underline ? TTF_STYLE_UNDERLINE : 0);
    const OpenKey key{info.name, pixelSize, style, privateGeneration};
    if (auto found = OpenByKey().find(key); found != OpenByKey().end()) {
        return found->second;
    }
    if (!EnsureTtf()) {
        return nullptr;
    }
    OpenEntry entry{pixelSize, style, nullptr, {}};
    TTF_Font* font = OpenPrivate(platform::Utf16ToUtf8(info.name), pixelSize, entry.bytes);
    if (font == nullptr) {
        const FontFile file = MatchFontFile(info.name, info.bold, info.italic);
        if (!file.path.empty()) {
            font = TTF_OpenFontIndex(file.path.c_str(), pixelSize, file.index);
        }
    }
    if (font == nullptr) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr, "uninst: no font installed for the skin's texts\n");
        }
        return nullptr;
    }
    Prepare(font, style);
    OpenByKey().emplace(key, font);
    OpenEntries().emplace(font, std::move(entry));
    return font;
}

std::vector<FontRun> FontRuns(TTF_Font* font, std::u16string_view text) {
    std::lock_guard guard(fontLock);
    const auto entry = OpenEntries().find(font);
    std::vector<FontRun> runs;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = NextCodePoint(text, at);
        TTF_Font* face = entry != OpenEntries().end() ? FaceFor(font, entry->second, c) : font;
        if (!runs.empty() && runs.back().font == face) {
            runs.back().end = at;
        } else {
            runs.push_back({start, at, face});
        }
    }
    return runs;
}

}  // namespace ui
