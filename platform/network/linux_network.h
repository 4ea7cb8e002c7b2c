// How the network and volume facts are read on Linux: the interfaces and
// their IPv4 addresses from rtnetlink (else class/net under a folder that
// stands for /sys and getifaddrs), and the root mount from /proc/self/mountinfo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.h"

namespace platform::linux_network {

// What sysfs tells of one interface.
struct Link {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t arpType = 0;    // ARPHRD_*
    bool backedByDevice = false;  // class/net/<if>/device exists
    std::vector<std::uint8_t> hardwareAddress;
    std::filesystem::path folder;  // class/net/<if>
};

// The interfaces of class/net, by index; nothing when the folder cannot be listed.
std::optional<std::vector<Link>> ReadLinks(const std::filesystem::path& sysRoot);

// "02:fc:00:00:00:01" -> its bytes; empty for anything else.
std::vector<std::uint8_t> ParseHardwareAddress(std::string_view text);

std::uint32_t InterfaceType(std::uint32_t arpType, bool wireless);

// Mbit/s to bit/s, saturated to 32 bits; 0 when unknown or negative.
std::uint32_t SpeedBitsPerSecond(std::optional<std::int64_t> mbps);

// By interface name, the first IPv4 address getifaddrs lists for it.
using FirstAddresses = std::map<std::string, std::string, std::less<>>;
std::optional<FirstAddresses> ReadFirstIpv4Addresses();

// The interfaces, by index, as ReadLinks reads them, and their addresses as
// ReadFirstIpv4Addresses reads them, from one rtnetlink socket; whether an
// interface is backed by a device, and its folder, still come from `sysRoot`.
// Nothing when either dump fails.
struct NetlinkFacts {
    std::vector<Link> links;
    FirstAddresses addresses;
};
std::optional<NetlinkFacts> ReadNetlinkFacts(const std::filesystem::path& sysRoot);

// ReadNetlinkFacts, kept for the process until rtnetlink tells of a change:
// a socket in the link and IPv4 address groups hears of every link and
// address made, changed or removed, so that nothing changed costs one read
// of an empty queue instead of both dumps. A child of fork subscribes anew;
// a thread that moves into another network namespace is not followed.
std::optional<NetlinkFacts> WatchedNetlinkFacts(const std::filesystem::path& sysRoot);

// The first interface by index that is not the loopback, has six address
// bytes and is backed by a device; only when there is none, the first such
// interface without one. Virtual interfaces (ifb, veth, bridges, tun/tap) get
// a new address at every boot, and the machine identifier must not follow it.
std::optional<std::array<std::uint8_t, 6>> NetBiosAddressOf(const std::vector<Link>& links);
std::vector<AdapterInfo> AdaptersOf(const std::vector<Link>& links,
                                    const FirstAddresses& addresses);
// The rows, with what only the interface table gives read from sysfs now:
// the speed, whether the link is wireless, and the device's PCI name (whose
// lookup loads pci.ids).
std::vector<InterfaceRow> InterfaceRowsOf(const std::vector<Link>& links);

// The file-system type of the mount at "/" that is visible (the last one listed).
std::optional<std::string> RootFileSystemType(std::string_view mountinfo);

}  // namespace platform::linux_network
