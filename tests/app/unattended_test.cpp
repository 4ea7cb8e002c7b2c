// The uninstaller without a window, run as a launcher or a package manager
// runs it: the real executable (a copy, since it deletes itself), a player's
// folders, the registry and a recording server behind the proxy. Each exit
// status comes with the exact listing of what remained.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/options.h"
#include "platform/registry.h"
#include "tests/app/app_test_support.h"
#include "tests/common/folder_user.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Listing = std::set<std::string>;

// Every path below `root`, relative, folders with a final "/".
Listing ListingOf(const fs::path& root) {
    Listing listing;
    // A missing root gives an empty listing here, where the iterator below would throw, so a
    // folder that went entirely can be compared like one that stayed.
    if (!fs::exists(fs::symlink_status(root))) {
        return listing;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // is_directory() follows links, so the second test is what keeps a link to a folder from
        // being marked with "/" as if it were a folder itself.
        listing.insert(entry.is_directory() && !entry.is_symlink() ? name + "/" : name);
    }
    return listing;
}

// The machine hive after the game's keys went: their parents stay.
constexpr char kKeysWithoutTheGame[] =
    "Windows Registry Editor Version "
    "5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere]\n\n";

// Holds the server in a base of its own. Bases are constructed in the order they are listed, so
// Unattended, which names this one first, has a constructed server_ whose Url it can hand to
// PlayerFolders. A plain member of Unattended would come to life only after both bases.
struct Recording {
    statistics_test::RecordingServer server_;
};

// Gives each test a registered game, a copy of the executable and the server. Tests call Run, then
// compare the exit status, ListingOf the game's folder and the requests that arrived; those that
// expect a refusal compare with untouched_.
class Unattended : protected Recording, public PlayerFolders {
  protected:
    Unattended() : PlayerFolders(server_.Url("")) {}

    void SetUp() override {
        // The base goes first, since the steps after it build on the folders and keys it prepares.
        PlayerFolders::SetUp();
        fs::create_directories(dir_.path() / "bin");
        fs::copy_file(UNINST_EXECUTABLE, uninst_);
        // Mods is on the keep list and Data is not, so each run has one folder that must go and
        // one that must stay. A change to these files needs the same change in untouched_.
        MakeGame(game_, "[SkipDir]\ntotalnum=1\n0=Mods\n");
        MakeFile(game_ / "Data/level1.pak");
        MakeFile(game_ / "Mods/my.mod");
    }

    // The copy of the uninstaller run with `arguments`, killed if it waited
    // for anything.
    ProgramResult Run(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& prefix = {}) {
        // A run that hangs is killed after 60 seconds and comes back with a status that matches
        // none of the expected ones, so the test fails instead of waiting forever.
        std::vector<std::string> command = {"timeout", "-s", "KILL", "60"};
        // The prefix stands between the time limit and the uninstaller: a wrapper such as unshare
        // starts the uninstaller, and the limit covers both.
        command.insert(command.end(), prefix.begin(), prefix.end());
        command.push_back(uninst_.string());
        command.insert(command.end(), arguments.begin(), arguments.end());
        // With both variables empty there is no display to open a window on, even when the tests
        // themselves run on a desktop.
        return RunProgram(command, {"DISPLAY=", "WAYLAND_DISPLAY="});
    }

    std::vector<std::string> Codes() const {
        // The codes come in the order in which the server recorded the requests, and tests compare
        // the whole list, so an extra or repeated request fails them too.
        std::vector<std::string> codes;
        for (const auto& request : server_.Requests()) {
            codes.push_back(statistics_test::FormValue(request.body, "code"));
        }
        return codes;
    }

    // The removal's own parts went: keys, shortcuts, the private folder;
    // its log is the one file of the log folder, and the last line names it.
    void ExpectRegistryAndShortcutsGone(const ProgramResult& run) {
        // The whole hive is compared as text, so a key removed too many shows up as well as one
        // left behind.
        EXPECT_EQ(MachineKeys(), kKeysWithoutTheGame);
        EXPECT_FALSE(fs::exists(desktop() / "演示游戏.desktop"));
        EXPECT_FALSE(fs::exists(menu_));
        EXPECT_TRUE(fs::is_empty(temp_));
        const Listing logs = ListingOf(state_ / "uninst");
        // The check comes before begin() is dereferenced. As an ASSERT in a helper it leaves only
        // this function; the calling test goes on with its own checks.
        ASSERT_EQ(logs.size(), 1u) << run.errors;
        const std::string log = (state_ / "uninst" / *logs.begin()).string();
        EXPECT_TRUE(logs.begin()->starts_with("DemoGame-")) << log;
        // The line feed belongs to the searched text: the path must end the line, with nothing
        // after it.
        EXPECT_NE(run.errors.find("; the log is " + log + "\n"), std::string::npos) << run.errors;
        EXPECT_NE(testing_support::ReadFile(log).find("removed registry key"), std::string::npos);
    }

    const fs::path home_ = dir_.path() / "Player";
    // Declared after home_, whose characters it reads: members are initialised in the order of
    // their declaration. HOME then points to the player's folder for the whole test.
    const ScopedEnv homeVariable_{"HOME", home_.c_str()};
    // The space in the name is deliberate test data: it has to survive the command line and the
    // shell, and it becomes %20 in the trash's info files.
    const fs::path game_ = dir_.path() / "Games" / "Demo Game";
    const fs::path uninst_ = dir_.path() / "bin" / "uninst";
    // What ListingOf gives right after SetUp: the two files made there with their folders, and the
    // two files that MakeGame leaves.
    const Listing untouched_ = {"Data/",       "Data/level1.pak", "Mods/",
                                "Mods/my.mod", "data.pak",        "installedFileList.txt"};
};

// Whether nobody holds the lock on `folder`.
bool LockIsFree(const fs::path& folder) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // LOCK_NB makes flock return at once when another holds the lock. A folder that cannot be
    // opened counts as not free.
    const bool free = descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    if (descriptor >= 0) {
        // Closing the descriptor also gives back a lock just taken, so the probe does not keep the
        // folder locked.
        close(descriptor);
    }
    return free;
}

// What "uninst: N%" lines say, in order.
std::vector<int> Percents(const std::string& errors) {
    std::vector<int> percents;
    // With multiline, ^ and $ match at each line's ends, so only whole lines count: "uninst: 40%"
    // gives 40, while "uninst: done; the log is ..." is passed over.
    const std::regex line("^uninst: (\\d+)%$", std::regex::multiline);
    for (std::sregex_iterator it(errors.begin(), errors.end(), line), end; it != end; ++it) {
        percents.push_back(std::stoi((*it)[1]));
    }
    return percents;
}

TEST_F(Unattended, RemovesEverythingButTheKeptWithTheWizardsEventsAndExitsWith0) {
    const auto run = Run({game_.string(), "--unattended"});
    EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
    EXPECT_EQ(ListingOf(game_), (Listing{"Mods/", "Mods/my.mod"}));
    ExpectRegistryAndShortcutsGone(run);
    EXPECT_EQ(Codes(), (std::vector<std::string>{"12040000", "12060000"}));
    const auto percents = Percents(run.errors);
    ASSERT_FALSE(percents.empty()) << run.errors;
    // Equal neighbours are allowed; the percentage may pause but must not fall.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << run.errors;
    EXPECT_NE(run.errors.find("uninst: done; the log is "), std::string::npos) << run.errors;
    // Progress and results go to the error stream; standard output stays empty in a removal, while
    // a dry run and --help print there.
    EXPECT_TRUE(run.output.empty()) << run.output;
    // Its own copy goes once it has ended.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         fs::exists(uninst_) && std::chrono::steady_clock::now() < deadline;) {
        // The copy may still be there when Run returns, so the loop looks again every 20 ms. It
        // ends when the file is gone or after 30 seconds, and the check below tells which.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists(uninst_));
}

// The launcher in the game's folder, run by a shell that works there, passes
// the option on to its copy and hears its result.
TEST_F(Unattended, TheLaunchersCopyRunsWithoutAWindowAndTheLauncherExitsWithItsStatus) {
    fs::copy_file(uninst_, game_ / "uninst");
    // In "sh -c" the word after the script becomes $0 and the game's folder $1, which keeps its
    // space without further quoting. No folder is passed to the launcher: it has only its own
    // place and working folder to go by.
    const auto run = RunProgram({"timeout", "-s", "KILL", "60", "sh", "-c",
                                 "cd \"$1\" && ./uninst --unattended", "sh", game_.string()},
                                {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
    // The launcher's own file is missing from the expected listing too: it goes with the game.
    EXPECT_EQ(ListingOf(game_), (Listing{"Mods/", "Mods/my.mod"}));
    ExpectRegistryAndShortcutsGone(run);
    EXPECT_EQ(Codes(), (std::vector<std::string>{"12040000", "12060000"}));
}

// The saves stay unless the caller says otherwise, and the finish tells.
TEST_F(Unattended, KeepsTheSavesUnlessToldToRemoveThem) {
    struct Case {
        std::vector<std::string> options;
        Listing remaining;
        const char* keepSaves;
    };
    // The first two cases expect the same, which shows that --keep-saves only states the default.
    // Mods stays in all three, as --remove-saves does not touch the folders of [SkipDir].
    for (const auto& c :
         {Case{{}, {"Mods/", "Mods/my.mod", "Saves/", "Saves/slot1.sav"}, "1"},
          Case{{"--keep-saves"}, {"Mods/", "Mods/my.mod", "Saves/", "Saves/slot1.sav"}, "1"},
          Case{{"--remove-saves"}, {"Mods/", "Mods/my.mod"}, "0"}}) {
        SCOPED_TRACE(c.keepSaves);
        // An earlier case's run removes its own copy when it ends, so a new one is put in place if
        // it is gone.
        if (!fs::exists(uninst_)) {
            fs::copy_file(UNINST_EXECUTABLE, uninst_);
        }
        MakeGame(game_, "[SkipDir]\ntotalnum=1\n0=Mods\n[SaveDir]\ntotalnum=1\n0=Saves\n");
        MakeFile(game_ / "Saves/slot1.sav");
        MakeFile(game_ / "Mods/my.mod");
        // The server keeps the requests of earlier cases, so each case counts from here: two more
        // are expected, and the last of them is the finish.
        const std::size_t before = server_.Requests().size();
        std::vector<std::string> arguments = {game_.string(), "--unattended"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto run = Run(arguments);
        EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
        EXPECT_EQ(ListingOf(game_), c.remaining);
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), before + 2);
        const auto finish =
            statistics_test::ParseJson(statistics_test::FormValue(requests.back().body, "info"));
        EXPECT_EQ(finish["KeepSaves"], c.keepSaves);
        // The next case needs a game that is installed again: what remains of the folder goes
        // here, MakeGame builds it anew, and the import below brings back the keys this run
        // removed.
        fs::remove_all(game_);
        std::string message;
        ASSERT_EQ(platform::RegImportText(kGameKeys, message), platform::ERROR_SUCCESS);
    }
}

TEST_F(Unattended, AUsageOrConfigurationErrorChangesNothingAndExitsWith1) {
    struct Case {
        std::vector<std::string> arguments;
        const char* told;
    };
    fs::create_directories(dir_.path() / "Empty");
    const fs::path empty = dir_.path() / "Empty";
    // The second case leaves out --unattended: contradicting options are refused without it too.
    // The third names a folder without a configuration, which must stay empty, so nothing may be
    // written into it either.
    for (const auto& c :
         {Case{{game_.string(), "--unattended", "--unknown"}, "unknown option --unknown"},
          Case{{game_.string(), "--keep-saves", "--remove-saves"}, "exclude each other"},
          Case{{empty.string(), "--unattended"}, "配置文件读取错误"}}) {
        // The game is not rebuilt between the cases, since each must leave it as it was; a change
        // made by one would fail the checks of the later ones as well.
        const auto run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, kExitUsageOrConfig) << run.errors;
        EXPECT_NE(run.errors.find(c.told), std::string::npos) << run.errors;
        EXPECT_EQ(ListingOf(game_), untouched_);
        EXPECT_TRUE(fs::is_empty(empty));
        ExpectNothingRemoved(game_);
        EXPECT_TRUE(server_.Requests().empty());
    }
}

TEST_F(Unattended, AProtectedFolderIsRefusedWithoutARequestAndExitsWith2) {
    const auto run = [&] {
        // With HOME set to the game's folder, that folder is the player's home and must be
        // refused. The variable lives only inside the lambda, so it is back to home_ before the
        // checks.
        const ScopedEnv home("HOME", game_.c_str());
        return Run({game_.string(), "--unattended"});
    }();
    EXPECT_EQ(run.exitCode, kExitRefusedFolder) << run.errors;
    EXPECT_NE(run.errors.find("为保护您的文件，卸载没有删除任何内容"), std::string::npos)
        << run.errors;
    EXPECT_EQ(ListingOf(game_), untouched_);
    ExpectNothingRemoved(game_);
    EXPECT_TRUE(fs::is_empty(temp_));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Unattended, ARunningGameKeepsEverythingAndExitsWith3) {
    // The process must outlive the run, so it is held in a variable to the end of the test. The
    // expected message names its program, sleep.
    const testing_support::FolderUser game({"sleep", "60"}, dir_.path(), game_ / "Data/level1.pak");
    const auto run = Run({game_.string(), "--unattended"});
    EXPECT_EQ(run.exitCode, kExitGameRunning) << run.errors;
    EXPECT_NE(run.errors.find("请先关闭正在运行的游戏：sleep"), std::string::npos) << run.errors;
    EXPECT_EQ(ListingOf(game_), untouched_);
    ExpectNothingRemoved(game_);
    EXPECT_TRUE(fs::is_empty(temp_));
    EXPECT_TRUE(server_.Requests().empty());
}

// A file with another mounted over it cannot be removed, even by root: the
// uninstaller runs in a mount namespace of its own where it is.
TEST_F(Unattended, AFileThatResistsStaysWithTheConfigurationAndExitsWith4) {
    MakeFile(dir_.path() / "cover");
    // $1 is the cover and $2 the file it is mounted over. After "shift 2" only the uninstaller and
    // its arguments are left, and exec puts it in the shell's place, so its exit status is the one
    // Run sees.
    const std::string mountAndRun = "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"";
    // With private propagation the mount stays inside the new namespace and goes with it; the
    // test's own view of the file does not change.
    std::vector<std::string> prefix = {"unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0) {
        // An ordinary user may mount only as root of a user namespace. The option goes in at index
        // 1, where the probe below picks it up.
        prefix.insert(prefix.begin() + 1, "--map-root-user");
    }
    // Tries the option that matters here on a harmless command: --map-root-user for an ordinary
    // user, --mount for root. Where the system forbids it, the test is skipped rather than failed.
    if (RunProgram({prefix[0], prefix[1], "true"}).exitCode != 0) {
        GTEST_SKIP() << "no mount namespace here";
    }
    prefix.insert(prefix.end(), {"sh", "-c", mountAndRun, "sh", (dir_.path() / "cover").string(),
                                 (game_ / "Data/level1.pak").string()});
    const auto run = Run({game_.string(), "--unattended"}, prefix);
    EXPECT_EQ(run.exitCode, kExitFilesResisted) << run.errors;
    EXPECT_NE(run.errors.find("1 files could not be removed, 0 folders not entered"),
              std::string::npos)
        << run.errors;
    // Data stays because it still holds the resisting file, and the configuration stays with it.
    // data.pak went, so one resisting file does not stop the walk.
    EXPECT_EQ(ListingOf(game_), (Listing{"Data/", "Data/level1.pak", "Mods/", "Mods/my.mod",
                                         "installedFileList.txt"}));
    ExpectRegistryAndShortcutsGone(run);
    // The file's report and the finish run side by side once the first has ended.
    auto codes = Codes();
    // Only the first code has a fixed place; the other two may arrive in either order and are
    // sorted before the comparison.
    std::sort(codes.begin() + 1, codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"12040000", "12060000", "12990201"}));
}

// --trash as well as the configuration's trash=1: the game goes into the
// player's trash; without a usable trash nothing goes and the status is 5.
TEST_F(Unattended, TrashMovesTheGameIntoTheTrashOrWithoutOneExitsWith5) {
    const fs::path trash = data_ / "Trash";
    fs::create_directories(data_);
    // The link's target is never made in this test. That the trash is a link is reason enough to
    // refuse it, and the message says so.
    fs::create_directory_symlink(dir_.path() / "elsewhere", trash);
    auto run = Run({game_.string(), "--unattended", "--trash"});
    EXPECT_EQ(run.exitCode, kExitNoTrash) << run.errors;
    EXPECT_NE(run.errors.find("无法使用回收站：" + trash.string() + " 是符号链接"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(ListingOf(game_), untouched_);
    ExpectNothingRemoved(game_);
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_TRUE(fs::is_empty(temp_));

    // Removes the link itself. The same game serves for the second run, as the first has just been
    // shown to change nothing.
    fs::remove(trash);
    run = Run({game_.string(), "--unattended", "--trash"});
    EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
    EXPECT_EQ(ListingOf(game_), (Listing{"Mods/", "Mods/my.mod"}));
    // Data is one entry with its content inside, so three items give three info files. Mods is
    // kept and appears nowhere.
    EXPECT_EQ(ListingOf(trash),
              (Listing{"files/", "files/Data/", "files/Data/level1.pak", "files/data.pak",
                       "files/installedFileList.txt", "info/", "info/Data.trashinfo",
                       "info/data.pak.trashinfo", "info/installedFileList.txt.trashinfo"}));
    EXPECT_NE(testing_support::ReadFile(trash / "info/data.pak.trashinfo")
                  .find("Path=" + game_.parent_path().string() + "/Demo%20Game/data.pak\n"),
              std::string::npos);
    ExpectRegistryAndShortcutsGone(run);
    // Both runs share the server, so two codes in all mean that the refused run sent none.
    EXPECT_EQ(Codes(), (std::vector<std::string>{"12040000", "12060000"}));
}

TEST_F(Unattended, ASecondUninstallerForTheFolderLeavesAndExitsWith6) {
    const testing_support::FolderUser holder({"flock", game_.string(), "sleep", "60"}, dir_.path());
    // A started process does not hold the lock yet, and an uninstaller run too early would take it
    // and remove the game. The loop waits up to 30 seconds for the holder to have it.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         LockIsFree(game_) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    const auto run = Run({game_.string(), "--unattended"});
    EXPECT_EQ(run.exitCode, kExitAlreadyRunning) << run.errors;
    EXPECT_NE(run.errors.find("卸载程序已在运行。"), std::string::npos) << run.errors;
    EXPECT_EQ(ListingOf(game_), untouched_);
    ExpectNothingRemoved(game_);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Unattended, ADryRunPrintsWhatWouldGoAndWhatStaysAndChangesNothing) {
    MakeFile(game_ / "Data/level2.pak", "12345");
    const auto run = Run({game_.string(), "--dry-run"});
    EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
    std::istringstream lines(run.output);
    // A set, since the order of the lines depends on the order in which the directory gives its
    // entries. The one order that matters, a folder's line after its content's, is checked on the
    // raw text further down.
    Listing printed;
    for (std::string line; std::getline(lines, line);) {
        printed.insert(line);
    }
    const std::string game = game_.string();
    // The totals by hand: level1.pak and data.pak have 1 byte each and level2.pak 5, which makes
    // the 7 added to the configuration's size. These are the 4 files, Data is the 1 folder and
    // Mods the 1 kept.
    const Listing expected = {
        "remove registry key HKEY_LOCAL_MACHINE\\SoftWare\\Microsoft\\Windows\\CurrentVersion"
        "\\Uninstall\\DemoGame",
        "remove registry key HKEY_LOCAL_MACHINE\\SoftWare\\Quillmere\\DemoGame",
        "remove shortcut " + (desktop() / "演示游戏.desktop").string(),
        "remove shortcut " + (menu_ / "演示游戏.desktop").string(),
        "keep " + game + "/Mods",
        "remove " + game + "/Data/",
        "remove " + game + "/Data/level1.pak (1 bytes)",
        "remove " + game + "/Data/level2.pak (5 bytes)",
        "remove " + game + "/data.pak (1 bytes)",
        "remove " + game + "/installedFileList.txt (" +
            std::to_string(fs::file_size(game_ / "installedFileList.txt")) + " bytes)",
        "total: 4 files and 1 folders, " +
            std::to_string(7 + fs::file_size(game_ / "installedFileList.txt")) +
            " bytes, would go; 1 kept"};
    EXPECT_EQ(printed, expected) << run.output;
    // Each folder after what it holds.
    EXPECT_LT(run.output.find("level2.pak"), run.output.find(game + "/Data/\n"));

    Listing untouched = untouched_;
    untouched.insert("Data/level2.pak");
    EXPECT_EQ(ListingOf(game_), untouched);
    ExpectNothingRemoved(game_);
    EXPECT_TRUE(fs::is_empty(temp_));
    EXPECT_TRUE(server_.Requests().empty());
    // A dry run also leaves the uninstaller's own copy, which a real removal deletes.
    EXPECT_TRUE(fs::exists(uninst_));
}

TEST_F(Unattended, TheLogGoesWhereLogSaysAndADryRunWritesNone) {
    const fs::path stateFolder = home_ / ".local/state";
    // The dry run comes first, while no log has been written: a state folder found after it could
    // only be its doing.
    ASSERT_EQ(Run({game_.string(), "--dry-run"}).exitCode, kExitDone);
    EXPECT_FALSE(fs::exists(stateFolder));
    const fs::path log = dir_.path() / "uninstall.log";
    const auto run = Run({game_.string(), "--unattended", "--log", log.string()});
    EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
    const auto lines = LogLines(log);
    // The start's report may end before the removal opens the log: its line
    // then comes first.
    for (const std::string& line : std::vector<std::string>{
             "uninstalling " + game_.string(), "event 12040000 sent", "event 12060000 sent",
             "kept the folder " + (game_ / "Mods").string()}) {
        // Counts each line instead of checking its place, and exactly one means that no event was
        // logged twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    // A log named by --log replaces the default one; the state folder is not even made.
    EXPECT_FALSE(fs::exists(stateFolder));
}

TEST_F(Unattended, HelpListsTheOptionsAndChangesNothing) {
    const auto run = Run({"--help"});
    EXPECT_EQ(run.exitCode, kExitDone) << run.errors;
    // The help goes to standard output, complete and with nothing else around it, and needs no
    // game folder among the arguments.
    EXPECT_EQ(run.output, UsageText());
    EXPECT_EQ(ListingOf(game_), untouched_);
    EXPECT_TRUE(fs::exists(uninst_));
}

}  // namespace
}  // namespace app_test
