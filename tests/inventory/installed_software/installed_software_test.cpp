// The programs of the four Uninstall roots and their matching against the
// Regkey texts of the software categories.
#include "inventory/installed_software.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "inventory/key_file.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const fs::path kFixtures = fs::path(UNINST_SOURCE_DIR) / "tests/fixtures/statistics";
const fs::path kShippedKeyFile = fs::path(UNINST_SOURCE_DIR) / "resources/SystemInfoKeys.xml";

constexpr char16_t kRoot1[] =
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Hives of the test's own, in place of this machine's.
class Software : public ::testing::Test {
protected:
    void UseFixtureHives() {
        fs::copy_file(kFixtures / "machine.reg", registry_.path() / "machine.reg");
        fs::copy_file(kFixtures / "user.reg", registry_.path() / "user.reg");
    }
    void UseMachineHive(const std::string& sections) {
        registry_.Write("machine.reg", "Windows Registry Editor Version 5.00\r\n\r\n" + sections);
    }
    std::vector<std::u16string> DisplayNames() const {
        std::vector<std::u16string> names;
        for (const auto& program : scanner_.installedPrograms()) {
            names.push_back(program.displayName);
        }
        return names;
    }
    SoftwareCategoryMap Category(std::string_view category, const fs::path& keyFile) {
        SoftwareResults results;
        Json::Value out;
        EXPECT_EQ(ReadSoftwareCategory(KeyFile(keyFile), scanner_, results, category, out), 1);
        return results[*SoftwareCategoryIndex(category)];
    }

    TempDir registry_;
    ScopedEnv registryDir_{"UNINST_REGISTRY_DIR", registry_.path().c_str()};
    InstalledSoftwareScanner scanner_;
};

TEST(IsProgramKeyName, SkipsUpdatesHiddenKeysAndEmptyBraces) {
    for (const char16_t* name : {u"_Hidden", u"_", u"KB2533623", u"KB0", u"{}", u"{}Odd"}) {
        EXPECT_FALSE(IsProgramKeyName(name)) << platform_name(name);
    }
    for (const char16_t* name : {u"KBoard", u"KB", u"kb123", u"Kb1", u"{23170F69-40C1-2701}",
                                 u"{", u"WinRAR archiver", u""}) {
        EXPECT_TRUE(IsProgramKeyName(name));
    }
}

TEST_F(Software, ARootListsItsProgramsWithADisplayName) {
    UseFixtureHives();
    EXPECT_EQ(scanner_.ScanUninstallRoot(kRoot1), 1);
    const auto names = DisplayNames();
    // The registry lists subkeys by name without regard to case.
    EXPECT_EQ(names, (std::vector<std::u16string>{
                         u"360安全卫士", u"360 安全卫士 beta", u"Adobe Reader XI",
                         u"Adobe AIR Édition", u"Portable Firefox", u"风行 funshion 3.0",
                         u"KBoard".size() ? u"快压 KBoard edition" : u"",
                         u"Mozilla Firefox 30.0 (x86 zh-CN)", u"WinRAR 5.01 (32-bit)",
                         u"7-Zip 9.20"}));
}
