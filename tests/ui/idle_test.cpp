#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "tests/ui/ui_fixture.h"
#include "ui/controls.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;

namespace {

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Idle : public testing::Test {
  protected:
    void SetUp() override {
        ui_testing::UseSkin({{"idle.xml", R"(<Window size="400,300">
<VerticalLayout>
  <Label name="label" height="40" text="等待"/>
  <Button name="button" height="40" text="按钮" tooltip="提示"/>
  <RichEdit name="edit" height="60"/>
</VerticalLayout></Window>)"}});
        ASSERT_NE(window_.Open(), nullptr);
        test::PumpUntilIdle();
    }
    SkinWindow window_{"idle.xml"};
};

TEST_F(Idle, TheLoopSleepsWhileNothingHappens) {
    // A focused text box and a hovered button: nothing blinks or polls.
    test::Click(window_, "edit");
    test::Hover(window_, "button");
    test::PumpFor(std::chrono::milliseconds(700));
    const int paints = window_.Count(WM_PAINT);
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        PostQuitMessage(6);
    });
    const double before = ThreadCpuSeconds();
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 6);
    const double used = ThreadCpuSeconds() - before;
    waker.join();
    // A behaviour check with a wide margin: a loop that polled every
    // millisecond would spend far more than this in two seconds.
    EXPECT_LT(used, 0.05) << used << " s of CPU in two idle seconds";
    EXPECT_EQ(window_.Count(WM_PAINT), paints) << "nothing was painted again";
}

TEST_F(Idle, OnlyWhatChangedIsPainted) {
    CControlUI* label = window_.Find("label");
    EXPECT_TRUE(GetUpdateRect(window_).IsEmpty());
    label->SetText(u"已变");
    // The label and the few pixels around it where a focus mark could lie.
    const RECT& pos = label->GetPos();
    const RECT around{pos.left - 3, pos.top - 3, pos.right + 3, pos.bottom + 3};
    EXPECT_EQ(GetUpdateRect(window_), IntersectRect(around, GetClientRect(window_)));
    const int paints = window_.Count(WM_PAINT);
    test::PumpUntilIdle();
    EXPECT_EQ(window_.Count(WM_PAINT), paints + 1);
    EXPECT_TRUE(GetUpdateRect(window_).IsEmpty());
    label->SetText(u"已变");
    EXPECT_TRUE(GetUpdateRect(window_).IsEmpty()) << "the same text changes nothing";
}

TEST_F(Idle, APostFromAnotherThreadWakesTheSleepingLoop) {
    std::vector<WPARAM> got;
    window_.filter = [&](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER + 3) {
            got.push_back(wParam);
            PostQuitMessage(0);
            return 0;
        }
        return std::nullopt;
    };
    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        window_.PostMessage(WM_USER + 3, 42);
    });
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 0);
    poster.join();
    EXPECT_EQ(got, std::vector<WPARAM>{42});
}

}  // namespace
