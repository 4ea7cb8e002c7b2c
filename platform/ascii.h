// Names that ignore the case of ASCII letters only, as WMI, profile files and
// towlower in its default locale treat them. The UTF-8 forms work byte by
// byte: no byte of a multi-byte sequence is an ASCII letter.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::ascii {

// Blank, tab and the two line-end characters.
inline bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

inline char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

inline char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

inline bool IsAscii(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

// Into `out`, whose buffer is used again.
inline void LowerInto(std::u16string_view text, std::u16string& out) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), [](char16_t c) { return Lower(c); });
}

inline std::u16string Lowered(std::u16string_view text) {
    std::u16string lowered;
    LowerInto(text, lowered);
    return lowered;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return Lower(x) == Lower(y); });
}

inline bool LessNoCase(std::u16string_view a, std::u16string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return Lower(x) < Lower(y); });
}

}  // namespace platform::ascii
