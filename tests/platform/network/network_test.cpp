#include "platform/network.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/network/linux_network.h"
#include "platform/operation.h"
#include "tests/common/own_file_system.h"
#include "tests/common/temp_dir.h"
#include "tests/platform/sysfs/sysfs_tree.h"

namespace {

using namespace platform::linux_network;
using testing_support::SysfsTree;

std::string Fixture(const char* name) {
    std::ifstream file(std::string(UNINST_SOURCE_DIR) + "/tests/fixtures/inventory/" + name);
    EXPECT_TRUE(file.good()) << name;
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void AddLink(const SysfsTree& sys, const std::string& name, int index, int arpType,
             const std::string& address, const char* speed = nullptr) {
    const std::string folder = "class/net/" + name + "/";
    sys.Write(folder + "ifindex", std::to_string(index) + "\n");
    sys.Write(folder + "type", std::to_string(arpType) + "\n");
    sys.Write(folder + "address", address + "\n");
    if (speed != nullptr) {
        sys.Write(folder + "speed", speed);
    }
}

TEST(HardwareAddress, ColonSeparatedHexBytes) {
    EXPECT_EQ(ParseHardwareAddress("02:fc:00:00:00:01"),
              (std::vector<std::uint8_t>{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(ParseHardwareAddress("A0:B1"), (std::vector<std::uint8_t>{0xA0, 0xB1}));
    for (const char* bad : {"", "02:fc:0", "02-fc-00", "0g:00", "02:fc:"}) {
        EXPECT_TRUE(ParseHardwareAddress(bad).empty()) << bad;
    }
}

TEST(InterfaceSpeed, MegabitsToBitsSaturatedToThirtyTwoBits) {
    const struct {
        std::optional<std::int64_t> mbps;
        std::uint32_t bits;
    } cases[] = {
        {1000, 1000000000u},
        {4294, 4294000000u},
        {4295, 4294967295u},
        {100000, 4294967295u},
        {0, 0},
        {-1, 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeedBitsPerSecond(c.mbps), c.bits) << c.mbps.value_or(-99);
    }
}

// lo 1, eth0 on a PCI device 2, wlan0 3, tun0 4, sit0 5, can0 6, veth0 7; listed out of order.
void AddInterfaces(const SysfsTree& sys) {
    AddLink(sys, "wlan0", 3, 1, "a4:c3:f0:11:22:33");
    sys.Write("class/net/wlan0/wireless/.keep", "");
    AddLink(sys, "lo", 1, 772, "00:00:00:00:00:00");
    AddLink(sys, "tun0", 4, 65534, "");
    AddLink(sys, "eth0", 2, 1, "00:1a:2b:3c:4d:5e", "1000\n");
    const auto nic = sys.AddPciDevice("0000:00:03.0", 0x1af4, 0x1041, 0x020000);
    sys.Link("class/net/eth0/device", nic);
    AddLink(sys, "sit0", 5, 776, "00:00:00:00");
    AddLink(sys, "can0", 6, 280, "");
    AddLink(sys, "veth0", 7, 1, "6a:c9:be:24:a0:23");
}

TEST(InterfaceTable, EveryInterfaceByIndexWithItsType) {
    SysfsTree sys;
    AddInterfaces(sys);
    const auto links = ReadLinks(sys.root());
    ASSERT_TRUE(links.has_value());
    const auto rows = InterfaceRowsOf(*links);
    ASSERT_EQ(rows.size(), 7u);
    const struct {
        const char* name;
        std::uint32_t type;
    } expected[] = {
        {"lo", platform::kIfTypeLoopback},    {"eth0", platform::kIfTypeEthernet},
        {"wlan0", platform::kIfTypeWireless}, {"tun0", platform::kIfTypeTunnel},
        {"sit0", platform::kIfTypeTunnel},    {"can0", platform::kIfTypeOther},
        {"veth0", platform::kIfTypeEthernet},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].index, i + 1);
        EXPECT_EQ(rows[i].type, expected[i].type) << rows[i].name;
    }
    EXPECT_EQ(rows[1].description, "Red Hat, Inc. Virtio 1.0 network device");
    EXPECT_EQ(rows[1].speed, 1000000000u);
    EXPECT_EQ(rows[6].description, "veth0");
    EXPECT_EQ(rows[6].speed, 0u);
    EXPECT_EQ(ReadLinks(sys.root() / "nothing"), std::nullopt);
}

TEST(AdaptersInfo, EveryInterfaceButTheLoopbackWithItsFirstIpv4Address) {
    SysfsTree sys;
    AddInterfaces(sys);
    const auto links = ReadLinks(sys.root());
    ASSERT_TRUE(links.has_value());
    const FirstAddresses addresses{
        {"eth0", "192.168.1.20"}, {"lo", "127.0.0.1"}, {"tun0", "10.8.0.2"}};
    const auto adapters = AdaptersOf(*links, addresses);
    ASSERT_EQ(adapters.size(), 6u);
    EXPECT_EQ(adapters[0].name, "eth0");
    EXPECT_EQ(adapters[0].ipAddress, "192.168.1.20");
    EXPECT_EQ(adapters[0].addressLength, 6u);
    EXPECT_EQ(adapters[0].address,
              (std::array<std::uint8_t, 8>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0}));
    EXPECT_EQ(adapters[1].name, "wlan0");
    EXPECT_EQ(adapters[1].ipAddress, "0.0.0.0");
    EXPECT_EQ(adapters[2].name, "tun0");
    EXPECT_EQ(adapters[2].addressLength, 0u);
    EXPECT_EQ(adapters[2].ipAddress, "10.8.0.2");
    EXPECT_EQ(adapters[3].addressLength, 4u);
}

TEST(NetBiosAddress, FirstInterfaceByIndexWithSixBytesThatIsNotTheLoopback) {
    SysfsTree sys;
    AddInterfaces(sys);
    auto links = ReadLinks(sys.root());
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(NetBiosAddressOf(*links),
              (std::array<std::uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    links->erase(links->begin() + 1);  // without eth0, wlan0 comes first
    EXPECT_EQ(NetBiosAddressOf(*links),
              (std::array<std::uint8_t, 6>{0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x33}));
    links->resize(1);  // only the loopback
    EXPECT_EQ(NetBiosAddressOf(*links), std::nullopt);
}

TEST(NetBiosAddress, AnInterfaceBackedByADeviceComesBeforeVirtualOnes) {
    // ifb0, a bridge and a veth pair come first by index, as they do on many
    // machines; their addresses change at every boot, eth0's does not.
    SysfsTree sys;
    AddLink(sys, "lo", 1, 772, "00:00:00:00:00:00");
    AddLink(sys, "ifb0", 2, 1, "9e:31:07:aa:bb:01");
    AddLink(sys, "docker0", 3, 1, "02:42:5f:00:00:02");
    AddLink(sys, "veth1a2b", 4, 1, "6a:c9:be:24:a0:23");
    AddLink(sys, "eth0", 5, 1, "00:1a:2b:3c:4d:5e");
    sys.Link("class/net/eth0/device", sys.AddPciDevice("0000:00:03.0", 0x1af4, 0x1041, 0x020000));
    AddLink(sys, "eth1", 6, 1, "00:1a:2b:3c:4d:5f");
    sys.Link("class/net/eth1/device", sys.AddPciDevice("0000:00:04.0", 0x1af4, 0x1041, 0x020000));
    auto links = ReadLinks(sys.root());
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(NetBiosAddressOf(*links),
              (std::array<std::uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    // Without any device-backed interface the first virtual one serves.
    links->erase(links->begin() + 4, links->end());
    EXPECT_EQ(NetBiosAddressOf(*links),
              (std::array<std::uint8_t, 6>{0x9E, 0x31, 0x07, 0xAA, 0xBB, 0x01}));
    // The adapter lists keep every interface in index order.
    const auto adapters = AdaptersOf(*ReadLinks(sys.root()), {});
    ASSERT_EQ(adapters.size(), 5u);
    EXPECT_EQ(adapters[0].name, "ifb0");
    EXPECT_EQ(adapters[3].name, "eth0");
}

TEST(RootVolume, TheVisibleMountOfTheRootGivesTheFileSystem) {
    EXPECT_EQ(RootFileSystemType(Fixture("mountinfo-container.txt")), "overlay");
    EXPECT_EQ(RootFileSystemType("28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"), "ext4");
    EXPECT_EQ(RootFileSystemType("22 28 0:21 / /proc rw,relatime - proc proc rw\n"), std::nullopt);
    EXPECT_EQ(RootFileSystemType(""), std::nullopt);
    // Blanks in a row part no fields; a line too short or without its
    // separator names nothing; the last mount of the root counts.
    EXPECT_EQ(RootFileSystemType("28  1 254:0  /   / rw - ext4 /dev/vda rw\n"
                                 "29 28 0:5 / / rw\n"
                                 "30 28 0:6 /\n"),
              "ext4");
    EXPECT_EQ(RootFileSystemType("28 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                 "31 28 0:7 / /home rw - btrfs /dev/vdb rw\n"
                                 "32 28 0:8 / / rw - xfs /dev/vdc rw"),
              "xfs");
}

TEST(NetworkFixture, AnswersInsteadOfThisMachineUntilRemoved) {
    platform::NetworkFixture fixture;
    fixture.netBiosAddress = std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6};
    fixture.interfaces = std::vector<platform::InterfaceRow>{};
    platform::SetNetworkFixture(fixture);
    EXPECT_EQ(platform::FirstNetBiosAdapterAddress(), fixture.netBiosAddress);
    EXPECT_EQ(platform::GetAdaptersInfo(), std::nullopt);
    ASSERT_TRUE(platform::GetIfTable().has_value());
    EXPECT_TRUE(platform::GetIfTable()->empty());
    EXPECT_EQ(platform::GetRootVolumeInformation(), std::nullopt);
    platform::SetNetworkFixture(std::nullopt);
    EXPECT_TRUE(platform::GetRootVolumeInformation().has_value());
}

TEST(ThisMachine, LoopbackInTheTableButNotAmongTheAdapters) {
    const auto rows = platform::GetIfTable();
    const auto adapters = platform::GetAdaptersInfo();
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(adapters.has_value());
    std::size_t loopbacks = 0;
    for (const auto& row : *rows) {
        loopbacks += row.type == platform::kIfTypeLoopback ? 1 : 0;
    }
    EXPECT_EQ(adapters->size() + loopbacks, rows->size());
    for (const auto& adapter : *adapters) {
        EXPECT_NE(adapter.name, "lo");
        EXPECT_FALSE(adapter.ipAddress.empty()) << adapter.name;
    }
    const auto volume = platform::GetRootVolumeInformation();
    ASSERT_TRUE(volume.has_value());
    EXPECT_FALSE(volume->fileSystemName.empty());
}

// The root's type is kept while "/" stays one file system: a chroot into a
// tmpfs of the process's own (with /proc shown inside) names the tmpfs.
TEST(ThisMachine, TheRootsTypeFollowsAChrootIntoAnotherFileSystem) {
    testing_support::TempDir dir;
    const auto types = testing_support::InOwnFileSystem(dir.path(), [&dir]() -> std::string {
        const auto before = platform::GetRootVolumeInformation();
        const auto proc = dir.path() / "proc";
        std::filesystem::create_directory(proc);
        if (!before || mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            chroot(dir.path().c_str()) != 0 || chdir("/") != 0) {
            return "no chroot";
        }
        const auto after = platform::GetRootVolumeInformation();
        return before->fileSystemName + " " + (after ? after->fileSystemName : "none");
    });
    if (!types) {
        GTEST_SKIP() << "no mount namespace of our own";
    }
    ASSERT_NE(*types, "no chroot");
    const std::string before = types->substr(0, types->find(' '));
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before, "tmpfs") << "the machine's root is a tmpfs already";
    EXPECT_EQ(types->substr(types->find(' ') + 1), "tmpfs");
}

TEST(ThisMachine, NetlinkGivesWhatSysfsAndGetifaddrsGive) {
    const auto sysfsLinks = ReadLinks("/sys");
    const auto firstAddresses = ReadFirstIpv4Addresses();
    const auto netlink = ReadNetlinkFacts("/sys");
    ASSERT_TRUE(sysfsLinks.has_value());
    ASSERT_TRUE(firstAddresses.has_value());
    ASSERT_TRUE(netlink.has_value());
    ASSERT_EQ(netlink->links.size(), sysfsLinks->size());
    ASSERT_FALSE(netlink->links.empty());
    for (std::size_t i = 0; i < sysfsLinks->size(); ++i) {
        const Link& expected = (*sysfsLinks)[i];
        const Link& link = netlink->links[i];
        EXPECT_EQ(link.name, expected.name);
        EXPECT_EQ(link.index, expected.index) << expected.name;
        EXPECT_EQ(link.arpType, expected.arpType) << expected.name;
        EXPECT_EQ(link.hardwareAddress, expected.hardwareAddress) << expected.name;
        EXPECT_EQ(link.backedByDevice, expected.backedByDevice) << expected.name;
        EXPECT_EQ(link.folder, expected.folder) << expected.name;
    }
    EXPECT_EQ(netlink->addresses, *firstAddresses);
    EXPECT_EQ(netlink->addresses.count("lo"), 1u);
}

// Runs `work` in a child process with a network namespace of its own and
// gives its exit status; 77 when the namespace cannot be made here.
template <typename Work>
int InNewNetworkNamespace(Work work) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNET) != 0 ? 77 : work());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<platform::AdapterInfo> AdapterNamed(const char* name) {
    const platform::OperationScope operation;
    const auto adapters = platform::GetAdaptersInfo();
    if (!adapters) {
        return std::nullopt;
    }
    for (const auto& adapter : *adapters) {
        if (adapter.name == name) {
            return adapter;
        }
    }
    return std::nullopt;
}

TEST(ThisMachine, AnInterfaceAddedOrAnAddressRemovedBetweenTwoOperationsIsSeenInTheSecond) {
    const int status = InNewNetworkNamespace([] {
        if (AdapterNamed("uninst0")) {
            std::fprintf(stderr, "uninst0 before it was made\n");
            return 1;
        }
        // The first address carries a label of its own, as an alias does;
        // getifaddrs names it by that label, and the interface's own
        // address is the second.
        if (std::system("(ip link add uninst0 type dummy || ip link add uninst0 type ifb || "
                        "ip link add uninst0 type bridge) 2>/dev/null && ip link set uninst0 up && "
                        "ip addr add 10.11.12.13/24 dev uninst0 label uninst0:a && "
                        "ip addr add 10.11.12.14/24 dev uninst0") != 0) {
            return 77;
        }
        const auto adapter = AdapterNamed("uninst0");
        const auto netlink = ReadNetlinkFacts("/sys");
        if (!adapter || adapter->ipAddress != "10.11.12.14" || adapter->addressLength != 6 ||
            !netlink || netlink->addresses != ReadFirstIpv4Addresses() ||
            netlink->addresses.at("uninst0:a") != "10.11.12.13") {
            std::fprintf(stderr, "uninst0 not seen as made: %s\n",
                         adapter ? adapter->ipAddress.c_str() : "missing");
            return 1;
        }
        // An address removed, the link kept: the next operation no longer has it.
        if (std::system("ip addr del 10.11.12.14/24 dev uninst0") != 0) {
            return 77;
        }
        const auto without = AdapterNamed("uninst0");
        if (!without || without->ipAddress != "0.0.0.0") {
            std::fprintf(stderr, "uninst0's removed address still seen: %s\n",
                         without ? without->ipAddress.c_str() : "missing");
            return 1;
        }
        return 0;
    });
    if (status == 77) {
        GTEST_SKIP() << "no network namespace or virtual interface here (needs root and iproute2)";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
