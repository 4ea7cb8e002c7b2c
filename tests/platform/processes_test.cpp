#include "platform/processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "tests/common/folder_user.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Found = std::vector<std::pair<pid_t, std::string>>;

Found PidsAndNames(const std::vector<platform::FolderProcess>& processes) {
    Found found;
    for (const auto& process : processes) {
        found.emplace_back(process.pid, process.name);
    }
    return found;
}

// /bin/sleep for a minute, started as `program`: its command name is
// `program`'s file name.
class Child : public testing_support::FolderUser {
  public:
    Child(const fs::path& program, const fs::path& folder,
          const std::optional<fs::path>& file = std::nullopt)
        : FolderUser({program.string(), "60"}, folder, file) {}
};

// The game's folder, a folder whose name begins with the game folder's
// name, and a folder outside both, with the programs the children run.
class ProcessesInFolder : public testing::Test {
  protected:
    void SetUp() override {
        dir_.Write("game/data/save.dat", "slot 1\n");
        dir_.Write("game2/other.dat", "other\n");
        fs::create_directories(dir_.path() / "outside");
        fs::copy_file("/bin/sleep", game() / "game-copy");
    }

    fs::path game() const { return dir_.path() / "game"; }
    // /bin/sleep under the command name `name`.
    fs::path Sleep(const std::string& name) const {
        const fs::path link = dir_.path() / "outside" / name;
        fs::create_symlink("/bin/sleep", link);
        return link;
    }

    testing_support::TempDir dir_;
};

TEST_F(ProcessesInFolder, FindsTheRealProcessesThatUseTheFolderAndLeavesOutTheExcluded) {
    const fs::path outside = dir_.path() / "outside";
    const Child file(Sleep("holds-file"), outside, game() / "data" / "save.dat");
    const Child works(Sleep("works-inside"), game() / "data");
    const Child copy(game() / "game-copy", outside);
    const Child away(Sleep("works-outside"), outside, outside / "holds-file");
    const Child sibling(Sleep("in-sibling"), dir_.path() / "game2",
                        dir_.path() / "game2" / "other.dat");

    Found expected = {
        {file.pid(), "holds-file"}, {works.pid(), "works-inside"}, {copy.pid(), "game-copy"}};
    std::sort(expected.begin(), expected.end());
    // However the folder is named: a link to it, a detour, a final slash.
    fs::create_directory_symlink(game(), dir_.path() / "link");
    for (const fs::path& folder :
         {game(), dir_.path() / "link", dir_.path() / "game2" / ".." / "game" / ""}) {
        EXPECT_EQ(PidsAndNames(platform::ProcessesInFolder(folder, {})), expected) << folder;
    }

    const pid_t excluded[] = {works.pid(), getpid()};
    std::erase(expected, Found::value_type{works.pid(), "works-inside"});
    EXPECT_EQ(PidsAndNames(platform::ProcessesInFolder(game(), excluded)), expected);
}

// A /proc of its own: the processes of other users (by the real user id),
// those that vanished, unreadable links and other kinds of descriptors.
TEST(ProcessesInFolderOfAFixture, CountsOnlyTheUsersReadableProcesses) {
    testing_support::TempDir proc;
    const auto process = [&](const std::string& pid, const std::string& uids,
                             std::vector<std::pair<std::string, std::string>> links) {
        proc.Write(pid + "/status", "Name:\tx\nUmask:\t0022\nPid:\t" + pid + "\nUid:\t" + uids +
                                        "\nGid:\t1000\t1000\t1000\t1000\n");
        fs::create_directories(proc.path() / pid / "fd");
        for (const auto& [link, target] : links) {
            fs::create_symlink(target, proc.path() / pid / link);
        }
    };
    process("100", "1000\t1000\t1000\t1000", {{"exe", "/games/foo/bin/game"}, {"cwd", "/"}});
    proc.Write("100/comm", "game\n");
    // Effectively the user, but started by another.
    process("101", "1001\t1000\t1000\t1000", {{"cwd", "/games/foo"}});
    process("102", "1000\t1000\t1000\t1000",
            {{"fd/3", "/games/foo2/x"}, {"fd/4", "socket:[1234]"}, {"cwd", "/games"}});
    // Its command name is gone; a file that was removed still counts.
    process("103", "1000\t1000\t1000\t1000",
            {{"exe", "/usr/bin/wine"}, {"fd/5", "/games/foo/data/save.dat (deleted)"}});
    process("104", "1000\t1000\t1000\t1000", {{"cwd", "/games/foo"}});
    // Vanished: its folder is there, its files are not.
    fs::create_directories(proc.path() / "105");
    fs::create_directories(proc.path() / "sys");
    fs::create_symlink("100", proc.path() / "self");

    const pid_t excluded[] = {104};
    EXPECT_EQ(PidsAndNames(platform::ProcessesInFolder(proc.path(), "/games/foo", 1000, excluded)),
              (Found{{100, "game"}, {103, "wine"}}));
    EXPECT_EQ(PidsAndNames(platform::ProcessesInFolder(proc.path(), "/games/foo/", 1001, {})),
              (Found{{101, ""}}));
}

// The chain of callers of a process in a /proc of its own: the wizard (10),
// its launcher in the folder (11), the shell the launcher was run from (12),
// a package manager (13), and above them once a game that started its own
// uninstaller (20) and once an ordinary chain's end.
TEST(ProcessAndCallers, StopsAtTheFirstCallerAboveTheLauncherThatLiesInTheFolder) {
    struct Case {
        std::string above;  // the executable of process 14, the package manager's parent
        std::vector<pid_t> chain;
    };
    for (const Case& c : {Case{"/usr/bin/systemd", {10, 11, 12, 13, 14}},
                          Case{"/games/foo/bin/game", {10, 11, 12, 13}}}) {
        testing_support::TempDir proc;
        const auto process = [&](pid_t pid, pid_t parent, const std::string& exe) {
            proc.Write(std::to_string(pid) + "/status", "Name:\tx\nPid:\t" + std::to_string(pid) +
                                                            "\nPPid:\t" + std::to_string(parent) +
                                                            "\nUid:\t1000\n");
            fs::create_symlink(exe, proc.path() / std::to_string(pid) / "exe");
        };
        process(10, 11, "/home/p/.local/share/uninst");
        process(11, 12, "/games/foo/uninst");
        process(12, 13, "/usr/bin/bash");
        process(13, 14, "/usr/bin/apt");
        process(14, 0, c.above);
        EXPECT_EQ(platform::ProcessAndCallers(proc.path(), 10, "/games/foo/"), c.chain) << c.above;
    }
}

}  // namespace
