// The real uninstaller as a player meets it: the demo installation with its
// registry keys and shortcuts, the launcher started from the game's folder
// without arguments, the wizard's window on an X server with a window
// manager, clicked and typed into by the scripted player where our skin
// puts its controls, and the collector on loopback as the survey server
// and, through http_proxy, as the statistics servers of the shipped
// Serverlist.ini. Each test checks what was removed and kept, every event
// that reached the collector, and whether the wizard's copy is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "collector/submission.h"
#include "platform/process.h"
#include "tests/collector/collector_test_support.h"
#include "tests/common/folder_user.h"
#include "tests/e2e/e2e_support.h"
#include "tools/player/player.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A questionnaire that the survey server no longer asks.
constexpr char kNoSurvey[] = R"({"token": "demo-token", "active": false, "surveyId": 43,
  "survey": [{"title": "?", "options": ["?"]}]})";

// The machine hive's software after the uninstall: the game's uninstall key
// is gone, its vendor key lost its values but keeps the subkey it has.
constexpr char kSoftwareAfter[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE]

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft]

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows]

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion]

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall]

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\OtherGame]
"DisplayName"="另一个游戏"

[HKEY_LOCAL_MACHINE\SOFTWARE\Quillmere]

[HKEY_LOCAL_MACHINE\SOFTWARE\Quillmere\DemoGame]

[HKEY_LOCAL_MACHINE\SOFTWARE\Quillmere\DemoGame\Patches]
"Applied"="3"

)";
constexpr char kSoftware[] = "HKEY_LOCAL_MACHINE\\SOFTWARE";
constexpr char kUserSoftware[] = "HKEY_CURRENT_USER\\Software";

// The shortcuts of the other game stay, and so does the entry whose
// configured name climbs out of the desktop folder.
const std::vector<std::string> kDesktopAfter = {"另一个游戏.desktop"};
const std::vector<std::string> kMenuAfter = {"Quillmere/", "Quillmere/另一个游戏/",
                                             "Quillmere/另一个游戏/另一个游戏.desktop"};

// "12990201" for each file of the folder that could not be written: the
// lower-cased name and the system's message.
const std::vector<std::string> kResisted = {
    "12990201 ErrorMsg=save-a.dat,Permission denied\r\n",
    "12990201 ErrorMsg=save-b.dat,Permission denied\r\n",
};

// The hardware groups that mask 7 asks for: all three, or none.
std::string HardwareOf(const Json::Value& info) {
    int groups = 0;
    for (const char* group : {"CPU", "Memory", "Video_Card"}) {
        groups += info.isMember(group) && info[group].isArray() ? 1 : 0;
    }
    if (groups == 0) {
        return "";
    }
    const bool named = !info["CPU"].empty() && info["CPU"][0]["CPU_Name"].isString();
    return groups == 3 && named ? " hardware" : " some hardware groups";
}

// An event in a line: its code, whether it carries the hardware groups, and
// the members that differ between events.
std::string Summary(const ReceivedEvent& event) {
    std::string line = event.code + HardwareOf(event.info);
    if (event.info.isMember("ErrorMsg")) {
        line += " ErrorMsg=" + event.info["ErrorMsg"].asString();
    }
    if (event.info.isMember("survey") || event.info.isMember("surveyid")) {
        line += " survey=" + event.info["survey"].asString() +
                " surveyid=" + event.info["surveyid"].asString();
    }
    if (event.info.isMember("KeepSaves")) {
        line += " KeepSaves=" + event.info["KeepSaves"].asString();
    }
    return line;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Holds the uninstall worker before it removes anything, while the rest of
// the wizard goes on. Its first step, making sure that the game's folder is
// none of the player's folders, reads the player's user-dirs.dirs, which is
// a FIFO that nobody writes at first. The wizard made the same check before
// its first page, so the gate is set up once that page shows; nothing else
// reads the file in between.
class WorkerGate {
  public:
    explicit WorkerGate(const DemoDesktop& demo)
        : dirs_(demo.home() / ".config" / "user-dirs.dirs"),
          hiveLock_(demo.registry() / "machine.reg.lock"),
          text_(testing_support::ReadFile(dirs_)) {
        fs::remove(dirs_);
        if (mkfifo(dirs_.c_str(), 0644) != 0) {
            throw std::runtime_error("cannot make " + dirs_.string());
        }
    }
    ~WorkerGate() {
        if (lock_ >= 0) {
            close(lock_);
        }
    }
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    // Lets the worker read the file, whose place a plain file takes again,
    // after taking the machine hive's write lock as another writer of the
    // registry would: the worker's first removal, of the game's keys, then
    // waits for it until the test ends.
    void HoldAtTheRegistry() {
        lock_ = open(hiveLock_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(lock_ >= 0 && flock(lock_, LOCK_EX) == 0) << hiveLock_;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int fifo = -1;
        // A writer can open the FIFO once the worker waits for it as its reader.
        while ((fifo = open(dirs_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            ASSERT_EQ(errno, ENXIO);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not start";
            std::this_thread::sleep_for(20ms);
        }
        const fs::path plain = dirs_.string() + ".plain";
        std::ofstream(plain) << text_;
        fs::rename(plain, dirs_);
        ASSERT_EQ(write(fifo, text_.data(), text_.size()), static_cast<ssize_t>(text_.size()));
        close(fifo);
    }

  private:
    fs::path dirs_;
    fs::path hiveLock_;
    std::string text_;
    int lock_ = -1;
};

class PlayerUninstalls : public WizardTest {
  protected:
    void SetUp() override {
        if (RunsAsRoot() && !platform::FindProgram("setpriv")) {
            GTEST_SKIP() << "the uninstaller runs as nobody when the test runs as root, and "
                            "setpriv (util-linux) is missing: tools/setup installs it";
        }
        WizardTest::SetUp();
        WriteSurvey(kSurvey);
    }

    void TearDown() override {
        if (HasFailure() && run_) {
            std::printf("What the uninstaller wrote:\n%s\n", run_->Output().c_str());
        }
    }

    // The demo installation, and what it was like before the wizard ran.
    void MakeDemo(const std::string& surveyUrl) {
        demo_ = std::make_unique<DemoDesktop>(surveyUrl);
        gameBefore_ = Listing(demo_->game());
        desktopBefore_ = Listing(demo_->desktop());
        menuBefore_ = Listing(demo_->dataHome() / "applications");
        rootMenuBefore_ = Listing(demo_->root() / "system" / "share" / "applications");
        softwareBefore_ = demo_->Registry(kSoftware);
        userSoftwareBefore_ = demo_->Registry(kUserSoftware);
    }
    void MakeDemo() { MakeDemo(collector_->Url("/survey")); }

    fs::path Copy() const { return demo_->dataHome() / "uninst"; }

    // The launcher run as a player runs it, with `arguments`, and the
    // wizard it starts, which shows its first page.
    void Start(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> environment =
            PlayerEnvironment(*demo_, x_->display(), collector_->Url());
        for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* options = std::getenv(sanitizer)) {
                environment.push_back(std::string(sanitizer) + "=" + options);
            }
        }
        // Where nobody may read it: the build's folders may be closed to others.
        const fs::path suppressions = demo_->root() / "tsan_suppressions.txt";
        fs::copy_file(TSAN_SUPPRESSIONS, suppressions, fs::copy_options::overwrite_existing);
        fs::permissions(suppressions,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const char* tsan = std::getenv("TSAN_OPTIONS");
        environment.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") +
                              " suppressions=" + suppressions.string());
        run_ = std::make_unique<PlayerRun>(demo_->game() / "uninst", environment, demo_->work(),
                                           std::vector<std::string>{}, arguments);
        const int launcher = run_->WaitForLauncher();
        ASSERT_TRUE(WIFEXITED(launcher) && WEXITSTATUS(launcher) == 0) << launcher;
        const auto wizard = player_->WaitForWizard(60s);
        ASSERT_TRUE(wizard) << "no wizard window";
        ASSERT_TRUE(run_->Adopt(*wizard)) << "the window's process is no child of the launcher";
        wizard_ = *wizard;
        // The wizard runs from its copy in the local data folder.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(wizard_) + "/exe"), Copy());
        ASSERT_NO_FATAL_FAILURE(ExpectPage(1));
    }

    // The survey request was sent before the window showed.
    void WaitForSurveyReply() {
        ASSERT_TRUE(SurveyExchanged(collectorPort_)) << "no survey exchange";
    }

    // Until the collector has `count` events.
    void WaitForEvents(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ReceivedEvents(collector_->Url()).size() < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "events did not arrive";
            std::this_thread::sleep_for(50ms);
        }
    }

    // The wizard ended by itself with `exitCode` (at most a report's 10 s
    // wait after its window went), leaving nothing in the temporary folder.
    void ExpectEnd(int exitCode = 0) {
        EXPECT_TRUE(player_->WaitUntilGone(30s)) << "the window stays";
        const auto status = run_->WaitForWizard(60s);
        ASSERT_TRUE(status) << "the wizard did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == exitCode) << *status;
        EXPECT_EQ(Listing(demo_->root() / "tmp"), std::vector<std::string>{});
        const std::string output = run_->Output();
        for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                   "runtime error:", "ERROR: LeakSanitizer"}) {
            EXPECT_EQ(output.find(report), std::string::npos) << output;
        }
    }

    // Every event that reached the collector, in a line each (see Summary),
    // after checking what every one of them carries.
    std::vector<std::string> Events() {
        EXPECT_EQ(RefusedRequests(collector_->Url()), 0);
        std::vector<std::string> lines;
        for (const auto& event : ReceivedEvents(collector_->Url())) {
            const Json::Value& info = event.info;
            EXPECT_EQ(info["DVersion"], "1.8");
            EXPECT_EQ(info["AppVersion"], UNINST_PROJECT_VERSION);
            EXPECT_EQ(info["GameID"], "1001");
            EXPECT_EQ(info["GVersion"], "1.0.0.1");
            // The fragment's machine identifier is the service's own.
            EXPECT_EQ(collector::CanonicalMachineId(info["Machid"].asString()),
                      info["MachId"].asString());
            lines.push_back(Summary(event));
        }
        return Sorted(lines);
    }

    void ExpectUntouched() {
        EXPECT_EQ(Listing(demo_->game()), gameBefore_);
        EXPECT_EQ(Listing(demo_->desktop()), desktopBefore_);
        EXPECT_EQ(Listing(demo_->dataHome() / "applications"), menuBefore_);
        EXPECT_EQ(demo_->Registry(kSoftware), softwareBefore_);
        EXPECT_EQ(demo_->Registry(kUserSoftware), userSoftwareBefore_);
    }

    // `kept`: what stays of the game's folder.
    void ExpectUninstalled(const std::vector<std::string>& kept = kKept) {
        EXPECT_EQ(Listing(demo_->game()), kept);
        EXPECT_EQ(testing_support::ReadFile(demo_->game() / "Saves" / "slot1.sav"), "slot 1\n");
        // The link went as a link; what it pointed at is still there.
        EXPECT_EQ(testing_support::ReadFile(demo_->root() / "outside" / "keep.txt"),
                  "kept outside\n");
        EXPECT_EQ(Listing(demo_->desktop()), kDesktopAfter);
        EXPECT_TRUE(fs::exists(demo_->home() / "演示游戏备份.desktop"));
        EXPECT_EQ(Listing(demo_->dataHome() / "applications"), kMenuAfter);
        EXPECT_EQ(Listing(demo_->root() / "system" / "share" / "applications"), rootMenuBefore_);
        EXPECT_EQ(demo_->Registry(kSoftware), kSoftwareAfter);
        EXPECT_EQ(demo_->Registry(kUserSoftware), userSoftwareBefore_);
    }

    // The copy deletes itself a moment after the wizard ended.
    void ExpectCopyGone() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (fs::exists(Copy()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(fs::exists(Copy()));
    }

    // Leaves the first page for `page`.
    void GoOnTo(int page) {
        ASSERT_TRUE(player_->Click("UninstallNextStep"));
        ASSERT_NO_FATAL_FAILURE(ExpectPage(page));
    }

    // Without a questionnaire, the uninstall on page 3 with its worker held
    // at its first step (see WorkerGate) once the start's report arrived: a
    // report reads the registry, which the worker's first removal locks.
    void StartHeldUninstall() {
        WriteSurvey(kNoSurvey);
        MakeDemo();
        ASSERT_NO_FATAL_FAILURE(Start());
        gate_ = std::make_unique<WorkerGate>(*demo_);
        ASSERT_NO_FATAL_FAILURE(GoOnTo(3));
        ASSERT_NO_FATAL_FAILURE(WaitForEvents(1));
    }

    // The uninstall ran to its end: what it removed and kept, its events
    // (each file that resisted, the start, then `finish`), the copy gone.
    void ExpectUninstalledAndReported(const std::string& finish,
                                      const std::vector<std::string>& kept = kKept) {
        ExpectUninstalled(kept);
        std::vector<std::string> expected = kResisted;
        expected.push_back("12040000 hardware");
        expected.push_back(finish);
        EXPECT_EQ(Events(), Sorted(expected));
        ExpectCopyGone();
    }

    // Nothing was removed, `events` reached the collector, the copy stays.
    void ExpectKept(const std::vector<std::string>& events) {
        ExpectUntouched();
        EXPECT_EQ(Events(), events);
        EXPECT_TRUE(fs::exists(Copy()));
    }

    std::unique_ptr<DemoDesktop> demo_;
    std::unique_ptr<PlayerRun> run_;
    pid_t wizard_ = -1;
    std::vector<std::string> gameBefore_, desktopBefore_, menuBefore_, rootMenuBefore_;
    std::string softwareBefore_, userSoftwareBefore_;
    std::unique_ptr<WorkerGate> gate_;  // StartHeldUninstall's
};

TEST_F(PlayerUninstalls, AnsweringTheQuestionnaireWithAFreeText) {
    MakeDemo();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WaitForSurveyReply());
    ASSERT_NO_FATAL_FAILURE(GoOnTo(2));
    player_->SetQuestions(kQuestions);
    for (const char* option : {"1-2", "2-3", "3-1"}) {
        ASSERT_TRUE(player_->Click(option));
    }
    ASSERT_TRUE(player_->Click("OtherReason"));
    ASSERT_TRUE(player_->Type("最近工作太忙了"));
    ASSERT_TRUE(player_->Key("Return"));
    ASSERT_TRUE(player_->Type("  等有空再回来 see you"));
    ASSERT_TRUE(player_->Click("BeginUnistall"));
    ASSERT_NO_FATAL_FAILURE(ExpectPage(4));
    ASSERT_TRUE(player_->Click("UnistallFinished"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    // Options 1-2, 2-3 and 3-1 are bits 14, 9 and 7; the line break and the
    // blanks after it became one blank.
    ExpectUninstalledAndReported(
        "12060000 hardware ErrorMsg=最近工作太忙了 等有空再回来 see you "
        "survey=00000100001010000000 surveyid=42 KeepSaves=1");
}

// The player unticks the box on the first page, answers the questionnaire,
// and the save folder goes with the game.
TEST_F(PlayerUninstalls, UntickingTheSavesBoxRemovesTheSaveFolder) {
    MakeDemo();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WaitForSurveyReply());
    ASSERT_TRUE(player_->Click("KeepSaves"));
    ASSERT_NO_FATAL_FAILURE(GoOnTo(2));
    player_->SetQuestions(kQuestions);
    ASSERT_TRUE(player_->Click("1-1"));
    ASSERT_TRUE(player_->Click("BeginUnistall"));
    ASSERT_NO_FATAL_FAILURE(ExpectPage(4));
    ASSERT_TRUE(player_->Click("UnistallFinished"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    std::vector<std::string> kept = kKept;
    std::erase_if(kept, [](const std::string& entry) { return entry.starts_with("Profiles/"); });
    ExpectUninstalledAndReported(
        "12060000 hardware survey=00001000000000000000 surveyid=42 KeepSaves=0", kept);
}

TEST_F(PlayerUninstalls, WhenTheSurveyServerIsDownTheUninstallStartsAtOnce) {
    MakeDemo("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/survey");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(GoOnTo(4));
    // The close button of the finished wizard deletes the copy as well.
    ASSERT_TRUE(player_->Click("UninstallBtnClose"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    ExpectUninstalledAndReported(
        "12060000 hardware survey=00000000000000000000 surveyid=0 KeepSaves=1");
}

TEST_F(PlayerUninstalls, StayingOnTheFirstPageKeepsEverything) {
    MakeDemo();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(player_->Click("CloseUnistall01"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    ExpectKept({"12050000 hardware"});
}

TEST_F(PlayerUninstalls, ClosingTheQuestionnaireKeepsEverythingAndReportsNothing) {
    MakeDemo();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WaitForSurveyReply());
    ASSERT_NO_FATAL_FAILURE(GoOnTo(2));
    ASSERT_TRUE(player_->Click("UninstallBtnClose"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    ExpectKept({});
}

TEST_F(PlayerUninstalls, AltF4DuringTheUninstallEndsItAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartHeldUninstall());
    ASSERT_NO_FATAL_FAILURE(gate_->HoldAtTheRegistry());
    ASSERT_NO_FATAL_FAILURE(ExpectPage(3));
    ASSERT_TRUE(player_->Key("alt+F4"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    ExpectKept({"12040000 hardware"});
}

TEST_F(PlayerUninstalls, FinishingDeletesTheCopyThatReplacedAnOlderOne) {
    WriteSurvey(kNoSurvey);
    MakeDemo();
    // A copy of an earlier uninstall, which the launcher replaces, and a
    // file beside it, which stays.
    std::ofstream(Copy()) << "#!/bin/sh\n";
    std::ofstream(demo_->dataHome() / "notes.txt") << "mine\n";
    if (RunsAsRoot()) {
        ASSERT_EQ(chown(Copy().c_str(), 65534, 65534), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(fs::file_size(Copy()), fs::file_size(Uninstaller()));
    ASSERT_NO_FATAL_FAILURE(GoOnTo(4));
    ASSERT_TRUE(player_->Click("UnistallFinished"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    ExpectUninstalledAndReported(
        "12060000 hardware survey=00000000000000000000 surveyid=0 KeepSaves=1");
    EXPECT_EQ(testing_support::ReadFile(demo_->dataHome() / "notes.txt"), "mine\n");
}

// The game still runs: a program of the player's holds one of its files open.
TEST_F(PlayerUninstalls, WhileTheGameRunsNothingGoesUntilItHasEnded) {
    WriteSurvey(kNoSurvey);
    MakeDemo();
    ASSERT_NO_FATAL_FAILURE(Start());
    testing_support::FolderUser game(AsPlayer({"sleep", "600"}), demo_->root(),
                                     demo_->game() / "installedFileList.txt");
    // Only the player's processes count: it has to be sleep, as the player, before the click.
    const fs::path program = "/proc/" + std::to_string(game.pid()) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    while (fs::read_symlink(program, error).filename() != "sleep") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the game did not start";
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(player_->Click("UninstallNextStep"));
    ASSERT_TRUE(player_->WaitForMessageBox("warning", 30s)) << "no message box";
    ExpectUntouched();
    game.Stop();
    ASSERT_TRUE(player_->AnswerMessageBox("warning"));
    ASSERT_NO_FATAL_FAILURE(ExpectPage(1));
    EXPECT_EQ(Events(), std::vector<std::string>{});

    // The second start finds nothing running.
    ASSERT_NO_FATAL_FAILURE(GoOnTo(4));
    ASSERT_TRUE(player_->Click("UnistallFinished"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());
    ExpectUninstalledAndReported(
        "12060000 hardware survey=00000000000000000000 surveyid=0 KeepSaves=1");
}

// A .trashinfo's Path, percent escapes undone.
fs::path TrashedPath(const fs::path& info) {
    const std::string text = testing_support::ReadFile(info);
    const std::size_t start = text.find("\nPath=") + 6;
    const std::string encoded = text.substr(start, text.find('\n', start) - start);
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            path += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += encoded[i];
        }
    }
    return path;
}

// With --trash the game goes into the player's trash instead of away, and a
// file manager's Restore (each entry renamed back to its Path) gives the
// installation back as it was.
TEST_F(PlayerUninstalls, WithTheTrashTheGameCanBeRestored) {
    WriteSurvey(kNoSurvey);
    MakeDemo();
    ASSERT_NO_FATAL_FAILURE(Start({"--trash"}));
    ASSERT_NO_FATAL_FAILURE(GoOnTo(4));
    ASSERT_TRUE(player_->Click("UnistallFinished"));
    ASSERT_NO_FATAL_FAILURE(ExpectEnd());

    // The folder that cannot be written cannot move either; the rest went.
    EXPECT_EQ(Listing(demo_->game()), kKept);
    EXPECT_EQ(demo_->Registry(kSoftware), kSoftwareAfter);
    const fs::path trash = demo_->dataHome() / "Trash";
    const auto entries = Listing(trash / "info");
    EXPECT_FALSE(entries.empty());
    for (const auto& entry : entries) {
        const fs::path info = trash / "info" / entry;
        const fs::path to = TrashedPath(info);
        EXPECT_EQ(to.parent_path().parent_path(), demo_->game().parent_path()) << to;
        fs::rename(trash / "files" / info.stem(), to);
        fs::remove(info);
    }
    EXPECT_EQ(Listing(demo_->game()), gameBefore_);
    // The folder that could not move resisted, as a whole.
    std::vector<std::string> expected = {"12990201 ErrorMsg=locked,Permission denied\r\n",
                                         "12040000 hardware",
                                         "12060000 hardware survey=00000000000000000000 surveyid=0 "
                                         "KeepSaves=1"};
    EXPECT_EQ(Events(), Sorted(expected));
}

TEST_F(PlayerUninstalls, ASegfaultAfterAReportLeavesAMinidumpThatLldbOpens) {
    if (!platform::FindProgram("lldb")) {
        GTEST_SKIP() << "lldb is missing: tools/setup installs it";
    }
    // A report ran, so the crash filter is installed.
    ASSERT_NO_FATAL_FAILURE(StartHeldUninstall());
    ASSERT_EQ(kill(wizard_, SIGSEGV), 0);
    const auto end = run_->WaitForWizard(60s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 128 + SIGSEGV) << *end;

    const auto entries = Listing(demo_->work());
    ASSERT_EQ(entries.size(), 1u) << testing::PrintToString(entries);
    const fs::path dump = demo_->work() / entries[0];
    EXPECT_EQ(dump.extension(), ".dmp");
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Its stderr holds a harmless Python error of Debian's lldb 14.
    const auto [status, threads] =
        e2e::Run({"timeout", "-k", "10", "120", "lldb", "--no-lldbinit", "--batch", "--core",
                  dump.string(), Copy().string(), "-o", "thread list"});
    EXPECT_EQ(status, 0) << threads;
    EXPECT_NE(threads.find("stop reason = signal SIGSEGV"), std::string::npos) << threads;
    EXPECT_NE(threads.find("thread #2"), std::string::npos) << threads;
}

}  // namespace
}  // namespace e2e
