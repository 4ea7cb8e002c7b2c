// HKEY_LOCAL_MACHINE\HARDWARE: the processor keys, made from /proc/cpuinfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/key_tree.h"

namespace platform::registry {

// What one "processor" block of /proc/cpuinfo says.
struct CpuInfo {
    std::optional<std::string> modelName;  // "model name"
    std::optional<std::string> vendorId;   // "vendor_id"
    std::optional<std::uint32_t> mhz;      // "cpu MHz", rounded
};

std::vector<CpuInfo> ParseCpuInfo(std::string_view text);

// HARDWARE\DESCRIPTION\System\CentralProcessor\<n> with ProcessorNameString,
// VendorIdentifier and ~MHz, every key volatile.
Key MakeHardwareKey(const std::vector<CpuInfo>& processors);

inline constexpr std::u16string_view kHardwareKeyName = u"HARDWARE";

// A root holding only this machine's HARDWARE key, made once and never
// changed: what the machine hive's tree holds there whatever its file says.
const Key& HardwareRoot();

// The same root with only the first processor's key below CentralProcessor,
// made from that processor's record alone; its key is HardwareRoot()'s.
const Key& FirstProcessorRoot();

// Whether the key at `path` below the machine root is the first processor's
// key or lies below it, and FirstProcessorRoot() holds that key.
bool IsFirstProcessorPath(const KeyPath& path);

// Puts an empty HARDWARE key, volatile, into the machine hive's tree, in
// place of what the hive file may hold there: it lists the key and refuses
// writes below it, while reads below it are answered from the roots above.
void AddHardwareName(Key& machineRoot);

// Puts the HARDWARE key of this machine into a copy of the machine hive's
// tree, for a whole export.
void AddHardwareKey(Key& machineRoot);

}  // namespace platform::registry
