#include "platform/folders.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include "tests/common/temp_dir.h"

namespace {

using platform::SpecialFolder;
using platform::SpecialFolderPath;

TEST(SpecialFolders, FollowXdgDataHome) {
    testing_support::TempDir dir;
    const auto data = dir.path() / "data";
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::LocalAppData, false), data);
    const auto cookies = SpecialFolderPath(SpecialFolder::Cookies, true);
    ASSERT_TRUE(cookies.has_value());
    EXPECT_EQ(*cookies, data / "quillmere" / "Cookies");
    EXPECT_TRUE(std::filesystem::is_directory(*cookies));
    EXPECT_EQ(std::filesystem::status(*cookies).permissions(), std::filesystem::perms::owner_all);
    testing_support::ScopedEnv dataDirs("XDG_DATA_DIRS", nullptr);
    if (geteuid() != 0) {
        EXPECT_EQ(SpecialFolderPath(SpecialFolder::CommonPrograms, false), data / "applications");
    } else {
        EXPECT_EQ(SpecialFolderPath(SpecialFolder::CommonPrograms, false),
                  std::filesystem::path("/usr/local/share/applications"));
    }
}

TEST(SpecialFolders, RootsMenuIsInTheFirstSystemDataFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only a process of root uses the system's menu folder";
    }
    testing_support::ScopedEnv dataDirs("XDG_DATA_DIRS", "/opt/share:/usr/share");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::CommonPrograms, false),
              std::filesystem::path("/opt/share/applications"));
    testing_support::ScopedEnv relative("XDG_DATA_DIRS", "share:/usr/share");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::CommonPrograms, false),
              std::filesystem::path("/usr/local/share/applications"));
}

TEST(SpecialFolders, UserFoldersFromUserDirsAndTheirUsualNames) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    testing_support::ScopedEnv data("XDG_DATA_HOME", nullptr);
    testing_support::ScopedEnv cache("XDG_CACHE_HOME", "/var/cache/alice");
    dir.Write(".config/user-dirs.dirs",
              "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_MUSIC_DIR=\"/srv/music\"\nXDG_BAD=relative\n");
    const auto folders = platform::UserFolders();
    for (const auto& expected :
         {dir.path() / "Desktop", dir.path() / "Downloads", dir.path() / "文档",
          std::filesystem::path("/srv/music"), dir.path() / ".local/share", dir.path() / ".config",
          std::filesystem::path("/var/cache/alice")}) {
        EXPECT_NE(std::find(folders.begin(), folders.end(), expected), folders.end()) << expected;
    }
}

TEST(SpecialFolders, WithoutXdgDataHomeUseTheHomeFolder) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::LocalAppData, false), dir.path() / ".local/share");
    // A relative value is not a valid XDG setting.
    testing_support::ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::LocalAppData, false), dir.path() / ".local/share");
}

TEST(SpecialFolders, DesktopComesFromUserDirs) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::CommonDesktop, false), dir.path() / "Desktop");
    dir.Write(".config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
              "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::CommonDesktop, false), dir.path() / "桌面");
}

TEST(SpecialFolders, CreateFailsWhereNothingCanBeMade) {
    testing_support::TempDir dir;
    const auto blocker = dir.Write("file", "not a folder");
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", blocker.c_str());
    EXPECT_FALSE(SpecialFolderPath(SpecialFolder::Cookies, true).has_value());
}

TEST(TempFolder, TempThenTmpdirThenTmp) {
    testing_support::ScopedEnv temp("TEMP", "/from/temp");
    testing_support::ScopedEnv tmpdir("TMPDIR", "/from/tmpdir");
    EXPECT_EQ(platform::TempFolder(), "/from/temp");
    testing_support::ScopedEnv noTemp("TEMP", nullptr);
    EXPECT_EQ(platform::TempFolder(), "/from/tmpdir");
    testing_support::ScopedEnv noTmpdir("TMPDIR", nullptr);
    EXPECT_EQ(platform::TempFolder(), "/tmp");
}

}  // namespace
