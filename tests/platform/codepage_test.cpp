#include "platform/codepage.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace {

TEST(AnsiCodePage, FollowsTheLanguageAndTerritoryOfTheLocale) {
    const struct {
        const char* locale;
        std::uint32_t codePage;
    } cases[] = {
        {"zh_CN.UTF-8", 936},
        {"zh_SG", 936},
        {"zh_TW.Big5", 950},
        {"zh_HK.UTF-8", 950},
        {"zh_MO", 950},
        {"ja_JP.UTF-8", 932},
        {"ko_KR.eucKR", 949},
        {"th_TH", 874},
        {"vi_VN", 1258},
        {"ru_RU.UTF-8", 1251},
        {"uk_UA", 1251},
        {"sr_RS", 1251},
        {"sr_RS@latin", 1250},
        {"pl_PL.UTF-8", 1250},
        {"cs_CZ", 1250},
        {"el_GR", 1253},
        {"tr_TR", 1254},
        {"he_IL", 1255},
        {"ar_EG", 1256},
        {"lt_LT", 1257},
        {"lv_LV", 1257},
        {"et_EE", 1257},
        {"en_US.UTF-8", 1252},
        {"de_DE@euro", 1252},
        {"C", 1252},
        {"POSIX", 1252},
        {"C.UTF-8", 1252},
        {"", 1252},
        {"ug_CN", 1256},
        {"ug_CN.UTF-8", 1256},
        {"uz_UZ@cyrillic", 1251},
        {"uz_UZ.UTF-8@cyrillic", 1251},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::AnsiCodePageOfLocale(c.locale), c.codePage) << c.locale;
    }
}

TEST(AnsiCodePage, LcAllWinsOverLcCtypeAndLang) {
    testing_support::ScopedEnv lang("LANG", "ru_RU.UTF-8");
    testing_support::ScopedEnv ctype("LC_CTYPE", "ja_JP.UTF-8");
    {
        testing_support::ScopedEnv all("LC_ALL", "zh_CN.UTF-8");
        EXPECT_EQ(platform::AnsiCodePage(), 936u);
    }
    testing_support::ScopedEnv noAll("LC_ALL", nullptr);
    EXPECT_EQ(platform::AnsiCodePage(), 932u);
    testing_support::ScopedEnv noCtype("LC_CTYPE", nullptr);
    EXPECT_EQ(platform::AnsiCodePage(), 1251u);
}

TEST(CodePages, UnknownCodePageIsAFailure) {
    EXPECT_FALSE(platform::EncodeFromUtf16(4242, u"a").has_value());
    EXPECT_FALSE(platform::DecodeToUtf16(4242, "a").has_value());
    EXPECT_EQ(platform::DecodeToUtf16(54936, "\x81\x30\x81\x30").value(), u"\u0080");
}

// Code pages that the callers and Windows' ANSI code pages use.
constexpr std::uint32_t kCodePages[] = {936, 1252, 1251, 932, 949, 950, 1258, 65001};

std::string Bytes(std::initializer_list<int> bytes) {
    std::string text;
    for (int byte : bytes) {
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

TEST(CodePages, EncodingKeepsWhatFollowsAMissingCharacterInItsPlace) {
    const struct {
        std::u16string text;
        std::string legacy;  // in each of kCodePages but 65001
        std::string utf8;
    } cases[] = {
        {u"\xD83D\x0041", "?A", Bytes({0xEF, 0xBF, 0xBD, 'A'})},    // a high surrogate alone
        {u"a\xDC00z", "a?z", Bytes({'a', 0xEF, 0xBF, 0xBD, 'z'})},  // a low surrogate alone
        {u"\xD800", "?", Bytes({0xEF, 0xBF, 0xBD})},                // at the end
        {u"\xD800\xD800\xDC00", "??", Bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x90, 0x80, 0x80})},
        {u"\U000E0041", "?", Bytes({0xF3, 0xA0, 0x81, 0x81})},  // a tag character
        {u"x\U000E0001\U000E007Fy", "x??y",
         Bytes({'x', 0xF3, 0xA0, 0x80, 0x81, 0xF3, 0xA0, 0x81, 0xBF, 'y'})},
        {u"a\U0001F600b", "a?b", Bytes({'a', 0xF0, 0x9F, 0x98, 0x80, 'b'})},
    };
    for (const auto& c : cases) {
        for (const std::uint32_t codePage : kCodePages) {
            EXPECT_EQ(platform::EncodeFromUtf16(codePage, c.text),
                      codePage == 65001 ? c.utf8 : c.legacy)
                << codePage << " " << testing::PrintToString(c.text);
        }
    }
}

TEST(CodePages, DecodingKeepsTheOrderAndStepsOverOneBadUnit) {
    const struct {
        std::uint32_t codePage;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {1258, Bytes({0x41, 0x81, 0x42}), u"A\uFFFDB"},
        {1258, "Hello\x81", u"Hello\uFFFD"},
        {1258, "a\xEC\x81", u"a\u0301\uFFFD"},  // the letter, its mark, then the bad byte
        {1200, Bytes({0x41, 0, 0, 0xDC, 0x42, 0, 0x43, 0}), u"A\uFFFDBC"},
        {1200, Bytes({0x41, 0, 0, 0xD8, 0x42, 0}), u"A\uFFFDB"},
        {1200, Bytes({0x41, 0, 0x3D, 0xD8, 0, 0xDE, 0x42}), u"A\U0001F600\uFFFD"},
        {1201, Bytes({0, 0x41, 0xDC, 0, 0, 0x42, 0, 0x43}), u"A\uFFFDBC"},
        {1201, Bytes({0xDC, 0xD8, 0, 0xDC}), u"\uFFFD\u00DC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::DecodeToUtf16(c.codePage, c.bytes), c.text)
            << c.codePage << " " << testing::PrintToString(c.bytes);
    }
}

// The text cut into characters: a surrogate pair is one, a lone surrogate too.
std::vector<std::u16string_view> Characters(std::u16string_view text) {
    std::vector<std::u16string_view> characters;
    for (std::size_t i = 0; i < text.size();) {
        const bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() &&
                          text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        characters.push_back(text.substr(i, pair ? 2 : 1));
        i += characters.back().size();
    }
    return characters;
}

// Text that went to the code page and back: as many characters, each in its
// place. ASCII comes back the same; another character may come back as the
// default character.
::testing::AssertionResult CameBackInPlace(std::uint32_t codePage, std::u16string_view text) {
    const auto bytes = platform::EncodeFromUtf16(codePage, text);
    const auto back = bytes ? platform::DecodeToUtf16(codePage, *bytes) : std::nullopt;
    if (!back) {
        return ::testing::AssertionFailure() << "no conversion";
    }
    const auto in = Characters(text);
    const auto out = Characters(*back);
    bool inPlace = in.size() == out.size();
    for (std::size_t i = 0; inPlace && i < in.size(); ++i) {
        const bool ascii = in[i].size() == 1 && in[i][0] < 0x80;
        inPlace = out[i] == in[i] || !ascii;
    }
    if (!inPlace) {
        return ::testing::AssertionFailure() << testing::PrintToString(std::u16string(text))
                                             << " came back as " << testing::PrintToString(*back);
    }
    return ::testing::AssertionSuccess();
}

// Every byte, byte pair and UTF-16 unit through each code page of the table.
TEST(CodePages, EveryByteBytePairAndUnitGoesThereAndBackInPlace) {
    std::vector<std::uint32_t> codePages(std::begin(kCodePages), std::end(kCodePages));
    codePages.insert(codePages.end(), {1200, 1201});
    for (const std::uint32_t codePage : codePages) {
        SCOPED_TRACE(codePage);
        std::size_t faults = 0;
        const auto check = [&](::testing::AssertionResult result) {
            if (!result && ++faults <= 10) {
                ADD_FAILURE() << result.message();
            }
        };
        for (int first = 0; first < 256; ++first) {
            const std::string one(1, static_cast<char>(first));
            const std::u16string single = platform::DecodeToUtf16(codePage, one).value();
            check(Characters(single).size() == 1 ? ::testing::AssertionSuccess()
                                                 : ::testing::AssertionFailure()
                                                       << "byte " << first << " gave "
                                                       << testing::PrintToString(single));
            check(CameBackInPlace(codePage, single));
            for (int second = 0; second < 256; ++second) {
                const std::string two = one + static_cast<char>(second);
                const std::u16string pair = platform::DecodeToUtf16(codePage, two).value();
                const std::u16string apart =
                    single + platform::DecodeToUtf16(codePage, two.substr(1)).value();
                check(Characters(pair).size() == 1 || pair == apart
                          ? ::testing::AssertionSuccess()
                          : ::testing::AssertionFailure()
                                << testing::PrintToString(two) << " gave "
                                << testing::PrintToString(pair) << ", apart "
                                << testing::PrintToString(apart));
                check(CameBackInPlace(codePage, pair));
            }
        }
        for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
            const char16_t middle = static_cast<char16_t>(unit);
            check(CameBackInPlace(codePage, std::u16string(u"<") + middle + u">"));
        }
        // The tag characters and a sample of the other supplementary planes.
        for (char32_t c = 0x10000; c <= 0x10FFFF; c += c >= 0xE0000 && c < 0xE0080 ? 1 : 251) {
            const char16_t pair[] = {static_cast<char16_t>(0xD7C0 + (c >> 10)),
                                     static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
            check(CameBackInPlace(codePage, u"<" + std::u16string(pair, 2) + u">"));
        }
        EXPECT_EQ(faults, 0u);
    }
}

TEST(CodePages, Utf8Validation) {
    EXPECT_TRUE(platform::IsValidUtf8("plain ascii"));
    EXPECT_TRUE(platform::IsValidUtf8("\xE4\xB8\xAD\xF0\x9F\x98\x80"));
    EXPECT_FALSE(platform::IsValidUtf8("\xD6\xD0\xCE\xC4"));  // GBK
    EXPECT_FALSE(platform::IsValidUtf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(platform::IsValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(platform::IsValidUtf8("\xE4\xB8"));          // cut short
}

// UTF-8 is decoded without iconv; glibc's converter is the judge of which
// byte sequences are UTF-8 and what they stand for.
std::optional<std::u16string> IconvUtf8(std::string_view bytes) {
    static const iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &to, &outLeft) == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    std::u16string text;
    for (std::size_t i = 0; i + 1 < out.size() - outLeft; i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                             static_cast<unsigned char>(out[i + 1]) << 8));
    }
    return text;
}

TEST(CodePages, Utf8AgreesWithIconvOnEverySequenceOfUpToFourBytes) {
    std::size_t faults = 0;
    const auto check = [&](const std::string& bytes) {
        const auto expected = IconvUtf8(bytes);
        const bool agrees = platform::IsValidUtf8(bytes) == expected.has_value() &&
                            (!expected || platform::Utf8ToUtf16(bytes) == *expected) &&
                            (!expected || platform::Utf16ToUtf8(*expected) == bytes);
        if (!agrees && ++faults <= 10) {
            ADD_FAILURE() << testing::PrintToString(bytes);
        }
    };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            check({static_cast<char>(a), static_cast<char>(b)});
            for (int c = a < 0xC0 ? 256 : 0; c < 256; ++c) {
                check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                // A fourth byte where a four-byte sequence may start.
                for (int d = a < 0xF0 || (b & 0xC0) != 0x80 ? 256 : 0x7F; d < 0xC2; d += 0x21) {
                    check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)});
                }
            }
        }
    }
    EXPECT_EQ(faults, 0u);
    // Each byte that starts no sequence is U+FFFD in its place.
    EXPECT_EQ(platform::Utf8ToUtf16("a\xE4\xB8"
                                    "b\xF0\x9F\x98"),
              u"a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD");
}

}  // namespace

namespace {

// One conversion of `input` by iconv itself; nothing when it refuses.
std::optional<std::string> IconvOnce(const char* to, const char* from, std::string_view input) {
    const iconv_t cd = iconv_open(to, from);
    std::string out(input.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char* at = out.data();
    std::size_t outLeft = out.size();
    // With what a code page holds back for a combining mark that may follow (CP1258).
    const bool done = iconv(cd, &in, &inLeft, &at, &outLeft) != static_cast<std::size_t>(-1) &&
                      iconv(cd, nullptr, nullptr, &at, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!done) {
        return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
}

// Text of ASCII alone is converted without iconv where the code page keeps
// ASCII; it is what iconv gives.
TEST(CodePages, AsciiTextIsWhatIconvGives) {
    std::string bytes;
    for (int byte = 0; byte < 0x80; ++byte) {
        bytes.push_back(static_cast<char>(byte));
    }
    const std::u16string units(bytes.begin(), bytes.end());
    const std::string utf16(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    for (const std::uint32_t codePage :
         {874, 932, 936, 949, 950, 1250, 1251, 1253, 1254, 1255, 1256, 1257, 1258, 54936}) {
        const std::string name = codePage == 54936 ? "GB18030" : "CP" + std::to_string(codePage);
        EXPECT_EQ(IconvOnce("UTF-16LE", name.c_str(), bytes), utf16) << name;
        EXPECT_EQ(IconvOnce(name.c_str(), "UTF-16LE", utf16), bytes) << name;
        EXPECT_EQ(platform::DecodeToUtf16(codePage, bytes), units) << name;
        EXPECT_EQ(platform::EncodeFromUtf16(codePage, units), bytes) << name;
    }
    // An unknown code page stays unknown for ASCII too.
    EXPECT_FALSE(platform::DecodeToUtf16(1, "abc"));
}

// Windows-1252 and 1258 are converted without iconv, one byte to one unit:
// every byte alone gives what iconv gives, a refused one the replacement, and
// every character the one byte iconv gives for it and no other, else "?" (iconv composes
// and decomposes in 1258, Windows does not).
TEST(CodePages, SingleByteCodePagesGoOneByteToOneUnitAsIconvDoesForOne) {
    for (const std::uint32_t codePage : {1252u, 1258u}) {
        SCOPED_TRACE(codePage);
        const std::string name = "CP" + std::to_string(codePage);
        std::size_t faults = 0;
        const auto fault = [&](const std::string& what) {
            if (++faults <= 10) {
                ADD_FAILURE() << what;
            }
        };
        std::string allBytes;
        std::u16string allDecoded;
        for (int byte = 0; byte < 256; ++byte) {
            const std::string one(1, static_cast<char>(byte));
            const auto utf16 = IconvOnce("UTF-16LE", name.c_str(), one);
            const char16_t expected =
                utf16 && utf16->size() == 2
                    ? static_cast<char16_t>(static_cast<unsigned char>((*utf16)[0]) |
                                            static_cast<unsigned char>((*utf16)[1]) << 8)
                    : u'\uFFFD';
            allBytes += one;
            allDecoded += expected;
            if (platform::DecodeToUtf16(codePage, one) != std::u16string(1, expected)) {
                fault("byte " + std::to_string(byte));
            }
        }
        EXPECT_EQ(platform::DecodeToUtf16(codePage, allBytes), allDecoded);
        // Each byte after each byte: a letter and a mark stay apart.
        for (std::size_t first = 0; first < 256; ++first) {
            std::string pairs;
            std::u16string apart;
            for (std::size_t second = 0; second < 256; ++second) {
                pairs += {allBytes[first], allBytes[second]};
                apart += {allDecoded[first], allDecoded[second]};
            }
            if (platform::DecodeToUtf16(codePage, pairs) != apart) {
                fault("pairs after byte " + std::to_string(first));
            }
        }
        std::u16string allUnits;
        std::string allEncoded;
        const auto checkCharacter = [&](const std::u16string& character) {
            const std::string bytes(reinterpret_cast<const char*>(character.data()),
                                    character.size() * 2);
            // iconv also gives the byte of an equivalent character (U+0340
            // for U+0300), which is not the code page's.
            const auto iconv = IconvOnce(name.c_str(), "UTF-16LE", bytes);
            const bool one =
                iconv && iconv->size() == 1 && IconvOnce("UTF-16LE", name.c_str(), *iconv) == bytes;
            const std::string expected = one ? *iconv : "?";
            // Lone surrogates side by side would make pairs.
            if (character.size() == 2 || character[0] < 0xD800 || character[0] > 0xDFFF) {
                allUnits += character;
                allEncoded += expected;
            }
            if (platform::EncodeFromUtf16(codePage, character) != expected) {
                fault("character " + testing::PrintToString(character));
            }
        };
        for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
            checkCharacter(std::u16string(1, static_cast<char16_t>(unit)));
        }
        for (char32_t c = 0x10000; c <= 0x10FFFF; c += c >= 0xE0000 && c < 0xE0080 ? 1 : 4093) {
            checkCharacter({static_cast<char16_t>(0xD7C0 + (c >> 10)),
                            static_cast<char16_t>(0xDC00 + (c & 0x3FF))});
        }
        EXPECT_EQ(faults, 0u);
        // Characters in a row each go on their own.
        EXPECT_EQ(platform::EncodeFromUtf16(codePage, allUnits), allEncoded);
    }
}

// What Windows gives where iconv composes, decomposes or picks another byte
// sequence.
TEST(CodePages, ConvertsAsWindowsWhereIconvDiffers) {
    const struct {
        std::uint32_t codePage;
        std::u16string text;
        std::string bytes;
    } encodings[] = {
        {1258, u"\u00C3", "?"},
        {1258, u"\u1EF8", "?"},
        {1258, u"Y\u0303", "\x59\xDE"},
        {1258, u"\u0102\u0303", "\xC3\xDE"},
        {932, u"\u2014", "?"},
        {932, u"a\u2014b\u2015", "a?b\x81\x5C"},
        {932, u"\u00A2\uFFE0", "?\x81\x91"},
        {932, u"\u00A5\u203E\\~", "??\\~"},
        {932, u"\u2252", "\x81\xE0"},  // in two rows, the first
        {932, u"\u2170", "\xFA\x40"},  // IBM's row before NEC's selection
        {950, u"\u2550", "\xF9\xF9"},
        {950, u"x\u2550\u256D\u2570y", "x\xF9\xF9\xF9\xFA\xF9\xFCy"},
        {950, u"\u5341\u5345", "\xA4\x51\xA4\xCA"},
    };
    for (const auto& c : encodings) {
        EXPECT_EQ(platform::EncodeFromUtf16(c.codePage, c.text), c.bytes)
            << c.codePage << " " << testing::PrintToString(c.text);
    }
    const struct {
        std::uint32_t codePage;
        std::string bytes;
        std::u16string text;
    } decodings[] = {
        {1258, "\x59\xDE", u"Y\u0303"},
        {1258, "\x41\xDE\x61\xEC", u"A\u0303a\u0301"},
        {932, "\x81\x5C", u"\u2015"},
        {950, "\xA2\xA4\xF9\xF9", u"\u2550\u2550"},
    };
    for (const auto& c : decodings) {
        EXPECT_EQ(platform::DecodeToUtf16(c.codePage, c.bytes), c.text)
            << c.codePage << " " << testing::PrintToString(c.bytes);
    }
}

// As in Windows, a character goes to bytes that decode to it, or to "?".
TEST(CodePages, EveryEncodingDecodesBackToItsCharacterOrIsTheDefault) {
    for (const std::uint32_t codePage : {932u, 950u, 1258u}) {
        SCOPED_TRACE(codePage);
        std::size_t faults = 0;
        for (char32_t unit = 0x80; unit <= 0xFFFF; ++unit) {
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                continue;
            }
            const std::u16string text(1, static_cast<char16_t>(unit));
            const std::string bytes = platform::EncodeFromUtf16(codePage, text).value();
            if (bytes != "?" && platform::DecodeToUtf16(codePage, bytes) != text &&
                ++faults <= 10) {
                ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(unit) << " gave "
                              << testing::PrintToString(bytes);
            }
        }
        EXPECT_EQ(faults, 0u);
    }
}

}  // namespace
