// The game's registry entries and shortcuts.
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/registry.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// Every test works on a hive folder of its own.
class RegistryCleanup : public GameTest {
  protected:
    void SetUp() override { WriteConfig(installDir(), GameConfig()); }

    void Import(const std::string& keys) {
        std::string message;
        ASSERT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n" + keys, message),
                  ERROR_SUCCESS)
            << message;
    }
    // The exported text of a machine key; empty when it does not exist.
    static std::string Export(const char16_t* path) {
        HKEY key{};
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return {};
        }
        std::string text;
        RegExportKey(key, text);
        RegCloseKey(key);
        return text;
    }

    TempDir hives_;
    ScopedEnv hiveFolder_{"UNINST_REGISTRY_DIR", hives_.path().c_str()};
};

constexpr char kUninstall[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

TEST_F(RegistryCleanup, TheGameKeysLoseTheirValuesAndGo) {
    Import(std::string("[") + kUninstall + "\\DemoGame]\n\"DisplayName\"=\"演示游戏\"\n" +
           "\"EstimatedSize\"=dword:00001000\n@=\"default\"\n\n[" + kUninstall +
           "\\Other]\n\"DisplayName\"=\"Other\"\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\DemoGame]\n\"Path\"=\"/games/demo\"\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\Sibling]\n\"Path\"=\"/games/sibling\"\n");
    const auto controller = MakeController();
    controller->RemoveRegistryEntries();
    EXPECT_EQ(Export(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DemoGame"), "");
    EXPECT_EQ(Export(u"SOFTWARE\\Quillmere\\DemoGame"), "");
    EXPECT_NE(Export(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other")
                  .find("\"DisplayName\"=\"Other\""),
              std::string::npos);
    EXPECT_NE(Export(u"SOFTWARE\\Quillmere\\Sibling").find("/games/sibling"), std::string::npos);
}

TEST_F(RegistryCleanup, AKeyWithASubkeyKeepsItAndLosesOnlyItsValues) {
    Import(std::string("[") + kUninstall + "\\DemoGame]\n\"DisplayName\"=\"Demo\"\n\n[" +
           kUninstall + "\\DemoGame\\Patch]\n\"Level\"=\"2\"\n\n" +
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\DemoGame\\Saves]\n\"Slot\"=\"1\"\n\n" +
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\DemoGame]\n\"Path\"=\"/games/demo\"\n");
    const auto controller = MakeController();
    controller->RemoveRegistryEntries();
    const std::string game =
        Export(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DemoGame");
    EXPECT_EQ(game.find("DisplayName"), std::string::npos) << game;
    EXPECT_NE(game.find("\"Level\"=\"2\""), std::string::npos) << game;
    const std::string vendor = Export(u"SOFTWARE\\Quillmere\\DemoGame");
    EXPECT_EQ(vendor.find("/games/demo"), std::string::npos) << vendor;
    EXPECT_NE(vendor.find("\"Slot\"=\"1\""), std::string::npos) << vendor;
}

class Shortcuts : public GameTest {
  protected:
    void SetUp() override {
        fs::create_directories(desktop_);
        fs::create_directories(menu_);
    }
    const fs::path home_ = dir_.path() / "home";
    const fs::path desktop_ = home_ / "Desktop";
    const fs::path data_ = dir_.path() / "data";
    // A process of root puts its menu entries into the system's data folder.
    const fs::path menu_ =
        (geteuid() == 0 ? dir_.path() / "system" : data_) / "applications/Quillmere/演示游戏";
    ScopedEnv homeVariable_{"HOME", home_.c_str()};
    ScopedEnv configHome_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.c_str()};
    ScopedEnv dataDirs_{"XDG_DATA_DIRS", (dir_.path() / "system").c_str()};
};

TEST_F(Shortcuts, ConfiguredAndFixedOnesGoWithTheGamesMenuFolder) {
    WriteConfig(
        installDir(),
        GameConfig("[shortcut]\ntotalnum=3\n0=Editor.desktop\n1=../victim\n2=手册.desktop\n"));
    for (const char* name :
         {"Editor.desktop", "手册.desktop", "演示游戏.desktop", "卸载演示游戏.desktop"}) {
        MakeFile(menu_ / name);
        MakeFile(desktop_ / name);
    }
    MakeFile(desktop_ / "Another.desktop");
    MakeFile(menu_.parent_path() / "Other Game/Other.desktop");
    MakeFile(home_ / "victim");
    MakeFile(menu_.parent_path() / "victim");
    const auto controller = MakeController();
    controller->RemoveShortcuts();
    EXPECT_FALSE(fs::exists(menu_));
    for (const char* gone : {"Editor.desktop", "手册.desktop", "演示游戏.desktop"}) {
        EXPECT_FALSE(fs::exists(desktop_ / gone)) << gone;
    }
    // Only the menu has the uninstaller's own entry.
    EXPECT_TRUE(fs::exists(desktop_ / "卸载演示游戏.desktop"));
    EXPECT_TRUE(fs::exists(desktop_ / "Another.desktop"));
    EXPECT_TRUE(fs::exists(menu_.parent_path() / "Other Game/Other.desktop"));
    // A name that climbs out of its folder is not a shortcut.
    EXPECT_TRUE(fs::exists(home_ / "victim"));
    EXPECT_TRUE(fs::exists(menu_.parent_path() / "victim"));
}

TEST_F(Shortcuts, AMenuFolderWithSomethingElseStaysAndTheVendorFolderAlways) {
    WriteConfig(installDir(), GameConfig());
    MakeFile(menu_ / "演示游戏.desktop");
    MakeFile(menu_ / "readme.txt");
    const auto controller = MakeController();
    controller->RemoveShortcuts();
    EXPECT_FALSE(fs::exists(menu_ / "演示游戏.desktop"));
    EXPECT_TRUE(fs::exists(menu_ / "readme.txt"));
    fs::remove(menu_ / "readme.txt");
    controller->RemoveShortcuts();
    EXPECT_FALSE(fs::exists(menu_));
    EXPECT_TRUE(fs::is_directory(menu_.parent_path()));
}

}  // namespace
}  // namespace app_test
