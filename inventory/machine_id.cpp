#include "inventory/machine_id.h"

#include <array>
#include <cstdio>

#include "platform/network.h"

namespace {

std::string ComposeMachineId() {
    const std::uint32_t serial = platform::GetRootVolumeSerialNumber().value_or(0);
    std::array<std::uint8_t, 8> address{};
    GetNetBiosAdapterAddress(address.data());

    const auto s = [serial](int byte) { return static_cast<std::uint8_t>(serial >> (8 * byte)); };
    const std::array<std::uint8_t, 8> mixed{
        static_cast<std::uint8_t>(address[0] + s(2)),
        address[1],
        static_cast<std::uint8_t>(address[2] + s(3)),
        static_cast<std::uint8_t>(address[3] + s(0)),
        address[4],
        static_cast<std::uint8_t>(address[5] + s(2)),
        s(0),
        s(1),
    };
    char text[17];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X%02X", mixed[0], mixed[1],
                  mixed[2], mixed[3], mixed[4], mixed[5], mixed[6], mixed[7]);
    return text;
}

std::string MacText(const std::array<std::uint8_t, 8>& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

}  // namespace

int GetMachineId(std::string& out) {
    out = ComposeMachineId();
    return 0;
}

int PutMachineId(Json::Value& record) {
    record["MachId"] = ComposeMachineId();
    return 0;
}

bool GetNetBiosAdapterAddress(std::uint8_t* address) {
    const auto first = platform::FirstNetBiosAdapterAddress();
    if (!first) {
        return false;
    }
    std::copy(first->begin(), first->end(), address);
    return true;
}

int ListAdapterAddresses(std::list<std::string>& macList, std::list<std::string>& ipList) {
    if (const auto adapters = platform::GetAdaptersInfo()) {
        for (const auto& adapter : *adapters) {
            macList.push_back(MacText(adapter.address));
            ipList.push_back(adapter.ipAddress);
        }
    }
    return 1;
}
