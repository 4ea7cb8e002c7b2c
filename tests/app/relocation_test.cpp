// The launcher's copy and start, and the copy's deletion of itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/relocation.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

TEST(LauncherDirectory, CutBeforeTheLastSeparatorOfEitherKind) {
    EXPECT_EQ(LauncherDirectory("/games/My Game/uninst"), "/games/My Game");
    EXPECT_EQ(LauncherDirectory("C:\\Games\\X\\uninst.exe"), "C:\\Games\\X");
    EXPECT_EQ(LauncherDirectory("C:/Games/X\\uninst.exe"), "C:/Games/X");
    EXPECT_EQ(LauncherDirectory("C:\\Games\\X/uninst.exe"), "C:\\Games\\X");
    EXPECT_EQ(LauncherDirectory("uninst"), "");
}

// Until `condition` holds or ten seconds have passed.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Launcher, CopiesItselfOutOfTheGameAndStartsTheCopyWithTheFolder) {
    TempDir dir;
    const auto game = dir.path() / "My Games" / "Demo Game";
    fs::create_directories(game);
    fs::copy_file(UNINST_EXECUTABLE, game / "uninst");
    const auto data = dir.path() / "local data";
    // An older copy is replaced.
    MakeFile(data / "uninst", "old copy");
    // The folder has no configuration, so the copy says so and ends: its
    // message shows which folder it was given.
    const auto result = RunProgram({(game / "uninst").string()}, {"XDG_DATA_HOME=" + data.string(),
                                                                  "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(ReadFile(data / "uninst"), ReadFile(UNINST_EXECUTABLE));
    struct stat status {};
    ASSERT_EQ(stat((data / "uninst").c_str(), &status), 0);
    EXPECT_NE(status.st_mode & S_IXUSR, 0u);
    EXPECT_NE(result.errors.find("uninst: 配置文件读取错误 (" +
                                 (game / "installedFileList.txt").string() + ")\n"),
              std::string::npos)
        << result.errors;
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_EQ(entry.path().filename(), "uninst") << "left behind: " << entry.path();
    }
}

TEST(Launcher, WithoutADisplayTheWizardSaysSoAndRemovesNothing) {
    TempDir dir;
    const auto game = dir.path() / "Game";
    WriteConfig(game, GameConfig());
    MakeFile(game / "data.pak");
    const auto result =
        RunProgram({UNINST_EXECUTABLE, game.string()}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("the wizard's window cannot be shown"), std::string::npos)
        << result.errors;
    EXPECT_TRUE(fs::exists(game / "data.pak"));
    EXPECT_TRUE(fs::exists(game / "installedFileList.txt"));
}

struct SelfDeleteCase {
    const char* name;
    const char* comspec;  // null: unset
    bool deleted;
};

class SelfDeletion : public testing::TestWithParam<SelfDeleteCase> {};

TEST_P(SelfDeletion, RemovesTheCopyOnlyWithAnInterpreter) {
    TempDir dir;
    const auto copy = dir.path() / "user data with blanks" / "uninst";
    fs::create_directories(copy.parent_path());
    fs::copy_file(SELF_DELETE_RUNNER, copy);
    std::vector<std::string> environment;
    ScopedEnv comspec("COMSPEC", GetParam().comspec);
    const auto result = RunProgram({copy.string()});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    if (GetParam().deleted) {
        EXPECT_TRUE(Eventually([&] { return !fs::exists(copy); }));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(fs::exists(copy));
    }
}

INSTANTIATE_TEST_SUITE_P(
    SelfDeletion, SelfDeletion,
    testing::Values(SelfDeleteCase{"DefaultInterpreter", nullptr, true},
                    SelfDeleteCase{"ComspecNamesTheInterpreter", "/bin/sh", true},
                    SelfDeleteCase{"NoInterpreterFound", "/nonexistent/sh", false}),
    [](const testing::TestParamInfo<SelfDeleteCase>& test) { return test.param.name; });

}  // namespace
}  // namespace app_test
