#include <SDL_image.h>
#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/controls.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;
using ui_testing::UseSkin;
using Notes = std::vector<std::pair<std::string, std::string>>;

namespace {

const char* const kForm = R"(<Window size="400,400">
<VerticalLayout name="root" inset="10,10,10,10" childpadding="6">
  <Button name="first" height="30" text="一" tooltip="留下再战！" focusbordercolor="#FFFF0000"/>
  <Label name="label" height="20" text="标签"/>
  <Option name="check" height="24" text="选项"/>
  <Button name="hidden" height="30" visible="false"/>
  <Button name="disabled" height="30" enabled="false"/>
  <Container name="page" height="90">
    <RichEdit name="edit" bordercolor="#FFCCCCCC" textpadding="4,4,4,4"/>
  </Container>
  <HorizontalLayout height="24">
    <Option name="a" group="g" text="甲"/>
    <Option name="b" group="g" text="乙"/>
  </HorizontalLayout>
  <Button name="skipped" height="30" keyboard="false"/>
  <Button name="last" height="30" text="末"/>
</VerticalLayout></Window>)";

class Input : public testing::Test {
  protected:
    void SetUp() override {
        UseSkin({{"form.xml", kForm}});
        ASSERT_NE(window_.Open(), nullptr);
        test::PumpUntilIdle();
        window_.notes.clear();
    }

    std::string FocusName() {
        const CControlUI* focus = window_.manager.GetFocus();
        return focus != nullptr ? focus->GetName() : "";
    }

    std::u16string EditText() { return window_.Find("edit")->GetText(); }

    SkinWindow window_{"form.xml"};
};

TEST_F(Input, AClickIsAPressAndAReleaseOnTheSameButton) {
    ASSERT_TRUE(test::Click(window_, "first"));
    EXPECT_EQ(window_.notes, (Notes{{"click", "first"}}));
    window_.notes.clear();
    const RECT first = window_.Find("first")->GetPos();
    const RECT last = window_.Find("last")->GetPos();
    test::Drag(window_, {first.left + 5, first.top + 5}, {last.left + 5, last.top + 5});
    test::Drag(window_, {last.left + 5, last.top + 5}, {first.left + 5, first.top + 5});
    EXPECT_TRUE(window_.notes.empty()) << "pressed on one, released on another";
    EXPECT_FALSE(test::Click(window_, "hidden"));
    const RECT disabled = window_.Find("disabled")->GetPos();
    test::ClickAt(window_, {disabled.left + 5, disabled.top + 5});
    EXPECT_TRUE(window_.notes.empty());
}

TEST_F(Input, OptionsToggleAloneAndAGroupKeepsOneSelected) {
    auto* check = window_.Find<COptionUI>("check");
    test::Click(window_, "check");
    EXPECT_TRUE(check->IsSelected());
    test::Click(window_, "check");
    EXPECT_FALSE(check->IsSelected());
    EXPECT_EQ(window_.notes, (Notes{{"selectchanged", "check"},
                                    {"click", "check"},
                                    {"selectchanged", "check"},
                                    {"click", "check"}}));
    test::Click(window_, "a");
    test::Click(window_, "b");
    test::Click(window_, "b");
    EXPECT_FALSE(window_.Find<COptionUI>("a")->IsSelected());
    EXPECT_TRUE(window_.Find<COptionUI>("b")->IsSelected()) << "a group member stays chosen";
}

TEST_F(Input, WindowInitComesOnceBeforeTheFirstPaint) {
    SkinWindow other("form.xml");
    other.Open();
    EXPECT_EQ(other.Count(WM_PAINT), 0);
    test::PumpUntilIdle();
    test::Click(other, "first");
    const auto inits = std::count_if(other.notes.begin(), other.notes.end(),
                                     [](const auto& note) { return note.first == "windowinit"; });
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(other.notes.front().first, "windowinit");
}

TEST_F(Input, ToolTipShowsAfterTheMouseRestsAndGoesWhenItLeaves) {
    test::Hover(window_, "first");
    EXPECT_EQ(test::ShownToolTip(window_), u"") << "not at once";
    test::PumpFor(std::chrono::milliseconds(800));
    EXPECT_EQ(test::ShownToolTip(window_), u"留下再战！");
    test::Hover(window_, "label");
    EXPECT_EQ(test::ShownToolTip(window_), u"");
    test::Hover(window_, "first");
    test::Click(window_, "first");
    test::PumpFor(std::chrono::milliseconds(800));
    EXPECT_EQ(test::ShownToolTip(window_), u"") << "a press hides it for this visit";
}

TEST_F(Input, TabVisitsVisibleEnabledFocusableControlsInTreeOrder) {
    std::vector<std::string> forward;
    for (int i = 0; i < 7; ++i) {
        test::PressKey(window_, VK_TAB);
        forward.push_back(FocusName());
    }
    EXPECT_EQ(forward,
              (std::vector<std::string>{"first", "check", "edit", "a", "b", "last", "first"}));
    std::vector<std::string> backward;
    for (int i = 0; i < 3; ++i) {
        test::PressKey(window_, VK_TAB, KEYMOD_SHIFT);
        backward.push_back(FocusName());
    }
    EXPECT_EQ(backward, (std::vector<std::string>{"last", "b", "a"}));
}

TEST_F(Input, TheFocusMarkIsDrawnAfterKeyboardUse) {
    testing_support::TempDir dir;
    const RECT first = window_.Find("first")->GetPos();
    const auto edgePixel = [&](const char* file) {
        EXPECT_TRUE(test::Screenshot(window_, dir.path() / file));
        SDL_Surface* shot = IMG_Load((dir.path() / file).c_str());
        EXPECT_NE(shot, nullptr);
        Uint8 r = 0;
        Uint8 g = 0;
        Uint8 b = 0;
        const int y = (first.top + first.bottom) / 2;
        const auto* row = static_cast<const Uint8*>(shot->pixels) + y * shot->pitch;
        // The mark is a ring just outside the button.
        const Uint32 pixel = *reinterpret_cast<const Uint32*>(row + (first.left - 2) * 4);
        SDL_GetRGB(pixel, shot->format, &r, &g, &b);
        SDL_FreeSurface(shot);
        return std::make_tuple(r, g, b);
    };
    test::Click(window_, "first");
    EXPECT_EQ(FocusName(), "first");
    EXPECT_NE(edgePixel("mouse.png"), std::make_tuple(255, 0, 0)) << "no mark after a click";
    test::PressKey(window_, VK_TAB);
    test::PressKey(window_, VK_TAB, KEYMOD_SHIFT);
    EXPECT_EQ(edgePixel("keys.png"), std::make_tuple(255, 0, 0));
}

TEST_F(Input, EnterAndSpacePressTheFocusedButtonAndToggleTheFocusedOption) {
    test::PressKey(window_, VK_RETURN);
    EXPECT_TRUE(window_.notes.empty()) << "nothing has the focus yet";
    test::PressKey(window_, VK_TAB);
    test::PressKey(window_, VK_RETURN);
    test::PressKey(window_, VK_SPACE);
    EXPECT_EQ(window_.notes, (Notes{{"click", "first"}, {"click", "first"}}));
    test::PressKey(window_, VK_TAB);
    test::PressKey(window_, VK_SPACE);
    EXPECT_TRUE(window_.Find<COptionUI>("check")->IsSelected());
    test::PressKey(window_, VK_RETURN);
    EXPECT_FALSE(window_.Find<COptionUI>("check")->IsSelected());
}

TEST_F(Input, EscapeReachesTheWindow) {
    std::vector<WPARAM> keys;
    window_.filter = [&](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_KEYDOWN) {
            keys.push_back(wParam);
        }
        return std::nullopt;
    };
    test::PressKey(window_, VK_ESCAPE);
    test::Click(window_, "edit");
    test::PressKey(window_, VK_ESCAPE);
    EXPECT_EQ(keys, (std::vector<WPARAM>{VK_ESCAPE, VK_ESCAPE}));
}

TEST_F(Input, TheFocusLeavesAControlThatIsHidden) {
    test::PressKey(window_, VK_TAB);
    ASSERT_EQ(FocusName(), "first");
    window_.Find("first")->SetVisible(false);
    EXPECT_EQ(FocusName(), "");
    test::PressKey(window_, VK_RETURN);
    EXPECT_TRUE(window_.notes.empty());
    test::Click(window_, "edit");
    window_.Find("page")->SetVisible(false);
    EXPECT_EQ(FocusName(), "") << "hidden with its container";
    test::TypeText(window_, "x");
    EXPECT_EQ(EditText(), u"");
}

TEST_F(Input, RichEditTakesTypedTextAndStoresParagraphBreaksAsCarriageReturns) {
    test::Click(window_, "edit");
    test::TypeText(window_, "其他 reason");
    test::PressKey(window_, VK_RETURN);
    test::TypeText(window_, "第二段");
    EXPECT_EQ(EditText(), u"其他 reason\r第二段");
    EXPECT_TRUE(window_.notes.empty()) << "Enter in the text box is no click";
    test::PressKey(window_, VK_HOME);
    test::TypeText(window_, "[");
    test::PressKey(window_, VK_END);
    test::TypeText(window_, "]");
    test::PressKey(window_, VK_UP);
    test::PressKey(window_, VK_END);
    test::PressKey(window_, VK_BACK);
    EXPECT_EQ(EditText(), u"其他 reaso\r[第二段]");
    test::PressKey(window_, VK_RIGHT);
    test::PressKey(window_, VK_BACK);
    EXPECT_EQ(EditText(), u"其他 reaso[第二段]") << "the break goes as one";
    test::PressKey(window_, VK_LEFT);
    test::PressKey(window_, VK_DELETE);
    EXPECT_EQ(EditText(), u"其他 reas[第二段]");
}

TEST_F(Input, RichEditKeepsPairsWholeAndTheComposingTextApart) {
    test::Click(window_, "edit");
    test::TypeText(window_, "a😀b");
    EXPECT_EQ(EditText(), u"a😀b");
    test::PressKey(window_, VK_LEFT);
    test::PressKey(window_, VK_BACK);
    EXPECT_EQ(EditText(), u"ab") << "both halves of the pair";
    test::Compose(window_, "ni'hao");
    EXPECT_EQ(EditText(), u"ab");
    EXPECT_EQ(window_.Find<CRichEditUI>("edit")->GetComposition(), "ni'hao");
    test::Compose(window_, "");
    test::TypeText(window_, "你好");
    EXPECT_EQ(EditText(), u"a你好b");
    EXPECT_EQ(window_.Find<CRichEditUI>("edit")->GetComposition(), "");
    const std::string longText(200, 'x');
    test::TypeText(window_, longText);
    EXPECT_EQ(EditText().size(), 204u) << "long text arrives in pieces, all of it";
}

TEST_F(Input, RichEditWrapsLongTextOntoMoreLines) {
    auto* edit = window_.Find<CRichEditUI>("edit");
    test::Click(window_, "edit");
    const RECT start = edit->CaretRect();
    test::TypeText(window_, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
    const RECT wrapped = edit->CaretRect();
    EXPECT_GT(wrapped.top, start.top) << "the caret moved to a later line";
    EXPECT_LT(wrapped.right, edit->GetPos().right);
    test::ClickAt(window_, {edit->GetPos().left + 6, start.top + 2});
    EXPECT_EQ(edit->GetCaret(), 0u) << "a click puts the caret where it points";
}

TEST_F(Input, ALimitStopsTyping) {
    auto* edit = window_.Find<CRichEditUI>("edit");
    edit->SetLimitText(3);
    test::Click(window_, "edit");
    test::TypeText(window_, "ab😀");
    EXPECT_EQ(EditText(), u"ab") << "no half of a pair";
    test::TypeText(window_, "cd");
    EXPECT_EQ(EditText(), u"abc");
}

}  // namespace
