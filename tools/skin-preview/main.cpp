// Renders the shipped skin without a display: each page of the wizard as it
// looks with sample contents, and the message box, as PNG files.
//   uninst-skin-preview <folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/resources.h"
#include "ui/controls.h"
#include "ui/dialog_builder.h"
#include "ui/message_box.h"
#include "ui/paint_manager.h"
#include "ui/test_support.h"
#include "ui/window.h"

namespace {

class PreviewWindow : public ui::CWindowWnd {
  public:
    ui::LRESULT HandleMessage(ui::UINT message, ui::WPARAM wParam, ui::LPARAM lParam) override {
        if (message == ui::WM_CREATE) {
            manager.Init(*this);
            ui::CDialogBuilder builder;
            if (ui::CControlUI* root = builder.Create("UninstallFrame.xml", nullptr, &manager)) {
                manager.AttachDialog(root);
            }
            return 0;
        }
        ui::LRESULT result = 0;
        if (manager.MessageHandler(message, wParam, lParam, result)) {
            return result;
        }
        return CWindowWnd::HandleMessage(message, wParam, lParam);
    }

    ui::CControlUI* Find(const std::string& name) { return manager.FindControl(name); }

    void ShowPage(int page) {
        for (int k = 1; k <= 4; ++k) {
            if (ui::CControlUI* step = Find("Uninstall_Step_0" + std::to_string(k))) {
                step->SetVisible(k == page);
            }
        }
    }

    ui::CPaintManagerUI manager;

  protected:
    const char* GetWindowClassName() const override { return "UISkinPreview"; }
};

// A questionnaire as a survey server might send it: three questions.
void FillSample(PreviewWindow& window) {
    const char16_t* titles[] = {u"你卸载游戏的主要原因是？", u"你觉得游戏哪里需要改进？",
                                u"你还会回来玩吗？"};
    const char16_t* options[3][4] = {{u"没时间玩", u"玩法不喜欢", u"配置要求高", u"去玩别的了"},
                                     {u"画面", u"剧情", u"平衡性", nullptr},
                                     {u"会的", u"不一定", nullptr, nullptr}};
    for (int n = 1; n <= 4; ++n) {
        const std::string row = std::to_string(n);
        if (n > 3) {
            window.Find("Questionnaire" + row)->SetVisible(false);
            continue;
        }
        window.Find("surveyType" + row)->SetText(titles[n - 1]);
        for (int k = 1; k <= 4; ++k) {
            ui::CControlUI* option = window.Find(row + "-" + std::to_string(k));
            if (const char16_t* text = options[n - 1][k - 1]) {
                option->SetText(text);
            } else {
                option->SetVisible(false);
            }
        }
    }
    static_cast<ui::COptionUI*>(window.Find("1-1"))->Selected(true, false);
    static_cast<ui::COptionUI*>(window.Find("2-3"))->Selected(true, false);
    window.Find("OtherReason")->SetText(u"最近工作太忙了，等有空再回来。");
}

}  // namespace

int main(int argc, char** argv) {
    // An option such as --help is no folder to fill.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: uninst-skin-preview <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    ui::test::UseHeadless();
    const auto skin = platform::FindResource("ZIPRES", 101);
    if (!skin) {
        std::fprintf(stderr, "uninst-skin-preview: the program carries no skin\n");
        return 1;
    }
    ui::CPaintManagerUI::SetResourceZip(skin->data(), skin->size());
    PreviewWindow window;
    if (window.Create(nullptr, u"卸载程序", ui::WS_VISIBLE, 0, 0, 0, 800, 572) == nullptr) {
        return 1;
    }
    FillSample(window);
    static_cast<ui::CProgressUI*>(window.Find("UninstallProgressBar"))->SetValue(62);
    window.Find("UninstallPercentText")->SetText(u"62%");
    for (int n = 1; n <= 4; ++n) {
        if (ui::CControlUI* tile = window.Find("Game0" + std::to_string(n))) {
            tile->SetVisible(!tile->GetUserData().empty());
            window.Find("Game0" + std::to_string(n) + "Control")->SetVisible(tile->IsVisible());
        }
    }
    bool saved = true;
    for (int page = 1; page <= 4; ++page) {
        window.ShowPage(page);
        ui::test::PumpUntilIdle();
        saved = ui::test::Screenshot(window, folder / ("page" + std::to_string(page) + ".png")) &&
                saved;
    }
    window.ShowPage(2);
    ui::test::PumpUntilIdle();
    ui::test::SetMessageBoxHook([&](ui::HWND box, const std::u16string&, const std::u16string&) {
        saved = ui::test::Screenshot(box, folder / "messagebox.png") && saved;
        ui::test::PressKey(box, ui::VK_RETURN);
    });
    ui::MessageBox(window, u"其它原因中输入的字数请勿超过140", u"warning", ui::MB_OK);
    return saved ? 0 : 1;
}
