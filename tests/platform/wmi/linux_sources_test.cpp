#include "platform/wmi/linux_sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/sysfs.h"
#include "tests/platform/sysfs/sysfs_tree.h"

namespace {

using namespace platform::wmi;
using namespace platform::wmi::linux_sources;
using testing_support::SysfsTree;

std::string Fixture(const char* name) {
    std::ifstream file(std::string(UNINST_SOURCE_DIR) + "/tests/fixtures/inventory/" + name,
                       std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The property as the probes see it; absent gives nothing.
std::optional<Variant> Property(const Instance& instance, std::u16string_view name) {
    Variant value;
    if (instance.Get(name, value) != kOk) {
        return std::nullopt;
    }
    return value;
}

Variant Text(std::u16string_view text) {
    return std::u16string(text);
}
Variant Number(std::int32_t number) {
    return number;
}

TEST(LinuxProcessors, OneInstancePerPhysicalPackage) {
    const auto instances = ProcessorInstances(Fixture("cpuinfo-two-sockets.txt"), 9);
    ASSERT_EQ(instances.size(), 2u);
    for (const auto& instance : instances) {
        EXPECT_EQ(Property(instance, u"Name"), Text(u"Intel(R) Xeon(R) Gold 6132 CPU @ 2.60GHz"));
        EXPECT_EQ(Property(instance, u"Manufacturer"), Text(u"GenuineIntel"));
        EXPECT_EQ(Property(instance, u"ProcessorType"), Number(3));
        EXPECT_EQ(Property(instance, u"Architecture"), Number(9));
    }
}

TEST(LinuxProcessors, EachBlockGivesTheFirstValueOfAKeyWithoutPadding) {
    const auto instances = ProcessorInstances(
        "processor\t: 0\nmodel name\t: First  \nmodel name : Second\nphysical id : 0\n"
        "no colon here\n \t\nprocessor : 1\nphysical id\t: 1\nvendor_id : V\n\n"
        "processor : 2\nphysical id : 0\nvendor_id : W\n",
        9);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(Property(instances[0], u"Name"), Text(u"First"));
    EXPECT_EQ(Property(instances[0], u"Manufacturer"), std::nullopt);
    EXPECT_EQ(Property(instances[1], u"Name"), std::nullopt);
    EXPECT_EQ(Property(instances[1], u"Manufacturer"), Text(u"V"));
}

TEST(LinuxProcessors, WithoutPackagesOneInstanceEvenWithoutAName) {
    const auto arm = ProcessorInstances(Fixture("cpuinfo-arm64.txt"), 12);
    ASSERT_EQ(arm.size(), 1u);
    EXPECT_EQ(Property(arm[0], u"Name"), std::nullopt);
    EXPECT_EQ(Property(arm[0], u"Architecture"), Number(12));
    EXPECT_EQ(ProcessorInstances("", 0).size(), 1u);
}

// The processors come from a part of /proc/cpuinfo where one package
// holds them all: on this machine, what the whole file gives.
TEST(LinuxProcessors, ThePackagesPartGivesWhatTheWholeFileGives) {
    const auto whole = ProcessorInstances(platform::sysfs::ProcessorInfo(), 9);
    const auto part = ProcessorInstances(platform::sysfs::ProcessorPackagesInfo(), 9);
    ASSERT_EQ(part.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        for (const auto* name : {u"Name", u"Manufacturer", u"ProcessorType", u"Architecture"}) {
            EXPECT_EQ(Property(part[i], name), Property(whole[i], name)) << i;
        }
    }
    if (platform::sysfs::ProcessorInfo().find("model name") != std::string::npos) {
        EXPECT_NE(Property(whole[0], u"Name"), std::nullopt);
    }
}

TEST(LinuxComputerSystem, TotalMemoryInBytesAsText) {
    const auto instances = ComputerSystemInstances(Fixture("meminfo.txt"));
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(Property(instances[0], u"TotalPhysicalMemory"), Text(u"25273028608"));
    const auto broken = ComputerSystemInstances("MemFree: 5 kB\n");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(Property(broken[0], u"TotalPhysicalMemory"), std::nullopt);
}

// An SMBIOS memory device structure (type 17) of `length` formatted bytes
// followed by an empty string table.
std::string MemoryDevice(std::uint16_t size, std::uint8_t type, std::uint16_t speed,
                         std::uint8_t length = 0x28, std::uint32_t extendedSize = 0) {
    std::string s(length, '\0');
    s[0] = 17;
    s[1] = static_cast<char>(length);
    const auto word = [&](std::size_t at, std::uint32_t value) {
        s[at] = static_cast<char>(value & 0xFF);
        s[at + 1] = static_cast<char>(value >> 8 & 0xFF);
    };
    word(0x0C, size);
    s[0x12] = static_cast<char>(type);
    if (length >= 0x17) {
        word(0x15, speed);
    }
    if (length >= 0x20) {
        word(0x1C, extendedSize & 0xFFFF);
        word(0x1E, extendedSize >> 16);
    }
    return s + std::string(2, '\0');
}

TEST(LinuxPhysicalMemory, SizeTypeAndSpeedOfAModule) {
    const struct {
        std::string structure;
        std::optional<std::u16string> capacity;
        std::int32_t memoryType;
        std::optional<std::int32_t> speed;
    } cases[] = {
        {MemoryDevice(8192, 0x1A, 3200), u"8589934592", 26, 3200},      // DDR4, MB
        {MemoryDevice(0x8000 | 512, 0x18, 1600), u"524288", 24, 1600},  // DDR3, KB
        {MemoryDevice(0x7FFF, 0x22, 4800, 0x28, 65536), u"68719476736", 34,
         4800},                                                           // DDR5, extended
        {MemoryDevice(0xFFFF, 0x12, 0), std::nullopt, 20, std::nullopt},  // DDR, unknown size
        {MemoryDevice(1024, 0x13, 800, 0x15), u"1073741824", 21, std::nullopt},  // DDR2, old table
        {MemoryDevice(1024, 0x03, 0), u"1073741824", 2, std::nullopt},           // DRAM
        {MemoryDevice(1024, 0x0F, 133), u"1073741824", 17, 133},                 // SDRAM
        {MemoryDevice(1024, 0x02, 100), u"1073741824", 0, 100},                  // Unknown
        {MemoryDevice(1024, 0x16, 100), u"1073741824", 0, 100},                  // reserved
    };
    for (const auto& c : cases) {
        const auto instance = PhysicalMemoryInstance(c.structure);
        ASSERT_TRUE(instance.has_value());
        EXPECT_EQ(Property(*instance, u"Capacity"),
                  c.capacity ? std::optional<Variant>(*c.capacity) : std::nullopt);
        EXPECT_EQ(Property(*instance, u"MemoryType"), Number(c.memoryType));
        EXPECT_EQ(Property(*instance, u"Speed"),
                  c.speed ? std::optional<Variant>(Number(*c.speed)) : std::nullopt);
    }
}

TEST(LinuxPhysicalMemory, EmptySlotsAndOtherStructuresGiveNoModule) {
    EXPECT_EQ(PhysicalMemoryInstance(MemoryDevice(0, 0x1A, 3200)), std::nullopt);
    std::string other = MemoryDevice(8192, 0x1A, 3200);
    other[0] = 16;
    EXPECT_EQ(PhysicalMemoryInstance(other), std::nullopt);
    EXPECT_EQ(PhysicalMemoryInstance(std::string("\x11\x40", 2)), std::nullopt);
}

TEST(LinuxPhysicalMemory, EntriesOfTypeSeventeenInNumberOrder) {
    SysfsTree sys;
    sys.Write("firmware/dmi/entries/17-10/raw", MemoryDevice(2048, 0x1A, 2400));
    sys.Write("firmware/dmi/entries/17-2/raw", MemoryDevice(4096, 0x1A, 3200));
    sys.Write("firmware/dmi/entries/17-3/raw", MemoryDevice(0, 0x1A, 0));
    sys.Write("firmware/dmi/entries/16-0/raw", MemoryDevice(4096, 0x1A, 3200));
    const auto instances = PhysicalMemoryInstances(sys.root());
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(Property(instances[0], u"Capacity"), Text(u"4294967296"));
    EXPECT_EQ(Property(instances[1], u"Capacity"), Text(u"2147483648"));
}

TEST(LinuxDiskDrives, BlockDevicesWithoutVirtualOnes) {
    SysfsTree sys;
    sys.Write("block/sda/size", "976773168\n");
    sys.Write("block/sda/device/vendor", "ATA     \n");
    sys.Write("block/sda/device/model", "Samsung SSD 860 \n");
    sys.Write("block/nvme0n1/size", "2000409264\n");
    sys.Write("block/nvme0n1/device/model", "WDC WDS100T2B0C-00PXH0                  \n");
    const auto pci = sys.AddPciDevice("0000:00:02.0", 0x1af4, 0x1042, 0x018000);
    sys.Write(pci / "virtio1/vendor", "0x1af4\n");
    sys.Link(pci / "virtio1/subsystem", "bus/virtio");
    sys.Link("block/vda/device", pci / "virtio1");
    sys.Write("block/vda/size", "536870912\n");
    sys.Write("block/sr0/size", "0\n");
    for (const char* skipped : {"loop0", "ram0", "zram0", "dm-0"}) {
        sys.Write(std::string("block/") + skipped + "/size", "8\n");
    }
    const auto instances = DiskDriveInstances(sys.root());
    ASSERT_EQ(instances.size(), 4u);
    EXPECT_EQ(Property(instances[0], u"Caption"), Text(u"WDC WDS100T2B0C-00PXH0"));
    EXPECT_EQ(Property(instances[0], u"Size"), Text(u"1024209543168"));
    EXPECT_EQ(Property(instances[1], u"Caption"), Text(u"ATA Samsung SSD 860"));
    EXPECT_EQ(Property(instances[1], u"Size"), Text(u"500107862016"));
    EXPECT_EQ(Property(instances[2], u"Caption"), Text(u"sr0"));
    EXPECT_EQ(Property(instances[3], u"Caption"), Text(u"Red Hat, Inc. Virtio 1.0 block device"));
    EXPECT_EQ(Property(instances[3], u"Size"), Text(u"274877906944"));
}

std::string Edid(const char maker[3], std::uint16_t product) {
    std::string edid("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8);
    edid.resize(128, '\0');
    const unsigned id = static_cast<unsigned>((maker[0] - 'A' + 1) << 10 |
                                              (maker[1] - 'A' + 1) << 5 | (maker[2] - 'A' + 1));
    edid[8] = static_cast<char>(id >> 8);
    edid[9] = static_cast<char>(id & 0xFF);
    edid[10] = static_cast<char>(product & 0xFF);
    edid[11] = static_cast<char>(product >> 8);
    return edid;
}

TEST(LinuxDisplays, ConnectedConnectorsWithModesAndMonitorIds) {
    SysfsTree sys;
    sys.Write("class/drm/card0-HDMI-A-1/status", "connected\n");
    sys.Write("class/drm/card0-HDMI-A-1/modes", "2560x1440\n1920x1080\n1920x1080i\n800x600\n");
    sys.Write("class/drm/card0-HDMI-A-1/edid", Edid("GSM", 0x5B7F));
    sys.Write("class/drm/card0-DP-1/status", "disconnected\n");
    sys.Write("class/drm/card0-eDP-1/status", "connected\n");
    sys.Write("class/drm/card0-eDP-1/modes", "1366x768\n");
    sys.Write("class/drm/card0/dev", "226:0\n");
    sys.Write("class/drm/renderD128/dev", "226:128\n");
    const auto connectors = ConnectedConnectors(sys.root());
    ASSERT_EQ(connectors.size(), 2u);
    EXPECT_EQ(connectors[0].name, "card0-HDMI-A-1");
    EXPECT_EQ(connectors[0].pnpDeviceId, "DISPLAY\\GSM5B7F\\card0-HDMI-A-1");
    ASSERT_EQ(connectors[0].modes.size(), 4u);
    EXPECT_EQ(connectors[0].modes[0].width, 2560u);
    EXPECT_EQ(connectors[0].modes[2].height, 1080u);
    EXPECT_EQ(connectors[1].pnpDeviceId, "DISPLAY\\Default_Monitor\\card0-eDP-1");
}

TEST(LinuxDisplays, MonitorsModesAndDepthFromConnectorsAndTheXScreen) {
    const Connector hdmi{
        "card0-HDMI-A-1", {{2560, 1440, 0}, {1920, 1080, 0}}, "DISPLAY\\GSM5B7F\\card0-HDMI-A-1"};
    const Connector dp{"card0-DP-1", {{1280, 1024, 0}}, "DISPLAY\\DEL4066\\card0-DP-1"};
    const XScreen screen{1920, 1080, 32};

    const Displays both{{hdmi, dp}, screen, 16};
    const auto monitors = DesktopMonitorInstances(both);
    ASSERT_EQ(monitors.size(), 2u);
    // The X screen is the first monitor's current resolution; the others show their preferred mode.
    EXPECT_EQ(Property(monitors[0], u"ScreenWidth"), Number(1920));
    EXPECT_EQ(Property(monitors[0], u"PNPDeviceID"), Text(u"DISPLAY\\GSM5B7F\\card0-HDMI-A-1"));
    EXPECT_EQ(Property(monitors[1], u"ScreenHeight"), Number(1024));
    EXPECT_EQ(CurrentDisplayModes(both).size(), 2u);
    const auto configuration = DisplayConfigurationInstances(both);
    ASSERT_EQ(configuration.size(), 1u);
    EXPECT_EQ(Property(configuration[0], u"BitsPerPel"), Number(32));

    const Displays screenOnly{{}, screen, std::nullopt};
    const auto lone = DesktopMonitorInstances(screenOnly);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(Property(lone[0], u"PNPDeviceID"), std::nullopt);
    EXPECT_EQ(Property(lone[0], u"ScreenHeight"), Number(1080));
    ASSERT_EQ(CurrentDisplayModes(screenOnly).size(), 1u);

    const Displays console{{dp}, std::nullopt, 16};
    EXPECT_EQ(Property(DesktopMonitorInstances(console)[0], u"ScreenWidth"), Number(1280));
    EXPECT_EQ(Property(DisplayConfigurationInstances(console)[0], u"BitsPerPel"), Number(16));

    const Displays none{};
    EXPECT_TRUE(DesktopMonitorInstances(none).empty());
    EXPECT_TRUE(CurrentDisplayModes(none).empty());
    EXPECT_TRUE(DisplayConfigurationInstances(none).empty());
}

TEST(LinuxVideoControllers, PciDisplayDevicesWithMemoryAndDriverVersion) {
    EXPECT_EQ(LargestMemoryRegion(Fixture("pci-resource-gpu.txt")), 0x10000000u);
    EXPECT_EQ(LargestMemoryRegion(""), 0u);

    SysfsTree sys;
    const auto nvidia = sys.AddPciDevice("0000:01:00.0", 0x10de, 0x2503, 0x030000);
    sys.Write(nvidia / "resource", Fixture("pci-resource-gpu.txt"));
    sys.Link(nvidia / "driver", "bus/pci/drivers/nvidia");
    sys.Link("bus/pci/drivers/nvidia/module", "module/nvidia");
    sys.Write("module/nvidia/version", "535.54.03\n");
    const auto virtio = sys.AddPciDevice("0000:00:01.0", 0x1af4, 0x1050, 0x038000);
    sys.Write(virtio / "resource", "0x0000000800000000 0x00000009ffffffff 0x000000000014220c\n");
    sys.Link(virtio / "driver", "bus/pci/drivers/virtio-pci");
    sys.Link("bus/pci/drivers/virtio-pci/module", "module/virtio_pci");
    sys.AddPciDevice("0000:00:1f.3", 0x8086, 0xa348, 0x040300);

    const auto instances = VideoControllerInstances(sys.root(), "6.1.0-18-amd64");
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(Property(instances[0], u"Name"), Text(u"Red Hat, Inc. Virtio 1.0 GPU"));
    // 8 GiB saturates the 32-bit AdapterRAM.
    EXPECT_EQ(Property(instances[0], u"AdapterRAM"), Number(-1));
    EXPECT_EQ(Property(instances[0], u"DriverVersion"), Text(u"6.1.0-18-amd64"));
    EXPECT_EQ(Property(instances[1], u"Name"),
              Text(u"NVIDIA Corporation GA106 [GeForce RTX 3060]"));
    EXPECT_EQ(Property(instances[1], u"AdapterRAM"), Number(0x10000000));
    EXPECT_EQ(Property(instances[1], u"DriverVersion"), Text(u"535.54.03"));

    const auto sound = SoundDeviceInstances(sys.root());
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(Property(sound[0], u"Name"), Text(u"Intel Corporation Cannon Lake PCH cAVS"));
    EXPECT_EQ(Property(sound[0], u"Manufacturer"), Text(u"Intel Corporation"));
}

TEST(LinuxProvider, AnswersForThisMachine) {
    const auto provider = LinuxProvider();
    std::vector<Instance> instances;
    ASSERT_EQ(provider->Query(u"win32_processor", instances), kOk);
    ASSERT_FALSE(instances.empty());
    EXPECT_EQ(Property(instances[0], u"ProcessorType"), Number(3));

    instances.clear();
    ASSERT_EQ(provider->Query(u"Win32_ComputerSystem", instances), kOk);
    ASSERT_EQ(instances.size(), 1u);
    const auto total = Property(instances[0], u"TotalPhysicalMemory");
    ASSERT_TRUE(total.has_value());
    EXPECT_GT(std::stoull(std::string(std::get<std::u16string>(*total).begin(),
                                      std::get<std::u16string>(*total).end())),
              0u);

    instances.clear();
    ASSERT_EQ(provider->Query(u"Win32_DiskDrive", instances), kOk);
    for (const auto& disk : instances) {
        const auto caption = Property(disk, u"Caption");
        ASSERT_TRUE(caption.has_value());
        EXPECT_NE(std::get<std::u16string>(*caption).rfind(u"loop", 0), 0u);
    }
    for (const auto* name :
         {u"Win32_PhysicalMemory", u"Win32_DesktopMonitor", u"Win32_DisplayConfiguration",
          u"Win32_VideoController", u"Win32_SoundDevice"}) {
        instances.clear();
        EXPECT_EQ(provider->Query(name, instances), kOk);
    }
    EXPECT_EQ(provider->Query(u"Win32_Fan", instances), kInvalidClass);
}

}  // namespace
