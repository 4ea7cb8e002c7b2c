#include "ui/message_box.h"

#include <SDL_image.h>
#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;

namespace {

class MessageBoxTest : public testing::Test {
  protected:
    void SetUp() override {
        ui_testing::UseSkin({{"owner.xml", R"(<Window size="500,300">
<VerticalLayout><Button name="behind" text="后面"/></VerticalLayout></Window>)"}});
        ASSERT_NE(owner_.Open(), nullptr);
        test::PumpUntilIdle();
        owner_.notes.clear();
    }
    void TearDown() override { test::SetMessageBoxHook(nullptr); }

    SkinWindow owner_{"owner.xml"};
};

// The fraction of pixels in `area` of a PNG that are dark, as text is.
double DarkShare(const std::filesystem::path& png, RECT area) {
    SDL_Surface* shot = IMG_Load(png.c_str());
    if (shot == nullptr) {
        return 0;
    }
    SDL_Surface* rgb = SDL_ConvertSurfaceFormat(shot, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(shot);
    int dark = 0;
    for (int y = area.top; y < area.bottom && y < rgb->h; ++y) {
        const auto* row =
            reinterpret_cast<const Uint32*>(static_cast<Uint8*>(rgb->pixels) + y * rgb->pitch);
        for (int x = area.left; x < area.right && x < rgb->w; ++x) {
            const Uint32 p = row[x];
            dark += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 3 * 128 ? 1 : 0;
        }
    }
    SDL_FreeSurface(rgb);
    return static_cast<double>(dark) / (area.Width() * area.Height());
}

TEST_F(MessageBoxTest, ShowsItsTextOverTheOwnerAndWaitsForTheAnswer) {
    testing_support::TempDir dir;
    HWND box = nullptr;
    std::u16string text;
    std::u16string caption;
    bool ownerTookInput = true;
    RECT boxRect;
    test::SetMessageBoxHook([&](HWND hwnd, const std::u16string& t, const std::u16string& c) {
        box = hwnd;
        text = t;
        caption = c;
        boxRect = GetWindowRect(hwnd);
        ownerTookInput = IsWindowEnabled(owner_);
        test::Click(owner_, "behind");
        EXPECT_TRUE(test::Screenshot(hwnd, dir.path() / "box.png"));
        EXPECT_TRUE(IsWindow(hwnd)) << "clicks on the owner do not close the box";
        test::PressKey(hwnd, VK_RETURN);
    });
    EXPECT_EQ(MessageBox(owner_, u"其它原因中输入的字数请勿超过140", u"warning", MB_OK), IDOK);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(text, u"其它原因中输入的字数请勿超过140");
    EXPECT_EQ(caption, u"warning");
    EXPECT_FALSE(ownerTookInput);
    EXPECT_TRUE(owner_.notes.empty()) << "the owner took no click while the box showed";
    EXPECT_TRUE(IsWindowEnabled(owner_));
    EXPECT_FALSE(IsWindow(box));
    const RECT ownerRect = GetWindowRect(owner_);
    EXPECT_EQ(boxRect.left + boxRect.right, ownerRect.left + ownerRect.right) << "centred";
    // The text line lies under the caption bar: some of it is ink.
    const RECT textArea{24, 60, boxRect.Width() - 24, 90};
    EXPECT_GT(DarkShare(dir.path() / "box.png", textArea), 0.02);
}

// The answer of each way of closing a box; a question's safe answer (否) has
// the focus and is what Esc and the close give.
TEST_F(MessageBoxTest, EachWayOfAnsweringClosesItWithItsAnswer) {
    struct Case {
        const char* name;
        UINT type;
        std::function<void(HWND)> answer;
        int expected;
    };
    const Case cases[] = {
        {"Enter", MB_OK, [](HWND box) { test::PressKey(box, VK_RETURN); }, IDOK},
        {"Space", MB_OK, [](HWND box) { test::PressKey(box, VK_SPACE); }, IDOK},
        {"Esc", MB_OK, [](HWND box) { test::PressKey(box, VK_ESCAPE); }, IDOK},
        {"click", MB_OK, [](HWND box) { test::Click(box, "ok"); }, IDOK},
        {"close", MB_OK, [](HWND box) { test::RequestClose(box); }, IDOK},
        {"yes", MB_YESNO, [](HWND box) { test::Click(box, "yes"); }, IDYES},
        {"no", MB_YESNO, [](HWND box) { test::Click(box, "no"); }, IDNO},
        {"Enter on a question", MB_YESNO, [](HWND box) { test::PressKey(box, VK_RETURN); }, IDNO},
        {"Tab back, Enter", MB_YESNO,
         [](HWND box) {
             test::PressKey(box, VK_TAB, KEYMOD_SHIFT);
             test::PressKey(box, VK_RETURN);
         },
         IDYES},
        {"Esc on a question", MB_YESNO, [](HWND box) { test::PressKey(box, VK_ESCAPE); }, IDNO},
        {"close on a question", MB_YESNO, [](HWND box) { test::RequestClose(box); }, IDNO},
    };
    for (const Case& entry : cases) {
        HWND shown = nullptr;
        test::SetMessageBoxHook([&](HWND box, const std::u16string&, const std::u16string&) {
            shown = box;
            entry.answer(box);
        });
        EXPECT_EQ(MessageBox(nullptr, u"是否直接删除游戏文件？", u"warning", entry.type),
                  entry.expected)
            << entry.name;
        EXPECT_NE(shown, nullptr) << entry.name;
        EXPECT_FALSE(IsWindow(shown)) << entry.name;
    }
}

TEST_F(MessageBoxTest, AQuitWhileItShowsClosesItAndStaysPosted) {
    test::SetMessageBoxHook(
        [](HWND, const std::u16string&, const std::u16string&) { PostQuitMessage(4); });
    EXPECT_EQ(MessageBox(owner_, u"x", u"y", MB_OK), IDOK);
    EXPECT_EQ(test::PumpUntilIdle(), 4);
    EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(MessageBoxTest, WithNobodyToAnswerItGoesToStandardErrorAndAQuestionIsDeclined) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, u"配置文件读取错误", u"Error", MB_OK), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: 配置文件读取错误\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, u"是否直接删除？", u"warning", MB_YESNO), IDNO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: 是否直接删除？\nwarning: 否 (nobody to ask)\n");
}

}  // namespace
