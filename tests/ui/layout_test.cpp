#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"
#include "ui/controls.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;
using ui_testing::UseSkin;

namespace {

struct Expected {
    const char* name;
    RECT pos;
};

void ExpectPositions(SkinWindow& window, std::initializer_list<Expected> expected) {
    test::PumpUntilIdle();
    for (const auto& [name, pos] : expected) {
        const CControlUI* control = window.Find(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(control->GetPos(), pos) << name;
    }
}

using Layout = testing::Test;

TEST_F(Layout, VerticalGivesFixedHeightsAndSharesTheRest) {
    UseSkin({{"v.xml", R"(<Window size="400,300">
<VerticalLayout name="root" inset="10,20,10,20" childpadding="5">
  <Control name="fixed" height="50"/>
  <Control name="auto1"/>
  <Control name="narrow" width="100" height="30" padding="7,3,0,2"/>
  <Control name="auto2"/>
</VerticalLayout></Window>)"}});
    SkinWindow window("v.xml");
    ASSERT_NE(window.Open(), nullptr);
    // Inner area 10..390 x 20..280 (260 high); fixed 50 + 30 + pads 5 + gaps 15 = 100,
    // so the two others share 160.
    ExpectPositions(window, {{"root", {0, 0, 400, 300}},
                             {"fixed", {10, 20, 390, 70}},
                             {"auto1", {10, 75, 390, 155}},
                             {"narrow", {17, 163, 117, 193}},
                             {"auto2", {10, 200, 390, 280}}});
}

TEST_F(Layout, HorizontalGivesFixedWidthsAndSharesTheRest) {
    UseSkin({{"h.xml", R"(<Window size="400,100">
<HorizontalLayout inset="0,10,0,10" childpadding="10">
  <Control name="a" width="100"/>
  <Control name="b"/>
  <Control name="c" width="50" height="20" padding="5,4,5,0"/>
</HorizontalLayout></Window>)"}});
    SkinWindow window("h.xml");
    ASSERT_NE(window.Open(), nullptr);
    ExpectPositions(
        window, {{"a", {0, 10, 100, 90}}, {"b", {110, 10, 330, 90}}, {"c", {345, 14, 395, 34}}});
}

TEST_F(Layout, FloatingChildrenSitAtTheirPlaceInTheParent) {
    UseSkin({{"f.xml", R"(<Window size="800,495">
<Container name="root">
  <ChildLayout name="page" xmlfile="page.xml" pos="0,110,800,495" float="true"/>
  <Button name="close" pos="755,0,790,35" float="true"/>
</Container></Window>)"},
             {"page.xml", R"(<VerticalLayout name="pageRoot" inset="40,10,40,0">
  <Button name="inner" height="40"/>
  <Control name="dot" float="true" pos="5,5,15,15"/>
</VerticalLayout>)"}});
    SkinWindow window("f.xml");
    ASSERT_NE(window.Open(), nullptr);
    ExpectPositions(window, {{"page", {0, 110, 800, 495}},
                             {"pageRoot", {0, 110, 800, 495}},
                             {"inner", {40, 120, 760, 160}},
                             {"dot", {5, 115, 15, 125}},
                             {"close", {755, 0, 790, 35}}});
}

TEST_F(Layout, HiddenChildrenLeaveTheFlowAndComeBack) {
    UseSkin({{"hide.xml", R"(<Window size="200,300">
<VerticalLayout>
  <Control name="first" height="40"/>
  <Control name="middle" height="60"/>
  <Control name="last" height="40"/>
</VerticalLayout></Window>)"}});
    SkinWindow window("hide.xml");
    ASSERT_NE(window.Open(), nullptr);
    ExpectPositions(window, {{"last", {0, 100, 200, 140}}});
    window.Find("middle")->SetVisible(false);
    ExpectPositions(window, {{"last", {0, 40, 200, 80}}});
    window.Find("middle")->SetVisible(true);
    ExpectPositions(window, {{"middle", {0, 40, 200, 100}}, {"last", {0, 100, 200, 140}}});
}

TEST_F(Layout, FindsTheTopmostControlUnderAPoint) {
    UseSkin({{"top.xml", R"(<Window size="200,200">
<Container name="root">
  <Button name="under" float="true" pos="0,0,100,100"/>
  <Label name="over" float="true" pos="50,50,150,150"/>
  <Container name="glass" float="true" pos="0,150,200,200" mouse="false">
    <Button name="through" float="true" pos="0,0,20,20"/>
  </Container>
  <Button name="gone" float="true" pos="150,0,200,50" visible="false"/>
</Container></Window>)"}});
    SkinWindow window("top.xml");
    ASSERT_NE(window.Open(), nullptr);
    test::PumpUntilIdle();
    const std::pair<POINT, const char*> cases[] = {
        {{10, 10}, "under"},   {{60, 60}, "over"},   {{120, 120}, "over"},
        {{5, 155}, "through"}, {{100, 180}, "root"}, {{170, 20}, "root"},
    };
    for (const auto& [pt, name] : cases) {
        const CControlUI* found = window.manager.FindControl(pt);
        ASSERT_NE(found, nullptr) << pt.x << "," << pt.y;
        EXPECT_EQ(found->GetName(), name) << pt.x << "," << pt.y;
    }
}

}  // namespace
