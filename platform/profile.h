// GetPrivateProfileStringW: reads one value of an INI file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Section and key names match without regard to ASCII case; the first match
// wins; values lose surrounding blanks and one pair of enclosing quotes. A
// missing file, section or key gives `defaultValue`. The result is cut to
// `bufferSize` - 1 UTF-16 units, like the caller's buffer would cut it.
// The file may be UTF-16 or UTF-8 with a byte-order mark, UTF-8 without one,
// or in the ANSI code page.
std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t bufferSize,
                                       const std::filesystem::path& file);

// The same rules over the bytes of an INI file already in memory.
std::u16string GetProfileStringFromBytes(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view defaultValue, std::size_t bufferSize,
                                         std::string_view bytes);

}  // namespace platform
