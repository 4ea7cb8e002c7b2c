#include "platform/profile.h"

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace {

using platform::GetPrivateProfileString;

std::string Utf16WithBom(std::u16string_view text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        const char low = static_cast<char>(c & 0xFF);
        const char high = static_cast<char>(c >> 8);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

class Profile : public ::testing::Test {
  protected:
    std::u16string Read(std::u16string_view section, std::u16string_view key,
                        std::size_t size = 260, std::u16string_view fallback = u"<default>") {
        return GetPrivateProfileString(section, key, fallback, size, file_);
    }
    void Write(std::string_view bytes) { file_ = dir_.Write("profile.ini", bytes); }

    testing_support::TempDir dir_;
    std::filesystem::path file_;
};

TEST_F(Profile, NamesMatchWithoutRegardToCase) {
    Write("[Game]\r\nChsName=Demo\r\n[SURVEY]\r\nSurveyUrl=http://x\r\n");
    EXPECT_EQ(Read(u"game", u"chsname"), u"Demo");
    EXPECT_EQ(Read(u"GAME", u"CHSNAME"), u"Demo");
    EXPECT_EQ(Read(u"survey", u"surveyurl"), u"http://x");
}

TEST_F(Profile, ValuesAreTrimmedAndUnquoted) {
    Write(
        "[s]\n  spaced  =   a value  \t\r\nquoted=\" keep inner blanks \"\nsingle='x'\n"
        "half=\"open\nempty=\n");
    EXPECT_EQ(Read(u"s", u"spaced"), u"a value");
    EXPECT_EQ(Read(u"s", u"quoted"), u" keep inner blanks ");
    EXPECT_EQ(Read(u"s", u"single"), u"x");
    EXPECT_EQ(Read(u"s", u"half"), u"\"open");
    EXPECT_EQ(Read(u"s", u"empty"), u"");
}

TEST_F(Profile, FirstMatchWinsAndOtherSectionsDoNotLeak) {
    Write("[a]\nkey=first\nkey=second\n[b]\nkey=other\nonly=b\n#SubmitUrl=hidden\n");
    EXPECT_EQ(Read(u"a", u"key"), u"first");
    EXPECT_EQ(Read(u"b", u"key"), u"other");
    EXPECT_EQ(Read(u"a", u"only"), u"<default>");
    // "#" is part of the key's name, so the line is never read as SubmitUrl.
    EXPECT_EQ(Read(u"b", u"SubmitUrl"), u"<default>");
    EXPECT_EQ(Read(u"b", u"#SubmitUrl"), u"hidden");
}

TEST_F(Profile, LinesAreReadAsWindowsReadsThem) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string bytes;
        std::u16string_view section;
        std::u16string_view key;
        std::u16string_view fallback;
        std::u16string_view value;
    } cases[] = {
        {"default loses trailing blanks", "[s]\n", u"s", u"k", u" def \t ", u" def"},
        {"caller's names are trimmed", "[s]\nk=v\n", u" s\t", u"\tk ", u"-", u"v"},
        {"a lone CR ends a line", "[s]\rk=v\rj=w\r", u"s", u"j", u"-", u"w"},
        {"CR LF ends a line", "[s]\r\nk=v\r\nj=w\r\n", u"s", u"k", u"-", u"v"},
        {"VT, FF and 0x1A are blanks", "[\vs\x1A]\n\fk\v=\x1Av\f\x1A\n", u"s", u"k", u"-", u"v"},
        {"keys before the first section", "k=top\n[s]\nk=v\n", u"", u"k", u"-", u"top"},
        {"an empty header is not the top", "k=top\n[s]\n[]\nk=v\n", u"", u"k", u"-", u"top"},
        {"only the first section of a name", "[a]\nx=1\n[b]\n[A]\nx=2\ny=3\n", u"a", u"y", u"-",
         u"-"},
        {"the first section still answers", "[a]\nx=1\n[b]\n[A]\nx=2\n", u"a", u"x", u"-", u"1"},
        {"a header is cut at its last ]", "[a]b] x\nk=v\n", u"a]b", u"k", u"-", u"v"},
        {"a [ without ] ends no section", "[a]\n[b\nk=v\n", u"a", u"k", u"-", u"v"},
        {"a [ without ] starts no section", "[a]\n[b\nk=v\n", u"b", u"k", u"-", u"-"},
        {"a key without a value answers first", "[s]\nk\nk=v\n", u"s", u"k", u"-", u"-"},
        {"a key without a value, blanks", "[s]\n k \nk=v\n", u"s", u"k", u"-", u"-"},
        {"a value ends at NUL", "[s]\nk=ab\0cd\n"s, u"s", u"k", u"-", u"ab"},
        {"a value ends at NUL, quoted", "[s]\nk=\"a b\"\0 c\n"s, u"s", u"k", u"-", u"a b"},
        {"a key name ends at NUL", "[s]\nj\0x=c\n"s, u"s", u"j", u"-", u"c"},
        {"a key name ends at NUL, blanks", "[s]\n j \0x = c\n"s, u"s", u"j", u"-", u"c"},
        {"the rest of the name is not asked", "[s]\nj\0x=c\n"s, u"s", u"x", u"-", u"-"},
        {"a comment is no key", "[s]\n;k=v\n", u"s", u";k", u"-", u"-"},
    };
    for (const auto& c : cases) {
        Write(c.bytes);
        EXPECT_EQ(Read(c.section, c.key, 260, c.fallback), c.value) << c.what;
    }
}

TEST_F(Profile, LoneSurrogateInUtf16CommentLeavesTheNextLinesAlone) {
    Write(Utf16WithBom(u"[SubmitEventInst]\r\n;\xDC00 note\r\nSubmitUrl=http://x/\r\n", false));
    EXPECT_EQ(Read(u"SubmitEventInst", u"SubmitUrl"), u"http://x/");
    Write(Utf16WithBom(u"[SubmitEventInst]\r\n;\xD800\r\nSubmitUrl=http://x/\r\n", true));
    EXPECT_EQ(Read(u"SubmitEventInst", u"SubmitUrl"), u"http://x/");
}

TEST_F(Profile, KeyNamesOfASectionInFileOrder) {
    Write(
        "top=1\n[Skip]\n 2 = two\n0=zero\nnovalue\n; comment\n[other]\n9=x\n[SKIP]\n"
        "0=again\n");
    EXPECT_EQ(platform::GetPrivateProfileKeyNames(u"skip", file_),
              (std::vector<std::u16string>{u"2", u"0", u"novalue"}));
    EXPECT_EQ(platform::GetPrivateProfileKeyNames(u" SKIP ", file_),
              (std::vector<std::u16string>{u"2", u"0", u"novalue"}));
    EXPECT_EQ(platform::GetPrivateProfileKeyNames(u"", file_), std::vector<std::u16string>{u"top"});
    EXPECT_TRUE(platform::GetPrivateProfileKeyNames(u"missing", file_).empty());
    EXPECT_TRUE(platform::GetPrivateProfileKeyNames(u"skip", dir_.path() / "none.ini").empty());
}

TEST_F(Profile, ValueAndDefaultAreCutToTheBufferLessOne) {
    Write("[s]\nlong=abcdefgh\n");
    EXPECT_EQ(Read(u"s", u"long", 5), u"abcd");
    EXPECT_EQ(Read(u"s", u"long", 1), u"");
    EXPECT_EQ(Read(u"s", u"long", 0), u"");
    EXPECT_EQ(Read(u"s", u"missing", 4, u"default"), u"def");
    const std::string big = "[s]\nk=" + std::string(300, 'x') + "\n";
    Write(big);
    EXPECT_EQ(Read(u"s", u"k").size(), 259u);
}

TEST_F(Profile, MissingFileSectionOrKeyGivesTheDefault) {
    file_ = dir_.path() / "absent.ini";
    EXPECT_EQ(Read(u"s", u"k"), u"<default>");
    Write("[s]\nk=v\n");
    EXPECT_EQ(Read(u"t", u"k"), u"<default>");
    EXPECT_EQ(Read(u"s", u"x"), u"<default>");
}

TEST_F(Profile, ReadsTheThreeEncodings) {
    const std::u16string name = u"演示游戏";
    const struct {
        const char* what;
        std::string bytes;
    } files[] = {
        {"UTF-8", "[game]\r\nchsName=\xE6\xBC\x94\xE7\xA4\xBA\xE6\xB8\xB8\xE6\x88\x8F\r\n"},
        {"UTF-8 with BOM",
         "\xEF\xBB\xBF[game]\r\nchsName=\xE6\xBC\x94\xE7\xA4\xBA\xE6\xB8\xB8\xE6\x88\x8F\r\n"},
        {"UTF-16 with BOM", Utf16WithBom(u"[game]\r\nchsName=演示游戏\r\n", false)},
        {"UTF-16 big-endian with BOM", Utf16WithBom(u"[game]\r\nchsName=演示游戏\r\n", true)},
        {"GBK in the ANSI code page", "[game]\r\nchsName=\xD1\xDD\xCA\xBE\xD3\xCE\xCF\xB7\r\n"},
    };
    testing_support::ScopedEnv locale("LC_ALL", "zh_CN.UTF-8");
    for (const auto& f : files) {
        Write(f.bytes);
        EXPECT_EQ(Read(u"game", u"chsName"), name) << f.what;
    }
}

}  // namespace

TEST(ProfileBytes, TheSameRulesOverBytesInMemory) {
    constexpr std::string_view kText = "[Sub]\r\n KEY = \"a b\" \r\nkey=second\r\n";
    EXPECT_EQ(platform::GetProfileStringFromBytes(u"sub", u"Key", u"-", 260, kText), u"a b");
    EXPECT_EQ(platform::GetProfileStringFromBytes(u"sub", u"Key", u"-", 2, kText), u"a");
    EXPECT_EQ(platform::GetProfileStringFromBytes(u"other", u"Key", u"-", 260, kText), u"-");
    EXPECT_EQ(platform::GetProfileStringFromBytes(u"s", u"k", u"-", 260,
                                                  Utf16WithBom(u"[s]\r\nk=中\r\n", false)),
              u"中");
}
