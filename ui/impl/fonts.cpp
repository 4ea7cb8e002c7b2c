#include "ui/fonts.h"

#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "ui/impl/font_cache.h"

namespace ui {

struct FontResource {
    std::shared_ptr<const std::vector<std::byte>> bytes;
    std::vector<std::pair<std::string, int>> faces;  // family name, face index
};

namespace {

// Private fonts and open fonts are reached from the main thread, but a
// program may register its font before it starts the toolkit; one lock
// keeps that simple.
std::mutex fontLock;

std::vector<FontResource*>& PrivateFonts() {
    static auto* fonts = new std::vector<FontResource*>;
    return *fonts;
}

bool EnsureTtf() {
    return TTF_WasInit() > 0 || TTF_Init() == 0;
}

// Whether the face fontconfig matched can show Chinese text.
bool CoversChinese(FcPattern* match) {
    FcCharSet* chars = nullptr;
    return FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch &&
           FcCharSetHasChar(chars, 0x4E2D) && FcCharSetHasChar(chars, 0x6587);
}

// Fontconfig loads its configuration on first use and keeps it; it is
// given back when the process ends, after which no font is looked up.
void ReleaseFontconfigAtExit() {
    static const bool registered = [] {
        std::atexit([] { FcFini(); });
        return true;
    }();
    (void)registered;
}

std::optional<FontFile> Match(const std::string& query) {
    ReleaseFontconfigAtExit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(query.c_str()));
    if (pattern == nullptr) {
        return std::nullopt;
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return std::nullopt;
    }
    std::optional<FontFile> found;
    FcChar8* file = nullptr;
    if (CoversChinese(match) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        int index = 0;
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        found = FontFile{reinterpret_cast<const char*>(file), index};
    }
    FcPatternDestroy(match);
    return found;
}

struct OpenKey {
    std::u16string family;
    int size;
    bool bold;
    bool italic;
    bool underline;
    auto operator<=>(const OpenKey&) const = default;
};

struct OpenEntry {
    TTF_Font* font = nullptr;
    std::shared_ptr<const std::vector<std::byte>> bytes;  // for private fonts
};

TTF_Font* OpenPrivate(const std::string& family, int size, OpenEntry& entry) {
    for (const FontResource* resource : PrivateFonts()) {
        for (const auto& [name, index] : resource->faces) {
            if (!platform::ascii::EqualNoCase(name, family)) {
                continue;
            }
            SDL_RWops* source = SDL_RWFromConstMem(resource->bytes->data(),
                                                   static_cast<int>(resource->bytes->size()));
            entry.font = TTF_OpenFontIndexRW(source, 1, size, index);
            if (entry.font != nullptr) {
                entry.bytes = resource->bytes;
                return entry.font;
            }
        }
    }
    return nullptr;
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
    // Open fonts hold their own reference to the bytes.
    delete handle;
    return true;
}

FontFile MatchFontFile(std::u16string_view family, bool bold, bool italic) {
    std::string style;
    if (bold) {
        style += ":bold";
    }
    if (italic) {
        style += ":italic";
    }
    // The family as asked, then any face for Chinese: the skin's texts are
    // Chinese, and a Latin-only face would show them as boxes.
    std::string name = platform::Utf16ToUtf8(family);
    std::string escaped;
    for (char c : name) {
        if (c == '-' || c == ':' || c == ',' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    for (const std::string& query :
         {escaped + style + ":lang=zh-cn", "sans-serif" + style + ":lang=zh-cn"}) {
        if (auto found = Match(query)) {
            return *found;
        }
    }
    return {};
}

TTF_Font* OpenFont(const FontInfo& info, int pixelSize) {
    std::lock_guard guard(fontLock);
    static auto* open = new std::map<OpenKey, OpenEntry>;
    const OpenKey key{info.name, pixelSize, info.bold, info.italic, info.underline};
    if (auto found = open->find(key); found != open->end()) {
        return found->second.font;
    }
    if (!EnsureTtf()) {
        return nullptr;
    }
    OpenEntry entry;
    if (OpenPrivate(platform::Utf16ToUtf8(info.name), pixelSize, entry) == nullptr) {
        const FontFile file = MatchFontFile(info.name, info.bold, info.italic);
        if (!file.path.empty()) {
            entry.font = TTF_OpenFontIndex(file.path.c_str(), pixelSize, file.index);
        }
    }
    if (entry.font == nullptr) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr, "uninst: no font installed for the skin's texts\n");
        }
        return nullptr;
    }
    // SDL_ttf draws bold and italic itself when the face lacks them.
    TTF_SetFontStyle(entry.font, (info.bold ? TTF_STYLE_BOLD : 0) |
                                     (info.italic ? TTF_STYLE_ITALIC : 0) |
                                     (info.underline ? TTF_STYLE_UNDERLINE : 0));
    TTF_SetFontHinting(entry.font, TTF_HINTING_LIGHT);
    open->emplace(key, entry);
    return entry.font;
}

}  // namespace ui
