#include "ui/impl/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>

#include "platform/module.h"

namespace ui {
namespace {

// The fontconfig functions the toolkit calls, with the library's own types.
struct Fontconfig {
    decltype(&FcNameParse) nameParse = nullptr;
    decltype(&FcConfigSubstitute) configSubstitute = nullptr;
    decltype(&FcDefaultSubstitute) defaultSubstitute = nullptr;
    decltype(&FcFontSort) fontSort = nullptr;
    decltype(&FcFontSetDestroy) fontSetDestroy = nullptr;
    decltype(&FcPatternDestroy) patternDestroy = nullptr;
    decltype(&FcPatternGetCharSet) patternGetCharSet = nullptr;
    decltype(&FcPatternGetString) patternGetString = nullptr;
    decltype(&FcPatternGetInteger) patternGetInteger = nullptr;
    decltype(&FcCharSetHasChar) charSetHasChar = nullptr;
    decltype(&FcFini) fini = nullptr;
};

template <typename Function>
bool Resolve(const char* name, Function& function) {
    return platform::LoadLibraryFunction("libfontconfig.so.1", name, function);
}

const Fontconfig* Load() {
    static Fontconfig fc;
    if (!Resolve("FcNameParse", fc.nameParse) ||
        !Resolve("FcConfigSubstitute", fc.configSubstitute) ||
        !Resolve("FcDefaultSubstitute", fc.defaultSubstitute) ||
        !Resolve("FcFontSort", fc.fontSort) || !Resolve("FcFontSetDestroy", fc.fontSetDestroy) ||
        !Resolve("FcPatternDestroy", fc.patternDestroy) ||
        !Resolve("FcPatternGetCharSet", fc.patternGetCharSet) ||
        !Resolve("FcPatternGetString", fc.patternGetString) ||
        !Resolve("FcPatternGetInteger", fc.patternGetInteger) ||
        !Resolve("FcCharSetHasChar", fc.charSetHasChar) || !Resolve("FcFini", fc.fini)) {
        return nullptr;
    }
    // Fontconfig loads its configuration on first use and keeps it; it is
    // given back when the process ends, after which no font is looked up.
    std::atexit([] { fc.fini(); });
    return &fc;
}

const Fontconfig* Library() {
    static const Fontconfig* const fc = Load();
    return fc;
}

std::optional<FontFile> FaceWith(const Fontconfig& fc, FcPattern* face, std::u32string_view chars) {
    FcCharSet* glyphs = nullptr;
    FcChar8* file = nullptr;
    if (fc.patternGetCharSet(face, FC_CHARSET, 0, &glyphs) != FcResultMatch ||
        fc.patternGetString(face, FC_FILE, 0, &file) != FcResultMatch) {
        return std::nullopt;
    }
    for (const char32_t c : chars) {
        if (!fc.charSetHasChar(glyphs, c)) {
            return std::nullopt;
        }
    }
    int index = 0;
    fc.patternGetInteger(face, FC_INDEX, 0, &index);
    return FontFile{reinterpret_cast<const char*>(file), index};
}

}  // namespace

std::optional<FontFile> FindSystemFace(const std::string& pattern, std::u32string_view chars) {
    const Fontconfig* fc = Library();
    if (fc == nullptr) {
        return std::nullopt;
    }
    FcPattern* query = fc->nameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
    if (query == nullptr) {
        return std::nullopt;
    }
    fc->configSubstitute(nullptr, query, FcMatchPattern);
    fc->defaultSubstitute(query);
    FcResult result = FcResultNoMatch;
    FcFontSet* faces = fc->fontSort(nullptr, query, FcTrue, nullptr, &result);
    fc->patternDestroy(query);
    if (faces == nullptr) {
        return std::nullopt;
    }
    std::optional<FontFile> found;
    for (int i = 0; i < faces->nfont && !found; ++i) {
        found = FaceWith(*fc, faces->fonts[i], chars);
    }
    fc->fontSetDestroy(faces);
    return found;
}

}  // namespace ui
