// Text encoding and time helpers shared by the statistics service and the inventory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>

// Wide (UTF-16) text to 8-bit text in `codePage` (0 = the ANSI code page);
// null, empty or unconvertible text gives "".
std::string WideToMultiByte(std::uint32_t codePage, const char16_t* text);
std::string WideToMultiByte(std::uint32_t codePage, std::u16string_view text);

// The mirror of WideToMultiByte.
std::u16string MultiByteToWide(std::uint32_t codePage, const char* text);
std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view text);

// Percent-encodes every byte that is not an ASCII letter or digit ("%2D").
std::string UrlEncode(std::string_view text);

// Eight uppercase hexadecimal digits from a new GUID; false leaves `out` alone.
bool NewShortGuid(std::string& out);

// The local time as "YYYY-MM-DD hh:mm:ss"; "" when it cannot be read.
std::string GetLocalTimeText();

// The folder of the module that holds this code, ending in "/".
bool GetModuleDirectory(std::filesystem::path& out);

// Everything up to and including the last "/" or "\" of `path`, with each
// separator written as "/"; "./" for a bare name. False for an empty path.
bool GetDirectoryOfPath(std::string_view path, std::string& out);

// Appends the ";"-separated pieces of the first `length` bytes of `text`
// (empty pieces dropped) to `list`; true when `list` is not empty afterwards.
bool SplitBySemicolon(const char* text, std::size_t length, std::list<std::string>& list);

// value = value * 10 + (c - '0') for each unit, wrapping; no digit check.
void DecimalTextToInt64(const char16_t* text, std::size_t length, std::int64_t& value);
