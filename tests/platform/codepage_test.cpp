#include "platform/codepage.h"

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace {

TEST(AnsiCodePage, FollowsTheLanguageAndTerritoryOfTheLocale) {
    const struct {
        const char* locale;
        std::uint32_t codePage;
    } cases[] = {
        {"zh_CN.UTF-8", 936},  {"zh_SG", 936},        {"zh_TW.Big5", 950},   {"zh_HK.UTF-8", 950},
        {"zh_MO", 950},        {"ja_JP.UTF-8", 932},  {"ko_KR.eucKR", 949},  {"th_TH", 874},
        {"vi_VN", 1258},       {"ru_RU.UTF-8", 1251}, {"uk_UA", 1251},       {"sr_RS", 1251},
        {"sr_RS@latin", 1250}, {"pl_PL.UTF-8", 1250}, {"cs_CZ", 1250},       {"el_GR", 1253},
        {"tr_TR", 1254},       {"he_IL", 1255},       {"ar_EG", 1256},       {"lt_LT", 1257},
        {"lv_LV", 1257},       {"et_EE", 1257},       {"en_US.UTF-8", 1252}, {"de_DE@euro", 1252},
        {"C", 1252},           {"POSIX", 1252},       {"C.UTF-8", 1252},     {"", 1252},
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

TEST(CodePages, Utf8Validation) {
    EXPECT_TRUE(platform::IsValidUtf8("plain ascii"));
    EXPECT_TRUE(platform::IsValidUtf8("\xE4\xB8\xAD\xF0\x9F\x98\x80"));
    EXPECT_FALSE(platform::IsValidUtf8("\xD6\xD0\xCE\xC4"));  // GBK
    EXPECT_FALSE(platform::IsValidUtf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(platform::IsValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(platform::IsValidUtf8("\xE4\xB8"));          // cut short
}

}  // namespace
