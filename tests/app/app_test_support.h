// What the uninstaller tests share: a game installation in a temporary
// folder with its configuration, a controller whose reports go to a
// recording loopback server, a view that records what the worker shows, and
// a way to run the test programs (as nobody when the tests run as root).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>
#include <vector>

#include "app/uninstall_controller.h"
#include "app/uninstall_worker.h"
#include "tests/common/temp_dir.h"
#include "tests/statistics/statistics_test_support.h"

namespace app_test {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A complete configuration; `extra` is appended (more sections, or keys that
// the first match of a section does not shadow).
std::string GameConfig(std::string_view extra = "");

// A configuration file of the given text in `installDir`, made with its folders.
void WriteConfig(const std::filesystem::path& installDir, std::string_view text);

// Makes `path` with its folders, holding `content`.
void MakeFile(const std::filesystem::path& path, std::string_view content = "x");

// What a worker showed, in order.
class RecordingView : public IUninstallView {
  public:
    void SetProgress(int value, const std::u16string& text) override;
    void ShowStep(int step) override;
    std::int32_t AnswerBits() const override { return answerBits; }
    std::u16string OtherReasonText() const override { return otherReason; }
    bool KeepSaves() const override { return keepSaves; }
    void RefuseUninstall(const std::u16string& message) override;

    std::vector<int> values() const;
    std::vector<std::string> texts() const;  // UTF-8
    std::vector<int> steps() const;
    std::optional<std::string> refusal() const;

    std::int32_t answerBits = 0;
    std::u16string otherReason;
    bool keepSaves = true;

  private:
    mutable std::mutex lock_;
    std::vector<int> values_;
    std::vector<std::string> texts_;
    std::vector<int> steps_;
    std::optional<std::string> refusal_;
};

// A game installation "Game" in a temporary folder, and a recording server
// that every report of a controller made by MakeController reaches.
class GameTest : public ::testing::Test {
  protected:
    std::filesystem::path installDir() const { return dir_.path() / "Game"; }
    // A controller for installDir() (whatever `options` say of it) whose
    // Serverlist.ini points at server_.
    std::unique_ptr<UninstallController> MakeController(UninstallOptions options = {});
    // Runs the worker on installDir(), whose configuration must load.
    void Uninstall(IUninstallView& view);
    // The form values "code" of the requests so far, in arrival order.
    std::vector<std::string> Codes() const;
    // The info texts of the requests with `code`, parsed.
    std::vector<Json::Value> InfosOf(std::string_view code) const;

    TempDir dir_;
    statistics_test::RecordingServer server_;
    // The logs of the runs go below the test's folder, not the user's.
    ScopedEnv stateHome_{"XDG_STATE_HOME", (dir_.path() / "state").c_str()};
};

// The game's keys in the machine hive, as a .reg text.
extern const char kGameKeys[];

// The machine hive's SOFTWARE key as .reg text.
std::string MachineKeys();

// A player's surroundings in a temporary folder, for the real executable:
// HOME with its desktop, the menu, the registry hives with the game's keys
// (kGameKeys), the temporary folder, no display but SDL's dummy one, and
// every request through the proxy `proxyUrl`.
class PlayerFolders : public ::testing::Test {
  protected:
    explicit PlayerFolders(const std::string& proxyUrl);
    void SetUp() override;

    // The game's configuration, a file and its shortcuts for an installation
    // in `game`; `extra` is appended to the configuration.
    void MakeGame(const std::filesystem::path& game, std::string_view extra = "");
    std::filesystem::path desktop() const;
    // The registry, the shortcuts and the game's files are as MakeGame left
    // them, and no uninstall log was written.
    void ExpectNothingRemoved(const std::filesystem::path& game);

    TempDir dir_;
    std::string keysBefore_;
    const std::filesystem::path temp_ = dir_.path() / "temp";
    const std::filesystem::path data_ = dir_.path() / "data";
    const std::filesystem::path state_ = dir_.path() / "state";
    // A process of root puts its menu entries into the system's data folder.
    const std::filesystem::path menu_ =
        (geteuid() == 0 ? dir_.path() / "system" : data_) / "applications/Quillmere/演示游戏";

  private:
    std::string proxyUrl_;
    ScopedEnv hives_{"UNINST_REGISTRY_DIR", dir_.path().c_str()};
    ScopedEnv temporary_{"TEMP", temp_.c_str()};
    ScopedEnv configHome_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.c_str()};
    ScopedEnv stateHome_{"XDG_STATE_HOME", state_.c_str()};
    ScopedEnv dataDirs_{"XDG_DATA_DIRS", (dir_.path() / "system").c_str()};
    ScopedEnv video_{"SDL_VIDEODRIVER", "dummy"};
    ScopedEnv proxy_;
    ScopedEnv noProxy_{"no_proxy", nullptr};
};

// A loopback server that takes connections and never answers.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    // A Serverlist.ini whose event reports go to this server.
    std::string ServerListText() const;

  private:
    int socket_ = -1;
    int port_ = 0;
};

struct ProgramResult {
    int exitCode = -1;   // -1 when killed or not started
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs `command` and waits for it and for every process that kept its output
// open. `environment` entries ("NAME=value") are added to ours, replacing
// those of the same name.
ProgramResult RunProgram(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment = {});

// The prefix that runs a command as nobody when we are root (empty for other
// users); nothing when that cannot be done here.
std::optional<std::vector<std::string>> AsUnprivilegedUser();

// A folder below `parent` that every user may enter and write (mode 1777).
std::filesystem::path OpenFolder(const TempDir& parent, std::string_view name);

// Gives `path` and everything below it to nobody when we are root.
void GiveToUnprivilegedUser(const std::filesystem::path& path);

// The lines of an uninstall log without their UTC time stamps; a line
// without one is kept whole behind "unstamped: ".
std::vector<std::string> LogLines(const std::filesystem::path& log);

// The worker on a game in a folder that every user may write, in a process of
// its own (uninstall_runner), as the fixture's player.
class RunnerTest : public GameTest {
  protected:
    void SetUp() override { WriteConfig(game_, GameConfig()); }

    // Runs the worker on game_ with the server list `serverListText`, killed
    // after 60 s; `extra` follows the runner's arguments. The default log
    // goes into open_'s state folder.
    ProgramResult UninstallAsPlayer(const std::string& serverListText,
                                    const std::vector<std::string>& extra = {}) const;
    // The log of a run, from the runner's last line.
    static std::filesystem::path LogOf(const ProgramResult& run);

    const std::filesystem::path open_ = OpenFolder(dir_, "open");
    const std::filesystem::path game_ = open_ / "Game";
    std::vector<std::string> asPlayer_;  // the prefix that runs as the player
};

// A file that resists runs the worker as nobody: root removes almost anything.
class ResistingFiles : public RunnerTest {
  protected:
    void SetUp() override;
};

}  // namespace app_test
