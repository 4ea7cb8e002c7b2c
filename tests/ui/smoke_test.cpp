#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"
#include "ui/test_support.h"

using namespace ui;
using ui_testing::SkinWindow;

TEST(Smoke, Renders) {
    ui_testing::UseHeadlessOnce();
    ui_testing::UseSkin({{"main.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300" caption="0,0,0,40">
  <Font id="0" name="微软雅黑" size="16" />
  <VerticalLayout bkcolor="#FFF6F7FB" inset="20,20,20,20" childpadding="10">
    <Label name="title" text="送君归去愁不尽，重聚何时？" font="0" height="40" textcolor="#FF1F2340"/>
    <Button name="ok" text="确定" height="40" bkcolor="#FF4C6FFF" hotbkcolor="#FF3D5BE0" textcolor="#FFFFFFFF" borderround="8" tooltip="真的走了"/>
    <RichEdit name="edit" height="80" bordercolor="#FFD0D5E2" borderround="6" textpadding="8,6,8,6" />
    <Progress name="bar" height="12" value="40" bkcolor="#FFE3E7F0" forecolor="#FF4C6FFF" borderround="6"/>
  </VerticalLayout>
</Window>)"}});
    SkinWindow window("main.xml");
    ASSERT_NE(window.Open(), nullptr);
    test::PumpUntilIdle();
    test::Click(window, "edit");
    test::TypeText(window, "你好 world");
    test::Hover(window, "ok");
    test::PumpFor(std::chrono::milliseconds(700));
    EXPECT_EQ(test::ShownToolTip(window), u"真的走了");
    EXPECT_TRUE(test::Screenshot(window, "/tmp/ui-smoke.png"));
}
