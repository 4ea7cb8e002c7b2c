// Windows code pages on top of iconv, and the ANSI code page of the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kCodePageAnsi = 0;  // CP_ACP
inline constexpr std::uint32_t kCodePageUtf8 = 65001;
inline constexpr std::uint32_t kCodePageGbk = 936;
inline constexpr std::uint32_t kCodePageUtf16Le = 1200;
inline constexpr std::uint32_t kCodePageUtf16Be = 1201;

// The Windows ANSI code page that matches the process locale
// (LC_ALL, else LC_CTYPE, else LANG); 1252 for C, POSIX and unknown locales.
std::uint32_t AnsiCodePage();

// The code page that locale name stands for ("zh_CN.UTF-8" gives 936).
std::uint32_t AnsiCodePageOfLocale(std::string_view localeName);

// UTF-16 to bytes in `codePage` (0 = the ANSI code page). A character the code
// page lacks, a surrogate pair as one, becomes "?"; a lone surrogate becomes
// "?", or U+FFFD in UTF-8 and UTF-16. Nothing when the code page is unknown.
std::optional<std::string> EncodeFromUtf16(std::uint32_t codePage, std::u16string_view text);

// Bytes in `codePage` to UTF-16. Each byte of a sequence the code page does
// not define, each lone surrogate of UTF-16, becomes U+FFFD in its place.
// Nothing when the code page is unknown.
std::optional<std::u16string> DecodeToUtf16(std::uint32_t codePage, std::string_view bytes);

// Shorthands for the UTF-8 text that is used inside the program.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// Utf16ToUtf8 appended to `out`, without a string of its own.
void AppendUtf8(std::u16string_view text, std::string& out);
bool IsValidUtf8(std::string_view bytes);
// The longest start of `text` of at most `limit` bytes that does not end
// inside a UTF-8 character.
std::string_view Utf8Prefix(std::string_view text, std::size_t limit);

}  // namespace platform
