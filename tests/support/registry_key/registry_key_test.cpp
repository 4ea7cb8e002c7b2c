#include "support/registry_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <string>

#include "tests/common/temp_dir.h"

namespace {

// A machine hive with the keys the cases read, written as another program
// (or the setup of a machine) would leave it.
class RegistryKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string hive =
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Game]\n"
            "@=\"the default\"\n"
            "\"Ten\"=\"0123456789\"\n"
            "\"Dword\"=dword:00420041\n"
            "\"Zero inside\"=hex(1):61,00,00,00,62,00,00,00\n"
            "\"Full\"=hex:" +
            Bytes(4096, "78,00") +
            "\n"
            "\"Too large\"=hex:" +
            Bytes(4098, "78,00") +
            "\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Three\\b]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Three\\A]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Three\\c]\n\n";
        for (int i = 0; i < 2000; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "k%04d", i);
            hive += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\" + std::string(name) + "]\n";
        }
        dir_.Write("machine.reg", hive);
    }

    // `size` bytes from pairs of `pair` ("78,00"), joined with commas.
    static std::string Bytes(std::size_t size, const std::string& pair) {
        std::string bytes;
        for (std::size_t i = 0; i < size / 2; ++i) {
            bytes += (i == 0 ? "" : ",") + pair;
        }
        return bytes;
    }

    testing_support::TempDir dir_;
    testing_support::ScopedEnv setting_{"UNINST_REGISTRY_DIR", dir_.path().c_str()};
};

TEST_F(RegistryKeyTest, OpenedKeysKnowTheirPath) {
    const Win32Reg::RegistryKey software = Win32Reg::LocalMachine.OpenSubKey(u"SOFTWARE");
    EXPECT_TRUE(software.isOpen);
    EXPECT_EQ(software.path, u"SOFTWARE");
    const Win32Reg::RegistryKey microsoft = software.OpenSubKey(u"Microsoft");
    EXPECT_TRUE(microsoft.isOpen);
    EXPECT_EQ(microsoft.path, u"SOFTWARE\\Microsoft");
    EXPECT_TRUE(microsoft.OpenSubKey(u"windows\\currentversion").isOpen);
}

TEST_F(RegistryKeyTest, MissingSubkeyIsNotOpenAndHasNoPath) {
    const Win32Reg::RegistryKey missing = Win32Reg::LocalMachine.OpenSubKey(u"SOFTWARE\\Nope");
    EXPECT_FALSE(missing.isOpen);
    EXPECT_EQ(missing.path, u"");
    EXPECT_FALSE(missing.OpenSubKey(u"Below").isOpen);
    EXPECT_EQ(missing.ReadString(u"Ten"), u"");
    std::list<std::u16string> names;
    missing.EnumSubKeys(names);
    EXPECT_TRUE(names.empty());
}

TEST_F(RegistryKeyTest, ReadStringGivesTheUnitsUpToTheFirstZero) {
    const Win32Reg::RegistryKey game = Win32Reg::LocalMachine.OpenSubKey(
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Game");
    ASSERT_TRUE(game.isOpen);
    const struct {
        std::u16string name;
        std::u16string text;
    } cases[] = {
        {u"Missing", u""},      {u"Ten", u"0123456789"},
        {u"", u"the default"},  {u"Dword", u"AB"},  // bytes 41 00 42 00, read as text
        {u"Zero inside", u"a"}, {u"Full", std::u16string(2048, u'x')},  // fills the buffer, no zero
        {u"Too large", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(game.ReadString(c.name), c.text) << std::string(c.name.begin(), c.name.end());
    }
}

TEST_F(RegistryKeyTest, EnumSubKeysAppendsAtMost1024NamesInOrder) {
    std::list<std::u16string> names{u"already there"};
    Win32Reg::LocalMachine.OpenSubKey(u"SOFTWARE\\Three").EnumSubKeys(names);
    EXPECT_EQ(names, (std::list<std::u16string>{u"already there", u"A", u"b", u"c"}));

    std::list<std::u16string> many;
    Win32Reg::LocalMachine.OpenSubKey(u"SOFTWARE\\Many").EnumSubKeys(many);
    ASSERT_EQ(many.size(), 1024u);
    EXPECT_EQ(many.front(), u"k0000");
    EXPECT_EQ(many.back(), u"k1023");
}

TEST(RegistryKeyRoots, StandForThePredefinedRoots) {
    const struct {
        const Win32Reg::RegistryKey& key;
        platform::HKEY hkey;
    } roots[] = {
        {Win32Reg::ClassesRoot, platform::HKEY_CLASSES_ROOT},
        {Win32Reg::CurrentUser, platform::HKEY_CURRENT_USER},
        {Win32Reg::LocalMachine, platform::HKEY_LOCAL_MACHINE},
        {Win32Reg::Users, platform::HKEY_USERS},
        {Win32Reg::PerformanceData, platform::HKEY_PERFORMANCE_DATA},
        {Win32Reg::CurrentConfig, platform::HKEY_CURRENT_CONFIG},
        {Win32Reg::DynData, platform::HKEY_DYN_DATA},
    };
    for (const auto& root : roots) {
        EXPECT_EQ(root.key.hkey, root.hkey);
        EXPECT_EQ(root.key.path, u"");
        EXPECT_FALSE(root.key.isOpen);
    }
}

TEST_F(RegistryKeyTest, CopiesShareTheHandleWhichCloseswithTheLastCopy) {
    platform::HKEY handle{};
    {
        std::optional<Win32Reg::RegistryKey> copy;
        {
            const Win32Reg::RegistryKey game = Win32Reg::LocalMachine.OpenSubKey(
                u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Game");
            handle = game.hkey;
            copy = game;
        }
        EXPECT_EQ(copy->ReadString(u"Ten"), u"0123456789");
    }
    EXPECT_EQ(platform::RegCloseKey(handle), platform::ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

// The text is read as from a zero-filled buffer: an odd last byte is a unit
// whose high byte is zero.
TEST_F(RegistryKeyTest, ReadStringOfAnOddSizeEndsWithTheLastByteAsAUnit) {
    dir_.Write("machine.reg",
               "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd]\n"
               "\"Three\"=hex:61,00,62\n\"One\"=hex:7a\n\"Five\"=hex:78,00,00,00,79\n");
    const Win32Reg::RegistryKey odd = Win32Reg::LocalMachine.OpenSubKey(u"SOFTWARE\\Odd");
    ASSERT_TRUE(odd.isOpen);
    EXPECT_EQ(odd.ReadString(u"Three"), u"ab");
    EXPECT_EQ(odd.ReadString(u"One"), u"z");
    EXPECT_EQ(odd.ReadString(u"Five"), u"x");
}

}  // namespace
