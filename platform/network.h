// The network and volume facts the inventory asks Windows for: the address
// of the first NetBIOS adapter, GetAdaptersInfo, GetIfTable and the volume
// information of the system drive, which here is the file system mounted at "/".
// Tests install facts of their own to reach every outcome.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One record of GetAdaptersInfo (IP_ADAPTER_INFO).
struct AdapterInfo {
    std::string name;  // "eth0"
    std::uint32_t index = 0;
    std::array<std::uint8_t, 8> address{};  // hardware address, zero padded
    std::uint32_t addressLength = 0;
    std::string ipAddress = "0.0.0.0";  // first IPv4 address, dotted decimal
};

// One row of GetIfTable (MIB_IFROW).
struct InterfaceRow {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t type = 1;  // IF_TYPE_*: 6 Ethernet, 24 loopback, 71 wireless, 131 tunnel, 1 other
    std::uint32_t speed = 0;  // bits per second
    std::string description;  // the device's PCI name, else the interface's name
};

inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWireless = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

struct VolumeInformation {
    std::uint32_t serialNumber = 0;
    std::string fileSystemName;  // "ext4"; empty when the mount table does not show "/"
};

// LANA 0: the first interface, by index, that is not the loopback interface,
// has a six-byte hardware address and is backed by a device; only when there
// is none, the first such interface without a device. Nothing when there is
// no such interface at all.
std::optional<std::array<std::uint8_t, 6>> FirstNetBiosAdapterAddress();

// Every interface except the loopback, by index; nothing when the interfaces
// cannot be read.
std::optional<std::vector<AdapterInfo>> GetAdaptersInfo();

// Every interface, by index; nothing when the interfaces cannot be read.
std::optional<std::vector<InterfaceRow>> GetIfTable();

// The serial number of GetRootVolumeInformation alone, without the mount table.
std::optional<std::uint32_t> GetRootVolumeSerialNumber();

// "/": the low 32 bits of statvfs's f_fsid and the type of the mount in
// /proc/self/mountinfo; nothing when statvfs fails. The serial number does
// not depend on the mount table, which a chroot or a missing /proc hides.
// The type is kept for the process while "/" stays the file system of one
// f_fsid, which keeps its type.
std::optional<VolumeInformation> GetRootVolumeInformation();

// Inside an operation (platform/operation.h) the interfaces and the serial
// number are read once, at the first call that needs them.

// What the calls above answer instead of this machine, for tests; an empty
// member is a failing call.
struct NetworkFixture {
    std::optional<std::array<std::uint8_t, 6>> netBiosAddress;
    std::optional<std::vector<AdapterInfo>> adapters;
    std::optional<std::vector<InterfaceRow>> interfaces;
    std::optional<VolumeInformation> rootVolume;
};

// Installs the fixture; nothing goes back to this machine.
void SetNetworkFixture(std::optional<NetworkFixture> fixture);

}  // namespace platform
