// The loaded ELF modules of the process, found in its memory map, with the
// build ids that debuggers match them by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/minidump/proc_maps.h"

namespace platform::minidump {

// Opens the pipe through which module memory is read without the risk of a
// fault (a file truncated under its mapping). Called once, at installation.
void PrepareModuleReading();

struct ModuleInfo {
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    const Mapping* first = nullptr;  // the mapping at the file's offset 0
    std::uint8_t buildId[64] = {};
    std::uint32_t buildIdSize = 0;
};

// Every mapped file that starts with an ELF header: from its mapping at
// offset 0 to the end of its last mapping. Fills at most `capacity`.
std::size_t FindModules(const MemoryMap& map, ModuleInfo* modules, std::size_t capacity);

}  // namespace platform::minidump
