// The uninstall log: where it goes and with what rights, what refuses it,
// lines from many threads, and what a real run writes into it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "app/tree_removal.h"
#include "app/uninstall_log.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Uses lstat, so a link gives its own mode and not its target's. The mask drops the file type and
// keeps the permission, set-id and sticky bits: 0100600 becomes 0600. The status starts zeroed, so
// a missing path gives 0, which matches none of the expected modes.
mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(LogFileName, TheGamesNameMadeAFileName) {
    // A fixed time makes the whole name predictable: 15:36:52 on 2 January 2027 has to become
    // 20270102T153652Z.
    const auto time = sys_days{2027y / January / 2} + 15h + 36min + 52s;
    struct Case {
        std::u16string game;
        std::string name;
    };
    // The length is given because a string made from the bare literal would end at the null
    // character and hold only "a".
    const std::u16string nul(u"a\0b", 3);
    // Characters that would break a file name, or a line that shows it, become "_". An empty name
    // and the names "." and ".." become a single "_", while "..a" is an ordinary name and stays.
    for (const auto& [game, name] :
         {Case{u"DemoGame", "DemoGame"}, Case{u"演示 游戏", "演示 游戏"}, Case{u"a/b", "a_b"},
          Case{nul, "a_b"}, Case{u"x\ny", "x_y"}, Case{u".", "_"}, Case{u"..", "_"}, Case{u"", "_"},
          Case{u"..a", "..a"},
          // 67 characters of three bytes would pass 200 bytes: 66 stay, whole.
          Case{std::u16string(67, u'中'), platform::Utf16ToUtf8(std::u16string(66, u'中'))}}) {
        EXPECT_EQ(LogFileName(game, time), name + "-20270102T153652Z.log")
            << platform::Utf16ToUtf8(game);
    }
}

// folder_ is where a log opened without a name of its own has to go, below the test's own folder.
class Log : public GameTest {
  protected:
    const fs::path folder_ = dir_.path() / "state/uninst";
};

TEST_F(Log, ANewFileOfTheUsersOwnWithStampedLinesAsTheyCome) {
    UninstallLog log;
    // Written while there is no file yet: the log has to hold the line back and put it first once
    // it opens, as the expected lines below show.
    log.Write("before the log opens");
    ASSERT_TRUE(log.Open(std::nullopt, u"DemoGame"));
    const fs::path path = log.Path();
    EXPECT_EQ(path.parent_path(), folder_);
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex(R"(DemoGame-\d{8}T\d{6}Z\.log)")))
        << path;
    // Neither folder existed, so Open made both. Each must be closed to other users, not just the
    // innermost one.
    EXPECT_EQ(ModeOf(dir_.path() / "state"), 0700);
    EXPECT_EQ(ModeOf(folder_), 0700);
    EXPECT_EQ(ModeOf(path), 0600);
    // The line feed comes out as the four characters \x0a, so one Write stays one line and a
    // file's name cannot pass for an entry of its own.
    log.Write("a name with a line feed\nforged line");
    // Each line is in the file as soon as it is written.
    EXPECT_EQ(LogLines(path), (std::vector<std::string>{
                                  "before the log opens",
                                  "a name with a line feed\\x0aforged line",
                              }));

    // Another run, even in the same second, has a file of its own.
    UninstallLog second;
    // The first log is still open here, and both names carry the same game and maybe the same
    // second, so the name alone cannot tell the two apart.
    ASSERT_TRUE(second.Open(std::nullopt, u"DemoGame"));
    EXPECT_NE(second.Path(), path);
    EXPECT_EQ(second.Path().parent_path(), folder_);
}

TEST_F(Log, AFolderOfOursThatOthersMayReadIsMadePrivate) {
    fs::create_directories(folder_);
    // These rights are 0755. The folder belongs to the user who runs the test, so Open tightens it
    // to 0700 instead of refusing it.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    UninstallLog log;
    ASSERT_TRUE(log.Open(std::nullopt, u"DemoGame"));
    EXPECT_EQ(ModeOf(folder_), 0700);
}

TEST_F(Log, ANamedFileIsAppendedTo) {
    const fs::path named = dir_.path() / "uninstall.log";
    MakeFile(named, "earlier\n");
    fs::permissions(named, fs::perms::owner_read | fs::perms::owner_write);
    {
        // The inner block ends this log before the file is read and before another is opened.
        UninstallLog log;
        ASSERT_TRUE(log.Open(named, u"DemoGame"));
        EXPECT_EQ(log.Path(), named);
        log.Write("this run");
    }
    // The old content stays in front. LogLines marks a line that has no time stamp with
    // "unstamped: ", which tells the planted line from the one written by this run.
    EXPECT_EQ(LogLines(named), (std::vector<std::string>{"unstamped: earlier", "this run"}));
    // With a file named, the default folder is not made at all.
    EXPECT_FALSE(fs::exists(folder_));

    const fs::path fresh = dir_.path() / "fresh.log";
    UninstallLog log;
    ASSERT_TRUE(log.Open(fresh, u"DemoGame"));
    // A named file that did not exist is made with the same private rights as the default one.
    EXPECT_EQ(ModeOf(fresh), 0600);
}

// One obstacle to opening the log. plant puts it at target, which is the named file or the default
// folder depending on named; elsewhere is a folder for links to point into. plant is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct Refused {
    const char* name;
    bool named;      // the file given instead of the default one
    bool needsRoot;  // to give a file to another user
    void (*plant)(const fs::path& target, const fs::path& elsewhere);
};

class LogRefusal : public Log, public testing::WithParamInterface<Refused> {};

// Nothing is written anywhere, the refusal is said once, and the log stays
// silent afterwards.
TEST_P(LogRefusal, WritesNothingAndSaysSoOnce) {
    const Refused& c = GetParam();
    if (c.needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path target = c.named ? dir_.path() / "named.log" : folder_;
    // Only the parent is made here: the target itself has to be free for plant to put a link, a
    // file or a folder there.
    fs::create_directories(target.parent_path());
    c.plant(target, elsewhere);
    // symlink_status looks at the target without following it, so a link does not count as a file.
    // Only a real file has content that must be the same afterwards.
    const bool file = fs::is_regular_file(fs::symlink_status(target));
    const std::string before = file ? ReadFile(target) : "";

    // The capture spans Open and both writes, so the single line feed counted below shows that the
    // later writes add no message of their own.
    testing::internal::CaptureStderr();
    UninstallLog log;
    EXPECT_FALSE(log.Open(c.named ? std::optional(target) : std::nullopt, u"DemoGame"));
    log.Write("a line");
    log.Write("another line");
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(log.Path().empty());
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("uninstall log cannot be written"), std::string::npos) << errors;
    // A log that followed one of the planted links would have left a file in here.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (file) {
        EXPECT_EQ(ReadFile(target), before);
    }
}

void GiveAway(const fs::path& path) {
    // Changes the owner of the path itself, even if it is a link. Only root may do this, so each
    // row that calls it sets needsRoot. A failure here ends the helper, not the test that called
    // it.
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogRefusal,
    testing::Values(Refused{"TheFolderIsALink", false, false,
                            [](const fs::path& target, const fs::path& elsewhere) {
                                // The link leads to a folder that exists and could be written to,
                                // so it is being a link that must cause the refusal.
                                fs::create_directory_symlink(elsewhere, target);
                            }},
                    Refused{"TheFolderIsAFile", false, false,
                            [](const fs::path& target, const fs::path&) { MakeFile(target, "x"); }},
                    Refused{"TheFolderIsAnotherUsers", false, true,
                            [](const fs::path& target, const fs::path&) {
                                // The folder is otherwise like one that Open would accept; only
                                // its owner differs.
                                fs::create_directories(target);
                                GiveAway(target);
                            }},
                    Refused{"TheNamedFileIsALink", true, false,
                            [](const fs::path& target, const fs::path& elsewhere) {
                                // "victim" does not exist. Opening the link in order to create a
                                // log would make it, and the check that elsewhere is empty would
                                // notice.
                                fs::create_symlink(elsewhere / "victim", target);
                            }},
                    Refused{"TheNamedFileIsAFolder", true, false,
                            [](const fs::path& target, const fs::path&) {
                                fs::create_directories(target);
                            }},
                    Refused{"TheNamedFileIsAnotherUsers", true, true,
                            [](const fs::path& target, const fs::path&) {
                                MakeFile(target, "theirs\n");
                                GiveAway(target);
                            }}),
    [](const testing::TestParamInfo<Refused>& test) { return test.param.name; });

TEST_F(Log, LinesOfManyThreadsStayWhole) {
    UninstallLog log;
    ASSERT_TRUE(log.Open(std::nullopt, u"DemoGame"));
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string padding(300, 'p');  // long lines mix first when writes split
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Thread and line number make each of the 1600 lines unique, so a lost, doubled or
                // mixed line cannot be hidden by another.
                log.Write(std::to_string(t) + " " + std::to_string(i) + " " + padding);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto lines = LogLines(log.Path());
    // The threads may take turns in any order, so both lists are sorted and only the content of
    // the lines is compared.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.push_back(std::to_string(t) + " " + std::to_string(i) + " " + padding);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// A whole run as the player: the configuration's wishes, registry keys and
// shortcuts, what was kept, what resisted and why, the counts and the events.
TEST_F(ResistingFiles, TheLogTellsWhatTheRunDid) {
    // The wishes are in small letters while the disk has Saves and Settings.INI: names must match
    // without regard to case.
    WriteConfig(game_, GameConfig("[SkipDir]\ntotalnum=1\n0=saves\n"
                                  "[SkipFile]\ntotalnum=1\n0=settings.ini\n"
                                  "[shortcut]\ntotalnum=1\n0=演示游戏 设置.desktop\n"));
    MakeFile(game_ / "data/map.pak");
    MakeFile(game_ / "data/sub/x.dat");
    MakeFile(game_ / "Locked/存档.DAT");
    MakeFile(game_ / "Saves/slot1.sav");
    MakeFile(game_ / "Settings.INI");
    MakeFile(open_ / "Desktop/演示游戏 设置.desktop");
    // The uninstaller runs as the unprivileged user, who has to own the game and the desktop to be
    // able to remove anything there.
    GiveToUnprivilegedUser(game_);
    GiveToUnprivilegedUser(open_ / "Desktop");
    // Removing a file needs write permission on its folder, not on the file. Without it, Locked
    // keeps its file even from its owner, which gives the "Permission denied" expected below.
    fs::permissions(game_ / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
    const ScopedEnv hives("UNINST_REGISTRY_DIR", open_.c_str());
    std::string message;
    // The Extra subkey is there to stop the removal of its parent: the log has to say that
    // DemoGame could not go because of 1 subkey, although its values went.
    ASSERT_EQ(platform::RegImportText(
                  "Windows Registry Editor Version 5.00\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                  "DemoGame]\n\"DisplayName\"=\"Demo\"\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\DemoGame\\Extra]\n\"a\"=\"b\"\n",
                  message),
              platform::ERROR_SUCCESS)
        << message;
    // The import above ran as the test's own user, so the hive's files belong to that user. They
    // are handed over as well, or the player's run could not change the keys.
    for (const auto& entry : fs::directory_iterator(open_)) {
        if (entry.path().filename().string().starts_with("machine.reg")) {
            GiveToUnprivilegedUser(entry.path());
        }
    }

    const auto result = UninstallAsPlayer(statistics_test::ServerListText(server_));
    // The rights come back before the first check that can end the test, so that the folder can be
    // cleaned up however the test goes.
    fs::permissions(game_ / "Locked", fs::perms::owner_all);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const fs::path log = LogOf(result);
    EXPECT_EQ(log.parent_path(), open_ / ".local/state/uninst") << result.output;
    const auto lines = LogLines(log);
    const std::string game = game_.string();
    const std::string lowered = AsciiLowered(game);
    const std::string key = "HKEY_LOCAL_MACHINE\\SoftWare\\";
    // These lines have a fixed order: what the configuration says, then the registry, then the
    // shortcuts. The wishes show the path in small letters, as it is compared, while the lines
    // about kept items further down show the names as they are on disk.
    const std::vector<std::string> expected = {
        "uninstalling " + game,
        "configuration " + game + "/installedFileList.txt",
        "game 演示游戏 (DemoGame), id 1001, version 1.0.5",
        "survey token given (not written here)",
        "asks to keep the folder " + lowered + "/saves",
        "asks to keep the file " + lowered + "/settings.ini",
        "asks to remove the shortcut 演示游戏 设置.desktop",
        "asks for the Trash: no",
        "removed registry key " + key + "Microsoft\\Windows\\CurrentVersion\\Uninstall\\DemoGame",
        "could not remove registry key " + key +
            "Quillmere\\DemoGame: it has 1 subkeys (its "
            "values went)",
        "removed shortcut " + (open_ / "Desktop/演示游戏 设置.desktop").string(),
    };
    // Without this many lines the iterators below would run past the end, so a short log ends the
    // test here.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    // The walk's lines, in the order the directory gives, then the end; the
    // reports' results come when each ends, the resisting file's maybe
    // during the walk.
    auto walk = std::vector<std::string>(lines.begin() + expected.size(), lines.end());
    std::vector<std::string> events;
    std::copy_if(walk.begin(), walk.end(), std::back_inserter(events),
                 [](const std::string& line) { return line.starts_with("event "); });
    // The events are copied out first and then dropped from the walk, as a report may end at any
    // moment and its line may stand between the walk's lines.
    std::erase_if(walk, [](const std::string& line) { return line.starts_with("event "); });
    ASSERT_FALSE(walk.empty());
    // The 2 files are map.pak and x.dat, and the 2 folders are data and data/sub. Locked stays
    // with the 1 file that could not be removed.
    EXPECT_EQ(walk.back(), "removed 2 files, 2 folders; 1 files could not be removed");
    walk.pop_back();
    // Only now are the lines sorted: the summary had to be checked as the last one and taken off
    // before its place was lost.
    std::sort(walk.begin(), walk.end());
    EXPECT_EQ(walk, (std::vector<std::string>{
                        "could not remove " + game + "/Locked/存档.DAT: Permission denied",
                        "kept the file " + game + "/Settings.INI",
                        "kept the file " + game + "/installedFileList.txt",
                        "kept the folder " + game + "/Saves",
                    }));
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"event 12060000 sent", "event 12990201 sent"}));
    // The log may say that a token was given, but the token itself must not appear anywhere in the
    // file.
    EXPECT_EQ(ReadFile(log).find("demo-token"), std::string::npos);
}

}  // namespace
}  // namespace app_test
