// The machine identifier and the network adapter lists of the statistics
// reports. Nothing is kept between calls: every call reads the system afresh.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <list>
#include <string>

// Sixteen uppercase hexadecimal digits mixed from the serial number of the
// system volume and the address of the first NetBIOS adapter; either input
// counts as 0 when it cannot be read. Replaces `out`; result 0.
int GetMachineId(std::string& out);

// Sets "MachId" of `record` to the identifier; result 0.
int PutMachineId(Json::Value& record);

// Fills the six bytes at `address` with the first NetBIOS adapter's address;
// false leaves them alone.
bool GetNetBiosAdapterAddress(std::uint8_t* address);

// Appends, per network adapter in the system's order, its MAC address
// ("00-1a-2b-3c-4d-5e") to `macList` and its first IPv4 address to `ipList`.
// A failed adapter query leaves both lists alone. Result 1.
int ListAdapterAddresses(std::list<std::string>& macList, std::list<std::string>& ipList);
