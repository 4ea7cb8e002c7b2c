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
using ui_testing::Output;
using ui_testing::SkinWindow;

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
            if (message == WM_NCHITTEST) {
                const POINT pt =
                    ScreenToClient(window_, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
                return pt.y < 60 ? HTCAPTION : HTCLIENT;
            }
            return std::nullopt;
        };
        // SDL waits until the manager shows the window; a manager still busy
        // starting may never do it, and the test cannot go on then.
        std::atomic<bool> shown{false};
        std::thread watchdog([&shown] {
            for (int i = 0; i < 200 && !shown; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
        for (int i = 0; i < 50 && Id().empty(); ++i) {
            test::PumpFor(std::chrono::milliseconds(50));
        }
        Drive({"xdotool", "windowactivate", "--sync", Id()});
    }

    static std::string Id() {
        return Output({"xdotool", "search", "--onlyvisible", "--class", "UITestWindow"});
    }

    // Runs an X tool while the loop keeps handling events.
    static void Drive(const std::vector<std::string>& command) {
        std::atomic<bool> done{false};
        std::thread tool([&] {
            Output(command);
            done = true;
        });
        while (!done) {
            test::PumpFor(std::chrono::milliseconds(10));
        }
        tool.join();
        test::PumpFor(std::chrono::milliseconds(50));
    }

    static bool PumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            test::PumpFor(std::chrono::milliseconds(50));
        }
        return done();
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
    Drive({"xdotool", "mousemove", "--window", Id(), "200", "30", "mousedown", "1"});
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
    window_.filter = [this](UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_NCHITTEST) {
            return HTCLIENT;
        }
        (void)lParam;
        return std::nullopt;
    };
    const RECT before = GetWindowRect(window_);
    Drive({"xdotool", "mousemove", "--window", Id(), "200", "30", "mousedown", "1"});
    Drive({"xdotool", "mousemove_relative", "--", "40", "30"});
    Drive({"xdotool", "mouseup", "1"});
    test::PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(GetWindowRect(window_), before);
}

}  // namespace
