// The one-pass matcher gives the answers of u16string::find, text by text.
#include "inventory/substring_matcher.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/codepage.h"

namespace {

using Groups = std::vector<std::vector<std::u16string>>;

// The plain answer: each text looked for in the name on its own.
std::uint32_t PlainGroupsIn(const Groups& groups, std::u16string_view name) {
    std::uint32_t found = 0;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        for (const auto& text : groups[group]) {
            if (!text.empty() && name.find(text) != std::u16string_view::npos) {
                found |= std::uint32_t{1} << group;
            }
        }
    }
    return found;
}

void ExpectPlainAnswers(const Groups& groups, const std::vector<std::u16string>& names) {
    const SubstringMatcher matcher(groups);
    for (const auto& name : names) {
        EXPECT_EQ(matcher.GroupsIn(name), PlainGroupsIn(groups, name))
            << platform::Utf16ToUtf8(name);
    }
}

TEST(SubstringMatcher, TrickyTextsGiveThePlainAnswers) {
    const Groups groups = {
        {u"abc", u"ab", u""},       // one text a prefix of another, an empty text
        {u"bc", u"c"},              // suffixes of the first group's text
        {u"aab", u"abab"},          // overlapping with themselves
        {u"360安全卫士", u"安全"},  // beyond ASCII, one inside the other
        {u"𝕏", u"\xD835"},          // a surrogate pair and its first half alone
        {u"firefox ", u"Firefox"},  // a trailing blank; capitals (nothing folds here)
        {},                         // a group without texts
        {u"ｍ驱动", u"é"},
    };
    const std::vector<std::u16string> names = {
        u"",
        u"a",
        u"ab",
        u"abc",
        u"xabcx",
        u"bbc",
        u"aaab",
        u"ababab",
        u"abaab",
        u"360安全卫士 beta",
        u"360 安全卫士",
        u"安",
        u"𝕏 驱动精灵",
        u"\xD835\xDC00",
        u"mozilla firefox 30",
        u"portable firefox",
        u"Mozilla Firefox",
        u"Ｍ驱动人生",
        u"ｍ驱动人生",
        u"adobe air édition",
        u"ADOBE AIR ÉDITION",
        u"cccc",
        u"zzz",
    };
    ExpectPlainAnswers(groups, names);
}

TEST(SubstringMatcher, NoTextsMatchNothing) {
    const SubstringMatcher none(Groups{});
    EXPECT_EQ(none.GroupsIn(u"anything"), 0u);
    const SubstringMatcher empty(Groups{{u""}, {}});
    EXPECT_EQ(empty.GroupsIn(u""), 0u);
    EXPECT_EQ(empty.GroupsIn(u"x"), 0u);
}

TEST(SubstringMatcher, RandomTextsOverASmallAlphabetGiveThePlainAnswers) {
    // Few distinct units make prefixes, overlaps and repeats common.
    const std::u16string alphabet = u"ab安\xD835";
    std::mt19937 random(7);
    const auto text = [&](std::size_t longest) {
        std::u16string result(random() % (longest + 1), u'a');
        for (auto& unit : result) {
            unit = alphabet[random() % alphabet.size()];
        }
        return result;
    };
    for (int round = 0; round < 200; ++round) {
        Groups groups(1 + random() % SubstringMatcher::kMaxGroups);
        for (auto& texts : groups) {
            for (std::size_t i = random() % 4; i > 0; --i) {
                texts.push_back(text(5));
            }
        }
        std::vector<std::u16string> names;
        for (int i = 0; i < 20; ++i) {
            names.push_back(text(12));
        }
        ExpectPlainAnswers(groups, names);
    }
}

}  // namespace
