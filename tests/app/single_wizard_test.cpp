// One wizard per installation folder, with the real executable: a wizard
// that runs headless holds its folder while a second one is started for it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wizard on `game`, shown on SDL's dummy display, so that it stays on
// its first page until it is killed; its private folder goes into `temp`.
pid_t StartIdleWizard(const fs::path& game, const fs::path& temp, const fs::path& registry) {
    const ScopedEnv video("SDL_VIDEODRIVER", "dummy");
    const ScopedEnv temporary("TEMP", temp.c_str());
    const ScopedEnv hives("UNINST_REGISTRY_DIR", registry.c_str());
    platform::ProcessOptions options;
    options.detached = false;
    return platform::StartProcess(UNINST_EXECUTABLE, {game.string()}, options).value_or(-1);
}

TEST(OneWizardPerFolder, ASecondWizardSaysOneIsRunningAndLeavesEverything) {
    TempDir dir;
    const auto game = dir.path() / "Game";
    WriteConfig(game, GameConfig());
    MakeFile(game / "data.pak");
    const auto firstTemp = dir.path() / "first";
    const auto secondTemp = dir.path() / "second";
    fs::create_directories(firstTemp);
    fs::create_directories(secondTemp);

    const pid_t first = StartIdleWizard(game, firstTemp, dir.path());
    ASSERT_GT(first, 0);
    // Its statistics files are written after the lock was taken.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fs::is_empty(firstTemp) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(fs::is_empty(firstTemp)) << "the first wizard did not start";

    // Without a display the box goes to stderr; one that waited for a
    // player would be killed.
    const std::vector<std::string> second = {"timeout",         "-s",         "KILL", "30",
                                             UNINST_EXECUTABLE, game.string()};
    const std::vector<std::string> environment = {
        "DISPLAY=", "WAYLAND_DISPLAY=", "TEMP=" + secondTemp.string(),
        "UNINST_REGISTRY_DIR=" + dir.path().string()};
    const auto refused = RunProgram(second, environment);
    EXPECT_EQ(refused.exitCode, 6) << refused.errors;
    EXPECT_NE(refused.errors.find("卸载程序已在运行。"), std::string::npos) << refused.errors;
    // No statistics files, so nothing could have been reported; nothing removed.
    EXPECT_TRUE(fs::is_empty(secondTemp));
    EXPECT_TRUE(fs::exists(game / "data.pak"));
    EXPECT_TRUE(fs::exists(game / "installedFileList.txt"));

    // A killed wizard leaves no lock behind: the next one goes on to its
    // window, which it cannot show here.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    const auto next = RunProgram(second, environment);
    EXPECT_EQ(next.exitCode, 1) << next.errors;
    EXPECT_NE(next.errors.find("the wizard's window cannot be shown"), std::string::npos)
        << next.errors;
}

}  // namespace
}  // namespace app_test
