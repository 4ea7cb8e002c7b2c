// The .reg reader: RegImportText on any bytes, into two empty hives, and the
// export of what it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "tests/fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("UNINST_REGISTRY_DIR", fuzz::Folder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every input starts from empty hives.
    for (const char* hive : {"machine.reg", "user.reg"}) {
        std::filesystem::remove(fuzz::Folder() / hive);
    }
    std::string message;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (platform::RegImportText(text, message) == platform::ERROR_SUCCESS) {
        std::string exported;
        platform::RegExportKey(platform::HKEY_CURRENT_USER, exported);
        platform::RegExportKey(platform::HKEY_LOCAL_MACHINE, exported);
    }
    return 0;
}
