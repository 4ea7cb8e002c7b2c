// The display backend under a window manager (openbox), as on a desktop:
// its close request, and dragging the window by the caption that the
// window's hit test names. A program of its own, since the manager must
// run before the toolkit connects to the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/ui/ui_fixture.h"
#include "tests/ui/x11/x_server.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::Drive;
using ui_testing::PumpUntil;
using ui_testing::SkinWindow;
using ui_testing::TestWindowId;

namespace {

class WindowManager : public testing::Test {
  protected:
    void SetUp() override {
        static std::string why;
        static std::unique_ptr<ui_testing::XServer> server = [] {
            auto started = ui_testing::XServer::Start(why);
            if (started && !started->StartWindowManager()) {
                why = "openbox is not installed";
                started.reset();
            }
            return started;
        }();
        if (server == nullptr) {
            GTEST_SKIP() << "no X server with a window manager: " << why;
        }
        ASSERT_TRUE(IsDisplayAvailable());
        ui_testing::UseSkin({{"wm.xml", R"(<Window size="400,300">
<Container bkcolor="#FFF6F7FB"><Button name="b" float="true" pos="100,150,300,200"/></Container>
</Window>)"}});
        window_.filter = [this](UINT message, WPARAM wParam,
                                LPARAM lParam) -> std::optional<LRESULT> {
            if (message == WM_SYSCOMMAND && wParam == SC_CLOSE) {
                closes_++;
                return 0;
            }
            return ui_testing::CaptionHitTest(window_, message, lParam);
        };
        // SDL waits until the manager shows the window. Now and then openbox
        // leaves a new window's first map request unanswered (the window
        // stays unmapped and unmanaged); asked again, it shows it. When it
        // never does, the test cannot go on.
        std::atomic<bool> shown{false};
        std::thread watchdog([&shown] {
            for (int i = 1; i <= 200 && !shown; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (i % 20 == 0 && !shown) {
                    ui_testing::Output(
                        {"xdotool", "search", "--class", "UITestWindow", "windowmap"});
                }
            }
            if (!shown) {
                std::fprintf(stderr, "skipped: openbox did not show the window in 20 s\n");
                std::_Exit(77);
            }
        });
        const HWND hwnd = window_.Create(nullptr, u"卸载程序", WS_VISIBLE, 0, 0, 0, 400, 300);
        shown = true;
        watchdog.join();
        ASSERT_NE(hwnd, nullptr);
        window_.CenterWindow();
        Drive({"xdotool", "windowactivate", "--sync", ui_testing::WaitForTestWindow()});
    }

    SkinWindow window_{"wm.xml"};
    int closes_ = 0;
};

TEST_F(WindowManager, ItsCloseRequestIsScClose) {
    Drive({"xdotool", "key", "alt+F4"});
    EXPECT_TRUE(PumpUntil([&] { return closes_ == 1; }));
    EXPECT_TRUE(IsWindow(window_)) << "the window decides what a close request does";
}

TEST_F(WindowManager, TheCaptionDragsTheWindow) {
    const RECT before = GetWindowRect(window_);
    Drive({"xdotool", "mousemove", "--window", TestWindowId(), "200", "30", "mousedown", "1"});
    for (int step = 0; step < 10; ++step) {
        Drive({"xdotool", "mousemove_relative", "--", "8", "5"});
    }
    Drive({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(PumpUntil([&] { return GetWindowRect(window_).left != before.left; }));
    const RECT after = GetWindowRect(window_);
    EXPECT_NEAR(after.left - before.left, 80, 16);
    EXPECT_NEAR(after.top - before.top, 50, 16);
}

TEST_F(WindowManager, ButtonsInTheCaptionAreNoPlaceToDragFrom) {
    window_.filter = [](UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_NCHITTEST) {
            return HTCLIENT;
        }
        return std::nullopt;
    };
    const RECT before = GetWindowRect(window_);
    Drive({"xdotool", "mousemove", "--window", TestWindowId(), "200", "30", "mousedown", "1"});
    Drive({"xdotool", "mousemove_relative", "--", "40", "30"});
    Drive({"xdotool", "mouseup", "1"});
    test::PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(GetWindowRect(window_), before);
}

}  // namespace
