// The wizard window driven as a player drives it (clicks by control name,
// typed text, keys, the window manager's close), headless, against a
// loopback survey server and the recording statistics server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/uninstaller_frame_wnd.h"
#include "platform/codepage.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "tests/app/app_test_support.h"
#include "tests/common/folder_user.h"
#include "ui/message_box.h"
#include "ui/test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool headless = [] {
    ui::test::UseHeadless();
    return true;
}();

constexpr char kOneQuestion[] =
    R"({"active":true,"surveyId":7,"survey":[{"title":"A","options":["x","y"]}]})";

std::string SixQuestions() {
    std::string questions;
    for (int n = 1; n <= 6; ++n) {
        questions += std::string(n > 1 ? "," : "") + R"({"title":"Q)" + std::to_string(n) +
                     R"(","options":["o1","o2","o3","o4","o5","o6"]})";
    }
    return R"({"active":true,"surveyId":9,"survey":[)" + questions + "]}";
}

// The survey server: answers GET /survey<game id> with the reply of the test.
class SurveyServer {
  public:
    SurveyServer() {
        server_.Get(R"(/survey(\d+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        std::string reply;
                        {
                            std::unique_lock hold(lock_);
                            targets_.push_back(request.target);
                            released_.wait(hold, [this] { return !held_; });
                            reply = reply_;
                        }
                        response.set_content(reply, "application/json");
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~SurveyServer() {
        Release();
        server_.stop();
        thread_.join();
    }
    void Reply(std::string reply) {
        const std::lock_guard hold(lock_);
        reply_ = std::move(reply);
    }
    // Replies wait from Hold until Release: the test decides when the wizard has its answer.
    void Hold() {
        const std::lock_guard hold(lock_);
        held_ = true;
    }
    void Release() {
        {
            const std::lock_guard hold(lock_);
            held_ = false;
        }
        released_.notify_all();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/survey"; }
    std::vector<std::string> Targets() const {
        const std::lock_guard hold(lock_);
        return targets_;
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
    std::string reply_ = R"({"active":false})";
    std::vector<std::string> targets_;
};

// Until `condition` holds, pumping the loop; false after ten seconds.
bool PumpUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        ui::test::PumpFor(20ms);
    }
    return true;
}

struct ShownBox {
    std::string text;
    std::string caption;
};

class Wizard : public GameTest {
  protected:
    void SetUp() override {
        WriteConfig(installDir(), Config());
        MakeFile(installDir() / "data/map1.pak");
        MakeFile(installDir() / "saves/slot1.sav");
        // The log appears whole, by rename: the test waits for it to exist.
        MakeFile(recorder_,
                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.log\"\n");
        fs::permissions(recorder_, fs::perms::owner_all);
        ui::test::SetMessageBoxHook(
            [this](ui::HWND box, const std::u16string& text, const std::u16string& caption) {
                boxes_.push_back({platform::Utf16ToUtf8(text), platform::Utf16ToUtf8(caption)});
                ui::test::PressKey(box, ui::VK_RETURN);
            });
    }
    void TearDown() override {
        ui::test::SetMessageBoxHook(nullptr);
        ui::test::TakeQuit();
    }

    std::string Config() const {
        return "[game]\nchsName=演示游戏\nenName=DemoGame\nGameid=1001\nGversion=1.0.5\n"
               "website=http://www.quillmere.invalid/demo\n[survey]\nsurveyurl=" +
               survey_.Url() + "\nsurveytoken=demo-token\n[SkipDir]\ntotalnum=1\n0=saves\n";
    }

    // Opens the wizard on the installation folder and waits until the survey
    // server has answered and the answer has been taken in.
    void Open() {
        UninstallOptions options = options_;
        options.installDir = installDir().string();
        frame_ = new CUninstallerFrameWnd(options);
        const auto& serverList = frame_->GetController().GetServerListPath();
        if (!serverList.empty()) {
            std::ofstream(serverList, std::ios::trunc) << statistics_test::ServerListText(server_);
        }
        hwnd_ = frame_->Create(nullptr, kWizardTitle, ui::WS_VISIBLE | ui::WS_OVERLAPPEDWINDOW, 0,
                               0, 0, 800, 572);
        ASSERT_NE(hwnd_, nullptr);
        frame_->CenterWindow();
        frame_->ShowWindow(ui::SW_SHOW);
        ui::test::PumpUntilIdle();
    }
    void OpenWithReply(std::string reply, bool expectQuestions) {
        survey_.Reply(std::move(reply));
        Open();
        ASSERT_TRUE(PumpUntil([&] { return !survey_.Targets().empty(); }));
        if (expectQuestions) {
            ASSERT_TRUE(PumpUntil([&] { return !frame_->GetSurvey().questions.empty(); }));
        } else {
            ui::test::PumpFor(300ms);
        }
    }

    bool Visible(std::string_view name) const {
        const ui::CControlUI* control = ui::test::Find(hwnd_, name);
        return control != nullptr && control->IsVisible();
    }
    std::u16string TextOf(std::string_view name) const {
        return ui::test::Find(hwnd_, name)->GetText();
    }
    // The page on show, 0 for none or more than one.
    int VisiblePage() const {
        int shown = 0;
        for (int n = 1; n <= 4; ++n) {
            if (Visible("Uninstall_Step_0" + std::to_string(n))) {
                shown = shown == 0 ? n : -1;
            }
        }
        return shown < 0 ? 0 : shown;
    }
    bool Quit() { return ui::test::TakeQuit().has_value(); }
    bool SelfDeleteStarted() const { return fs::exists(recorder_.string() + ".log"); }
    std::vector<std::string> SortedCodes() const {
        auto codes = Codes();
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    void FinishUninstall() {
        ASSERT_TRUE(PumpUntil([&] { return frame_->GetCurrentStep() == 4; }));
        EXPECT_EQ(VisiblePage(), 4);
    }

    SurveyServer survey_;
    CUninstallerFrameWnd* frame_ = nullptr;
    UninstallOptions options_;  // the command line's, but for the folder
    ui::HWND hwnd_ = nullptr;
    std::vector<ShownBox> boxes_;
    const fs::path recorder_ = dir_.path() / "recorder.sh";
    ScopedEnv comspec_{"COMSPEC", recorder_.c_str()};
};

TEST_F(Wizard, OpensOnTheFarewellPageWithTheGamesNameOnTheLogo) {
    OpenWithReply(R"({"active":false})", false);
    EXPECT_EQ(VisiblePage(), 1);
    EXPECT_EQ(frame_->GetCurrentStep(), 0);
    EXPECT_EQ(ui::test::Find(hwnd_, "UninstallLogo")->GetToolTip(), u"演示游戏官网");
    EXPECT_EQ(ui::GetClientRect(hwnd_), (ui::RECT{0, 0, 800, 495}));
    // Tiles without an address are hidden, and so are their spacers.
    for (const char* name :
         {"Game01", "Game02", "Game03", "Game04", "Game01Control", "Game04Control"}) {
        EXPECT_FALSE(Visible(name)) << name;
    }
    EXPECT_EQ(survey_.Targets(), std::vector<std::string>{"/survey1001?token=demo-token"});
    // The window's icon is the program's own picture.
    const auto icon = platform::FindResource("ICON", 102);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon->data()), 4), "\x89PNG");
}

TEST_F(Wizard, StayOnTheFirstPageReportsAndLeavesEverything) {
    OpenWithReply(R"({"active":false})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "CloseUnistall01"));
    EXPECT_TRUE(Quit());
    // The report had arrived before the wizard ended.
    EXPECT_EQ(Codes(), std::vector<std::string>{"12050000"});
    EXPECT_TRUE(InfosOf("12050000").at(0).isMember("CPU"));
    EXPECT_FALSE(ui::IsWindowVisible(hwnd_));
    EXPECT_TRUE(fs::exists(installDir() / "data/map1.pak"));
    EXPECT_FALSE(SelfDeleteStarted());
    // Nothing was removed, so there is no log.
    EXPECT_FALSE(fs::exists(dir_.path() / "state"));
}

TEST_F(Wizard, WithoutQuestionsGoOnUninstallsAndFinishDeletesTheCopy) {
    OpenWithReply(R"({"active":true,"surveyId":3,"survey":[]})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    FinishUninstall();
    EXPECT_FALSE(fs::exists(installDir() / "data"));
    EXPECT_TRUE(fs::exists(installDir() / "saves/slot1.sav"));
    const fs::path log = frame_->GetController().Log().Path();
    EXPECT_EQ(log.parent_path(), dir_.path() / "state/uninst");
    EXPECT_EQ(TextOf("LogPathNote"), u"卸载记录已保存到：" + platform::Utf8ToUtf16(log.string()));
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_TRUE(Quit());
    EXPECT_EQ(SortedCodes(), (std::vector<std::string>{"12040000", "12060000"}));
    // The start's report may end before the log opens; it is in the log all the same.
    const auto lines = LogLines(log);
    for (const std::string& line :
         std::vector<std::string>{"event 12040000 sent", "event 12060000 sent",
                                  "kept the folder " + (installDir() / "saves").string()}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    EXPECT_EQ(InfosOf("12060000").at(0)["survey"], "00000000000000000000");
    ASSERT_TRUE(PumpUntil([&] { return SelfDeleteStarted(); }));
    EXPECT_EQ(ReadFile(recorder_.string() + ".log"),
              "-c\nrm -f -- \"$1\" >/dev/null 2>&1\nuninst-self-delete\n" +
                  platform::ExecutablePath().string() + "\n");
    // The statistics files went with the wizard.
    EXPECT_FALSE(fs::exists(frame_->GetController().GetServerListPath()));
}

TEST_F(Wizard, TheQuestionnaireShowsWhatTheSurveyHasAndFoldsTheAnswers) {
    OpenWithReply(kOneQuestion, true);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    EXPECT_EQ(VisiblePage(), 2);
    EXPECT_EQ(TextOf("surveyType1"), u"A");
    EXPECT_EQ(TextOf("1-1"), u"x");
    EXPECT_EQ(TextOf("1-2"), u"y");
    for (const char* hidden :
         {"1-3", "1-4", "Questionnaire2", "Questionnaire3", "Questionnaire4"}) {
        EXPECT_FALSE(Visible(hidden)) << hidden;
    }
    ASSERT_TRUE(ui::test::Click(hwnd_, "1-2"));
    ASSERT_TRUE(ui::test::Click(hwnd_, "OtherReason"));
    ASSERT_TRUE(ui::test::TypeText(hwnd_, "太难了"));
    ASSERT_TRUE(ui::test::PressKey(hwnd_, ui::VK_RETURN));
    ASSERT_TRUE(ui::test::TypeText(hwnd_, "  \"再见\""));
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    EXPECT_EQ(frame_->GetAnswerBits(), 0x4000);
    EXPECT_EQ(frame_->GetOtherReasonText(), u"太难了\r  \"再见\"");
    FinishUninstall();
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_TRUE(Quit());
    const auto answers = InfosOf("12060000").at(0);
    EXPECT_EQ(answers["survey"], "00000100000000000000");
    EXPECT_EQ(answers["surveyid"], "7");
    EXPECT_EQ(answers["ErrorMsg"], "太难了 \"再见\"");
}

TEST_F(Wizard, FourOfSixQuestionsAndOptionsAndEveryOptionSelected) {
    OpenWithReply(SixQuestions(), true);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(Visible("Questionnaire" + std::to_string(n)));
        EXPECT_EQ(TextOf("surveyType" + std::to_string(n)),
                  platform::Utf8ToUtf16("Q" + std::to_string(n)));
        for (int k = 1; k <= 4; ++k) {
            const std::string option = std::to_string(n) + "-" + std::to_string(k);
            EXPECT_TRUE(Visible(option)) << option;
            ASSERT_TRUE(ui::test::Click(hwnd_, option));
        }
    }
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    EXPECT_EQ(frame_->GetAnswerBits(), 0xFFFF);
    FinishUninstall();
}

TEST_F(Wizard, RepliesWithoutQuestionsSkipTheQuestionnaire) {
    for (const char* reply :
         {R"({"active":false,"survey":[{"title":"A"}]})", R"({"active":true,"survey":[]})",
          "<html>not json</html>", R"({"active":true,"surveyId":"x","survey":[{"title":"A"}]})"}) {
        SCOPED_TRACE(reply);
        fs::remove_all(installDir());
        WriteConfig(installDir(), Config());
        OpenWithReply(reply, false);
        ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
        EXPECT_NE(frame_->GetCurrentStep(), 2);
        FinishUninstall();
        ui::test::Click(hwnd_, "UnistallFinished");
        EXPECT_TRUE(Quit());
    }
}

TEST_F(Wizard, AReplyAfterTheFirstPageChangesNothingOnScreen) {
    // The reply comes only after the uninstall started: page 2 never shows.
    survey_.Reply(kOneQuestion);
    survey_.Hold();
    Open();
    ASSERT_TRUE(PumpUntil([&] { return !survey_.Targets().empty(); }));
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    EXPECT_GE(frame_->GetCurrentStep(), 3);
    survey_.Release();
    FinishUninstall();
    ASSERT_TRUE(PumpUntil([&] { return !frame_->GetSurvey().questions.empty(); }));
    EXPECT_EQ(VisiblePage(), 4);
}

TEST_F(Wizard, TheFreeTextMayHave140UnitsAndNoMore) {
    OpenWithReply(kOneQuestion, true);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    ASSERT_TRUE(ui::test::Click(hwnd_, "OtherReason"));
    ASSERT_TRUE(ui::test::TypeText(hwnd_, std::string(141, 'a')));
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "其它原因中输入的字数请勿超过140");
    EXPECT_EQ(boxes_[0].caption, "warning");
    EXPECT_EQ(frame_->GetCurrentStep(), 2);
    EXPECT_TRUE(Codes().empty());
    ASSERT_TRUE(ui::test::Click(hwnd_, "OtherReason"));
    ASSERT_TRUE(ui::test::PressKey(hwnd_, ui::VK_BACK));
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    EXPECT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(frame_->GetOtherReasonText().size(), 140u);
    FinishUninstall();
}

// The game's own program running from its folder, another copy of it
// holding a file open there, and a helper working in its folder.
TEST_F(Wizard, WhileTheGameRunsStartingNamesItsProgramsAndRemovesNothing) {
    OpenWithReply(kOneQuestion, true);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    const fs::path program = installDir() / "demo-game";
    fs::copy_file("/bin/sleep", program);
    testing_support::FolderUser game({program.string(), "60"}, dir_.path());
    testing_support::FolderUser second({program.string(), "60"}, dir_.path(),
                                       installDir() / "data/map1.pak");
    testing_support::FolderUser helper({"sleep", "60"}, installDir() / "saves");
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "请先关闭正在运行的游戏：\ndemo-game\nsleep");
    EXPECT_EQ(boxes_[0].caption, "warning");
    EXPECT_EQ(frame_->GetCurrentStep(), 2);
    EXPECT_EQ(VisiblePage(), 2);

    // Each start looks again.
    game.Stop();
    second.Stop();
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[1].text, "请先关闭正在运行的游戏：\nsleep");
    EXPECT_TRUE(fs::exists(installDir() / "data/map1.pak"));
    EXPECT_TRUE(fs::exists(program));

    helper.Stop();
    ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    FinishUninstall();
    EXPECT_EQ(boxes_.size(), 2u);
    EXPECT_FALSE(fs::exists(program));
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_TRUE(Quit());
    // The blocked starts reported nothing.
    EXPECT_EQ(SortedCodes(), (std::vector<std::string>{"12040000", "12060000"}));
}

struct SavesCase {
    const char* name;
    const char* section;  // appended to the configuration
    bool profilesOnDisk;  // the folder "Profiles" that [SaveDir] names
    bool questionnaire;   // the box is read when page 2 starts the removal
    bool untick;
    bool boxShown;
    bool profilesStay;
    const char* keepSaves;  // the finish's "KeepSaves"; null: none
};

class Saves : public Wizard, public testing::WithParamInterface<SavesCase> {};

TEST_P(Saves, TheBoxIsOfferedForSavesThatAreThereAndDecidesWhetherTheyStay) {
    const SavesCase& c = GetParam();
    WriteConfig(installDir(), Config() + c.section);
    if (c.profilesOnDisk) {
        MakeFile(installDir() / "Profiles/player.cfg");
    }
    MakeFile(dir_.path() / "outside/player.cfg");
    OpenWithReply(c.questionnaire ? kOneQuestion : R"({"active":false})", c.questionnaire);
    EXPECT_EQ(Visible("KeepSaves"), c.boxShown);
    if (c.boxShown) {
        const auto* box = dynamic_cast<const ui::COptionUI*>(ui::test::Find(hwnd_, "KeepSaves"));
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->IsSelected());
        EXPECT_EQ(box->GetText(), u"保留游戏存档");
    }
    if (c.untick) {
        ASSERT_TRUE(ui::test::Click(hwnd_, "KeepSaves"));
    }
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    if (c.questionnaire) {
        ASSERT_EQ(VisiblePage(), 2);
        ASSERT_TRUE(ui::test::Click(hwnd_, "BeginUnistall"));
    }
    FinishUninstall();
    EXPECT_EQ(fs::exists(installDir() / "Profiles/player.cfg"), c.profilesStay);
    EXPECT_FALSE(fs::exists(installDir() / "data"));
    EXPECT_TRUE(fs::exists(installDir() / "saves/slot1.sav"));  // [SkipDir] keeps it either way
    EXPECT_TRUE(fs::exists(dir_.path() / "outside/player.cfg"));
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_TRUE(Quit());
    const auto finish = InfosOf("12060000").at(0);
    EXPECT_EQ(finish.isMember("KeepSaves"), c.keepSaves != nullptr);
    if (c.keepSaves != nullptr) {
        EXPECT_EQ(finish["KeepSaves"], c.keepSaves);
    }
}

constexpr char kProfiles[] = "[SaveDir]\ntotalnum=1\n0=profiles\n";

INSTANTIATE_TEST_SUITE_P(
    Wizard, Saves,
    testing::Values(
        SavesCase{"NoSaveDirSection", "", true, false, false, false, false, nullptr},
        SavesCase{"NoSuchFolder", kProfiles, false, false, false, false, false, nullptr},
        SavesCase{"NamesOutsideTheFolder", "[SaveDir]\ntotalnum=2\n0=../outside\n1=/tmp\n", true,
                  false, false, false, false, nullptr},
        SavesCase{"TickedKeeps", kProfiles, true, false, false, true, true, "1"},
        SavesCase{"UntickedRemoves", kProfiles, true, false, true, true, false, "0"},
        SavesCase{"TickedThroughTheQuestionnaire", kProfiles, true, true, false, true, true, "1"},
        SavesCase{"UntickedThroughTheQuestionnaire", kProfiles, true, true, true, true, false,
                  "0"}),
    [](const testing::TestParamInfo<SavesCase>& test) { return test.param.name; });

// A launcher that says --remove-saves unticks the box; the player still decides.
TEST_F(Wizard, ALaunchersChoiceOfSavesIsTheBoxesFirstState) {
    WriteConfig(installDir(), Config() + kProfiles);
    MakeFile(installDir() / "Profiles/player.cfg");
    options_.keepSaves = false;
    OpenWithReply(R"({"active":false})", false);
    const auto* box = dynamic_cast<const ui::COptionUI*>(ui::test::Find(hwnd_, "KeepSaves"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(Visible("KeepSaves"));
    EXPECT_FALSE(box->IsSelected());
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    FinishUninstall();
    EXPECT_FALSE(fs::exists(installDir() / "Profiles"));
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_TRUE(Quit());
    EXPECT_EQ(InfosOf("12060000").at(0)["KeepSaves"], "0");
}

// The trash was asked for and none can be used: the player is asked, 否
// keeps the game and the page, 是 deletes it instead.
TEST_F(Wizard, WithoutATrashThePlayerChoosesBetweenKeepingTheGameAndDeletingIt) {
    WriteConfig(installDir(), Config() + "[uninstall]\ntrash=1\n");
    const fs::path trash = dir_.path() / "data/Trash";
    fs::create_directories(trash.parent_path());
    fs::create_directory_symlink(dir_.path() / "elsewhere", trash);
    const ScopedEnv data("XDG_DATA_HOME", trash.parent_path().c_str());
    bool yes = false;
    ui::test::SetMessageBoxHook(
        [&](ui::HWND box, const std::u16string& text, const std::u16string& caption) {
            boxes_.push_back({platform::Utf16ToUtf8(text), platform::Utf16ToUtf8(caption)});
            yes ? ui::test::Click(box, "yes") : ui::test::PressKey(box, ui::VK_RETURN);
        });
    OpenWithReply(R"({"active":false})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text,
              "无法使用回收站：" + trash.string() + " 是符号链接。是否直接删除游戏文件？");
    EXPECT_EQ(VisiblePage(), 1);
    EXPECT_TRUE(fs::exists(installDir() / "data/map1.pak"));

    yes = true;
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    FinishUninstall();
    EXPECT_EQ(boxes_.size(), 2u);
    EXPECT_FALSE(fs::exists(installDir() / "data"));
    EXPECT_TRUE(fs::exists(installDir() / "saves/slot1.sav"));
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_TRUE(Quit());
    // The declined start reported nothing.
    EXPECT_EQ(SortedCodes(), (std::vector<std::string>{"12040000", "12060000"}));
    EXPECT_TRUE(PumpUntil([&] { return SelfDeleteStarted(); }));
}

struct CloseCase {
    const char* name;
    int page;         // where the wizard is when it is closed
    const char* how;  // "button", "escape" or "window manager"
    bool reports;     // "12050000"
};

class Closing : public Wizard, public testing::WithParamInterface<CloseCase> {};

TEST_P(Closing, ReportsOnlyBeforeTheUninstallAndNeverDeletesTheCopy) {
    const CloseCase& c = GetParam();
    OpenWithReply(kOneQuestion, true);
    if (c.page >= 2) {
        ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    }
    if (c.page == 3) {
        frame_->ShowStep(3);  // as the start button shows it, without the worker
    }
    ASSERT_EQ(VisiblePage(), c.page);
    if (std::string_view(c.how) == "button") {
        ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallBtnClose"));
    } else if (std::string_view(c.how) == "escape") {
        ASSERT_TRUE(ui::test::PressKey(hwnd_, ui::VK_ESCAPE));
    } else {
        ASSERT_TRUE(ui::test::RequestClose(hwnd_));
    }
    EXPECT_TRUE(Quit());
    EXPECT_EQ(Codes().size(), c.reports ? 1u : 0u);
    EXPECT_FALSE(SelfDeleteStarted());
    EXPECT_TRUE(fs::exists(installDir() / "data/map1.pak"));
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, Closing,
    testing::Values(CloseCase{"ButtonOnPage1", 1, "button", true},
                    CloseCase{"ButtonOnPage2", 2, "button", false},
                    CloseCase{"ButtonOnPage3", 3, "button", false},
                    CloseCase{"EscapeOnPage1", 1, "escape", true},
                    CloseCase{"EscapeOnPage2", 2, "escape", false},
                    CloseCase{"WindowManagerOnPage1", 1, "window manager", false},
                    CloseCase{"WindowManagerOnPage2", 2, "window manager", false},
                    CloseCase{"WindowManagerOnPage3", 3, "window manager", false}),
    [](const testing::TestParamInfo<CloseCase>& test) { return test.param.name; });

TEST_F(Wizard, TheWindowManagersCloseOnTheFinishPageDoesNotDeleteTheCopy) {
    OpenWithReply(R"({"active":false})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    FinishUninstall();
    ASSERT_TRUE(ui::test::RequestClose(hwnd_));
    EXPECT_TRUE(Quit());
    ui::test::PumpFor(300ms);
    EXPECT_FALSE(SelfDeleteStarted());
}

TEST_F(Wizard, TheCloseButtonOnTheFinishPageDeletesTheCopy) {
    OpenWithReply(R"({"active":false})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    FinishUninstall();
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallBtnClose"));
    EXPECT_TRUE(Quit());
    EXPECT_TRUE(PumpUntil([&] { return SelfDeleteStarted(); }));
    EXPECT_EQ(SortedCodes(), (std::vector<std::string>{"12040000", "12060000"}));
}

TEST_F(Wizard, TheTopBarDragsTheWindowExceptOverItsButtons) {
    OpenWithReply(R"({"active":false})", false);
    EXPECT_TRUE(ui::test::IsDragArea(hwnd_, {400, 40}));
    EXPECT_TRUE(ui::test::IsDragArea(hwnd_, {600, 100}));
    EXPECT_FALSE(ui::test::IsDragArea(hwnd_, {400, 115}));  // below the caption
    for (const char* button : {"UninstallLogo", "UninstallBtnMin", "UninstallBtnClose"}) {
        const ui::RECT pos = ui::test::Find(hwnd_, button)->GetPos();
        EXPECT_FALSE(
            ui::test::IsDragArea(hwnd_, {(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2}))
            << button;
    }
}

TEST_F(Wizard, TabMovesOverTheVisibleButtonsAndEnterPressesTheFocusedOne) {
    OpenWithReply(R"({"active":false})", false);
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(ui::test::PressKey(hwnd_, ui::VK_TAB));
        const auto* manager = ui::CPaintManagerUI::FromWindow(hwnd_);
        order.push_back(manager->GetFocus() != nullptr ? manager->GetFocus()->GetName() : "");
    }
    // Page 1's own buttons come in tree order, the top bar's after them, and
    // nothing on the hidden pages.
    EXPECT_EQ(order, (std::vector<std::string>{"CloseUnistall01", "UninstallNextStep",
                                               "UninstallLogo", "UninstallBtnMin",
                                               "UninstallBtnClose", "CloseUnistall01"}));
    ASSERT_TRUE(ui::test::PressKey(hwnd_, ui::VK_TAB));  // the go-on button
    ASSERT_TRUE(ui::test::PressKey(hwnd_, ui::VK_RETURN));
    EXPECT_GE(frame_->GetCurrentStep(), 3);
    FinishUninstall();
    ASSERT_TRUE(ui::test::Click(hwnd_, "UnistallFinished"));
    EXPECT_EQ(SortedCodes(), (std::vector<std::string>{"12040000", "12060000"}));
}

TEST_F(Wizard, TheLogoOpensTheWebsiteWithTheDesktopsHandler) {
    const fs::path bin = dir_.path() / "bin";
    MakeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.log\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    OpenWithReply(R"({"active":false})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallLogo"));
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(bin / "xdg-open.log"); }));
    EXPECT_EQ(ReadFile(bin / "xdg-open.log"), "http://www.quillmere.invalid/demo\n");
    EXPECT_EQ(frame_->GetCurrentStep(), 0);
}

TEST_F(Wizard, AnIdleWizardSleeps) {
    OpenWithReply(R"({"active":false})", false);
    ui::test::PumpFor(200ms);
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    ui::test::PumpFor(2000ms);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    const auto used = [](const rusage& r) {
        return r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 +
               r.ru_stime.tv_usec;
    };
    // Two idle seconds cost next to nothing; a polling loop would spend far more.
    EXPECT_LT(used(after) - used(before), 100000.0);
}

TEST_F(Wizard, AConfigurationThatCannotBeReadIsToldAndEndsTheLoop) {
    fs::remove(installDir() / "installedFileList.txt");
    Open();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "配置文件读取错误");
    EXPECT_EQ(boxes_[0].caption, "Error");
    ui::test::PumpUntilIdle();
    EXPECT_TRUE(Quit());
    EXPECT_TRUE(survey_.Targets().empty());
}

// The program refuses such a folder before it opens the window
// (refused_folder_test.cpp); the worker refuses it again, should a window
// get this far.
TEST_F(Wizard, AProtectedFolderIsRefusedWithAMessage) {
    const fs::path home = installDir();
    ScopedEnv homeVariable("HOME", home.c_str());
    OpenWithReply(R"({"active":false})", false);
    ASSERT_TRUE(ui::test::Click(hwnd_, "UninstallNextStep"));
    ASSERT_TRUE(PumpUntil([&] { return !boxes_.empty(); }));
    EXPECT_NE(boxes_[0].text.find(home.string()), std::string::npos) << boxes_[0].text;
    EXPECT_TRUE(Quit() || PumpUntil([&] { return Quit(); }));
    EXPECT_TRUE(fs::exists(installDir() / "data/map1.pak"));
    EXPECT_FALSE(SelfDeleteStarted());
    EXPECT_FALSE(fs::exists(dir_.path() / "state"));
}

}  // namespace
}  // namespace app_test
