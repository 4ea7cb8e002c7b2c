// Counting and removing the installation tree, and the worker's progress.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <regex>

#include "app/tree_removal.h"
#include "app/tree_walk.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

class TreeRemoval : public GameTest {};

TEST_F(TreeRemoval, FourFilesShowAQuarterEachThenTheFinish) {
    WriteConfig(installDir(), GameConfig());
    for (const char* name : {"a.pak", "bin/game", "bin/lib/x.so"}) {
        MakeFile(installDir() / name);
    }
    RecordingView view;
    Uninstall(view);
    EXPECT_EQ(view.texts(), (std::vector<std::string>{"0%", "25%", "50%", "75%"}));
    EXPECT_EQ(view.values(), (std::vector<int>{0, 25, 50, 75}));
    EXPECT_EQ(view.steps(), std::vector<int>{4});
    EXPECT_FALSE(fs::exists(installDir()));
}

// Another removal of the same tree that gets ahead of the worker: once the
// worker has met its first file, everything still in the folder goes, after
// the worker listed it.
class OvertakenView : public RecordingView {
  public:
    explicit OvertakenView(fs::path folder) : folder_(std::move(folder)) {}
    void SetProgress(int value, const std::u16string& text) override {
        if (!overtaken_) {
            overtaken_ = true;
            for (const auto& entry : fs::directory_iterator(folder_)) {
                fs::remove_all(entry.path());
            }
        }
        RecordingView::SetProgress(value, text);
    }

  private:
    fs::path folder_;
    bool overtaken_ = false;
};

TEST_F(TreeRemoval, FilesThatVanishedMeanwhileAreRemovedNotResisting) {
    WriteConfig(installDir(), GameConfig());
    for (const char* name : {"a.pak", "b.pak", "c.pak", "d.pak"}) {
        MakeFile(installDir() / name);
    }
    OvertakenView view(installDir());
    Uninstall(view);
    EXPECT_EQ(InfosOf("12990201").size(), 0u);
    EXPECT_EQ(Codes(), std::vector<std::string>{"12060000"});
    // Each of the five files still counts.
    EXPECT_EQ(view.values(), (std::vector<int>{0, 20, 40, 60, 80}));
    EXPECT_EQ(view.steps(), std::vector<int>{4});
    EXPECT_FALSE(fs::exists(installDir()));
}

TEST_F(TreeRemoval, KeptFoldersAndFilesStayInAnyCase) {
    WriteConfig(installDir(), GameConfig("[SkipDir]\ntotalnum=1\n0=saves\n"
                                         "[SkipFile]\ntotalnum=1\n0=settings.ini\n"));
    MakeFile(installDir() / "SAVES/slot1.sav");
    MakeFile(installDir() / "SAVES/deep/slot2.sav");
    MakeFile(installDir() / "Settings.INI");
    MakeFile(installDir() / "saves2/gone.sav");
    RecordingView view;
    Uninstall(view);
    EXPECT_TRUE(fs::exists(installDir() / "SAVES/slot1.sav"));
    EXPECT_TRUE(fs::exists(installDir() / "SAVES/deep/slot2.sav"));
    EXPECT_TRUE(fs::exists(installDir() / "Settings.INI"));
    EXPECT_FALSE(fs::exists(installDir() / "saves2"));
    EXPECT_FALSE(fs::exists(installDir() / "installedFileList.txt"));
    // Five files counted; the two in the kept folder are never met.
    auto values = view.values();
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int>{0, 20, 40}));
}

// Records, each time the progress moves, how many of the configuration and
// the launcher are still there.
class LastTwoView : public RecordingView {
  public:
    explicit LastTwoView(fs::path folder) : folder_(std::move(folder)) {}
    void SetProgress(int value, const std::u16string& text) override {
        present.push_back(static_cast<int>(fs::exists(folder_ / "installedFileList.txt")) +
                          static_cast<int>(fs::exists(folder_ / "uninst")));
        RecordingView::SetProgress(value, text);
    }
    std::vector<int> present;

  private:
    fs::path folder_;
};

// A run killed on the way leaves what the next run needs to finish the job.
TEST_F(TreeRemoval, TheConfigurationAndTheLauncherAreTheLastTwoRemoved) {
    constexpr int kOthers = 98;  // with the two, each file moves the progress
    for (int i = 0; i < kOthers; ++i) {
        if (i == kOthers / 2) {
            WriteConfig(installDir(), GameConfig());
            MakeFile(installDir() / "uninst");
        }
        const fs::path folder =
            i % 3 == 0 ? installDir() : installDir() / ("data" + std::to_string(i % 3));
        MakeFile(folder / ("file" + std::to_string(i)));
    }
    LastTwoView view(installDir());
    Uninstall(view);
    std::vector<int> expected(kOthers, 2);
    expected.insert(expected.end(), {1, 0});
    EXPECT_EQ(view.present, expected);
    std::vector<int> values(kOthers + 2);
    std::iota(values.begin(), values.end(), 0);
    EXPECT_EQ(view.values(), values);
    EXPECT_FALSE(fs::exists(installDir()));
}

TEST_F(TreeRemoval, OnlyEmptyFoldersSetNoProgress) {
    WriteConfig(installDir(), GameConfig());
    const auto controller = MakeController();
    fs::remove(installDir() / "installedFileList.txt");
    fs::create_directories(installDir() / "a/b/c");
    fs::create_directories(installDir() / "d");
    RecordingView view;
    RunUninstall(*controller, view);
    EXPECT_TRUE(view.values().empty());
    EXPECT_EQ(view.steps(), std::vector<int>{4});
    EXPECT_FALSE(fs::exists(installDir()));
}

TEST_F(TreeRemoval, AMissingFolderGoesStraightToTheFinish) {
    WriteConfig(installDir(), GameConfig());
    const auto controller = MakeController();
    fs::remove_all(installDir());
    RecordingView view;
    RunUninstall(*controller, view);
    EXPECT_TRUE(view.values().empty());
    EXPECT_EQ(view.steps(), std::vector<int>{4});
    controller->WaitForReports();
    EXPECT_EQ(Codes(), std::vector<std::string>{"12060000"});
}

TEST_F(TreeRemoval, LinksAreRemovedAsLinksAndTheirTargetsStay) {
    const auto outside = dir_.path() / "outside";
    MakeFile(outside / "precious.txt", "keep me");
    const auto home = dir_.path() / "home";
    MakeFile(home / "notes.txt");
    const auto game = installDir();
    MakeFile(game / "data.pak");
    fs::create_directories(game / "sub");
    fs::create_directory_symlink(outside, game / "to-folder");
    fs::create_symlink(outside / "precious.txt", game / "sub/to-file");
    fs::create_directory_symlink("/", game / "to-root");
    fs::create_directory_symlink(home, game / "to-home");
    fs::create_symlink(game / "nowhere", game / "dangling");
    fs::create_directory_symlink("..", game / "sub/loop");
    EXPECT_EQ(CountFiles(game), 7);
    int counter = 0;
    DeleteTree(game, counter, {}, {}, {});
    EXPECT_EQ(counter, 7);
    EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
    EXPECT_EQ(ReadFile(outside / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::exists(home / "notes.txt"));
}

TEST_F(TreeRemoval, ANameThatIsNotUtf8IsRemoved) {
    const auto game = installDir();
    MakeFile(game / "\xB4\xE6\xB5\xB5.sav");  // "存档" in code page 936
    MakeFile(game / "bad\xFF" / "x");
    EXPECT_EQ(CountFiles(game), 2);
    int counter = 0;
    DeleteTree(game, counter, {}, {}, {});
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(TreeRemoval, ATreeDeeperThanAPathMayBeIsRemoved) {
    const auto game = installDir();
    fs::create_directories(game);
    int folder = open(game.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    const std::string name(200, 'd');
    for (int depth = 0; depth < 30; ++depth) {  // 6000 bytes, beyond PATH_MAX
        ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0);
        const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(folder);
        ASSERT_GE(next, 0);
        folder = next;
        close(openat(folder, "f", O_CREAT | O_WRONLY, 0644));
    }
    close(folder);
    EXPECT_EQ(CountFiles(game), 30);
    int counter = 0;
    DeleteTree(game, counter, {}, {}, {});
    EXPECT_EQ(counter, 30);
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(TreeRemoval, AMountInsideTheTreeIsNeitherEnteredNorRemoved) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may mount";
    }
    const auto outside = dir_.path() / "outside";
    MakeFile(outside / "precious.txt");
    MakeFile(installDir() / "data.pak");
    fs::create_directories(installDir() / "mounted");
    if (mount(outside.c_str(), (installDir() / "mounted").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
        GTEST_SKIP() << "a bind mount cannot be made here";
    }
    EXPECT_EQ(CountFiles(installDir()), 1);
    int counter = 0;
    DeleteTree(installDir(), counter, {}, {}, {});
    EXPECT_TRUE(fs::exists(installDir() / "mounted/precious.txt"));
    umount((installDir() / "mounted").c_str());
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_FALSE(fs::exists(installDir() / "data.pak"));
}

class Refusal : public GameTest {
  protected:
    void SetUp() override {
        MakeFile(home_ / "notes.txt");
        fs::create_directories(home_ / "Documents");
        fs::create_directories(home_ / ".local/share");
        fs::create_directories(home_ / "下载");
        MakeFile(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    }
    const fs::path home_ = dir_.path() / "users/alice";
    ScopedEnv homeVariable_{"HOME", home_.c_str()};
    ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv data_{"XDG_DATA_HOME", nullptr};
    ScopedEnv cache_{"XDG_CACHE_HOME", nullptr};
};

TEST_F(Refusal, ProtectedFoldersInAnySpelling) {
    fs::create_directory_symlink(home_, dir_.path() / "link-to-home");
    for (const fs::path& folder :
         {fs::path("/"), fs::path("//"), fs::path("/etc/.."), fs::path("/usr/"), fs::path("/etc"),
          home_, dir_.path() / "link-to-home", home_ / "Documents", home_ / "下载",
          home_ / ".local/..", dir_.path() / "users", dir_.path()}) {
        EXPECT_TRUE(RefusalReason(folder).has_value()) << folder;
    }
    fs::create_directories(home_ / "Games/Demo");
    for (const fs::path& folder : {home_ / "Games/Demo", home_ / "Games", home_ / "missing"}) {
        EXPECT_FALSE(RefusalReason(folder).has_value()) << folder;
    }
}

TEST_F(Refusal, TheWorkerRemovesNothingFromAProtectedFolder) {
    WriteConfig(home_, GameConfig("[shortcut]\ntotalnum=1\n0=notes.txt\n"));
    MakeFile(home_ / "Desktop/notes.txt");
    const auto controller =
        std::make_unique<UninstallController>(UninstallOptions{.installDir = home_.string()});
    ASSERT_TRUE(controller->ConfigLoaded());
    RecordingView view;
    RunUninstall(*controller, view);
    ASSERT_TRUE(view.refusal().has_value());
    EXPECT_NE(view.refusal()->find(home_.string()), std::string::npos) << *view.refusal();
    EXPECT_TRUE(view.steps().empty());
    EXPECT_TRUE(fs::exists(home_ / "notes.txt"));
    EXPECT_TRUE(fs::exists(home_ / "installedFileList.txt"));
    EXPECT_TRUE(fs::exists(home_ / "Desktop/notes.txt"));
    int counter = 0;
    DeleteTree(home_, counter, {}, {}, {});
    EXPECT_EQ(counter, 0);
    EXPECT_TRUE(fs::exists(home_ / "notes.txt"));
}

TEST_F(ResistingFiles, AFileThatResistsIsReportedOnceByItsLowerCasedName) {
    MakeFile(game_ / "Locked/存档Save.DAT");
    MakeFile(game_ / "Locked/Other.txt");
    MakeFile(game_ / "ReadOnly.txt");
    MakeFile(game_ / "Closed/hidden.txt");
    GiveToUnprivilegedUser(game_);
    fs::permissions(game_ / "ReadOnly.txt", fs::perms::owner_read);
    fs::permissions(game_ / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(game_ / "Closed", fs::perms::none);
    const auto result = UninstallAsPlayer(statistics_test::ServerListText(server_));
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.output.find("step 4\n"), std::string::npos) << result.output;
    EXPECT_TRUE(fs::exists(game_ / "Locked/存档Save.DAT"));
    EXPECT_TRUE(fs::exists(game_ / "Closed"));
    EXPECT_FALSE(fs::exists(game_ / "ReadOnly.txt"));
    // What the unattended mode's exit status is made of.
    EXPECT_NE(result.output.find("resisted 2, unentered 1\n"), std::string::npos) << result.output;
    fs::permissions(game_ / "Closed", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(game_ / "Closed/hidden.txt"));

    std::vector<std::string> resisted;
    for (const auto& info : InfosOf("12990201")) {
        resisted.push_back(info["ErrorMsg"].asString());
    }
    std::sort(resisted.begin(), resisted.end());
    EXPECT_EQ(resisted, (std::vector<std::string>{"other.txt,Permission denied\r\n",
                                                  "存档save.dat,Permission denied\r\n"}));
    fs::permissions(game_ / "Locked", fs::perms::owner_all);
}

// While anything of the game resists, the configuration and the launcher
// stay (still met), so that the player can run the uninstaller again; once
// nothing resists, that run removes them.
TEST_F(ResistingFiles, TheConfigurationAndTheLauncherStayForAnotherRun) {
    struct Case {
        const char* folder;
        fs::perms perms;
        const char* lastProgress;  // the files met by the first run
    };
    for (const auto& [folder, perms, lastProgress] :
         {Case{"Locked", fs::perms::owner_read | fs::perms::owner_exec, "progress 75%\n"},
          Case{"Closed", fs::perms::none, "progress 66%\n"}}) {
        SCOPED_TRACE(folder);
        WriteConfig(game_, GameConfig());
        MakeFile(game_ / "uninst");
        MakeFile(game_ / "a.pak");
        MakeFile(game_ / folder / "save.dat");
        GiveToUnprivilegedUser(game_);
        fs::permissions(game_ / folder, perms);
        auto result = UninstallAsPlayer(statistics_test::ServerListText(server_));
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_NE(result.output.find(lastProgress), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(game_ / "a.pak"));
        EXPECT_TRUE(fs::exists(game_ / "installedFileList.txt"));
        EXPECT_TRUE(fs::exists(game_ / "uninst"));

        fs::permissions(game_ / folder, fs::perms::owner_all);
        result = UninstallAsPlayer(statistics_test::ServerListText(server_));
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_NE(result.output.find("step 4\n"), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(game_));
    }
}

// Into the trash as well: a folder that cannot move (the player may not write
// it, so its ".." cannot change) resists as one item, and the configuration
// and the launcher stay until a run moves everything.
TEST_F(ResistingFiles, InTheTrashTheConfigurationAndTheLauncherStayForAnotherRun) {
    WriteConfig(game_, GameConfig("[uninstall]\ntrash=1\n"));
    MakeFile(game_ / "uninst");
    MakeFile(game_ / "a.pak");
    MakeFile(game_ / "Locked/save.dat");
    GiveToUnprivilegedUser(game_);
    fs::permissions(game_ / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto result = UninstallAsPlayer(statistics_test::ServerListText(server_));
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.output.find("step 4\n"), std::string::npos) << result.output;
    const fs::path trash = open_ / ".local/share/Trash";
    EXPECT_TRUE(fs::exists(trash / "files/a.pak"));
    EXPECT_TRUE(fs::exists(game_ / "Locked/save.dat"));
    EXPECT_TRUE(fs::exists(game_ / "installedFileList.txt"));
    EXPECT_TRUE(fs::exists(game_ / "uninst"));
    const auto resisted = InfosOf("12990201");
    ASSERT_EQ(resisted.size(), 1u);
    EXPECT_EQ(resisted[0]["ErrorMsg"].asString(), "locked,Permission denied\r\n");

    fs::permissions(game_ / "Locked", fs::perms::owner_all);
    result = UninstallAsPlayer(statistics_test::ServerListText(server_));
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_FALSE(fs::exists(game_));
    for (const char* name : {"Locked", "installedFileList.txt", "uninst"}) {
        EXPECT_TRUE(fs::exists(trash / "files" / name)) << name;
    }
}

// Reports queue behind each other, each of them ended only by the service's
// time-outs: the wait for all of them together is bounded, not each one's.
TEST_F(ResistingFiles, ManyAndAServerThatNeverAnswersEndWithinTheWait) {
    constexpr int kResisting = 200;
    for (int i = 0; i < kResisting; ++i) {
        MakeFile(game_ / "Locked" / ("save" + std::to_string(i) + ".dat"));
    }
    GiveToUnprivilegedUser(game_);
    fs::permissions(game_ / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
    const SilentServer silent;
    const auto start = std::chrono::steady_clock::now();
    const auto result = UninstallAsPlayer(silent.ServerListText());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // The wait is 10 s; the rest is generous slack for starting and removing.
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    EXPECT_NE(result.output.find("step 4\n"), std::string::npos) << result.output;
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(result.errors, dropped,
                                  std::regex(R"(uninst: (\d+) event reports dropped unsent\n)")))
        << result.errors;
    const auto lines = LogLines(LogOf(result));
    EXPECT_EQ(lines.back(), dropped[1].str() + " event reports dropped unsent at the closing wait");
    fs::permissions(game_ / "Locked", fs::perms::owner_all);
}

// The private temporary folders of uninstallers in `temp`.
std::vector<fs::path> PrivateFolders(const fs::path& temp) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(temp)) {
        if (entry.path().filename().string().starts_with("uninst-")) {
            folders.push_back(entry.path());
        }
    }
    return folders;
}

std::size_t EntriesBelow(const fs::path& folder, bool directories) {
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries += entry.is_directory() == directories ? 1 : 0;
    }
    return entries;
}

std::size_t FilesBelow(const fs::path& folder) {
    return EntriesBelow(folder, false);
}

std::size_t FoldersBelow(const fs::path& folder) {
    return EntriesBelow(folder, true);
}

// The removal killed on the way, as a player may do with the wizard; the
// player starts the uninstaller again.
class Interruption : public RunnerTest {};

TEST_F(Interruption, TheNextRunFinishesWhatAKilledRunLeft) {
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        MakeFile(game_ / ("data" + std::to_string(i % 10)) / ("file" + std::to_string(i)));
    }
    MakeFile(game_ / "uninst");
    const fs::path shortcut = open_ / "Desktop" / "演示游戏.desktop";
    MakeFile(shortcut);
    const ScopedEnv hives("UNINST_REGISTRY_DIR", open_.c_str());
    std::string message;
    ASSERT_EQ(platform::RegImportText(
                  "Windows Registry Editor Version 5.00\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\DemoGame]\n\"Path\"=\"/games\"\n",
                  message),
              platform::ERROR_SUCCESS)
        << message;

    const fs::path killedLog = open_ / "killed.log";
    const auto killed = UninstallAsPlayer(statistics_test::ServerListText(server_),
                                          {"90", "--log", killedLog.string()});
    EXPECT_NE(killed.exitCode, 0);
    EXPECT_TRUE(killed.output.ends_with("progress 90%\n")) << killed.output;
    // The log holds what the killed run did, each line whole, and no end.
    const auto killedLines = LogLines(killedLog);
    EXPECT_TRUE(ReadFile(killedLog).ends_with("\n"));
    EXPECT_EQ(killedLines.front(), "uninstalling " + game_.string());
    for (const std::string& line : std::vector<std::string>{
             "removed registry key HKEY_LOCAL_MACHINE\\SoftWare\\Quillmere\\DemoGame",
             "removed shortcut " + shortcut.string()}) {
        EXPECT_EQ(std::count(killedLines.begin(), killedLines.end(), line), 1) << line;
    }
    const std::regex counts(R"(removed \d+ files, .*)");
    for (const auto& line : killedLines) {
        EXPECT_FALSE(line.starts_with("unstamped") || std::regex_match(line, counts)) << line;
    }
    // 302 files: the 273rd moved the progress to 90 %. Beside it, each of the
    // other workers may have removed a file not yet met.
    const std::size_t left = FilesBelow(game_);
    struct stat status {};
    ASSERT_EQ(stat(game_.c_str(), &status), 0);
    const std::size_t otherWorkers = tree_walk::RemovalWorkers(status.st_dev) - 1;
    EXPECT_LE(left, 29u);
    EXPECT_GE(left + otherWorkers, 29u);
    EXPECT_TRUE(fs::exists(game_ / "installedFileList.txt"));
    EXPECT_TRUE(fs::exists(game_ / "uninst"));
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_EQ(PrivateFolders(open_).size(), 1u);
    const std::size_t folders = FoldersBelow(game_) + 1;

    const auto finished = UninstallAsPlayer(statistics_test::ServerListText(server_));
    ASSERT_EQ(finished.exitCode, 0) << finished.errors;
    EXPECT_NE(finished.output.find("progress 0%\n"), std::string::npos) << finished.output;
    EXPECT_NE(finished.output.find("step 4\n"), std::string::npos) << finished.output;
    EXPECT_FALSE(fs::exists(game_));
    // The killed run's private folder went when the next one started.
    EXPECT_TRUE(PrivateFolders(open_).empty());
    platform::HKEY key{};
    EXPECT_NE(
        platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmere\\DemoGame", 0,
                                platform::KEY_READ, &key),
        platform::ERROR_SUCCESS);
    // Only the finished run's answers: nothing resisted in either run.
    EXPECT_EQ(Codes(), std::vector<std::string>{"12060000"});
    // The finished run has a log of its own; what the first took counts as gone.
    const auto lines = LogLines(LogOf(finished));
    for (const std::string& line : std::vector<std::string>{
             "registry key HKEY_LOCAL_MACHINE\\SoftWare\\Quillmere\\DemoGame was not there",
             "removed " + std::to_string(left) + " files, " + std::to_string(folders) +
                 " folders"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
}

}  // namespace
}  // namespace app_test
