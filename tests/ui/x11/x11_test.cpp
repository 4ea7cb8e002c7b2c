// The display backend on a real X server: the window as the desktop sees
// it, real input through XTEST, the window manager's close request, and an
// idle loop asleep in SDL_WaitEvent. No window manager runs: SDL waits for
// its windows to show, and one that is still starting may keep them.
// GoogleTest first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <time.h>

#include <thread>

#include "platform/wmi/linux_sources.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/x11/x_server.h"
#include "ui/impl/toolkit.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::Drive;
using ui_testing::Output;
using ui_testing::PumpUntil;
using ui_testing::SkinWindow;
using ui_testing::TestWindowId;

namespace {

const char* const kSkin = R"(<Window size="400,300" caption="0,0,0,60">
<Container name="root" bkcolor="#FFF6F7FB">
  <Button name="b" float="true" pos="100,150,300,200" text="按钮" bkcolor="#FF4F46E5"/>
</Container></Window>)";

// The type of the window's WM_NAME and its text as X clients decode it.
std::pair<std::string, std::string> WmName(const std::string& id) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return {};
    }
    std::pair<std::string, std::string> name;
    XTextProperty property{};
    if (XGetWMName(display, std::stoul(id), &property) != 0) {
        char* type = XGetAtomName(display, property.encoding);
        name.first = type;
        XFree(type);
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(display, &property, &list, &count) == Success &&
            count == 1) {
            name.second = list[0];
        }
        if (list != nullptr) {
            XFreeStringList(list);
        }
        XFree(property.value);
    }
    XCloseDisplay(display);
    return name;
}

class X11 : public testing::Test {
  protected:
    void SetUp() override {
        // One server for the program: SDL stays connected to it until the end.
        static std::string why;
        static std::unique_ptr<ui_testing::XServer> server = ui_testing::XServer::Start(why);
        server_ = server.get();
        if (server_ == nullptr) {
            GTEST_SKIP() << "no X server for the display backend: " << why;
        }
        ASSERT_TRUE(IsDisplayAvailable());
        ui_testing::UseSkin({{"x.xml", kSkin}});
    }

    // Opens the window (its top 60 pixels are the caption) and waits until
    // the X server shows it.
    HWND Open(SkinWindow& window) {
        window.filter = [&window](UINT message, WPARAM, LPARAM lParam) {
            return ui_testing::CaptionHitTest(window, message, lParam);
        };
        const HWND hwnd = window.Create(nullptr, u"卸载程序", WS_VISIBLE, 0, 0, 0, 400, 300);
        window.CenterWindow();
        ui_testing::WaitForTestWindow();
        // The server settles the new window's state (focus, exposure) first.
        test::PumpFor(std::chrono::milliseconds(300));
        return hwnd;
    }

    ui_testing::XServer* server_ = nullptr;
};

TEST_F(X11, TheDesktopSeesTheWindowAndItsClicksArrive) {
    SkinWindow window("x.xml");
    ASSERT_NE(Open(window), nullptr);
    const std::string id = TestWindowId();
    ASSERT_FALSE(id.empty()) << "the class names the window";
    EXPECT_EQ(Output({"xdotool", "getwindowname", id}), "卸载程序");
    EXPECT_EQ(Output({"xdotool", "search", "--classname", "UITestWindow"}), id);
    Output({"xdotool", "mousemove", "--window", id, "200", "175", "click", "1"});
    const std::pair<std::string, std::string> click{"click", "b"};
    EXPECT_TRUE(PumpUntil([&] {
        return std::find(window.notes.begin(), window.notes.end(), click) != window.notes.end();
    }));
}

// WM_NAME holds the title as ICCCM says, so that the X tools that read it
// (xdotool's search, pagers) see it: COMPOUND_TEXT unless Latin-1 holds it.
TEST_F(X11, WmNameIsTheTitleEncodedForXClients) {
    SkinWindow window("x.xml");
    ASSERT_NE(Open(window), nullptr);
    const std::string id = TestWindowId();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(WmName(id), (std::pair<std::string, std::string>{"COMPOUND_TEXT", "卸载程序"}));
    EXPECT_EQ(Output({"xdotool", "search", "--name", "卸载程序"}), id);
    const std::tuple<std::u16string, std::string, std::string> titles[] = {
        {u"卸载完成 «游戏»", "COMPOUND_TEXT", "卸载完成 «游戏»"},
        {u"Café", "STRING", "Café"},
    };
    for (const auto& [title, type, text] : titles) {
        SetWindowText(window, title);
        EXPECT_EQ(WmName(id), (std::pair<std::string, std::string>{type, text}));
    }
}

// Xlib is loaded at run time; what the toolkit and the display classes ask
// of it comes from the server as it is: the server's resources, and its
// screen of 1280 x 800 at depth 24, stored in 32 bits a pixel.
TEST_F(X11, XlibLoadedAtRunTimeReadsTheDpiAndTheScreen) {
    ui_testing::SetResources("Xft.antialias:\t1\nXft.dpi:\t144\n");
    EXPECT_EQ(impl::ReadXftDpi(), 144.0f);
    ui_testing::SetResources("Xcursor.size:\t24\n");
    EXPECT_EQ(impl::ReadXftDpi(), std::nullopt);

    const auto screen = platform::wmi::linux_sources::ReadXScreen();
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->width, 1280u);
    EXPECT_EQ(screen->height, 800u);
    EXPECT_EQ(screen->bitsPerPel, 32u);
}

TEST_F(X11, TheIdleLoopSleepsInSdlWaitEvent) {
    SkinWindow window("x.xml");
    ASSERT_NE(Open(window), nullptr);
    test::PumpFor(std::chrono::milliseconds(300));
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        PostQuitMessage(2);
    });
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 2);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    waker.join();
    const double used = static_cast<double>(after.tv_sec - before.tv_sec) +
                        static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(used, 0.05) << used << " s of CPU in two idle seconds";
}

// What a window manager sends for its close button arrives as SC_CLOSE, and
// so does Alt+F4 typed on a server without one; the window decides.
TEST_F(X11, CloseRequestsAreScClose) {
    SkinWindow window("x.xml");
    std::vector<WPARAM> commands;
    ASSERT_NE(Open(window), nullptr);
    const auto hitTest = window.filter;
    window.filter = [&](UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_SYSCOMMAND) {
            commands.push_back(wParam);
            return 0;
        }
        return hitTest(message, wParam, lParam);
    };
    const std::string id = TestWindowId();
    ui_testing::SendDeleteWindow(std::stoul(id));
    EXPECT_TRUE(PumpUntil([&] { return commands.size() == 1; }));
    Drive({"xdotool", "windowfocus", "--sync", id});
    Drive({"xdotool", "key", "alt+F4"});
    EXPECT_TRUE(PumpUntil([&] { return commands.size() == 2; }));
    EXPECT_EQ(commands, (std::vector<WPARAM>{SC_CLOSE, SC_CLOSE}));
    EXPECT_TRUE(IsWindow(window));
}

}  // namespace
