// The facts of an imagined machine, installed in place of this one's, so that
// the service's own members of a report are known texts.
#pragma once

#include "platform/network.h"
#include "platform/system_version.h"

namespace statistics_test {

// Serial 1234ABCD with adapter 00-1A-2B-3C-4D-5E mixes to this identifier.
inline constexpr char kMachineId[] = "341A3D094D92CDAB";
inline constexpr char kMacList[] = "00-1a-2b-3c-4d-5e;02-00-00-00-00-01";
inline constexpr char kIpList[] = "192.168.1.20;0.0.0.0";
// Windows 10.0, no service pack, 64-bit, code page 936.
inline constexpr char kOsCode[] = "1000640";

inline void InstallFixedMachine() {
    platform::AdapterInfo first;
    first.name = "eth0";
    first.index = 2;
    first.address = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0};
    first.addressLength = 6;
    first.ipAddress = "192.168.1.20";
    platform::AdapterInfo second;
    second.name = "eth1";
    second.index = 3;
    second.address = {0x02, 0, 0, 0, 0, 0x01, 0, 0};
    second.addressLength = 6;
    platform::NetworkFixture network;
    network.netBiosAddress = std::array<std::uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    network.adapters = std::vector<platform::AdapterInfo>{first, second};
    network.interfaces = std::vector<platform::InterfaceRow>{
        {"eth0", 2, platform::kIfTypeEthernet, 1000000000, "Fixture Ethernet"}};
    network.rootVolume = platform::VolumeInformation{0x1234ABCD, "ext4"};
    platform::SetNetworkFixture(network);

    platform::SystemVersion version;
    version.majorVersion = 10;
    version.minorVersion = 0;
    version.servicePackMajor = 0;
    version.processorArchitecture = platform::kArchitectureAmd64;
    version.ansiCodePage = 936;
    platform::SetSystemVersionFixture(version);
}

}  // namespace statistics_test
