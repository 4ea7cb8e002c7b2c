// Names compared without regard to the case of ASCII letters, and only theirs.
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace platform::ascii;

TEST(AsciiNoCase, IgnoresTheCaseOfAsciiLettersOnlyInBothForms) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"Microsoft YaHei", "microsoft yahei", true},
        {"HKEY_LOCAL_MACHINE", "hkey_local_machine", true},
        {"HKLM", "HKLM ", false},
        {"", "", true},
        {"a", "", false},
        {"[", "{", false},  // '[' + 32 is '{': only letters fold
        {"@", "`", false},
        {"Éa", "éA", false},  // the UTF-8 of É and é differ in a byte that is no letter
        {"微软雅黑", "微软雅黑", true},
    };
    for (const auto& [a, b, equal] : cases) {
        EXPECT_EQ(EqualNoCase(std::string_view(a), std::string_view(b)), equal) << a << " " << b;
    }
    EXPECT_TRUE(EqualNoCase(std::u16string_view(u"Select"), u"SELECT"));
    EXPECT_FALSE(EqualNoCase(std::u16string_view(u"É"), u"é"));
    EXPECT_EQ(Lowered(u"Win32_DiskDrive É"), u"win32_diskdrive É");
}

}  // namespace
