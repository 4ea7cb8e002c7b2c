// The skin the program carries (resource 101), built as the wizard builds it.
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/codepage.h"
#include "platform/resources.h"
#include "tests/common/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/controls.h"
#include "ui/message_box.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;

namespace {

const char* const kSkinFiles[] = {"UninstallFrame.xml", "UninstallStep_01.xml",
                                  "UninstallStep_02.xml", "UninstallStep_03.xml",
                                  "UninstallStep_04.xml"};

class ShippedSkin : public testing::Test {
  protected:
    void SetUp() override {
        const auto skin = platform::FindResource("ZIPRES", 101);
        ASSERT_TRUE(skin.has_value());
        CPaintManagerUI::SetResourceZip(skin->data(), skin->size());
        testing::internal::CaptureStderr();
        ASSERT_NE(window_.Open(), nullptr);
        test::PumpUntilIdle();
        complaints_ = testing::internal::GetCapturedStderr();
    }

    std::vector<CControlUI*> All() {
        std::vector<CControlUI*> all;
        window_.manager.GetRoot()->ForEach([&](CControlUI& c) { all.push_back(&c); });
        return all;
    }

    SkinWindow window_{"UninstallFrame.xml"};
    std::string complaints_;
};

TEST_F(ShippedSkin, BuildsWithoutComplaint) {
    EXPECT_EQ(complaints_, "") << "missing images or unknown controls";
}

TEST_F(ShippedSkin, WindowHasTheWizardsSizeCaptionAndFonts) {
    const CPaintManagerUI& manager = window_.manager;
    EXPECT_EQ(manager.GetInitSize(), (SIZE{800, 495}));
    EXPECT_EQ(manager.GetMinInfo(), (SIZE{800, 495}));
    EXPECT_EQ(manager.GetMaxInfo(), (SIZE{800, 495}));
    EXPECT_EQ(manager.GetCaptionRect(), (RECT{0, 0, 0, 110}));
    EXPECT_EQ(manager.GetRoundCorner(), (SIZE{0, 0})) << "no corner rounding";
    EXPECT_EQ(GetClientRect(window_), (RECT{0, 0, 800, 495}));
    std::vector<int> sizes;
    for (int id = 0; id < 9; ++id) {
        EXPECT_EQ(manager.GetFont(id).name, u"微软雅黑") << id;
        sizes.push_back(manager.GetFont(id).size);
    }
    EXPECT_EQ(sizes.front(), 12);
    EXPECT_EQ(sizes.back(), 28);
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
}

TEST_F(ShippedSkin, NamesEveryControlTheWizardUsesWithItsClass) {
    std::vector<std::pair<std::string, std::string>> expected = {
        {"UninstallBtnClose", "ButtonUI"},      {"UninstallBtnMin", "ButtonUI"},
        {"UninstallLogo", "ButtonUI"},          {"CloseUnistall01", "ButtonUI"},
        {"UninstallNextStep", "ButtonUI"},      {"OtherReason", "RichEditUI"},
        {"CloseUnistall02", "ButtonUI"},        {"BeginUnistall", "ButtonUI"},
        {"UninstallPercentText", "TextUI"},     {"UninstallProgressBar", "ProgressUI"},
        {"UnistallFinished", "ButtonUI"},       {"Uninstall_Step_01", "ChildLayoutUI"},
        {"Uninstall_Step_02", "ChildLayoutUI"}, {"Uninstall_Step_03", "ChildLayoutUI"},
        {"Uninstall_Step_04", "ChildLayoutUI"},
    };
    for (int n = 1; n <= 4; ++n) {
        const std::string i = std::to_string(n);
        expected.emplace_back("surveyType" + i, "LabelUI");
        expected.emplace_back("Questionnaire" + i, "HorizontalLayoutUI");
        expected.emplace_back("Game0" + i, "ButtonUI");
        expected.emplace_back("Game0" + i + "Control", "ControlUI");
        for (int k = 1; k <= 4; ++k) {
            expected.emplace_back(i + "-" + std::to_string(k), "OptionUI");
        }
    }
    for (const auto& [name, cls] : expected) {
        const CControlUI* control = window_.Find(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(control->GetClass(), cls) << name;
    }
}

TEST_F(ShippedSkin, PagesSitWhereTheWizardExpectsThem) {
    const std::tuple<const char*, RECT, bool> pages[] = {
        {"Uninstall_Step_01", {0, 110, 800, 495}, true},
        {"Uninstall_Step_02", {0, 75, 800, 495}, false},
        {"Uninstall_Step_03", {0, 75, 800, 495}, false},
        {"Uninstall_Step_04", {0, 110, 800, 495}, false},
    };
    const std::pair<const char*, const char*> files[] = {
        {"Uninstall_Step_01", "UninstallStep_01.xml"},
        {"Uninstall_Step_02", "UninstallStep_02.xml"},
        {"Uninstall_Step_03", "UninstallStep_03.xml"},
        {"Uninstall_Step_04", "UninstallStep_04.xml"}};
    for (const auto& [name, pos, visible] : pages) {
        auto* page = window_.Find<CChildLayoutUI>(name);
        ASSERT_NE(page, nullptr) << name;
        EXPECT_EQ(page->GetFloatPos(), pos) << name;
        EXPECT_EQ(page->IsVisible(), visible) << name;
        page->SetVisible(true);
        test::PumpUntilIdle();
        EXPECT_EQ(page->GetPos(), pos) << name;
        EXPECT_EQ(page->GetCount(), 1) << "the page file was built into it";
    }
    for (const auto& [name, file] : files) {
        EXPECT_EQ(window_.Find<CChildLayoutUI>(name)->GetChildLayoutXML(), file);
    }
}

TEST_F(ShippedSkin, TopBarHasTheLogoAndTheWindowButtons) {
    const std::tuple<const char*, SIZE, std::u16string> buttons[] = {
        {"UninstallLogo", {158, 78}, u""},
        {"UninstallBtnMin", {35, 35}, u"最小化"},
        {"UninstallBtnClose", {35, 35}, u"关闭"},
    };
    for (const auto& [name, size, tip] : buttons) {
        const CControlUI* button = window_.Find(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->GetPos().Width(), size.cx) << name;
        EXPECT_EQ(button->GetPos().Height(), size.cy) << name;
        EXPECT_LE(button->GetPos().bottom, 110) << name << " lies in the caption";
        EXPECT_EQ(button->GetToolTip(), tip) << name;
    }
}

TEST_F(ShippedSkin, ShowsItsOwnTextsAndToolTips) {
    std::set<std::u16string> texts;
    for (const CControlUI* control : All()) {
        texts.insert(control->GetText());
    }
    for (const std::u16string text : {u"送君归去愁不尽，重聚何时？", u"我们一定是哪里做的不够好？",
                                      u"其他原因（140字以内）：", u"正在卸载："}) {
        EXPECT_TRUE(texts.count(text)) << platform::Utf16ToUtf8(text);
    }
    const std::pair<const char*, std::u16string> tips[] = {{"CloseUnistall01", u"留下再战！"},
                                                           {"CloseUnistall02", u"留下再战！"},
                                                           {"UninstallNextStep", u"真的走了"},
                                                           {"BeginUnistall", u"真的走了"}};
    for (const auto& [name, tip] : tips) {
        EXPECT_EQ(window_.Find(name)->GetToolTip(), tip) << name;
    }
}

TEST_F(ShippedSkin, QuestionnaireProgressAndTilesAreReadyForTheWizard) {
    window_.Find("Uninstall_Step_01")->SetVisible(false);
    window_.Find("Uninstall_Step_02")->SetVisible(true);
    test::PumpUntilIdle();
    for (int n = 1; n <= 4; ++n) {
        for (int k = 1; k <= 4; ++k) {
            auto* option = window_.Find<COptionUI>(std::to_string(n) + "-" + std::to_string(k));
            EXPECT_FALSE(option->IsSelected());
            EXPECT_EQ(option->GetGroup(), "") << "an independent check box";
        }
    }
    test::Click(window_, "1-1");
    test::Click(window_, "1-2");
    EXPECT_TRUE(window_.Find<COptionUI>("1-1")->IsSelected());
    EXPECT_TRUE(window_.Find<COptionUI>("1-2")->IsSelected());
    EXPECT_TRUE(window_.Find<CRichEditUI>("OtherReason")->IsMultiLine());

    auto* bar = window_.Find<CProgressUI>("UninstallProgressBar");
    EXPECT_EQ(bar->GetMinValue(), 0);
    EXPECT_EQ(bar->GetMaxValue(), 100);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(window_.Find("Game0" + std::to_string(n))->GetUserData(), u"");
    }
}

TEST_F(ShippedSkin, EveryImageItNamesIsAPictureInTheArchive) {
    const std::regex named(R"((?:file='|image=")([^'"]+\.png))");
    std::set<std::string> images;
    for (const char* file : kSkinFiles) {
        const auto xml = CPaintManagerUI::LoadSkinFile(file);
        ASSERT_TRUE(xml.has_value()) << file;
        for (std::sregex_iterator it(xml->begin(), xml->end(), named), end; it != end; ++it) {
            images.insert((*it)[1]);
        }
    }
    EXPECT_GE(images.size(), 10u);
    for (const std::string& image : images) {
        const auto bytes = CPaintManagerUI::LoadSkinFile(image);
        ASSERT_TRUE(bytes.has_value()) << image;
        SDL_Surface* picture =
            IMG_Load_RW(SDL_RWFromConstMem(bytes->data(), static_cast<int>(bytes->size())), 1);
        EXPECT_NE(picture, nullptr) << image;
        SDL_FreeSurface(picture);
    }
}

// The share of pixels in `area` that are dark, as text in the skin is.
double DarkShare(SDL_Surface* shot, RECT area) {
    int dark = 0;
    for (int y = area.top; y < area.bottom; ++y) {
        const auto* row =
            reinterpret_cast<const Uint32*>(static_cast<Uint8*>(shot->pixels) + y * shot->pitch);
        for (int x = area.left; x < area.right; ++x) {
            Uint8 r = 0;
            Uint8 g = 0;
            Uint8 b = 0;
            SDL_GetRGB(row[x], shot->format, &r, &g, &b);
            dark += r + g + b < 3 * 100 ? 1 : 0;
        }
    }
    return static_cast<double>(dark) / (area.Width() * area.Height());
}

// Fills the wizard's pages as it fills them for a survey of three questions,
// with two options chosen and a free text, and the progress at 62 %.
void FillSample(SkinWindow& window) {
    const char16_t* titles[] = {u"你卸载游戏的主要原因是？", u"你觉得游戏哪里需要改进？",
                                u"你还会回来玩吗？"};
    const char16_t* options[3][4] = {{u"没时间玩", u"玩法不喜欢", u"配置要求高", u"去玩别的了"},
                                     {u"画面", u"剧情", u"平衡性", nullptr},
                                     {u"会的", u"不一定", nullptr, nullptr}};
    window.Find("Questionnaire4")->SetVisible(false);
    for (int n = 1; n <= 3; ++n) {
        const std::string row = std::to_string(n);
        window.Find("surveyType" + row)->SetText(titles[n - 1]);
        for (int k = 1; k <= 4; ++k) {
            CControlUI* option = window.Find(row + "-" + std::to_string(k));
            if (const char16_t* text = options[n - 1][k - 1]) {
                option->SetText(text);
            } else {
                option->SetVisible(false);
            }
        }
    }
    window.Find<COptionUI>("1-1")->Selected(true, false);
    window.Find<COptionUI>("2-3")->Selected(true, false);
    window.Find("OtherReason")->SetText(u"最近工作太忙了，等有空再回来。");
    window.Find<CProgressUI>("UninstallProgressBar")->SetValue(62);
    window.Find("UninstallPercentText")->SetText(u"62%");
    // The wizard hides the tiles that have no address, with their spacers.
    for (int n = 1; n <= 4; ++n) {
        CControlUI* tile = window.Find("Game0" + std::to_string(n));
        tile->SetVisible(!tile->GetUserData().empty());
        window.Find("Game0" + std::to_string(n) + "Control")->SetVisible(tile->IsVisible());
    }
}

void ShowPage(SkinWindow& window, int page) {
    for (int k = 1; k <= 4; ++k) {
        window.Find("Uninstall_Step_0" + std::to_string(k))->SetVisible(k == page);
    }
    test::PumpUntilIdle();
}

TEST_F(ShippedSkin, RendersEachPageAndTheMessageBox) {
    testing_support::TempDir dir;
    FillSample(window_);
    for (int page = 1; page <= 4; ++page) {
        ShowPage(window_, page);
        ASSERT_TRUE(
            test::Screenshot(window_, dir.path() / ("page" + std::to_string(page) + ".png")));
    }
    ShowPage(window_, 2);
    bool saved = false;
    test::SetMessageBoxHook([&](HWND box, const std::u16string&, const std::u16string&) {
        saved = test::Screenshot(box, dir.path() / "messagebox.png");
        test::PressKey(box, VK_RETURN);
    });
    MessageBox(window_, u"其它原因中输入的字数请勿超过140", u"warning", MB_OK);
    test::SetMessageBoxHook(nullptr);
    ASSERT_TRUE(saved);
    std::vector<std::string> pixels;
    // Where each page's title or label lies, which must be drawn in ink.
    const RECT titles[] = {
        {200, 272, 600, 316}, {48, 99, 400, 129}, {120, 321, 240, 351}, {300, 228, 500, 266}};
    for (int page = 1; page <= 4; ++page) {
        const auto file = dir.path() / ("page" + std::to_string(page) + ".png");
        SDL_Surface* shot = IMG_Load(file.c_str());
        ASSERT_NE(shot, nullptr) << file;
        EXPECT_EQ(shot->w, 800);
        EXPECT_EQ(shot->h, 495);
        EXPECT_GT(DarkShare(shot, titles[page - 1]), 0.03) << "page " << page;
        pixels.emplace_back(static_cast<const char*>(shot->pixels),
                            static_cast<std::size_t>(shot->pitch * shot->h));
        SDL_FreeSurface(shot);
    }
    EXPECT_EQ(std::set<std::string>(pixels.begin(), pixels.end()).size(), 4u)
        << "every page looks different";
    SDL_Surface* box = IMG_Load((dir.path() / "messagebox.png").c_str());
    ASSERT_NE(box, nullptr);
    EXPECT_GT(DarkShare(box, {24, 60, 300, 90}), 0.02);
    SDL_FreeSurface(box);
}

}  // namespace
