// The uninst-inventory program, run as a user would run it.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/network.h"

namespace {

// Runs the tool through a shell with its error stream dropped, gathers standard output in blocks
// of up to 4096 bytes until end of file, and stores the wait status in status. The text may hold
// any bytes, since each block is appended by length.
std::string RunTool(int& status) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(UNINST_INVENTORY_TOOL " 2>/dev/null", "r"),
                                               pclose);
    std::string output;
    std::array<char, 4096> buffer;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) {
        output.append(buffer.data(), n);
    }
    // release gives up ownership before the close, so the deleter does not close the same pipe
    // twice. Closing by hand is what yields the status; the deleter would discard it.
    status = pclose(pipe.release());
    return output;
}

TEST(InventoryTool, PrintsTheGroupsOfThisMachine) {
    int status = -1;
    const std::string output = RunTool(status);
    ASSERT_EQ(status, 0) << output;
    Json::Value report;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(output.data(), output.data() + output.size(), &report, &errors))
        << errors << output;

    // Read through a const reference, a missing member comes back as null instead of being added,
    // so an absent group fails its isArray check below.
    const Json::Value& hardware = report["Hardware"];
    ASSERT_TRUE(hardware["CPU"].isArray());
    EXPECT_GE(hardware["CPU"].size(), 1u);
    EXPECT_GT(hardware["Memory_Total_Capacity"].asInt64(), 0);
    for (const char* group :
         {"Disk", "Memory", "Monitor", "Video_Card", "Sound_Card", "Netword_Adapter"}) {
        EXPECT_TRUE(hardware[group].isArray()) << group;
    }
    const auto volume = platform::GetRootVolumeInformation();
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(hardware.get("Disk_File_System", "").asString(), volume->fileSystemName);
    const std::string id = hardware["MachId"].asString();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    // Both lists hold one entry per adapter, so their lengths must agree.
    EXPECT_EQ(report["Mac"].size(), report["IP"].size());
    const std::string os = report["OS"].asString();
    EXPECT_GE(os.size(), 5u);
    EXPECT_EQ(os.find_first_not_of("0123456789"), std::string::npos) << os;
}

}  // namespace
