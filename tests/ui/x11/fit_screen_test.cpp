// A scaled window on a screen too small for it at the asked scale: with
// GDK_SCALE=2 the wizard's 800 x 495 would be 1600 x 990 pixels on a screen
// of 1280 x 1024, its close button off the screen. A program of its own: the
// scale is read once, when the toolkit starts, and the screen is smaller
// than the other X tests'.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "tests/ui/ui_fixture.h"
#include "tests/ui/x11/x_server.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::Output;

namespace {

// xdotool's geometry of the window: X, Y, WIDTH, HEIGHT (screen pixels)...
std::map<std::string, int> Geometry(const std::string& id) {
    std::map<std::string, int> values;
    std::string shell = Output({"xdotool", "getwindowgeometry", "--shell", id}) + "\n";
    for (std::size_t at = 0, end = 0; (end = shell.find('\n', at)) != std::string::npos;
         at = end + 1) {
        const std::string line = shell.substr(at, end - at);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
        }
    }
    return values;
}

TEST(ScaledWindow, ShrinksItsScaleToFitTheScreenAndIsCentredThere) {
    setenv("GDK_SCALE", "2", 1);
    std::string why;
    const auto server = ui_testing::XServer::Start(why, "1280x1024x24");
    if (server == nullptr) {
        GTEST_SKIP() << "no X server for the display backend: " << why;
    }
    ASSERT_TRUE(IsDisplayAvailable());
    ui_testing::UseSkin({{"fit.xml", R"(<Window size="800,495">
<Container bkcolor="#FFF6F7FB">
  <Button name="close" float="true" pos="760,0,800,40" bkcolor="#FF4F46E5"/>
</Container></Window>)"}});
    ui_testing::SkinWindow window("fit.xml");
    // As the wizard starts: made at another size, then the skin's.
    ASSERT_NE(window.Create(nullptr, u"卸载程序", WS_VISIBLE, 0, 0, 0, 800, 572), nullptr);
    window.CenterWindow();
    const std::string id = ui_testing::WaitForTestWindow();
    ASSERT_FALSE(id.empty());
    test::PumpFor(std::chrono::milliseconds(300));

    EXPECT_EQ(GetScaleFactor(), 1.5f) << "the largest quarter step at which 800 x 495 fits";
    EXPECT_EQ(GetClientRect(window), (RECT{0, 0, 800, 495})) << "controls keep the skin's units";
    const std::map<std::string, int> at = Geometry(id);
    ASSERT_TRUE(at.contains("X") && at.contains("Y") && at.contains("WIDTH") &&
                at.contains("HEIGHT"))
        << Output({"xdotool", "getwindowgeometry", "--shell", id});
    EXPECT_EQ(at.at("WIDTH"), 1200);
    EXPECT_EQ(at.at("HEIGHT"), 743);
    const int right = 1280 - at.at("X") - at.at("WIDTH");
    const int bottom = 1024 - at.at("Y") - at.at("HEIGHT");
    EXPECT_GE(at.at("X"), 0);
    EXPECT_GE(at.at("Y"), 0);
    EXPECT_GE(right, 0);
    EXPECT_GE(bottom, 0);
    EXPECT_LE(std::abs(at.at("X") - right), 1) << "centred across";
    EXPECT_LE(std::abs(at.at("Y") - bottom), 1) << "centred down";

    // The close button in the top right corner takes a click on the screen.
    const int x = at.at("X") + at.at("WIDTH") - 30;
    const int y = at.at("Y") + 30;
    ui_testing::Drive({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    const std::pair<std::string, std::string> click{"click", "close"};
    EXPECT_TRUE(ui_testing::PumpUntil([&] {
        return std::find(window.notes.begin(), window.notes.end(), click) != window.notes.end();
    }));
}

}  // namespace
