// The form body of an uninstaller's start report with its hardware groups,
// as the statistics service writes it (2.6 KB), from the machine `machine`
// and the statistics instance of session `session`: the collector stores
// the same body again within a minute once only, as a retry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/text.h"

namespace collector_bench {

inline std::string ReportBody(std::uint64_t machine = 0x341A3D094D92CDABULL,
                              std::uint32_t session = 0x4F2A91C0) {
    char id[17], halves[32], sessionId[9];
    std::snprintf(sessionId, sizeof sessionId, "%08X", session);
    std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(machine));
    std::snprintf(halves, sizeof halves, "0x%.8s, 0x%.8s", id, id + 8);
    const std::string info =
        "{\"CPU\":[{\"CPU_Architecture\":\"x64\",\"CPU_Manufacturer\":\"GenuineIntel\","
        "\"CPU_Name\":\"Intel(R) Core(TM) i5-8400 CPU @ 2.80GHz\",\"CPU_Type\":\"Central "
        "Processor\"}],\"Mac\":\"00-1a-2b-3c-4d-5e;02-00-00-00-00-01\",\"MachId\":\"" +
        std::string(id) +
        "\",\"Memory\":[{\"Memory_Capacity\":8589934592,\"Memory_Frequency\":"
        "2400,\"Memory_Type\":\"DDR-3\"},{\"Memory_Capacity\":8589934592,\"Memory_Frequency\":"
        "2400,\"Memory_Type\":\"DDR-3\"}],\"Memory_Total_Capacity\":17179869184,\"OS\":"
        "\"1000640\",\"Sessionid\":\"" +
        std::string(sessionId) +
        "\",\"Video_Card\":[{\"Video_Card_Driver_Version\":"
        "\"27.20.100.8681\",\"Video_Card_Memory_Capacity\":1073741824,\"Video_Card_Name\":"
        "\"Intel(R) UHD Graphics 630\"}]\n"
        ",\"DVersion\":\"1.8\",\"Machid\":\"" +
        std::string(halves) +
        "\",\"AppVersion\":\"1.0.0.1\","
        "\"GameID\":\"1001\",\"GVersion\":\"1.0.0.1\"}";
    return "code=12040000&info=" + UrlEncode(info);
}

}  // namespace collector_bench
