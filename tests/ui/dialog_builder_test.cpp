#include "ui/dialog_builder.h"

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/controls.h"
#include "ui/paint_manager.h"

using namespace ui;
using ui_testing::SkinWindow;
using ui_testing::UseSkin;

namespace {

CControlUI* Build(std::string_view file, CPaintManagerUI* manager = nullptr,
                  IDialogBuilderCallback* callback = nullptr) {
    CDialogBuilder builder;
    return builder.Create(file, callback, manager);
}

TEST(DialogBuilder, MakesEachStandardControlWithItsClassName) {
    const std::pair<const char*, const char*> classes[] = {
        {"Control", "ControlUI"},
        {"Label", "LabelUI"},
        {"Text", "TextUI"},
        {"Button", "ButtonUI"},
        {"Option", "OptionUI"},
        {"Progress", "ProgressUI"},
        {"RichEdit", "RichEditUI"},
        {"Container", "ContainerUI"},
        {"VerticalLayout", "VerticalLayoutUI"},
        {"HorizontalLayout", "HorizontalLayoutUI"},
        {"ChildLayout", "ChildLayoutUI"},
    };
    std::string xml = "<VerticalLayout>";
    for (const auto& [element, cls] : classes) {
        xml += "<" + std::string(element) + " name=\"" + element + "\"/>";
    }
    UseSkin({{"all.xml", xml + "</VerticalLayout>"}});
    std::unique_ptr<CControlUI> root(Build("all.xml"));
    ASSERT_NE(root, nullptr);
    for (const auto& [element, cls] : classes) {
        const CControlUI* control = root->FindControl(element);
        ASSERT_NE(control, nullptr) << element;
        EXPECT_EQ(control->GetClass(), cls) << element;
    }
}

TEST(DialogBuilder, AppliesTheAttributesOfEachControl) {
    UseSkin({{"attrs.xml", R"(<HorizontalLayout name="row" inset="1,2,3,4" childpadding="6">
  <Label name="label" text="其他原因（140字以内）：" tooltip="提示" userdata="http://example.invalid/"
         font="3" textcolor="#112233" align="right" valign="bottom" textpadding="5,0,5,0"
         width="120" height="30" padding="4,5,6,7"/>
  <Button name="hidden" visible="false" enabled="false" float="true" pos="10,20,110,60"
          bkcolor="0x80FF0000" bordersize="2" borderround="6,6"/>
  <Option name="check" selected="true" group="g"/>
  <Progress name="bar" min="10" max="20" value="99"/>
  <RichEdit name="edit" maxchar="3" multiline="false"/>
</HorizontalLayout>)"}});
    std::unique_ptr<CControlUI> root(Build("attrs.xml"));
    ASSERT_NE(root, nullptr);
    auto* row = dynamic_cast<CHorizontalLayoutUI*>(root.get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetInset(), (RECT{1, 2, 3, 4}));
    EXPECT_EQ(row->GetChildPadding(), 6);

    auto* label = dynamic_cast<CLabelUI*>(root->FindControl("label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetText(), u"其他原因（140字以内）：");
    EXPECT_EQ(label->GetToolTip(), u"提示");
    EXPECT_EQ(label->GetUserData(), u"http://example.invalid/");
    EXPECT_EQ(label->GetFont(), 3);
    EXPECT_EQ(label->GetTextColor(), 0xFF112233u);
    EXPECT_EQ(label->GetTextStyle() & (DT_CENTER | DT_RIGHT), UINT{DT_RIGHT});
    EXPECT_EQ(label->GetTextStyle() & (DT_VCENTER | DT_BOTTOM), UINT{DT_BOTTOM});
    EXPECT_EQ(label->GetTextPadding(), (RECT{5, 0, 5, 0}));
    EXPECT_EQ(label->GetFixedWidth(), 120);
    EXPECT_EQ(label->GetFixedHeight(), 30);
    EXPECT_EQ(label->GetPadding(), (RECT{4, 5, 6, 7}));
    EXPECT_TRUE(label->IsVisible());

    const CControlUI* hidden = root->FindControl("hidden");
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(hidden->IsVisible());
    EXPECT_FALSE(hidden->IsEnabled());
    EXPECT_TRUE(hidden->IsFloat());
    EXPECT_EQ(hidden->GetFloatPos(), (RECT{10, 20, 110, 60}));
    EXPECT_EQ(hidden->GetFixedWidth(), 100);
    EXPECT_EQ(hidden->GetFixedHeight(), 40);
    EXPECT_EQ(hidden->GetBkColor(), 0x80FF0000u);

    auto* check = dynamic_cast<COptionUI*>(root->FindControl("check"));
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->IsSelected());
    EXPECT_EQ(check->GetGroup(), "g");

    auto* bar = dynamic_cast<CProgressUI*>(root->FindControl("bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetMinValue(), 10);
    EXPECT_EQ(bar->GetMaxValue(), 20);
    EXPECT_EQ(bar->GetValue(), 20) << "kept within the range";

    auto* edit = dynamic_cast<CRichEditUI*>(root->FindControl("edit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->IsMultiLine());
}

TEST(DialogBuilder, ColoursAcceptTheSkinForms) {
    UseSkin({{"c.xml", R"(<Container>
  <Control name="argb" bkcolor="#80112233"/>
  <Control name="rgb" bkcolor="#112233"/>
  <Control name="hex" bkcolor="0xFF445566"/>
  <Control name="bad" bkcolor="red"/>
  <Control name="short" bkcolor="#1234"/>
</Container>)"}});
    std::unique_ptr<CControlUI> root(Build("c.xml"));
    ASSERT_NE(root, nullptr);
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"argb", 0x80112233}, {"rgb", 0xFF112233}, {"hex", 0xFF445566}, {"bad", 0}, {"short", 0}};
    for (const auto& [name, color] : cases) {
        EXPECT_EQ(root->FindControl(name)->GetBkColor(), color) << name;
    }
}

TEST(DialogBuilder, WindowElementGivesTheManagerItsSettingsFontsAndDefaults) {
    UseSkin({{"frame.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="640,480" caption="0,0,0,110" roundcorner="5,6" mininfo="320,200" maxinfo="800,600">
  <Font name="微软雅黑" size="12"/>
  <Font name="微软雅黑" size="14" bold="true" default="true"/>
  <Font id="7" name="Sans" size="28" underline="true" italic="true"/>
  <Default name="Button" value="textcolor=&quot;#FF010203&quot; height=&quot;33&quot;"/>
  <VerticalLayout name="root">
    <Button name="plain"/>
    <Button name="own" height="44"/>
  </VerticalLayout>
</Window>)"}});
    SkinWindow window("frame.xml");
    ASSERT_NE(window.Open(), nullptr);
    CPaintManagerUI& manager = window.manager;
    EXPECT_EQ(manager.GetInitSize(), (SIZE{640, 480}));
    EXPECT_EQ(GetClientRect(window), (RECT{0, 0, 640, 480})) << "the skin's size applies";
    EXPECT_EQ(manager.GetCaptionRect(), (RECT{0, 0, 0, 110}));
    EXPECT_EQ(manager.GetRoundCorner(), (SIZE{5, 6}));
    EXPECT_EQ(manager.GetMinInfo(), (SIZE{320, 200}));
    EXPECT_EQ(manager.GetMaxInfo(), (SIZE{800, 600}));

    EXPECT_EQ(manager.GetFont(0).size, 12);
    EXPECT_EQ(manager.GetFont(0).name, u"微软雅黑");
    EXPECT_EQ(manager.GetFont(1).size, 14);
    EXPECT_TRUE(manager.GetFont(1).bold);
    EXPECT_EQ(manager.GetFont(7).size, 28);
    EXPECT_TRUE(manager.GetFont(7).underline);
    EXPECT_TRUE(manager.GetFont(7).italic);
    EXPECT_EQ(manager.GetFont(-1).size, 14) << "the default font";
    EXPECT_EQ(manager.GetFont(5).size, 14) << "an index without a font is the default";

    auto* plain = window.Find<CButtonUI>("plain");
    auto* own = window.Find<CButtonUI>("own");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(plain->GetTextColor(), 0xFF010203u);
    EXPECT_EQ(plain->GetFixedHeight(), 33);
    EXPECT_EQ(own->GetFixedHeight(), 44) << "the element's own attributes come after the default";

    MINMAXINFO info{};
    LRESULT result = 0;
    manager.MessageHandler(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info), result);
    EXPECT_EQ(info.ptMinTrackSize, (POINT{320, 200}));
    EXPECT_EQ(info.ptMaxTrackSize, (POINT{800, 600}));
}

TEST(DialogBuilder, ChildLayoutsLoadTheirFilesFromTheSameArchive) {
    UseSkin({
        {"main.xml", R"(<Container><ChildLayout name="page" xmlfile="page.xml"/></Container>)"},
        {"page.xml", R"(<VerticalLayout name="pageRoot"><ChildLayout xmlfile="Parts\Row.XML"/>
                        </VerticalLayout>)"},
        {"parts/row.xml", R"(<HorizontalLayout><Button name="deep"/></HorizontalLayout>)"},
    });
    std::unique_ptr<CControlUI> root(Build("main.xml"));
    ASSERT_NE(root, nullptr);
    auto* page = dynamic_cast<CChildLayoutUI*>(root->FindControl("page"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->GetChildLayoutXML(), "page.xml");
    ASSERT_EQ(page->GetCount(), 1);
    EXPECT_EQ(page->GetItemAt(0)->GetName(), "pageRoot");
    const CControlUI* deep = root->FindControl("deep");
    ASSERT_NE(deep, nullptr) << "a Windows path in any case still names the file";
    EXPECT_EQ(deep->GetClass(), "ButtonUI");
}

TEST(DialogBuilder, FindsTheFirstControlOfANameInTreeOrder) {
    UseSkin({{"dup.xml", R"(<VerticalLayout>
  <HorizontalLayout><Label name="twin" text="first"/></HorizontalLayout>
  <Label name="twin" text="second"/>
</VerticalLayout>)"}});
    std::unique_ptr<CControlUI> root(Build("dup.xml"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->FindControl("twin")->GetText(), u"first");
    EXPECT_EQ(root->FindControl("nobody"), nullptr);
}

// A custom control in the way a window's own callback makes one: a container
// whose content is built from another file, without callback or manager.
class Examine : public CContainerUI {
  public:
    Examine() {
        CDialogBuilder builder;
        if (CControlUI* content = builder.Create("examine.xml")) {
            Add(content);
        }
    }
};

class Callback : public IDialogBuilderCallback {
  public:
    CControlUI* CreateControl(std::string_view className) override {
        asked.emplace_back(className);
        return className == "ComputerExamine" ? new Examine : nullptr;
    }
    std::vector<std::string> asked;
};

TEST(DialogBuilder, CallbackMakesCustomControlsAndNullLeavesTheStandardOne) {
    UseSkin({
        {"main.xml", R"(<VerticalLayout><ComputerExamine name="exam"/><Button name="b"/>
                        </VerticalLayout>)"},
        {"examine.xml", R"(<Label name="inside" text="检测"/>)"},
    });
    Callback callback;
    std::unique_ptr<CControlUI> root(Build("main.xml", nullptr, &callback));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(callback.asked,
              (std::vector<std::string>{"VerticalLayout", "ComputerExamine", "Button"}));
    auto* exam = dynamic_cast<Examine*>(root->FindControl("exam"));
    ASSERT_NE(exam, nullptr);
    ASSERT_EQ(exam->GetCount(), 1);
    EXPECT_EQ(exam->GetItemAt(0)->GetText(), u"检测");
    EXPECT_EQ(root->FindControl("b")->GetClass(), "ButtonUI");
}

TEST(DialogBuilder, SaysWhyNothingWasBuilt) {
    UseSkin({
        {"broken.xml", "<VerticalLayout><Button></VerticalLayout>"},
        {"empty.xml", "<Window size=\"10,10\"><Font name=\"x\" size=\"9\"/></Window>"},
        {"loop.xml", R"(<Container name="outer"><ChildLayout xmlfile="loop.xml"/></Container>)"},
        {"unknown.xml",
         R"(<VerticalLayout><Gadget name="g"/><Button name="kept"/></VerticalLayout>)"},
    });
    const std::pair<const char*, const char*> failures[] = {
        {"missing.xml", "no file \"missing.xml\""},
        {"broken.xml", "not well-formed"},
        {"empty.xml", "holds no control"},
    };
    for (const auto& [file, reason] : failures) {
        CDialogBuilder builder;
        testing::internal::CaptureStderr();
        EXPECT_EQ(builder.Create(file), nullptr) << file;
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_NE(builder.GetLastErrorMessage().find(reason), std::string::npos)
            << file << ": " << builder.GetLastErrorMessage();
        EXPECT_NE(told.find(reason), std::string::npos) << told;
    }

    CDialogBuilder builder;
    testing::internal::CaptureStderr();
    std::unique_ptr<CControlUI> looped(builder.Create("loop.xml"));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(looped, nullptr) << "a file that includes itself is built once";
    EXPECT_NE(builder.GetLastErrorMessage().find("includes itself"), std::string::npos);

    testing::internal::CaptureStderr();
    std::unique_ptr<CControlUI> partial(Build("unknown.xml"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("<Gadget>"), std::string::npos);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->FindControl("g"), nullptr);
    EXPECT_NE(partial->FindControl("kept"), nullptr) << "the rest of the skin is built";
}

TEST(DialogBuilder, ReadsTheResourceFolderWhenNoArchiveIsSet) {
    testing_support::TempDir dir;
    dir.Write("skin/Folder.xml", R"(<Label name="fromDisk" text="盘"/>)");
    CPaintManagerUI::SetResourceZip(nullptr, 0);
    CPaintManagerUI::SetResourcePath(dir.path() / "skin");
    std::unique_ptr<CControlUI> root(Build("Folder.xml"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetText(), u"盘");
    CPaintManagerUI::SetResourcePath({});
}

}  // namespace
