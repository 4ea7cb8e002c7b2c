#include "support/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"

namespace {

TEST(CodePageConversion, RoundTripsChineseThroughGbk) {
    const std::u16string chinese = u"中文";
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    EXPECT_EQ(WideToMultiByte(936, chinese.c_str()), gbk);
    EXPECT_EQ(MultiByteToWide(936, gbk.c_str()), chinese);
}

TEST(CodePageConversion, RoundTripsUtf8IncludingSurrogatePairs) {
    const std::u16string text = u"Größe 游戏 😀";
    const std::string utf8 =
        "Gr\xC3\xB6\xC3\x9F"
        "e \xE6\xB8\xB8\xE6\x88\x8F \xF0\x9F\x98\x80";
    EXPECT_EQ(WideToMultiByte(65001, text.c_str()), utf8);
    EXPECT_EQ(MultiByteToWide(65001, utf8.c_str()), text);
}

TEST(CodePageConversion, MissingCharacterBecomesDefaultCharacter) {
    EXPECT_EQ(WideToMultiByte(1252, u"a中b"), "a?b");
    // One character outside the basic plane is one "?", not two.
    EXPECT_EQ(WideToMultiByte(936, u"x😀y"), "x?y");
    EXPECT_EQ(MultiByteToWide(65001,
                              "a\xFF"
                              "b"),
              u"a\uFFFDb");
}

TEST(CodePageConversion, EveryAnsiCodePageKeepsTheLastCharacter) {
    // Some converters hold a character back until they know what follows.
    for (std::uint32_t codePage : {874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u,
                                   1255u, 1256u, 1257u, 1258u}) {
        EXPECT_EQ(MultiByteToWide(codePage, "Viet Nam"), u"Viet Nam") << codePage;
        EXPECT_EQ(WideToMultiByte(codePage, u"Viet Nam"), "Viet Nam") << codePage;
    }
}

TEST(CodePageConversion, AnsiCodePageFollowsLocale) {
    {
        testing_support::ScopedEnv locale("LC_ALL", "zh_CN.UTF-8");
        EXPECT_EQ(WideToMultiByte(0, u"中文"), "\xD6\xD0\xCE\xC4");
        EXPECT_EQ(MultiByteToWide(0, "\xD6\xD0\xCE\xC4"), u"中文");
    }
    testing_support::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(WideToMultiByte(0, u"é"), "\xE9");
}

TEST(CodePageConversion, EmptyNullAndUnknownGiveEmpty) {
    for (std::uint32_t codePage : {0u, 936u, 65001u, 1252u}) {
        EXPECT_EQ(WideToMultiByte(codePage, static_cast<const char16_t*>(nullptr)), "");
        EXPECT_EQ(WideToMultiByte(codePage, u""), "");
        EXPECT_EQ(MultiByteToWide(codePage, static_cast<const char*>(nullptr)), u"");
        EXPECT_EQ(MultiByteToWide(codePage, ""), u"");
    }
    EXPECT_EQ(WideToMultiByte(12345, u"abc"), "");
    EXPECT_EQ(MultiByteToWide(12345, "abc"), u"");
}

TEST(CodePageConversion, ResultEndsAtFirstNul) {
    const std::u16string withNul(u"ab\0cd", 5);
    EXPECT_EQ(WideToMultiByte(65001, std::u16string_view(withNul)), "ab");
    EXPECT_EQ(MultiByteToWide(65001, std::string_view("ab\0cd", 5)), u"ab");
}

TEST(UrlEncode, EncodesEverythingButLettersAndDigits) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"a b", "a%20b"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"x-y_z.~", "x%2Dy%5Fz%2E%7E"},
        {"AZaz09", "AZaz09"},
        {std::string("\0\n&=+", 5), "%00%0A%26%3D%2B"},
        {"\xFF", "%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlEncode(c.input), c.expected) << c.input;
    }
}

TEST(NewShortGuid, GivesEightUppercaseHexDigits) {
    const std::regex shape("[0-9A-F]{8}");
    std::string previous;
    for (int i = 0; i < 50; ++i) {
        std::string out;
        ASSERT_TRUE(NewShortGuid(out));
        EXPECT_TRUE(std::regex_match(out, shape)) << out;
        EXPECT_NE(out, previous);
        previous = out;
    }
}

TEST(GetLocalTimeText, FormatsTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    const std::string text = GetLocalTimeText();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
    std::tm parsed{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    parsed.tm_isdst = -1;
    const std::time_t when = std::mktime(&parsed);
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);
}

TEST(GetDirectoryOfPath, KeepsEverythingUpToTheLastSeparator) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"C:/Games/Tool/run.exe", "C:/Games/Tool/"},
        {"C:\\Games\\Tool\\run.exe", "C:/Games/Tool/"},
        {"/opt/games/x\\uninst", "/opt/games/x/"},
        {"run.exe", "./"},
        {"\\", "/"},
        {"/", "/"},
        {"/usr/bin/", "/usr/bin/"},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_TRUE(GetDirectoryOfPath(c.path, out)) << c.path;
        EXPECT_EQ(out, c.expected) << c.path;
    }
    std::string out = "unchanged";
    EXPECT_FALSE(GetDirectoryOfPath("", out));
    EXPECT_EQ(out, "unchanged");
}

TEST(GetModuleDirectory, IsTheFolderOfThisProgram) {
    std::filesystem::path directory;
    ASSERT_TRUE(GetModuleDirectory(directory));
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(directory, self.parent_path().string() + "/");
}

TEST(SplitBySemicolon, DropsEmptyPiecesAndKeepsEarlierEntries) {
    std::list<std::string> list;
    EXPECT_TRUE(SplitBySemicolon(";a;;b;", 6, list));
    EXPECT_EQ(list, (std::list<std::string>{"a", "b"}));

    std::list<std::string> empty;
    EXPECT_FALSE(SplitBySemicolon(";;", 2, empty));
    EXPECT_TRUE(empty.empty());

    std::list<std::string> earlier{"x"};
    EXPECT_TRUE(SplitBySemicolon(";;", 2, earlier));
    EXPECT_TRUE(SplitBySemicolon("c;d", 3, earlier));
    EXPECT_EQ(earlier, (std::list<std::string>{"x", "c", "d"}));

    // Only `length` bytes count.
    std::list<std::string> cut;
    EXPECT_TRUE(SplitBySemicolon("ab;cd", 4, cut));
    EXPECT_EQ(cut, (std::list<std::string>{"ab", "c"}));

    std::list<std::string> untouched{"keep"};
    EXPECT_FALSE(SplitBySemicolon(nullptr, 3, untouched));
    EXPECT_FALSE(SplitBySemicolon("a", 0, untouched));
    EXPECT_EQ(untouched, (std::list<std::string>{"keep"}));
}

TEST(DecimalTextToInt64, AccumulatesWithoutCheckingDigits) {
    const struct {
        std::u16string text;
        std::int64_t start;
        std::int64_t expected;
    } cases[] = {
        {u"4096", 0, 4096},
        {u"1A", 0, 27},
        {u"", 42, 42},
        {u"5", 3, 35},
        {u"9223372036854775808", 0, INT64_MIN},  // wraps like the 64-bit arithmetic it is
    };
    for (const auto& c : cases) {
        std::int64_t value = c.start;
        DecimalTextToInt64(c.text.data(), c.text.size(), value);
        EXPECT_EQ(value, c.expected);
    }
}

}  // namespace

namespace {

TEST(CodePageConversion, ThreadsConvertAtOnce) {
    // Report threads convert at the same time; each must get its own result.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; ++i) {
                const std::uint32_t codePage = (i + t) % 2 == 0 ? 936u : 65001u;
                const std::u16string text =
                    u"游戏" + std::u16string(static_cast<std::size_t>(t), u'x');
                if (MultiByteToWide(codePage, WideToMultiByte(codePage, text.c_str()).c_str()) !=
                    text) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
