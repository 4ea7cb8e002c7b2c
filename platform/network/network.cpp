#include "platform/network.h"

#include <sys/statvfs.h>

#include <mutex>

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
    std::optional<std::optional<std::uint64_t>> fileSystemId;  // statvfs's f_fsid of "/"
};

// Both from rtnetlink at once; where it fails, from sysfs and getifaddrs.
void ReadInterfaces(OperationFacts& facts) {
    if (auto netlink = linux_network::WatchedNetlinkFacts(kSysRoot)) {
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

namespace {

// The f_fsid of "/", once per operation.
std::optional<std::uint64_t> RootFileSystemId() {
    return Once(Facts().fileSystemId, []() -> std::optional<std::uint64_t> {
        struct statvfs status {};
        if (statvfs("/", &status) != 0) {
            return std::nullopt;
        }
        return status.f_fsid;
    });
}

// The type of the mount at "/", read from the mount table again only when
// "/" is another file system: the type is its superblock's, and f_fsid tells
// superblocks apart (a file system without an id is read each time).
// Formatting the whole table costs the kernel more than the rest of the
// volume's facts.
std::optional<std::string> RootFileSystemType(std::uint64_t fileSystemId) {
    struct Known {
        std::mutex mutex;
        std::uint64_t fileSystemId = 0;
        std::optional<std::string> type;
    };
    static auto* known = new Known;  // report threads may still ask at exit
    const std::lock_guard lock(known->mutex);
    if (fileSystemId == 0 || known->fileSystemId != fileSystemId) {
        const auto mountinfo = sysfs::ReadFile("/proc/self/mountinfo");
        known->type = mountinfo ? linux_network::RootFileSystemType(*mountinfo) : std::nullopt;
        // A table that could not be read (no /proc in a chroot) is read again next time.
        known->fileSystemId = mountinfo ? fileSystemId : 0;
    }
    return known->type;
}

}  // namespace

std::optional<std::uint32_t> GetRootVolumeSerialNumber() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->rootVolume ? std::optional(fixture->rootVolume->serialNumber)
                                   : std::nullopt;
    }
    const auto id = RootFileSystemId();
    return id ? std::optional(static_cast<std::uint32_t>(*id)) : std::nullopt;
}

std::optional<VolumeInformation> GetRootVolumeInformation() {
    if (const auto fixture = InstalledFixture()) {
        return fixture->rootVolume;
    }
    const auto id = RootFileSystemId();
    if (!id) {
        return std::nullopt;
    }
    return VolumeInformation{static_cast<std::uint32_t>(*id), RootFileSystemType(*id).value_or("")};
}

void SetNetworkFixture(std::optional<NetworkFixture> fixture) {
    Slot().Exchange(std::move(fixture));
}

}  // namespace platform
