#include "platform/registry/reg_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/registry.h"

namespace platform::registry {

void PrintTo(const Value& value, std::ostream* out) {
    *out << testing::PrintToString(value.name) << " type " << value.type << " "
         << testing::PrintToString(value.data);
}

}  // namespace platform::registry

namespace {

using platform::registry::ParseError;
using platform::registry::ParseRegText;
using platform::registry::Section;
using platform::registry::Value;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\n";

// A hive's text as the hive holds it, shared with the keys that keep their sections.
bool ParseHive(std::string_view text, platform::registry::Key& root, ParseError& error,
               std::u16string_view rootName = u"HKEY_CURRENT_USER") {
    return platform::registry::ParseHiveText(std::make_shared<const std::string>(text), rootName,
                                             root, error);
}

std::vector<Section> Parse(std::string_view text) {
    std::vector<Section> sections;
    ParseError error;
    EXPECT_TRUE(ParseRegText(text, sections, error)) << error.line << ": " << error.message;
    return sections;
}

TEST(RegText, ReadsEveryFormRegeditWrites) {
    const auto sections = Parse(
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[hkey_current_user\\Software\\A]\r\n"
        "@=\"x\"\r\n"
        "\"Path\"=\"C:\\\\a \\\"b\\\"\"\r\n"
        "\"D\"=dword:0001e240\r\n"
        "\"Long\"=hex(b):01,02,03,04,\\\r\n"
        "  05,06,07,08\r\n"
        "\"Gone\"=-\r\n"
        "\r\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n");
    ASSERT_EQ(sections.size(), 2u);
    const Section& a = sections[0];
    EXPECT_EQ(a.rootName, u"HKEY_CURRENT_USER");  // the root's own spelling
    EXPECT_EQ(a.path, (platform::registry::KeyPath{u"Software", u"A"}));
    EXPECT_EQ(a.line, 4u);
    ASSERT_EQ(a.values.size(), 5u);
    EXPECT_EQ(a.values[0].value, (Value{u"", platform::REG_SZ, {'x', 0, 0, 0}}));
    EXPECT_EQ(a.values[1].value.data, platform::registry::TextData(u"C:\\a \"b\""));
    EXPECT_EQ(a.values[2].value, (Value{u"D", platform::REG_DWORD, {0x40, 0xE2, 0x01, 0}}));
    EXPECT_EQ(a.values[3].value, (Value{u"Long", platform::REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_TRUE(a.values[4].remove);
    EXPECT_TRUE(sections[1].removeKey);
    EXPECT_EQ(sections[1].path, (platform::registry::KeyPath{u"SOFTWARE", u"Old"}));
}

TEST(RegText, ReadsUtf16WithByteOrderMark) {
    const std::u16string text =
        u"\uFEFFWindows Registry Editor Version 5.00\r\n[HKEY_USERS\\键]\r\n";
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    const auto sections = Parse(bytes);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].path, (platform::registry::KeyPath{u"键"}));
}

// What Windows' and Wine's exports hold beyond the plain forms.
TEST(RegText, ReadsCommentsEscapesAndBlankLinesOfOtherExports) {
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        std::string_view what;
        std::string lines;  // after the header and "[HKEY_USERS\\k]"
        Value value;
    } cases[] = {
        {"\\n and \\r in text",
         "\"a\"=\"1\\n2\\r3\"\n",
         {u"a", platform::REG_SZ, platform::registry::TextData(u"1\n2\r3")}},
        {"comment after text",
         "\"a\"=\"x;y\" ; note\n",
         {u"a", platform::REG_SZ, platform::registry::TextData(u"x;y")}},
        {"comment after the default value",
         "@=\"x\";note\n",
         {u"", platform::REG_SZ, platform::registry::TextData(u"x")}},
        {"comment after a dword",
         "\"a\"=dword:0000002a ;note\n",
         {u"a", platform::REG_DWORD, {0x2A, 0, 0, 0}}},
        {"comment right after a dword",
         "\"a\"=dword:2a;note\n",
         {u"a", platform::REG_DWORD, {0x2A, 0, 0, 0}}},
        {"comment after bytes",
         "\"a\"=hex:01,02 ; note\n",
         {u"a", platform::REG_BINARY, Bytes{1, 2}}},
        {"comment after a continuation",
         "\"a\"=hex(2):41,00,\\ ; note\n  00,00\n",
         {u"a", platform::REG_EXPAND_SZ, Bytes{0x41, 0, 0, 0}}},
        {"comment line within a continuation",
         "\"a\"=hex:01,\\\n  ; note\n  02\n",
         {u"a", platform::REG_BINARY, Bytes{1, 2}}},
        {"a line of blanks, CR LF",
         "\"a\"=\"x\"\r\n \t \r\n\r\n",
         {u"a", platform::REG_SZ, platform::registry::TextData(u"x")}},
        {"a line of blanks before a value, CR LF",
         "  \r\n\"a\"=hex:01,\\\r\n  02\r\n",
         {u"a", platform::REG_BINARY, Bytes{1, 2}}},
    };
    for (const auto& c : cases) {
        const auto sections = Parse(std::string(kHeader) + "[HKEY_USERS\\k]\n" + c.lines);
        ASSERT_EQ(sections.size(), 1u) << c.what;
        ASSERT_EQ(sections[0].values.size(), 1u) << c.what;
        EXPECT_EQ(sections[0].values[0].value, c.value) << c.what;
    }
}

TEST(RegText, FaultsAreReportedWithTheirLine) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::size_t line;
    } cases[] = {
        {"REGEDIT4\n", 1},
        {"", 0},
        {std::string(kHeader) + "\"a\"=\"b\"\n", 2},           // value outside a key
        {std::string(kHeader) + "[HKEY_NOWHERE\\a]\n", 2},     // no such root
        {std::string(kHeader) + "[HKEY_USERS\\a\\\\b]\n", 2},  // empty key name
        {std::string(kHeader) + "[HKEY_USERS\\a\n", 2},        // no "]"
        {std::string(kHeader) + "[-HKEY_USERS]\n", 2},         // deleting a root
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=dword:123456789\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=dword:12g\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=hex:0,1,\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=hex:012\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=hex(x):00\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=hex:00,\\\n", 3},  // nothing follows
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=\"open\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=\"x\" y\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=\"\\t\"\n", 3},  // unknown escape
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=dword:1 2\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a\0b]\n"s, 2},               // NUL in a key name
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\0b\"=\"x\"\n"s, 3},  // and a value name
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"\\n\"=\"x\"\n", 3},    // line break in a name
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\" \"b\"\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"a\"=text\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n\"\xD6\xD0\"=\"b\"\n", 3},  // not UTF-8
        {std::string(kHeader) + "[-HKEY_USERS\\a]\n\"a\"=\"b\"\n", 3},        // in a deleted key
        {std::string(kHeader) + "[HKEY_USERS\\" + std::string(256, 'k') + "]\n", 2},
        {std::string(kHeader) + "garbage\n", 2},
        // Faults after a key whose path begins the same way.
        {std::string(kHeader) + "[HKEY_USERS\\a\\b]\n[HKEY_USERS\\a\\\\]\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a]\n[HKEY_USERS\\a\\\\b]\n", 3},
        {std::string(kHeader) + "[HKEY_USERS\\a\\b]\n[HKEY_USERS\\a\\b\\\\]\n", 3},
    };
    for (const auto& c : cases) {
        std::vector<Section> sections;
        ParseError error;
        EXPECT_FALSE(ParseRegText(c.text, sections, error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_FALSE(error.message.empty()) << c.text;
        // The hive's reader finds the same fault.
        platform::registry::Key root;
        ParseError hiveError;
        EXPECT_FALSE(ParseHive(c.text, root, hiveError, u"HKEY_USERS"))
            << c.text;
        EXPECT_EQ(hiveError.line, c.line) << c.text;
        EXPECT_EQ(hiveError.message, error.message) << c.text;
    }
}

// Each section's path is split as if it came alone, whatever came before it.
TEST(RegText, EachSectionHasItsOwnPath) {
    const std::vector<std::string> paths = {
        "a\\b", "a\\b\\c", "a\\b",       "a\\bc", "a\\b\\", "a\\b\\c\\",   "a\\b",
        "a",    "ab\\c",   "a\\b\\c\\d", "A\\B",  "",       "\xC3\xBC\\x", "\xC3\xBC\\y",
        "a\\b", "x",       "a\\bc",      "a\\b",  "a\\bcd"};
    // Another root now and then, and deleted keys, below "a" (a root cannot be).
    const auto full = [&](std::size_t i) { return (i % 4 == 3 ? "a\\" : "") + paths[i]; };
    std::string text(kHeader);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        text += std::string(i % 4 == 3 ? "[-" : "[") +
                (i % 3 == 2 ? "HKEY_CURRENT_USER" : "HKEY_USERS") +
                (full(i).empty() ? "" : "\\" + full(i)) + "]\n";
    }
    const auto sections = Parse(text);
    ASSERT_EQ(sections.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(sections[i].path,
                  platform::registry::SplitKeyPath(platform::Utf8ToUtf16(full(i))).value())
            << i << ": " << full(i);
    }
}

// A hive holds the keys of its root only; a fault of the text itself is told first.
TEST(RegText, HiveTextWithAKeyOfAnotherRootIsRefused) {
    const std::string other = std::string(kHeader) +
                              "[HKEY_CURRENT_USER\\a]\n\"v\"=\"1\"\n\n"
                              "[HKEY_LOCAL_MACHINE\\b]\n[HKEY_USERS\\c]\n";
    platform::registry::Key root;
    ParseError error;
    EXPECT_FALSE(ParseHive(other, root, error));
    EXPECT_EQ(error.line, 5u);
    EXPECT_EQ(error.message, "a key of HKEY_LOCAL_MACHINE");
    EXPECT_FALSE(ParseHive(other + "garbage\n", root, error));
    EXPECT_EQ(error.line, 7u);
    EXPECT_EQ(error.message, "neither a key nor a value");
}

// Root names ignore case as key names do, beyond ASCII too: U+0131 (dotless
// i) is an upper-case I.
TEST(RegText, RootNamesIgnoreCaseAsKeyNamesDo) {
    for (const char* root : {"hkey_local_machine", "HKEY_LOCAL_MACH\xC4\xB1NE"}) {
        const auto sections = Parse(std::string(kHeader) + "[" + root + "\\a]\n");
        ASSERT_EQ(sections.size(), 1u) << root;
        EXPECT_EQ(sections[0].rootName, u"HKEY_LOCAL_MACHINE") << root;
    }
}

std::string Utf16LeWithMark(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// A lone surrogate in UTF-16 (as Wine's regedit writes one) is refused on its
// own line, named by its value when the value's name is good.
TEST(RegText, LoneSurrogateInUtf16IsRefusedOnItsLine) {
    const struct {
        std::u16string lines;  // after the header and a key
        std::size_t line;
        std::string_view named;  // how the message begins
    } cases[] = {
        {u"\"a\"=\"x\"\r\n\"b\"=dword:1\r\n\"c\"=\"x\"\r\n\"Bad\"=\"\xDC00\"\r\n", 6, "\"Bad\": "},
        {u"\"T\"=\"a\xD800\x62\"\r\n", 3, "\"T\": "},  // "a", the surrogate, "b"
        {u"\"T\"=\"\xD83D\"\r\n\"U\"=\"x\"\r\n", 3, "\"T\": "},
        {u"@=\"\xDFFF\"\r\n", 3, "@: "},
        {u"\"n\xDC00\"=\"x\"\r\n", 3, "a lone"},  // in a name, no name to give
        {u"[HKEY_USERS\\k\xD800]\r\n", 3, "a lone"},
        {u"\"ok\"=\"\U0001F600\"\r\n\"x\"=\"\xDC00\xD800\"\r\n", 4, "\"x\": "},
    };
    for (const auto& c : cases) {
        const std::string text = Utf16LeWithMark(
            u"Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\a]\r\n" + c.lines);
        std::vector<Section> sections;
        ParseError error;
        EXPECT_FALSE(ParseRegText(text, sections, error)) << c.line;
        EXPECT_EQ(error.line, c.line) << error.message;
        EXPECT_TRUE(error.message.starts_with(c.named)) << error.message;
        EXPECT_NE(error.message.find("lone surrogate"), std::string::npos) << error.message;
    }
    // A surrogate pair is a character like any other.
    const auto sections = Parse(Utf16LeWithMark(
        u"Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\a]\r\n\"p\"=\"\U0001F600\"\r\n"));
    ASSERT_EQ(sections.size(), 1u);
    ASSERT_EQ(sections[0].values.size(), 1u);
    EXPECT_EQ(sections[0].values[0].value.data,
              (std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

// A value that cannot be read is named in the message.
TEST(RegText, FaultInAValueNamesTheValue) {
    const struct {
        std::string line;
        std::string_view named;
    } cases[] = {
        {"\"Size\"=dword:xyz", "\"Size\""},       {"@=hex:0g", "@"},
        {"\"Text\"=\"open", "\"Text\""},          {"\"Bytes\"=hex:01,\\", "\"Bytes\""},
        {"\"Latin\"=\"\xE9t\xE9\"", "\"Latin\""},  // not UTF-8
    };
    for (const auto& c : cases) {
        std::vector<Section> sections;
        ParseError error;
        EXPECT_FALSE(ParseRegText(std::string(kHeader) + "[HKEY_USERS\\a]\n" + c.line + "\n",
                                  sections, error));
        EXPECT_EQ(error.line, 3u) << c.line;
        EXPECT_TRUE(error.message.starts_with(std::string(c.named) + ": ")) << error.message;
    }
}

// Values that the quoted or dword: form would not give back byte for byte.
TEST(RegText, EveryValueIsWrittenSoThatItReadsBackTheSame) {
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        Value value;
        std::string_view form;
    } cases[] = {
        {{u"plain", platform::REG_SZ, {'o', 0, 'k', 0, 0, 0}}, "\"plain\"=\"ok\""},
        {{u"a\\b\"", platform::REG_SZ, {'\\', 0, '"', 0, 0, 0}}, R"("a\\b\""="\\\"")"},
        {{u"", platform::REG_SZ, {0, 0}}, "@=\"\""},
        {{u"unterminated", platform::REG_SZ, {'a', 0}}, "hex(1):61,00"},
        {{u"inner zero", platform::REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}}, "hex(1):"},
        {{u"line break", platform::REG_SZ, {'a', 0, '\n', 0, 0, 0}}, "hex(1):"},
        {{u"odd", platform::REG_SZ, {'a', 0, 0}}, "hex(1):61,00,00"},
        {{u"lone surrogate", platform::REG_SZ, {0x00, 0xD8, 0, 0}}, "hex(1):00,d8,00,00"},
        {{u"short dword", platform::REG_DWORD, {1, 2, 3}}, "hex(4):01,02,03"},
        {{u"dword", platform::REG_DWORD, {0x78, 0x56, 0x34, 0x12}}, "dword:12345678"},
        {{u"empty", platform::REG_BINARY, {}}, "\"empty\"=hex:\n"},
        {{u"type 0x4000", 0x4000, {0xAB}}, "hex(4000):ab"},
        {{u"long", platform::REG_BINARY, Bytes(300, 0x5A)}, "\\\n  5a,"},
    };
    for (const auto& c : cases) {
        platform::registry::Key key;
        key.values.push_back(c.value);
        const std::string text = platform::registry::WriteRegText(key, u"HKEY_USERS\\k", false);
        EXPECT_NE(text.find(c.form), std::string::npos) << text;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            EXPECT_LE(end - start, 80u) << text;
        }
        const auto sections = Parse(text);
        ASSERT_EQ(sections.size(), 1u) << text;
        ASSERT_EQ(sections[0].values.size(), 1u) << text;
        EXPECT_EQ(sections[0].values[0].value, c.value) << text;
    }
}

// The tree of a text, as a hive file holds it.
std::string TreeText(std::string_view text) {
    platform::registry::Key root;
    platform::registry::ApplySections(root, Parse(text), u"HKEY_CURRENT_USER");
    return platform::registry::WriteRegText(root, u"HKEY_CURRENT_USER", false);
}

// The same through the hive's own reader, which builds the tree as it reads.
std::string HiveTreeText(std::string_view text) {
    platform::registry::Key root;
    ParseError error;
    EXPECT_TRUE(ParseHive(text, root, error))
        << error.line << ": " << error.message;
    return platform::registry::WriteRegText(root, u"HKEY_CURRENT_USER", false);
}

TEST(RegTextTree, KeysInAnyOrderGiveTheSameTree) {
    std::vector<std::string> sections;
    for (int i = 0; i < 3000; ++i) {
        const std::string name =
            "P" + std::to_string(i * 7 % 1000) + "\\Sub" + std::to_string(i % 3);
        sections.push_back("[HKEY_CURRENT_USER\\Software\\" + name + "]\n\"v\"=\"" +
                           std::to_string(i) + "\"\n\n");
    }
    std::vector<std::string> sorted = sections;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> shuffled = sections;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const auto join = [](const std::vector<std::string>& parts) {
        std::string text = std::string(kHeader) + "\n";
        for (const auto& part : parts) {
            text += part;
        }
        return text;
    };
    const std::string tree = TreeText(join(sorted));
    EXPECT_EQ(TreeText(join(shuffled)), tree);
    EXPECT_EQ(HiveTreeText(join(sorted)), tree);
    EXPECT_EQ(HiveTreeText(join(shuffled)), tree);
    // The hive text comes out sorted, so it reads back as itself.
    EXPECT_EQ(TreeText(tree), tree);
    EXPECT_NE(tree.find("[HKEY_CURRENT_USER\\Software\\P999\\Sub2]"), std::string::npos);
}

TEST(RegTextTree, SectionsApplyInOrder) {
    const std::string tree = TreeText(std::string(kHeader) +
                                      "\n[HKEY_CURRENT_USER\\A\\Gone]\n\"v\"=\"1\"\n"
                                      "[HKEY_CURRENT_USER\\b]\n\"x\"=\"1\"\n"
                                      "[-HKEY_CURRENT_USER\\a]\n"
                                      "[HKEY_CURRENT_USER\\a\\New]\n"
                                      "[HKEY_CURRENT_USER\\B]\n\"X\"=\"2\"\n\"y\"=\"3\"\n\"x\"=-\n"
                                      "\"X\"=\"4\"\n"
                                      "[-HKEY_CURRENT_USER\\Missing\\Key]\n");
    // A key removed and made again has the new spelling and nothing of the
    // old; a value removed and set again goes to the end.
    EXPECT_EQ(tree, std::string(kHeader) +
                        "\n[HKEY_CURRENT_USER\\a]\n\n[HKEY_CURRENT_USER\\a\\New]\n\n"
                        "[HKEY_CURRENT_USER\\b]\n\"y\"=\"3\"\n\"X\"=\"4\"\n\n");
}

// Exports of keys such as Installer\Folders hold thousands of values.
TEST(RegTextTree, AKeyWithManyValuesKeepsThemInOrder) {
    constexpr int kValues = 40000;
    std::string text = std::string(kHeader) + "\n[HKEY_CURRENT_USER\\Folders]\n";
    for (int i = 0; i < kValues; ++i) {
        text += "\"f" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    }
    // Later lines replace a value in its place, under the first spelling,
    // whether or not the section also removes one, and through both readers.
    const std::string removing = text + "\"F7\"=\"seven\"\n\"f8\"=-\n\"f8\"=\"eight\"\n";
    const std::string replacing = text + "\"F7\"=\"seven\"\n";
    for (const bool hive : {false, true}) {
        for (const std::string* tail : {&removing, &replacing}) {
            platform::registry::Key root;
            ParseError error;
            if (hive) {
                ASSERT_TRUE(ParseHive(*tail, root, error)) << error.message;
            } else {
                platform::registry::ApplySections(root, Parse(*tail), u"HKEY_CURRENT_USER");
            }
            ASSERT_EQ(root.subkeys.size(), 1u);
            const auto& values = root.subkeys[0].values;
            ASSERT_EQ(values.size(), static_cast<std::size_t>(kValues));
            const bool removed = tail == &removing;
            for (int i = 0; i < kValues - 1; ++i) {
                const int n = removed && i >= 8 ? i + 1 : i;
                ASSERT_EQ(values[i].name, platform::Utf8ToUtf16("f" + std::to_string(n))) << i;
            }
            EXPECT_EQ(values[7].name, u"f7");
            EXPECT_EQ(values[7].data, platform::registry::TextData(u"seven"));
            EXPECT_EQ(values.back().name, removed ? u"f8" : u"f39999");
            EXPECT_EQ(values.back().data,
                      platform::registry::TextData(removed ? u"eight" : u"39999"));
            // The key was given twice a value, so its text is written anew.
            EXPECT_TRUE(root.subkeys[0].section.empty());
        }
    }
}

TEST(RegText, VolatileKeysAndEmptyRootsAreLeftOutOfHiveText) {
    platform::registry::Key root;
    platform::registry::AddSubkey(root, u"Kept");
    platform::registry::AddSubkey(root, u"Made").isVolatile = true;
    EXPECT_EQ(platform::registry::WriteRegText(root, u"HKEY_LOCAL_MACHINE", false),
              std::string(kHeader) + "\n[HKEY_LOCAL_MACHINE\\Kept]\n\n");
    EXPECT_NE(platform::registry::WriteRegText(root, u"HKEY_LOCAL_MACHINE", true).find("Made"),
              std::string::npos);
}

}  // namespace

namespace {

using platform::registry::Key;

Key ReadHive(const std::string& text) {
    Key root;
    ParseError error;
    EXPECT_TRUE(ParseHive(text, root, error)) << error.line << ": " << error.message;
    return root;
}

std::string WriteHive(const Key& root) {
    return *platform::registry::WriteHiveText(root, u"HKEY_CURRENT_USER", 0);
}

std::string WriteAnew(const Key& root) {
    return platform::registry::WriteRegText(root, u"HKEY_CURRENT_USER", false);
}

// The keys below `key` and those of them that keep a section.
std::pair<std::size_t, std::size_t> KeptSections(const Key& key) {
    std::pair<std::size_t, std::size_t> counts;
    for (const auto& sub : key.subkeys) {
        const auto [keys, kept] = KeptSections(sub);
        counts.first += keys + 1;
        counts.second += kept + (sub.section.empty() ? 0 : 1);
    }
    return counts;
}

// Keys read from a hive keep their section only where it is what the writer
// writes for them: whatever the text held, writing it back gives the tree
// written anew.
TEST(RegTextHive, WritingBackGivesTheTreeWrittenAnew) {
    const std::string h = std::string(kHeader) + "\n";
    const std::string kept = "[HKEY_CURRENT_USER\\Kept]\n\"v\"=\"1\"\n\n";
    std::string longHex = "00";  // past the writer's 80 columns on one line
    for (int i = 0; i < 29; ++i) {
        longHex += ",00";
    }
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"CR LF", h + "[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"1\"\r\n\r\n" + kept},
        {"blanks around a value", h + "[HKEY_CURRENT_USER\\A]\n \"v\" = \"1\" \n\n" + kept},
        {"blanks after the key", h + "[HKEY_CURRENT_USER\\A] \n\"v\"=\"1\"\n\n" + kept},
        {"a comment inside", h + "[HKEY_CURRENT_USER\\A]\n;c\n\"v\"=\"1\"\n\n" + kept},
        {"a comment after a value", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=dword:00000001;c\n\n" + kept},
        {"a blank line between values", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n\"w\"=\"2\"\n\n" + kept},
        {"no blank line", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n" + kept},
        {"a blank line with a blank", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n \n" + kept},
        {"no blank line at the end", h + kept + "[HKEY_CURRENT_USER\\Z]\n\"v\"=\"1\"\n"},
        {"no line end at the end", h + kept + "[HKEY_CURRENT_USER\\Z]\n\"v\"=\"1\""},
        {"two blank lines and a comment", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n\n;c\n" + kept},
        {"the default value quoted", h + "[HKEY_CURRENT_USER\\A]\n\"\"=\"1\"\n\n" + kept},
        {"the default value", h + "[HKEY_CURRENT_USER\\A]\n@=\"1\"\n\n" + kept},
        {"a short dword", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=dword:1\n\n" + kept},
        {"an upper-case dword", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=dword:0000000A\n\n" + kept},
        {"a dword as written", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=dword:0000000a\n\n" + kept},
        {"escapes as written", h + "[HKEY_CURRENT_USER\\A]\n\"a\\\\b\\\"\"=\"c\\\\\\\"d\"\n\n" + kept},
        {"an escaped line break", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"a\\nb\"\n\n" + kept},
        {"a CR inside the text", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"a\rb\"\n\n" + kept},
        {"a NUL inside the text", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"a" + std::string(1, '\0') + "b\"\n\n" + kept},
        {"hex as written", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:00,ff\n\"t\"=hex(7):61,00,00,00\n\n" + kept},
        {"hex in upper case", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:00,FF\n\n" + kept},
        {"hex(3), which is hex:", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex(3):00\n\n" + kept},
        {"hex with blanks", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex: 00, 01\n\n" + kept},
        {"long hex, one line", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:" + longHex + "\n\n" + kept},
        {"long hex as written", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,\\\n  00,00,00\n\n" + kept},
        {"long hex, a comment between its lines", h + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,\\\n;c\n  00,00,00\n\n" + kept},
        {"a value set twice", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\"V\"=\"2\"\n\n" + kept},
        {"a value removed", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\"w\"=-\n\n" + kept},
        {"a key given twice", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n" + kept + "[HKEY_CURRENT_USER\\A]\n\"w\"=\"2\"\n\n"},
        {"a key given again without values", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n" + kept + "[HKEY_CURRENT_USER\\A]\n\n"},
        {"a key given again in another case", h + "[HKEY_CURRENT_USER\\A]\n\n" + kept + "[HKEY_CURRENT_USER\\a]\n\"v\"=\"1\"\n\n"},
        {"a parent made by its child in another case", h + "[HKEY_CURRENT_USER\\a\\B]\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n" + kept},
        {"a key removed and made again", h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n[-HKEY_CURRENT_USER\\A]\n[HKEY_CURRENT_USER\\a]\n\"w\"=\"2\"\n\n" + kept},
        {"the root in lower case", h + "[hkey_current_user\\A]\n\"v\"=\"1\"\n\n" + kept},
        {"a path ending in \\", h + "[HKEY_CURRENT_USER\\A\\]\n\"v\"=\"1\"\n\n" + kept},
        {"the root's own values", h + "[HKEY_CURRENT_USER]\n\"v\"=\"1\"\n\n" + kept},
        {"keys out of order", h + "[HKEY_CURRENT_USER\\Z]\n\"v\"=\"1\"\n\n" + kept + "[HKEY_CURRENT_USER\\A\\B]\n\n"},
        {"names beyond ASCII", h + "[HKEY_CURRENT_USER\\\xC3\xBC\xE2\x82\xAC]\n\"\xC3\x9F\"=\"\xF0\x9F\x98\x80\"\n\n" + kept},
        {"a byte-order mark", "\xEF\xBB\xBF" + h + "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n" + kept},
    };
    for (const auto& c : cases) {
        const Key root = ReadHive(c.text);
        // The section that is as written is kept, whatever its neighbours hold.
        const Key* same = platform::registry::FindKey(root, {u"Kept"});
        ASSERT_NE(same, nullptr) << c.what;
        EXPECT_EQ(same->section.text, kept) << c.what;
        const std::string back = WriteHive(root);
        EXPECT_EQ(back, WriteAnew(root)) << c.what;
        // Read again, the text written is kept key by key and written back as it is.
        const Key again = ReadHive(back);
        const auto [keys, keptKeys] = KeptSections(again);
        EXPECT_EQ(keptKeys, keys) << c.what;
        EXPECT_EQ(WriteHive(again), back) << c.what;
    }
}

// An unchanged hive is written back byte for byte, from the sections it was
// read with; a changed key among them is written anew, the others copied.
TEST(RegTextHive, UnchangedKeysAreCopiedAndAChangedOneWrittenAnew) {
    std::string text = std::string(kHeader) + "\n[HKEY_CURRENT_USER\\Software]\n\n";
    for (int i = 10; i < 60; ++i) {
        const std::string n = std::to_string(i);
        text += "[HKEY_CURRENT_USER\\Software\\P" + n + "]\n\"Name\"=\"Program " + n +
                "\"\n\"Count\"=dword:0000002a\n\"Blob\"=hex:01,02\n\n[HKEY_CURRENT_USER\\Software\\P" +
                n + "\\Sub]\n\n";
    }
    const Key root = ReadHive(text);
    EXPECT_EQ(KeptSections(root), std::make_pair(std::size_t{101}, std::size_t{101}));
    EXPECT_EQ(WriteHive(root), text);

    const std::vector<std::pair<const char*, std::function<void(Key&)>>> changes = {
        {"a value changed",
         [](Key& r) {
             platform::registry::SetValue(*platform::registry::FindKey(r, {u"Software", u"P17"}),
                                          {u"Name", platform::REG_SZ,
                                           platform::registry::TextData(u"changed")});
         }},
        {"a value removed",
         [](Key& r) {
             platform::registry::RemoveValue(
                 *platform::registry::FindKey(r, {u"Software", u"P33"}), u"Count");
         }},
        {"a key made", [](Key& r) { platform::registry::AddSubkey(r, u"New"); }},
        {"a key removed",
         [](Key& r) {
             platform::registry::RemoveSubkey(*platform::registry::FindKey(r, {u"Software"}),
                                              u"P40");
         }},
    };
    for (const auto& [what, change] : changes) {
        Key changed = ReadHive(text);
        change(changed);
        const std::string back = WriteHive(changed);
        EXPECT_EQ(back, WriteAnew(changed)) << what;
        EXPECT_NE(back, text) << what;
    }
}

}  // namespace
