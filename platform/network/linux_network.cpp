#include "platform/network/linux_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/hex.h"
#include "platform/sysfs.h"

namespace platform::linux_network {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kArpEther = 1;
constexpr std::uint32_t kArpLoopback = 772;
// ARPHRD_TUNNEL, _TUNNEL6, _SIT, _IPGRE, _IP6GRE and _NONE (tun, WireGuard).
constexpr std::uint32_t kArpTunnels[] = {768, 769, 776, 778, 823, 65534};

std::optional<Link> ReadLink(const fs::path& folder) {
    const sysfs::Folder files(folder);
    const auto index = files.ReadNumber("ifindex");
    const auto type = files.ReadNumber("type");
    if (!index || !type) {
        return std::nullopt;
    }
    Link link;
    link.name = folder.filename().string();
    link.index = static_cast<std::uint32_t>(*index);
    link.arpType = static_cast<std::uint32_t>(*type);
    link.hardwareAddress = ParseHardwareAddress(files.ReadLine("address").value_or(""));
    link.backedByDevice = files.Exists("device");
    link.folder = folder;
    return link;
}

}  // namespace

std::vector<std::uint8_t> ParseHardwareAddress(std::string_view text) {
    // Two digits per byte and a colon between two bytes.
    if (text.size() % 3 != 2) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const int high = platform::HexDigitValue(text[i]);
        const int low = platform::HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != ':')) {
            return {};
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::optional<std::vector<Link>> ReadLinks(const fs::path& sysRoot) {
    std::error_code error;
    fs::directory_iterator entries(sysRoot / "class/net", error);
    if (error) {
        return std::nullopt;
    }
    std::vector<Link> links;
    for (const auto& entry : entries) {
        if (auto link = ReadLink(entry.path())) {
            links.push_back(std::move(*link));
        }
    }
    std::sort(links.begin(), links.end(),
              [](const Link& a, const Link& b) { return a.index < b.index; });
    return links;
}

std::uint32_t InterfaceType(std::uint32_t arpType, bool wireless) {
    if (arpType == kArpLoopback) {
        return kIfTypeLoopback;
    }
    if (arpType == kArpEther) {
        return wireless ? kIfTypeWireless : kIfTypeEthernet;
    }
    if (std::find(std::begin(kArpTunnels), std::end(kArpTunnels), arpType) !=
        std::end(kArpTunnels)) {
        return kIfTypeTunnel;
    }
    return kIfTypeOther;
}

std::uint32_t SpeedBitsPerSecond(std::optional<std::int64_t> mbps) {
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (!mbps || *mbps <= 0) {
        return 0;
    }
    return *mbps >= kMax / 1'000'000 + 1 ? static_cast<std::uint32_t>(kMax)
                                         : static_cast<std::uint32_t>(*mbps * 1'000'000);
}

std::optional<FirstAddresses> ReadFirstIpv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    FirstAddresses addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace(entry->ifa_name, text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

std::optional<std::array<std::uint8_t, 6>> NetBiosAddressOf(const std::vector<Link>& links) {
    const auto candidate = [](const Link& link) {
        return link.arpType != kArpLoopback && link.hardwareAddress.size() == 6;
    };
    auto chosen = std::find_if(links.begin(), links.end(), [&](const Link& link) {
        return candidate(link) && link.backedByDevice;
    });
    if (chosen == links.end()) {
        chosen = std::find_if(links.begin(), links.end(), candidate);
    }
    if (chosen == links.end()) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 6> address{};
    std::copy(chosen->hardwareAddress.begin(), chosen->hardwareAddress.end(), address.begin());
    return address;
}

std::vector<AdapterInfo> AdaptersOf(const std::vector<Link>& links,
                                    const FirstAddresses& addresses) {
    std::vector<AdapterInfo> adapters;
    for (const auto& link : links) {
        if (link.arpType == kArpLoopback) {
            continue;
        }
        AdapterInfo adapter;
        adapter.name = link.name;
        adapter.index = link.index;
        const std::size_t length = std::min(link.hardwareAddress.size(), adapter.address.size());
        std::copy_n(link.hardwareAddress.begin(), length, adapter.address.begin());
        adapter.addressLength = static_cast<std::uint32_t>(length);
        const auto address = addresses.find(link.name);
        if (address != addresses.end()) {
            adapter.ipAddress = address->second;
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::vector<InterfaceRow> InterfaceRowsOf(const std::vector<Link>& links) {
    std::vector<InterfaceRow> rows;
    for (const auto& link : links) {
        const sysfs::Folder files(link.folder);
        // Only an Ethernet-type link can be wireless (InterfaceType).
        const bool wireless =
            link.arpType == kArpEther && (files.Exists("wireless") || files.Exists("phy80211"));
        const auto pci =
            link.backedByDevice ? sysfs::PciDeviceOf(link.folder / "device") : std::nullopt;
        rows.push_back({link.name, link.index, InterfaceType(link.arpType, wireless),
                        SpeedBitsPerSecond(files.ReadNumber("speed")),
                        pci ? sysfs::PciDeviceName(pci->vendor, pci->device) : link.name});
    }
    return rows;
}

std::optional<std::string> RootFileSystemType(std::string_view mountinfo) {
    std::optional<std::string> type;
    for (const auto& mount : sysfs::ParseMountInfo(mountinfo)) {
        if (mount.mountPoint == "/" && !mount.type.empty()) {
            type = std::string(mount.type);
        }
    }
    return type;
}

}  // namespace platform::linux_network
