// The inventory key file: the walk to a category, SubmitType, and the
// hardware readers that run their probes as the file asks.
#include "inventory/key_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "inventory/hardware_probes.h"
#include "platform/wmi.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const fs::path kShippedKeyFile = fs::path(UNINST_SOURCE_DIR) / "resources/SystemInfoKeys.xml";

class KeyFiles : public ::testing::Test {
  protected:
    KeyFile Load(const std::string& text) { return KeyFile(dir_.Write("keys.xml", text)); }
    TempDir dir_;
};

// A hardware group with one category, as the file would hold it.
std::string Hardware(const std::string& categories) {
    return "<pt_SystemInfo><pt_hardware>" + categories + "</pt_hardware></pt_SystemInfo>";
}

TEST_F(KeyFiles, OnlySubmitTypeYesIsProbed) {
    struct Case {
        const char* element;
        bool probed;
    };
    for (const Case& c :
         {Case{R"(<CPU_INFO SubmitType="Yes"/>)", true},
          Case{R"(<CPU_INFO SubmitType="Yes"><item Name="x" SubmitType="No"/></CPU_INFO>)", true},
          Case{R"(<CPU_INFO SubmitType="yes"/>)", false},
          Case{R"(<CPU_INFO SubmitType="YES"/>)", false},
          Case{R"(<CPU_INFO SubmitType="Yes "/>)", false},
          Case{R"(<CPU_INFO SubmitType="No"/>)", false},
          Case{R"(<CPU_INFO SubmitType=""/>)", false}, Case{R"(<CPU_INFO/>)", false},
          Case{R"(<cpu_info SubmitType="Yes"/>)", false},
          // Only the first element of the name counts.
          Case{R"(<CPU_INFO SubmitType="No"/><CPU_INFO SubmitType="Yes"/>)", false},
          Case{R"(<CPU_INFO SubmitType="Yes"/><CPU_INFO SubmitType="No"/>)", true}}) {
        EXPECT_EQ(Load(Hardware(c.element)).SubmitsHardware("CPU_INFO"), c.probed) << c.element;
    }
}

TEST_F(KeyFiles, TheRootIsTakenByPositionAndGroupsByName) {
    EXPECT_TRUE(Load(R"(<?xml version="1.0"?><!-- shipped --><anything><pt_os/>)"
                     R"(<pt_hardware><Memory SubmitType="Yes"/></pt_hardware></anything>)")
                    .SubmitsHardware("Memory"));
    // Categories are looked for in their own group only.
    const KeyFile swapped =
        Load(R"(<r><pt_software><Memory SubmitType="Yes"/></pt_software>)"
             R"(<pt_hardware><Chat_Tools><item Regkey="x"/></Chat_Tools></pt_hardware></r>)");
    EXPECT_FALSE(swapped.SubmitsHardware("Memory"));
    EXPECT_FALSE(swapped.SoftwareRegkeys("Chat_Tools"));
    // A category nested deeper than its group is not found.
    EXPECT_FALSE(Load(Hardware(R"(<x><Memory SubmitType="Yes"/></x>)")).SubmitsHardware("Memory"));
}

TEST_F(KeyFiles, AFileThatCannotBeReadHasNothing) {
    for (const char* text :
         {"", "<r><pt_hardware><Monitor SubmitType=\"Yes\"></pt_hardware></r>",
          "<r/><pt_hardware><Monitor SubmitType=\"Yes\"/></pt_hardware>", "not xml"}) {
        const KeyFile keys = Load(text);
        EXPECT_FALSE(keys.SubmitsHardware("Monitor")) << text;
        EXPECT_FALSE(keys.SoftwareRegkeys("Chat_Tools")) << text;
    }
    const KeyFile missing(dir_.path() / "absent.xml");
    EXPECT_FALSE(missing.SubmitsHardware("Monitor"));
}

TEST_F(KeyFiles, SoftwareRegkeysComeInDocumentOrder) {
    const KeyFile keys = Load(R"(<r><pt_software><Chat_Tools Security_Version="Yes">
        <item Name="a" Regkey="Skype"/><other Regkey="Tom &amp; Jerry"/><item Name="b"/>
        <item Regkey="腾讯QQ"/></Chat_Tools></pt_software></r>)");
    EXPECT_EQ(keys.SoftwareRegkeys("Chat_Tools"),
              (std::vector<std::u16string>{u"Skype", u"Tom & Jerry", u"", u"腾讯QQ"}));
    EXPECT_EQ(Load("<r><pt_software><Chat_Tools/></pt_software></r>").SoftwareRegkeys("Chat_Tools"),
              std::vector<std::u16string>{});
}

TEST_F(KeyFiles, TheShippedFileAsksForEveryCategory) {
    const KeyFile keys(kShippedKeyFile);
    for (const char* category : {"CPU_INFO", "DISK_INFO", "Memory", "Monitor", "Video_Card",
                                 "Netword_Adapter", "SOUND_DEVICE"}) {
        EXPECT_TRUE(keys.SubmitsHardware(category)) << category;
    }
    for (const auto category : kSoftwareCategoryMapOrder) {
        EXPECT_TRUE(keys.SoftwareRegkeys(category)) << category;
    }
    const auto browsers = keys.SoftwareRegkeys("Browser_Software");
    ASSERT_TRUE(browsers);
    ASSERT_EQ(browsers->size(), 19u);
    EXPECT_EQ((*browsers)[7], u"Firefox ");
}

TEST_F(KeyFiles, ALoadedFileIsKeptUntilItChanges) {
    const std::string memory = Hardware(R"(<Memory SubmitType="Yes"/>)");
    const std::string monitor = Hardware(R"(<Monitor SubmitType="Yes"/>)");
    const std::string cpu = Hardware(R"(<CPU_INFO SubmitType="Yes"/>)");
    const fs::path file = dir_.Write("keys.xml", memory);
    const auto first = LoadKeyFile(file);
    EXPECT_TRUE(first->SubmitsHardware("Memory"));
    EXPECT_EQ(LoadKeyFile(file), first);

    // Written in place; replaced by a rename with a file of the same size;
    // removed; made again; another file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << monitor << ' ';
    const auto rewritten = LoadKeyFile(file);
    EXPECT_TRUE(rewritten->SubmitsHardware("Monitor"));
    EXPECT_EQ(LoadKeyFile(file), rewritten);
    ASSERT_EQ(cpu.size(), monitor.size() + 1);
    fs::rename(dir_.Write("new.xml", cpu), file);
    EXPECT_TRUE(LoadKeyFile(file)->SubmitsHardware("CPU_INFO"));
    fs::remove(file);
    EXPECT_FALSE(LoadKeyFile(file)->SubmitsHardware("CPU_INFO"));
    dir_.Write("keys.xml", memory);
    EXPECT_TRUE(LoadKeyFile(file)->SubmitsHardware("Memory"));
    const auto other = LoadKeyFile(dir_.Write("other.xml", monitor));
    EXPECT_TRUE(other->SubmitsHardware("Monitor"));
    EXPECT_TRUE(LoadKeyFile(file)->SubmitsHardware("Memory"));
    // A file kept by a caller stays as it was loaded.
    EXPECT_TRUE(first->SubmitsHardware("Memory"));
}

// The hardware readers against a fixture provider.
class HardwareReaders : public KeyFiles {
  protected:
    void SetUp() override {
        std::stringstream fixture;
        fixture << std::ifstream(fs::path(UNINST_SOURCE_DIR) / "tests/fixtures/statistics/wmi.json")
                       .rdbuf();
        provider_ = platform::wmi::FixtureProvider::Parse(fixture.str());
        ASSERT_NE(provider_, nullptr);
        previous_ = platform::wmi::SetProvider(provider_);
        platform::wmi::Locator locator;
        ASSERT_EQ(locator.ConnectServer(u"root\\CIMV2", wmi_.services), platform::wmi::kOk);
    }
    void TearDown() override { platform::wmi::SetProvider(previous_); }

    // The members that the seven readers leave in a fresh hardware group.
    std::vector<std::string> Collect(const KeyFile& keys) {
        Json::Value group(Json::objectValue);
        for (auto* reader : {ReadCpuInfo, ReadDiskInfo, ReadMemory, ReadMonitor, ReadVideoCard,
                             ReadNetwordAdapter, ReadSoundDevice}) {
            reader(keys, wmi_, group);
        }
        return group.getMemberNames();
    }

    std::shared_ptr<platform::wmi::FixtureProvider> provider_;
    std::shared_ptr<platform::wmi::Provider> previous_;
    WmiConnection wmi_;
};

TEST_F(HardwareReaders, EachCategoryRunsItsProbe) {
    EXPECT_EQ(Collect(KeyFile(kShippedKeyFile)),
              (std::vector<std::string>{"BitsPerPel", "CPU", "Disk", "Disk_File_System", "Memory",
                                        "Memory_Total_Capacity", "Monitor", "Netword_Adapter",
                                        "Sound_Card", "Video_Card"}));
}

TEST_F(HardwareReaders, ACategoryNotAskedForIsNotProbed) {
    std::stringstream shipped;
    shipped << std::ifstream(kShippedKeyFile).rdbuf();
    std::string text = shipped.str();
    const std::string monitor = "<Monitor SubmitType=\"Yes\">";
    text.replace(text.find(monitor), monitor.size(), "<Monitor SubmitType=\"No\">");
    const KeyFile keys = Load(text);
    EXPECT_EQ(ReadMonitor(keys, wmi_, *std::make_unique<Json::Value>()), 0);
    EXPECT_EQ(Collect(keys), (std::vector<std::string>{"CPU", "Disk", "Disk_File_System", "Memory",
                                                       "Memory_Total_Capacity", "Netword_Adapter",
                                                       "Sound_Card", "Video_Card"}));
    EXPECT_EQ(provider_->QueryCount(u"Win32_DesktopMonitor"), 0);
}

TEST_F(HardwareReaders, ItemsDoNotChooseTheMembers) {
    const KeyFile keys = Load(Hardware(R"(<Monitor SubmitType="Yes"/>)"));
    Json::Value group(Json::objectValue);
    EXPECT_EQ(ReadMonitor(keys, wmi_, group), 1);
    EXPECT_EQ(group.getMemberNames(), (std::vector<std::string>{"BitsPerPel", "Monitor"}));
    EXPECT_EQ(ReadCpuInfo(keys, wmi_, group), 0);
}

}  // namespace
