#include "platform/network.h"

#include <sys/statvfs.h>

#include "platform/fixture_slot.h"
#include "platform/network/linux_network.h"
#include "platform/operation.h"
#include "platform/sysfs.h"

namespace platform {
namespace {

const std::filesystem::path kSysRoot = "/sys";

// Never destroyed: report threads may still read it while the process ends.
FixtureSlot<std::optional<NetworkFixture>>& Slot() {
    static auto* slot = new FixtureSlot<std::optional<NetworkFixture>>;
    return *slot;
}

std::optional<NetworkFixture> InstalledFixture() {
    return Slot().Get();
}

// What the operation under way on this thread has read so far.
struct OperationFacts {
    std::uint64_t operation = 0;
    std::optional<std::optional<std::vector<linux_network::Link>>> links;
    std::optional<std::optional<linux_network::FirstAddresses>> addresses;
    std::optional<std::optional<std::uint32_t>> serialNumber;
};

// Both from rtnetlink at once; where it fails, from sysfs and getifaddrs.
void ReadInterfaces(OperationFacts& facts) {
    if (auto netlink = linux_network::ReadNetlinkFacts(kSysRoot)) {
        facts.links = std::move(netlink->links);
        facts.addresses = std::move(netlink->addresses);
    } else {
        facts.links = linux_network::ReadLinks(kSysRoot);
    }
}

// The facts of this thread's operation, or new ones outside any; the next
// call may forget them.
OperationFacts& Facts() {
    thread_local OperationFacts facts;
    const std::uint64_t operation = CurrentOperation();
    if (operation == 0 || facts.operation != operation) {
        facts = OperationFacts{operation, {}, {}, {}};
    }
    return facts;
}

template <typename T, typename Read>
const T& Once(std::optional<T>& slot, Read read) {
    if (!slot) {
        slot = read();
    }
    return *slot;
}

const std::optional<std::vector<linux_network::Link>>& Links(OperationFacts& facts) {
    if (!facts.links) {
        ReadInterfaces(facts);
    }
    return *facts.links;
}

const std::optional<linux_network::FirstAddresses>& Addresses(OperationFacts& facts) {
    Links(facts);
    return Once(facts.addresses, [] { return linux_network::ReadFirstIpv4Addresses(); });
}

}  // namespace

std::optional<std::array<std::uint8_t, 6>> FirstNetBiosAdapterAddress() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->netBiosAddress;
    }
    const auto& links = Links(Facts());
    return links ? linux_network::NetBiosAddressOf(*links) : std::nullopt;
}

std::optional<std::vector<AdapterInfo>> GetAdaptersInfo() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->adapters;
    }
    OperationFacts& facts = Facts();
    const auto& links = Links(facts);
    const auto& addresses = Addresses(facts);
    if (!links || !addresses) {
        return std::nullopt;
    }
    return linux_network::AdaptersOf(*links, *addresses);
}

std::optional<std::vector<InterfaceRow>> GetIfTable() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->interfaces;
    }
    const auto& links = Links(Facts());
    return links ? std::optional(linux_network::InterfaceRowsOf(*links)) : std::nullopt;
}

std::optional<std::uint32_t> GetRootVolumeSerialNumber() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->rootVolume ? std::optional(fixture->rootVolume->serialNumber)
                                   : std::nullopt;
    }
    return Once(Facts().serialNumber, []() -> std::optional<std::uint32_t> {
        struct statvfs status {};
        if (statvfs("/", &status) != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(status.f_fsid);
    });
}

std::optional<VolumeInformation> GetRootVolumeInformation() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->rootVolume;
    }
    const auto serialNumber = GetRootVolumeSerialNumber();
    if (!serialNumber) {
        return std::nullopt;
    }
    const auto mountinfo = sysfs::ReadFile("/proc/self/mountinfo");
    const auto type = mountinfo ? linux_network::RootFileSystemType(*mountinfo) : std::nullopt;
    return VolumeInformation{*serialNumber, type.value_or("")};
}

void SetNetworkFixture(std::optional<NetworkFixture> fixture) {
    Slot().Exchange(std::move(fixture));
}

}  // namespace platform
