#include "platform/network.h"

#include <sys/statvfs.h>

#include "platform/fixture_slot.h"
#include "platform/network/linux_network.h"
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

}  // namespace

std::optional<std::array<std::uint8_t, 6>> FirstNetBiosAdapterAddress() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->netBiosAddress;
    }
    const auto links = linux_network::ReadLinks(kSysRoot);
    return links ? linux_network::NetBiosAddressOf(*links) : std::nullopt;
}

std::optional<std::vector<AdapterInfo>> GetAdaptersInfo() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->adapters;
    }
    const auto links = linux_network::ReadLinks(kSysRoot);
    const auto addresses = linux_network::ReadFirstIpv4Addresses();
    if (!links || !addresses) {
        return std::nullopt;
    }
    return linux_network::AdaptersOf(*links, *addresses);
}

std::optional<std::vector<InterfaceRow>> GetIfTable() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->interfaces;
    }
    const auto links = linux_network::ReadLinks(kSysRoot);
    return links ? std::optional(linux_network::InterfaceRowsOf(*links)) : std::nullopt;
}

std::optional<VolumeInformation> GetRootVolumeInformation() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->rootVolume;
    }
    struct statvfs status {};
    if (statvfs("/", &status) != 0) {
        return std::nullopt;
    }
    const auto mountinfo = sysfs::ReadFile("/proc/self/mountinfo");
    const auto type = mountinfo ? linux_network::RootFileSystemType(*mountinfo) : std::nullopt;
    return VolumeInformation{static_cast<std::uint32_t>(status.f_fsid), type.value_or("")};
}

void SetNetworkFixture(std::optional<NetworkFixture> fixture) {
    Slot().Exchange(std::move(fixture));
}

}  // namespace platform
