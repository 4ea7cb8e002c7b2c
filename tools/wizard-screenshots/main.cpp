// Goes through the wizard as a player would, on a small game made for the
// purpose, without a display, and saves a picture of each page and of the
// free text's warning:
//   uninst-wizard-screenshots <folder>
// writes page1.png to page4.png and messagebox.png into <folder>.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/uninstall_controller.h"
#include "app/uninstaller_frame_wnd.h"
#include "ui/message_box.h"
#include "ui/test_support.h"

namespace {

namespace fs = std::filesystem;

// The installation the wizard removes: a few files and its configuration.
fs::path MakeGame() {
    std::string pattern = (fs::temp_directory_path() / "uninst-screenshots-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    const fs::path game = fs::path(pattern) / "演示游戏";
    fs::create_directories(game / "data");
    for (int i = 0; i < 20; ++i) {
        std::ofstream(game / "data" / ("map" + std::to_string(i) + ".pak")) << "map";
    }
    std::ofstream(game / "installedFileList.txt")
        << "[game]\nchsName=演示游戏\nenName=DemoGame\nGameid=1001\nGversion=1.0.0.1\n"
           "[survey]\nsurveyurl=http://127.0.0.1:9/survey\nsurveytoken=demo-token\n";
    return game;
}

// What a survey server might ask.
SurveyDefinition SampleSurvey() {
    SurveyDefinition survey;
    survey.active = true;
    survey.surveyId = 7;
    survey.questions = {
        {u"你卸载游戏的主要原因是？", {u"没时间玩", u"玩法不喜欢", u"配置要求高", u"去玩别的了"}},
        {u"你觉得游戏哪里需要改进？", {u"画面", u"剧情", u"平衡性"}},
        {u"你还会回来玩吗？", {u"会的", u"不一定"}},
    };
    return survey;
}

bool Save(ui::HWND window, const fs::path& file) {
    ui::test::PumpUntilIdle();
    if (!ui::test::Screenshot(window, file)) {
        std::fprintf(stderr, "uninst-wizard-screenshots: cannot save %s\n", file.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // An option such as --help is no folder to fill.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: uninst-wizard-screenshots <folder>\n");
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    fs::create_directories(folder);
    const fs::path game = MakeGame();
    // The copy is never deleted here: nothing may run as the interpreter.
    setenv("COMSPEC", "/nonexistent", 1);
    ui::test::UseHeadless();
    auto* frame = new CUninstallerFrameWnd(UninstallOptions{.installDir = game.string()});
    const ui::HWND window = frame->Create(
        nullptr, kWizardTitle, ui::WS_VISIBLE | ui::WS_OVERLAPPEDWINDOW, 0, 0, 0, 800, 572);
    if (window == nullptr) {
        return 1;
    }
    frame->GetController().SetSurvey(SampleSurvey());
    ui::PostMessage(window, WM_SURVEY_READY, 0, 0);
    bool saved = Save(window, folder / "page1.png");

    ui::test::Click(window, "UninstallNextStep");
    for (const char* option : {"1-1", "2-3"}) {
        ui::test::Click(window, option);
    }
    ui::test::Click(window, "OtherReason");
    ui::test::TypeText(window, "最近工作太忙了，等有空再回来。");
    ui::test::MoveMouse(window, {0, 200});
    saved = Save(window, folder / "page2.png") && saved;

    ui::test::SetMessageBoxHook([&](ui::HWND box, const std::u16string&, const std::u16string&) {
        saved = Save(box, folder / "messagebox.png") && saved;
        ui::test::PressKey(box, ui::VK_RETURN);
    });
    ui::MessageBox(window, u"其它原因中输入的字数请勿超过140", u"warning", ui::MB_OK);

    // The progress as the worker shows it part way through.
    frame->ShowStep(3);
    static_cast<IUninstallView&>(*frame).SetProgress(62, u"62%");
    saved = Save(window, folder / "page3.png") && saved;
    frame->ShowStep(2);

    ui::test::Click(window, "BeginUnistall");
    for (int wait = 0; wait < 500 && frame->GetCurrentStep() != 4; ++wait) {
        ui::test::PumpFor(std::chrono::milliseconds(20));
    }
    ui::test::MoveMouse(window, {0, 200});
    saved = Save(window, folder / "page4.png") && saved && frame->GetCurrentStep() == 4;
    fs::remove_all(game.parent_path());
    std::fflush(nullptr);
    _exit(saved ? 0 : 1);  // report threads may still be trying their servers
}
