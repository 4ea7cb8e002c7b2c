// The hive loader: any bytes as the machine hive on disk, then a walk of
// every key and value through the registry calls, and the export.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

using namespace platform;

// Bounds the walk of a hive with very many keys; the loader has read it all.
constexpr int kMaxKeys = 2000;

void ReadValues(HKEY key) {
    std::uint32_t values = 0;
    std::uint32_t longestName = 0;
    std::uint32_t largest = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, &values, &longestName, &largest) != ERROR_SUCCESS) {
        return;
    }
    std::vector<std::uint8_t> data(largest + 2);
    for (std::uint32_t i = 0; i < values; ++i) {
        char16_t name[256];
        std::uint32_t nameLength = 256;
        std::uint32_t type = 0;
        std::uint32_t dataSize = static_cast<std::uint32_t>(data.size());
        if (RegEnumValueW(key, i, name, &nameLength, &type, data.data(), &dataSize) ==
            ERROR_SUCCESS) {
            std::uint32_t size = 0;
            RegQueryValueExW(key, name, &type, nullptr, &size);
        }
    }
}

void Walk(HKEY key, int& budget) {
    ReadValues(key);
    for (std::uint32_t i = 0; budget > 0; ++i) {
        char16_t name[256];
        std::uint32_t length = 256;
        const LSTATUS status = RegEnumKeyExW(key, i, name, &length);
        if (status == ERROR_NO_MORE_ITEMS) {
            return;
        }
        HKEY child{};
        if (status == ERROR_SUCCESS && RegOpenKeyExW(key, name, 0, KEY_READ, &child) == 0) {
            --budget;
            Walk(child, budget);
            RegCloseKey(child);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("UNINST_REGISTRY_DIR", fuzz::Folder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WriteFile("machine.reg", data, size);
    HKEY software{};
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software) == 0) {
        int budget = kMaxKeys;
        Walk(software, budget);
        RegCloseKey(software);
    }
    std::string exported;
    RegExportKey(HKEY_LOCAL_MACHINE, exported);
    return 0;
}
