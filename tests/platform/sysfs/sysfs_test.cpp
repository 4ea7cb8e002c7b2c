#include "platform/sysfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"
#include "tests/platform/sysfs/sysfs_tree.h"

namespace {

using testing_support::SysfsTree;

TEST(SysfsFiles, LinesAndNumbers) {
    SysfsTree sys;
    sys.Write("hex", "0x8086\n");
    sys.Write("decimal", "  1024\n");
    sys.Write("negative", "-1\n");
    sys.Write("text", "connected\n");
    sys.Write("empty", "");
    EXPECT_EQ(platform::sysfs::ReadLine(sys.root() / "text"), "connected");
    EXPECT_EQ(platform::sysfs::ReadLine(sys.root() / "empty"), "");
    EXPECT_EQ(platform::sysfs::ReadLine(sys.root() / "missing"), std::nullopt);
    EXPECT_EQ(platform::sysfs::ReadNumber(sys.root() / "hex"), 0x8086);
    EXPECT_EQ(platform::sysfs::ReadNumber(sys.root() / "decimal"), 1024);
    EXPECT_EQ(platform::sysfs::ReadNumber(sys.root() / "negative"), -1);
    EXPECT_EQ(platform::sysfs::ReadNumber(sys.root() / "text"), std::nullopt);
    EXPECT_EQ(platform::sysfs::ReadNumber(sys.root() / "empty"), std::nullopt);
    // Files of a page and beyond come whole, as /proc's larger ones do.
    for (const std::size_t size : {4095, 4096, 4097, 8192, 20000}) {
        std::string text(size, 'x');
        text[size / 2] = 'y';
        sys.Write("large", text);
        EXPECT_EQ(platform::sysfs::ReadFile(sys.root() / "large"), text) << size;
    }
}

TEST(SysfsFiles, AnAttributeThatRefusesReadingIsMissing) {
    // The speed of a link that is down answers EINVAL to read().
    if (!std::filesystem::exists("/sys/class/net/lo/speed")) {
        GTEST_SKIP() << "no loopback interface in /sys";
    }
    EXPECT_EQ(platform::sysfs::ReadFile("/sys/class/net/lo/speed"), std::nullopt);
}

TEST(SysfsFiles, CpuListsCountTheirProcessors) {
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"0", 1},          {"0-14", 15},   {"0,2-3,8-11", 7}, {"", 0},
        {"3-1", std::nullopt}, {"0-", std::nullopt}, {"0,,1", std::nullopt},
        {"a", std::nullopt},   {"1 2", std::nullopt}, {"0-1-2", std::nullopt},
    };
    for (const auto& [list, count] : cases) {
        EXPECT_EQ(platform::sysfs::CountCpuList(list), count) << list;
    }
}

// Every line of `text` but the clock's, which moves between two readings.
std::string WithoutClock(const std::string& text) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        if (text.compare(start, 7, "cpu MHz") != 0) {
            kept.append(text, start, end - start);
        }
        start = end;
    }
    return kept;
}

// The parts read alone are what the whole file says, on this machine.
TEST(ProcessorInfo, TheFirstRecordAndThePackagesAreTheWholeFilesOwn) {
    const std::string& whole = platform::sysfs::ProcessorInfo();
    const std::string& first = platform::sysfs::FirstProcessorInfo();
    if (whole.empty()) {
        GTEST_SKIP() << "no /proc/cpuinfo here";
    }
    const std::size_t end = whole.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    if (&first != &whole) {
        ASSERT_THAT(first, ::testing::StartsWith("processor"));
        EXPECT_EQ(WithoutClock(first), WithoutClock(whole.substr(0, end + 2)));
    }
    EXPECT_EQ(&platform::sysfs::FirstProcessorInfo(), &first);  // read once

    const std::string& packages = platform::sysfs::ProcessorPackagesInfo();
    ASSERT_TRUE(&packages == &first || &packages == &whole);
    if (&packages == &first) {
        // One package: every processor of the whole file names the first one's.
        const std::size_t at = first.find("\nphysical id\t: ");
        ASSERT_NE(at, std::string::npos);
        const std::string line = first.substr(at, first.find('\n', at + 1) - at);
        std::size_t processors = 1;  // the first one starts the file
        std::size_t named = 0;
        for (std::size_t i = 0; (i = whole.find("\nprocessor\t: ", i)) != std::string::npos; ++i) {
            ++processors;
        }
        for (std::size_t i = 0; (i = whole.find(line + "\n", i)) != std::string::npos; ++i) {
            ++named;
        }
        EXPECT_EQ(named, processors);
    }
}

TEST(PciDevices, ListedInAddressOrderAndFoundFromADeviceBelowThem) {
    SysfsTree sys;
    sys.AddPciDevice("0000:00:03.0", 0x1af4, 0x1041, 0x020000);
    const auto gpu = sys.AddPciDevice("0000:00:02.0", 0x10de, 0x2503, 0x030000);
    sys.Write("devices/pci0000:00/0000:00:03.0/virtio2/vendor", "0x1af4\n");
    sys.Link("devices/pci0000:00/0000:00:03.0/virtio2/subsystem", "bus/virtio");
    sys.Link("class/net/eth0/device", "devices/pci0000:00/0000:00:03.0/virtio2");

    const auto devices = platform::sysfs::ListPciDevices(sys.root());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].vendor, 0x10de);
    EXPECT_EQ(devices[0].device, 0x2503);
    EXPECT_EQ(devices[0].classCode, 0x030000u);
    EXPECT_EQ(devices[1].device, 0x1041);

    const auto nic = platform::sysfs::PciDeviceOf(sys.root() / "class/net/eth0/device");
    ASSERT_TRUE(nic.has_value());
    EXPECT_EQ(nic->vendor, 0x1af4);
    EXPECT_EQ(nic->device, 0x1041);
    // A USB adapter below a PCI host controller is not that controller.
    const auto host = sys.AddPciDevice("0000:00:14.0", 0x8086, 0xa36d, 0x0c0330);
    sys.Link(host / "usb1/1-1/1-1:1.0/subsystem", "bus/usb");
    sys.Link("class/net/usb0/device", host / "usb1/1-1/1-1:1.0");
    EXPECT_EQ(platform::sysfs::PciDeviceOf(sys.root() / "class/net/usb0/device"), std::nullopt);
    EXPECT_EQ(platform::sysfs::PciDeviceOf(sys.root() / "devices"), std::nullopt);
    EXPECT_EQ(platform::sysfs::PciDeviceOf(sys.root() / "nowhere"), std::nullopt);
}

TEST(PciDevices, TheUeventGivesWhatTheThreeFilesGive) {
    // A function with only its uevent, one whose uevent lacks the numbers
    // (read from its files instead), and two with damaged ones.
    SysfsTree sys;
    sys.Write(
        "devices/pci0000:00/0000:00:01.0/uevent",
        "DRIVER=snd_hda_intel\nPCI_CLASS=40300\nPCI_ID=8086:A348\nPCI_SLOT_NAME=0000:00:01.0\n");
    sys.Link("bus/pci/devices/0000:00:01.0", "devices/pci0000:00/0000:00:01.0");
    sys.AddPciDevice("0000:00:02.0", 0x10de, 0x2503, 0x030000);
    sys.Write("devices/pci0000:00/0000:00:02.0/uevent", "DRIVER=nvidia\n");
    sys.AddPciDevice("0000:00:03.0", 0x1af4, 0x1041, 0x020000);
    sys.Write("devices/pci0000:00/0000:00:03.0/uevent", "PCI_CLASS=20000\nPCI_ID=1AF4\n");
    sys.AddPciDevice("0000:00:04.0", 0x8086, 0x1237, 0x060000);
    sys.Write("devices/pci0000:00/0000:00:04.0/uevent", "PCI_CLASS=100000000\nPCI_ID=8086:1237\n");
    const auto devices = platform::sysfs::ListPciDevices(sys.root());
    ASSERT_EQ(devices.size(), 4u);
    const struct {
        std::uint16_t vendor;
        std::uint16_t device;
        std::uint32_t classCode;
    } expected[] = {
        {0x8086, 0xa348, 0x040300},
        {0x10de, 0x2503, 0x030000},
        {0x1af4, 0x1041, 0x020000},
        {0x8086, 0x1237, 0x060000},
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].vendor, expected[i].vendor) << i;
        EXPECT_EQ(devices[i].device, expected[i].device) << i;
        EXPECT_EQ(devices[i].classCode, expected[i].classCode) << i;
    }
}

TEST(PciDevices, OnThisMachineTheUeventAgreesWithTheFiles) {
    const auto devices = platform::sysfs::ListPciDevices("/sys");
    if (devices.empty()) {
        GTEST_SKIP() << "no PCI devices in /sys";
    }
    // The same functions with only their three files, in a tree of our own.
    SysfsTree copy;
    for (const auto& device : devices) {
        const auto address = device.folder.filename().string();
        const auto folder = "devices/" + address;
        for (const char* file : {"vendor", "device", "class"}) {
            copy.Write(folder + "/" + file,
                       platform::sysfs::ReadFile(device.folder / file).value_or(""));
        }
        copy.Link("bus/pci/devices/" + address, folder);
    }
    // Listed again, the functions kept from the first listing (sysfs only)
    // and those of the copy, read anew, agree.
    const auto again = platform::sysfs::ListPciDevices("/sys");
    const auto fromFiles = platform::sysfs::ListPciDevices(copy.root());
    ASSERT_EQ(fromFiles.size(), devices.size());
    ASSERT_EQ(again.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        for (const auto* other : {&fromFiles[i], &again[i]}) {
            EXPECT_EQ(devices[i].vendor, other->vendor) << devices[i].folder;
            EXPECT_EQ(devices[i].device, other->device) << devices[i].folder;
            EXPECT_EQ(devices[i].classCode, other->classCode) << devices[i].folder;
        }
        EXPECT_EQ(devices[i].folder, again[i].folder);
    }
}

TEST(PciDevices, OnThisMachineADeviceKeepsItsFunctionWhenAskedAgain) {
    std::vector<std::filesystem::path> folders;
    for (const char* listing : {"/sys/class/net", "/sys/block"}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(listing, error)) {
            folders.push_back(entry.path() / "device");
        }
    }
    const auto functions = platform::sysfs::ListPciDevices("/sys");
    int found = 0;
    for (const auto& folder : folders) {
        const auto first = platform::sysfs::PciDeviceOf(folder);
        const auto again = platform::sysfs::PciDeviceOf(folder);
        ASSERT_EQ(first.has_value(), again.has_value()) << folder;
        if (!first) {
            continue;
        }
        ++found;
        EXPECT_EQ(first->folder, again->folder) << folder;
        const auto listed = std::find_if(functions.begin(), functions.end(), [&](const auto& f) {
            return f.folder.filename() == first->folder.filename();
        });
        ASSERT_NE(listed, functions.end()) << first->folder;
        for (const auto* device : {&*first, &*again}) {
            EXPECT_EQ(device->vendor, listed->vendor) << folder;
            EXPECT_EQ(device->device, listed->device) << folder;
            EXPECT_EQ(device->classCode, listed->classCode) << folder;
        }
    }
    if (found == 0) {
        GTEST_SKIP() << "no disk or interface on a PCI function here";
    }
}

TEST(PciNames, ComeFromPciIds) {
    // Read ahead while two threads ask at once.
    platform::sysfs::ReadPciIdsAhead();
    std::string other;
    std::thread asking([&other] { other = platform::sysfs::PciVendorName(0x10de); });
    EXPECT_EQ(platform::sysfs::PciDeviceName(0x10de, 0x2503),
              "NVIDIA Corporation GA106 [GeForce RTX 3060]");
    asking.join();
    EXPECT_EQ(other, "NVIDIA Corporation");
    EXPECT_EQ(platform::sysfs::PciDeviceName(0x10de, 0x2503),
              "NVIDIA Corporation GA106 [GeForce RTX 3060]");
    EXPECT_EQ(platform::sysfs::PciDeviceName(0x1af4, 0x1042),
              "Red Hat, Inc. Virtio 1.0 block device");
    EXPECT_EQ(platform::sysfs::PciVendorName(0x8086), "Intel Corporation");
    // A device that pci.ids lacks is named by its number.
    EXPECT_EQ(platform::sysfs::PciDeviceName(0x8086, 0xfffe), "Intel Corporation Device fffe");
}

// Each case runs in a child process, since the lookup serves the whole process.
TEST(PciNamesDeathTest, ComeFromTheGivenIdsFileAndADamagedOneEndsNothing) {
    testing_support::TempDir dir;
    const auto good = dir.Write("good.ids", "1234  Quill Vendor\n\t5678  Quill Device\n");
    EXPECT_EXIT(
        {
            platform::sysfs::UsePciIdsFile(good);
            std::_Exit(platform::sysfs::PciDeviceName(0x1234, 0x5678) == "Quill Vendor Quill Device"
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
    // Read ahead on a thread of its own, and asked for while it is read.
    EXPECT_EXIT(
        {
            platform::sysfs::UsePciIdsFile(good);
            platform::sysfs::ReadPciIdsAhead();
            const bool atOnce =
                platform::sysfs::PciDeviceName(0x1234, 0x5678) == "Quill Vendor Quill Device";
            platform::sysfs::UsePciIdsFile(good);
            platform::sysfs::ReadPciIdsAhead();
            platform::sysfs::ReadPciIdsAhead();
            std::_Exit(atOnce && platform::sysfs::PciVendorName(0x1234) == "Quill Vendor" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Names given before are not kept across another file.
    const auto other = dir.Write("other.ids", "1234  Quill Vendor\n\t5678  Other Device\n");
    EXPECT_EXIT(
        {
            platform::sysfs::UsePciIdsFile(good);
            const bool first =
                platform::sysfs::PciDeviceName(0x1234, 0x5678) == "Quill Vendor Quill Device" &&
                platform::sysfs::PciDeviceName(0x1234, 0x5678) == "Quill Vendor Quill Device";
            platform::sysfs::UsePciIdsFile(other);
            std::_Exit(first && platform::sysfs::PciDeviceName(0x1234, 0x5678) ==
                                    "Quill Vendor Other Device"
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
    // A file with a syntax error, which libpci refuses.
    const auto damaged = dir.Write("damaged.ids", "1234  Quill Vendor\n\tnot an id line\n");
    EXPECT_EXIT(
        {
            platform::sysfs::UsePciIdsFile(damaged);
            const bool empty = platform::sysfs::PciDeviceName(0x1234, 0x5678).empty() &&
                               platform::sysfs::PciVendorName(0x1234).empty();
            std::_Exit(empty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// pci.ids from the first of the two places that holds it as a file; each
// case's names are read in a child process of its own, as the
// lookup serves the whole process. Without a file names are numbers, and
// nothing is said about it.
TEST(PciNamesDeathTest, ComeFromPciIdsInMiscOrHwdataOrAreNumbers) {
    constexpr const char* kMisc = "usr/share/misc/pci.ids";
    constexpr const char* kHwdata = "usr/share/hwdata/pci.ids";
    const struct {
        std::vector<const char*> files;
        const char* folder;  // a folder where pci.ids would be, or null
        const char* expectedFile;
        const char* deviceName;
        const char* vendorName;
    } cases[] = {
        {{kMisc}, nullptr, kMisc, "Misc Vendor Misc Device", "Misc Vendor"},
        {{kHwdata}, nullptr, kHwdata, "Hwdata Vendor Hwdata Device", "Hwdata Vendor"},
        {{kMisc, kHwdata}, nullptr, kMisc, "Misc Vendor Misc Device", "Misc Vendor"},
        {{kHwdata}, kMisc, kHwdata, "Hwdata Vendor Hwdata Device", "Hwdata Vendor"},
        {{}, nullptr, nullptr, "Device 1234:5678", "Vendor 1234"},
        {{}, kMisc, nullptr, "Device 1234:5678", "Vendor 1234"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir root;
        for (const char* file : c.files) {
            const std::string place = file == kMisc ? "Misc" : "Hwdata";
            root.Write(file, "1234  " + place + " Vendor\n\t5678  " + place + " Device\n");
        }
        if (c.folder != nullptr) {
            std::filesystem::create_directories(root.path() / c.folder);
        }
        const auto found = platform::sysfs::FindPciIds(root.path());
        SCOPED_TRACE(c.expectedFile != nullptr ? c.expectedFile : "(none)");
        EXPECT_EQ(found, c.expectedFile != nullptr ? std::optional(root.path() / c.expectedFile)
                                                   : std::nullopt);
        EXPECT_EXIT(
            {
                platform::sysfs::UsePciIdsFile(found);
                const bool named = platform::sysfs::PciDeviceName(0x1234, 0x5678) == c.deviceName &&
                                   platform::sysfs::PciVendorName(0x1234) == c.vendorName;
                std::_Exit(named ? 0 : 1);
            },
            testing::ExitedWithCode(0), testing::IsEmpty());
    }
}

}  // namespace
