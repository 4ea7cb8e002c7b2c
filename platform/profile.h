// GetPrivateProfileStringW: reads one value of an INI file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The rules of Windows: section and key names are trimmed of blanks and match
// without regard to ASCII case; only the first section of a name is searched
// and the first match wins; the section "" holds the lines before the first
// header "[name]" (cut at its last "]"); CR, LF or CR LF end a line; a line
// that starts with ";" is a comment. A value ends at a NUL and loses
// surrounding blanks (white space and 0x1A) and one pair of enclosing quotes;
// a line without "=" is a key without a value. A missing file, section, key
// or value gives `defaultValue` without its trailing blanks. The result is cut
// to `bufferSize` - 1 UTF-16 units, like the caller's buffer would cut it.
// The file may be UTF-16 or UTF-8 with a byte-order mark, UTF-8 without one,
// or in the ANSI code page.
std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t bufferSize,
                                       const std::filesystem::path& file);

// A file read and decoded once for several lookups of GetPrivateProfileString;
// a file that cannot be read holds nothing.
class ProfileText {
  public:
    explicit ProfileText(const std::filesystem::path& file);
    std::u16string GetString(std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue, std::size_t bufferSize) const;

  private:
    std::u16string text_;
};

// The key names of `section` in file order (GetPrivateProfileStringW with no
// key name), duplicates and keys without a value included; none for a missing
// file or section.
std::vector<std::u16string> GetPrivateProfileKeyNames(std::u16string_view section,
                                                      const std::filesystem::path& file);

// The same rules over the bytes of an INI file already in memory.
std::u16string GetProfileStringFromBytes(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view defaultValue, std::size_t bufferSize,
                                         std::string_view bytes);

}  // namespace platform
