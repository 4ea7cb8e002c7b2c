#include "ui/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/common/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/controls.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;
using ui_testing::UseSkin;

namespace {

const char* const kFrame = R"(<Window size="300,200" caption="0,0,0,40" mininfo="300,200">
<VerticalLayout name="root">
  <Button name="button" height="40" text="按钮"/>
  <Progress name="bar" height="10"/>
  <Label name="label" height="30"/>
</VerticalLayout></Window>)";

class Window : public testing::Test {
  protected:
    void SetUp() override {
        UseSkin({{"frame.xml", kFrame}});
        test::PumpUntilIdle();
        test::TakeQuit();
    }
};

std::vector<UINT> Without(const std::vector<UINT>& messages, std::initializer_list<UINT> noise) {
    std::vector<UINT> kept;
    for (UINT m : messages) {
        if (std::find(noise.begin(), noise.end(), m) == noise.end()) {
            kept.push_back(m);
        }
    }
    return kept;
}

TEST_F(Window, CreateSendsCreateThenMinMaxInfoThenSizeAndShows) {
    SkinWindow window("frame.xml");
    const HWND hwnd = window.Open();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_GE(window.messages.size(), 3u);
    EXPECT_EQ(window.messages[0], WM_CREATE);
    const std::vector<UINT> flow = Without(window.messages, {WM_SIZE});
    EXPECT_EQ(flow[1], WM_GETMINMAXINFO);
    EXPECT_EQ(window.messages.back(), WM_SIZE);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_EQ(GetClientRect(hwnd), (RECT{0, 0, 300, 200}));
    test::PumpUntilIdle();
    EXPECT_GE(window.Count(WM_PAINT), 1);
    EXPECT_EQ(window.notes.front(), (std::pair<std::string, std::string>{"windowinit", "root"}));
}

TEST_F(Window, CreateFailsWhenWmCreateSaysSo) {
    SkinWindow window("frame.xml");
    window.filter = [](UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        return message == WM_CREATE ? std::optional<LRESULT>(-1) : std::nullopt;
    };
    EXPECT_EQ(window.Open(), nullptr);
    EXPECT_EQ(window.GetHWND(), nullptr);
    EXPECT_TRUE(window.finalMessage);
    EXPECT_EQ(window.Count(WM_DESTROY), 1);
}

TEST_F(Window, HitTestAsksTheWindowProcedureWithScreenPoints) {
    SkinWindow window("frame.xml");
    std::vector<POINT> asked;
    window.filter = [&](UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message != WM_NCHITTEST) {
            return std::nullopt;
        }
        const POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        asked.push_back(screen);
        return ScreenToClient(window, screen).y < 40 ? HTCAPTION : HTCLIENT;
    };
    const HWND hwnd = window.Open();
    ASSERT_NE(hwnd, nullptr);
    MoveWindow(hwnd, 120, 80, 300, 200);
    EXPECT_TRUE(test::IsDragArea(hwnd, {10, 10}));
    EXPECT_FALSE(test::IsDragArea(hwnd, {10, 100}));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], ClientToScreen(hwnd, {10, 10}));
    EXPECT_EQ(GetWindowRect(hwnd), (RECT{120, 80, 420, 280}));

    EnableWindow(hwnd, false);
    EXPECT_FALSE(test::IsDragArea(hwnd, {10, 10})) << "a disabled window is not dragged";
}

TEST_F(Window, CloseRequestIsScCloseAndTheDefaultDestroysTheWindow) {
    SkinWindow window("frame.xml");
    std::vector<WPARAM> commands;
    window.filter = [&](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_SYSCOMMAND) {
            commands.push_back(wParam);
        }
        return std::nullopt;
    };
    const HWND hwnd = window.Open();
    ASSERT_NE(hwnd, nullptr);
    window.messages.clear();
    ASSERT_TRUE(test::RequestClose(hwnd));
    EXPECT_EQ(commands, std::vector<WPARAM>{SC_CLOSE});
    EXPECT_EQ(Without(window.messages, {WM_PAINT, WM_MOUSELEAVE}),
              (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(window.finalMessage);
    EXPECT_FALSE(test::RequestClose(hwnd)) << "the handle is gone for good";
    EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0) && IsWindow(hwnd));
}

TEST_F(Window, AWindowThatTakesScCloseDecidesItself) {
    SkinWindow window("frame.xml");
    window.filter = [](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_SYSCOMMAND && wParam == SC_CLOSE) {
            PostQuitMessage(0);
            return 0;
        }
        return std::nullopt;
    };
    const HWND hwnd = window.Open();
    ASSERT_NE(hwnd, nullptr);
    test::RequestClose(hwnd);
    EXPECT_EQ(test::TakeQuit(), 0);
    EXPECT_TRUE(IsWindow(hwnd)) << "no WM_CLOSE followed";
}

TEST_F(Window, AltF4IsScCloseWhenNoWindowManagerTookIt) {
    SkinWindow window("frame.xml");
    std::vector<WPARAM> commands;
    window.filter = [&](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_SYSCOMMAND) {
            commands.push_back(wParam);
            return 0;
        }
        return std::nullopt;
    };
    const HWND hwnd = window.Open();
    test::PressKey(hwnd, VK_F4);
    test::PressKey(hwnd, VK_F4, KEYMOD_ALT);
    EXPECT_EQ(commands, std::vector<WPARAM>{SC_CLOSE});
}

TEST_F(Window, MinimiseAndRestoreTellTheWindow) {
    SkinWindow window("frame.xml");
    const HWND hwnd = window.Open();
    std::vector<WPARAM> sizes;
    window.filter = [&](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_SIZE) {
            sizes.push_back(wParam);
        }
        return std::nullopt;
    };
    SendMessage(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(hwnd));
    window.ShowWindow(SW_RESTORE);
    EXPECT_FALSE(IsIconic(hwnd));
    EXPECT_EQ(sizes, (std::vector<WPARAM>{SIZE_MINIMIZED, SIZE_RESTORED}));
    window.ShowWindow(SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(Window, StyleDecidesFrameAndTheCentreStaysInTheWorkArea) {
    SkinWindow window("frame.xml");
    const HWND hwnd = window.Open();
    SetWindowStyle(hwnd, (WS_OVERLAPPEDWINDOW | WS_VISIBLE) & ~WS_CAPTION);
    EXPECT_EQ(GetWindowStyle(hwnd) & WS_CAPTION, 0u);
    const RECT work = GetMonitorInfo(hwnd).rcWork;
    ASSERT_FALSE(work.IsEmpty());
    window.CenterWindow();
    const RECT placed = GetWindowRect(hwnd);
    EXPECT_EQ(placed.left - work.left, work.right - placed.right);
    EXPECT_EQ(placed.top - work.top, work.bottom - placed.bottom);
}

TEST_F(Window, TheIconComesFromTheBytesOfAnImage) {
    SkinWindow window("frame.xml");
    window.Open();
    const std::string png = testing_support::ReadFile(std::string(UNINST_SOURCE_DIR) +
                                                      "/resources/skin/image/done.png");
    ASSERT_FALSE(png.empty());
    EXPECT_TRUE(window.SetIcon(std::as_bytes(std::span(png.data(), png.size()))));
    const std::string junk = "not an image";
    EXPECT_FALSE(window.SetIcon(std::as_bytes(std::span(junk.data(), junk.size()))));
    EXPECT_FALSE(window.SetIcon({}));
}

TEST_F(Window, MessagesPostedFromThreadsArriveOncePerPostInOrderPerThread) {
    SkinWindow window("frame.xml");
    std::vector<WPARAM> got;
    window.filter = [&](UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER + 1) {
            got.push_back(wParam);
            return 0;
        }
        return std::nullopt;
    };
    const HWND hwnd = window.Open();
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([hwnd, t] {
            for (int i = 0; i < kEach; ++i) {
                PostMessage(hwnd, WM_USER + 1, static_cast<WPARAM>(t * kEach + i), 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    PostQuitMessage(5);
    PostMessage(hwnd, WM_USER + 1, 999999, 0);
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 5);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<WPARAM> last(kThreads, 0);
    for (WPARAM value : got) {
        const auto t = value / kEach;
        EXPECT_TRUE(value % kEach == 0 || value > last[t]) << value;
        last[t] = value;
    }
    test::PumpUntilIdle();
    EXPECT_EQ(got.back(), 999999u) << "what came after WM_QUIT waits for the next loop";
}

TEST_F(Window, AQuitPostedBeforeTheLoopEndsItAtOnce) {
    PostMessage(nullptr, WM_QUIT, 0, 0);
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 0);
    PostQuitMessage(3);
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 3);
}

TEST_F(Window, AThreadEndsTheRunningLoop) {
    SkinWindow window("frame.xml");
    window.Open();
    std::thread poster([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostQuitMessage(9);
    });
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 9);
    poster.join();
}

TEST_F(Window, WorkerChangesAreCarriedAndOnlyTheLatestArrives) {
    SkinWindow window("frame.xml");
    const HWND hwnd = window.Open();
    test::PumpUntilIdle();
    auto* bar = window.Find<CProgressUI>("bar");
    CControlUI* label = window.Find("label");
    ASSERT_NE(bar, nullptr);
    int valueWhenTold = -1;
    std::u16string textWhenTold;
    window.filter = [&](UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER + 7) {
            valueWhenTold = bar->GetValue();
            textWhenTold = label->GetText();
            return 0;
        }
        return std::nullopt;
    };
    std::thread worker([&] {
        for (int i = 0; i <= 100000; ++i) {
            window.manager.PostValue(bar, i % 101);
            window.manager.PostText(label, u"正在卸载：" + std::u16string(1, u'0' + i % 10));
        }
        window.manager.PostVisible(label, false);
        PostMessage(hwnd, WM_USER + 7, 0, 0);
    });
    worker.join();
    EXPECT_EQ(bar->GetValue(), 0) << "nothing reaches the control off the main thread";
    EXPECT_LE(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 1)
        << "the loop is woken once, however many changes there were";
    test::PumpUntilIdle();
    EXPECT_EQ(bar->GetValue(), 100000 % 101);
    EXPECT_EQ(valueWhenTold, 100000 % 101) << "changes apply before a later message";
    EXPECT_EQ(textWhenTold, u"正在卸载：0");
    EXPECT_FALSE(label->IsVisible());
}

TEST_F(Window, ChangesOnTheMainThreadApplyAtOnce) {
    SkinWindow window("frame.xml");
    window.Open();
    auto* bar = window.Find<CProgressUI>("bar");
    window.manager.PostValue(bar, 40);
    window.manager.PostText(bar, u"40%");
    window.manager.PostVisible(bar, false);
    EXPECT_EQ(bar->GetValue(), 40);
    EXPECT_EQ(bar->GetText(), u"40%");
    EXPECT_FALSE(bar->IsVisible());
}

TEST_F(Window, ChangesForAControlThatIsGoneAreDropped) {
    SkinWindow window("frame.xml");
    window.Open();
    auto* root = window.Find<CContainerUI>("root");
    CControlUI* label = window.Find("label");
    std::thread worker([&] { window.manager.PostText(label, u"late"); });
    worker.join();
    root->Remove(label);
    test::PumpUntilIdle();
    EXPECT_EQ(window.Find("label"), nullptr);
}

}  // namespace
