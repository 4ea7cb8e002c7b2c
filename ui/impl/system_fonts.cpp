#include "ui/impl/system_fonts.h"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>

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
bool Resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

const Fontconfig* Load() {
    void* library = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    static Fontconfig fc;
    if (!Resolve(library, "FcNameParse", fc.nameParse) ||
        !Resolve(library, "FcConfigSubstitute", fc.configSubstitute) ||
        !Resolve(library, "FcDefaultSubstitute", fc.defaultSubstitute) ||
        !Resolve(library, "FcFontSort", fc.fontSort) ||
        !Resolve(library, "FcFontSetDestroy", fc.fontSetDestroy) ||
        !Resolve(library, "FcPatternDestroy", fc.patternDestroy) ||
        !Resolve(library, "FcPatternGetCharSet", fc.patternGetCharSet) ||
        !Resolve(library, "FcPatternGetString", fc.patternGetString) ||
        !Resolve(library, "FcPatternGetInteger", fc.patternGetInteger) ||
        !Resolve(library, "FcCharSetHasChar", fc.charSetHasChar) ||
        !Resolve(library, "FcFini", fc.fini)) {
        dlclose(library);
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
