// Fonts: the skin names a family ("微软雅黑"). A font the program registers
// from memory draws every family, so the window looks the same on every
// machine; without one, fontconfig finds the installed font for the family,
// falling back to one that covers Chinese. Characters the font has no glyph
// for come from an installed face that has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ui {

struct FontResource;
using HANDLE = FontResource*;

// Registers the font faces in `bytes` (TrueType or OpenType, a collection
// too) under their family names; the bytes are copied. `fonts` receives the
// number of faces. `reserved` must be null. Null when the bytes hold no font.
HANDLE AddFontMemResourceEx(const void* bytes, std::size_t size, void* reserved,
                            std::uint32_t* fonts);
// Takes the faces away again; fonts already in use stay usable.
bool RemoveFontMemResourceEx(HANDLE handle);

// The file and face index fontconfig gives for `family`, with the rule above;
// an empty path when no font at all is installed.
struct FontFile {
    std::filesystem::path path;
    int index = 0;
};
FontFile MatchFontFile(std::u16string_view family, bool bold, bool italic);

}  // namespace ui
