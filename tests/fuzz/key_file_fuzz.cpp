// The key file reader: SystemInfoKeys.xml of any bytes, asked for every
// category the device report reads.
#include <cstddef>
#include <cstdint>

#include "inventory/key_file.h"
#include "tests/fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const KeyFile keys(fuzz::WriteFile("SystemInfoKeys.xml", data, size));
    for (const char* category : {"CPU_INFO", "DISK_INFO", "Memory", "Monitor", "Video_Card",
                                 "Netword_Adapter", "SOUND_DEVICE"}) {
        keys.SubmitsHardware(category);
    }
    for (const char* category :
         {"Security_Software", "Browser_Software", "Input_Method", "Media_Player", "Music_Tools",
          "Download_Software", "Chat_Tools", "Assisted_Tools", "Compression_Tools",
          "Office_Software", "Other_Software"}) {
        keys.SoftwareRegkeys(category);
    }
    return 0;
}
