// With GDK_SCALE=2 a window of the skin's size has twice the pixels, and
// input in pixels lands on the controls it points at. Its own program: the
// scale factor is read once, when the toolkit starts.
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/common/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/impl/toolkit.h"
#include "ui/test_support.h"

using namespace ui;

namespace {

TEST(ScaleFactor, ComesFromGdkScaleOrXftDpi) {
    const std::tuple<const char*, std::optional<float>, float> cases[] = {
        {"2", std::nullopt, 2.0f}, {"3", 96.0f, 3.0f},        {nullptr, 144.0f, 1.5f},
        {nullptr, 192.0f, 2.0f},   {nullptr, 96.0f, 1.0f},    {nullptr, std::nullopt, 1.0f},
        {"0", 192.0f, 2.0f},       {"1.5", 120.0f, 1.25f},    {"x", std::nullopt, 1.0f},
        {nullptr, 72.0f, 1.0f},    {"9", std::nullopt, 4.0f},
    };
    for (const auto& [gdk, dpi, expected] : cases) {
        EXPECT_EQ(impl::ScaleFromSettings(gdk, dpi), expected)
            << (gdk != nullptr ? gdk : "(unset)") << " " << dpi.value_or(0);
    }
    EXPECT_EQ(impl::ParseXftDpi("Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n"), 144.0f);
    EXPECT_EQ(impl::ParseXftDpi("Xft.dpi:\t192"), 192.0f);
    EXPECT_EQ(impl::ParseXftDpi("Xcursor.size:\t24\n"), std::nullopt);
    EXPECT_EQ(impl::ParseXftDpi("Xft.dpi:\tnone\n"), std::nullopt);
}

// The wizard's 800 x 495 on screens of several sizes: the asked scale where
// it fits, else the largest quarter step below it that fits, never below 1.
TEST(ScaleFactor, FallsToTheLargestAtWhichTheWindowFits) {
    const std::tuple<float, SIZE, SIZE, float> cases[] = {
        {2.0f, {800, 495}, {1920, 1080}, 2.0f}, {2.0f, {800, 495}, {1600, 990}, 2.0f},
        {1.5f, {800, 495}, {1920, 1080}, 1.5f}, {1.0f, {800, 495}, {3840, 2160}, 1.0f},
        {2.0f, {800, 495}, {1280, 1024}, 1.5f}, {2.0f, {800, 495}, {1599, 990}, 1.75f},
        {2.0f, {800, 495}, {1920, 989}, 1.75f}, {3.0f, {800, 495}, {1920, 1050}, 2.0f},
        {1.25f, {800, 495}, {1000, 600}, 1.0f}, {2.0f, {800, 495}, {1024, 768}, 1.25f},
        {2.0f, {800, 495}, {640, 480}, 1.0f},   {1.0f, {800, 495}, {640, 480}, 1.0f},
        {2.0f, {800, 495}, {0, 0}, 1.0f},
    };
    for (const auto& [asked, window, work, expected] : cases) {
        EXPECT_EQ(impl::FittingScale(asked, window, work), expected)
            << asked << " " << work.cx << "x" << work.cy;
    }
}

TEST(ScaleFactor, DoublesThePixelsOfAWindow) {
    setenv("GDK_SCALE", "2", 1);
    test::UseHeadless();
    ui_testing::UseSkin({{"s.xml", R"(<Window size="300,200">
<VerticalLayout inset="10,10,10,10">
  <Label height="40" text="放大" font="0"/>
  <Button name="b" height="50" bkcolor="#FF4F46E5" text="按钮"/>
</VerticalLayout></Window>)"}});
    ui_testing::SkinWindow window("s.xml");
    ASSERT_NE(window.Open(), nullptr);
    EXPECT_EQ(GetScaleFactor(), 2.0f);
    EXPECT_EQ(GetClientRect(window), (RECT{0, 0, 300, 200})) << "controls keep the skin's units";
    testing_support::TempDir dir;
    ASSERT_TRUE(test::Screenshot(window, dir.path() / "big.png"));
    SDL_Surface* shot = IMG_Load((dir.path() / "big.png").c_str());
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->w, 600);
    EXPECT_EQ(shot->h, 400);
    SDL_FreeSurface(shot);

    // The button lies at 10..290 x 50..100 in skin units: pixels 20..580 x 100..200.
    ASSERT_TRUE(test::ClickAtPixel(window, 300, 150));
    ASSERT_FALSE(window.notes.empty());
    EXPECT_EQ(window.notes.back(), (std::pair<std::string, std::string>{"click", "b"}));
}

}  // namespace
