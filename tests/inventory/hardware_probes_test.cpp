#include "inventory/hardware_probes.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/network.h"
#include "tests/inventory/fresh_process.h"
#include "tests/inventory/scoped_network.h"

namespace Json {
// Failures show the JSON text.
void PrintTo(const Value& value, std::ostream* out) {
    *out << value.toStyledString();
}
}  // namespace Json

namespace {

using testing_support::ScopedNetwork;

using platform::wmi::FixtureProvider;

// A connection to a fixture provider, installed for the life of the object.
class FixtureWmi {
  public:
    explicit FixtureWmi(std::string_view json) {
        std::string error;
        provider = FixtureProvider::Parse(json, &error);
        if (!provider) {
            throw std::invalid_argument("bad WMI fixture: " + error);
        }
        previous_ = platform::wmi::SetProvider(provider);
        Connect(connection);
    }
    ~FixtureWmi() { platform::wmi::SetProvider(previous_); }
    FixtureWmi(const FixtureWmi&) = delete;
    FixtureWmi& operator=(const FixtureWmi&) = delete;

    void Connect(WmiConnection& wmi) const {
        platform::wmi::Locator locator;
        if (locator.ConnectServer(u"root\\CIMV2", wmi.services) != platform::wmi::kOk) {
            throw std::runtime_error("cannot connect to the fixture");
        }
    }

    std::shared_ptr<FixtureProvider> provider;
    WmiConnection connection;

  private:
    std::shared_ptr<platform::wmi::Provider> previous_;
};

// The JSON text as the statistics service writes it. Comparing texts lets
// an unsigned member equal the same number written in an expectation.
std::string Text(const Json::Value& value) {
    return Json::FastWriter().write(value);
}

std::string Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::invalid_argument("bad expected JSON: " + errors);
    }
    return Text(value);
}

constexpr platform::wmi::HResult kFailure = static_cast<platform::wmi::HResult>(0x80041001);

TEST(ProbeRecords, ALaterInstanceKeepsTheMembersItDoesNotSet) {
    FixtureWmi wmi(R"({"Win32_DiskDrive": [
        {"Caption": "Disk A", "Size": "100"},
        {"Caption": null, "Size": "200"},
        {"Size": "300"},
        {"Caption": "Disk D", "Size": 5}]})");
    ScopedNetwork network;
    network.Volume(platform::VolumeInformation{0, "ext4"});
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeDisks(wmi.connection, out), 0);
    EXPECT_EQ(Text(out), Parse(R"({"Disk": [
        {"Disk_Caption": "Disk A", "Disk_Capacity": 100},
        {"Disk_Caption": "Disk A", "Disk_Capacity": 200},
        {"Disk_Caption": "Disk A", "Disk_Capacity": 300},
        {"Disk_Caption": "Disk D", "Disk_Capacity": 300}],
        "Disk_File_System": "ext4"})"));
}

TEST(ProbeRecords, AnUnreadableVolumeLeavesTheFileSystemAlone) {
    FixtureWmi wmi(R"({"Win32_DiskDrive": []})");
    ScopedNetwork network;
    Json::Value out(Json::objectValue);
    out["Disk_File_System"] = "from before";
    EXPECT_EQ(ProbeDisks(wmi.connection, out), 0);
    EXPECT_EQ(Text(out), Parse(R"({"Disk": [], "Disk_File_System": "from before"})"));
    // A serial number without a file-system name (the mount table hides "/").
    network.Volume(platform::VolumeInformation{0x1234ABCD, ""});
    EXPECT_EQ(ProbeDisks(wmi.connection, out), 0);
    EXPECT_EQ(Text(out), Parse(R"({"Disk": [], "Disk_File_System": "from before"})"));
}

TEST(ProbeRecords, WithoutAConnectionTheUncachedProbesWriteNothing) {
    const WmiConnection none;
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeDisks(none, out), 1);
    EXPECT_EQ(ProbeMonitors(none, out), 1);
    EXPECT_EQ(ProbeSoundDevices(none, out), 1);
    EXPECT_EQ(Text(out), "{}\n");
}

TEST(ProbeRecords, AFailedQueryReturnsItsResultAndKeepsWhatWasWritten) {
    FixtureWmi wmi(R"({"Win32_SoundDevice": {"fail": "0x80041001"},
                       "Win32_DiskDrive": {"fail": "0x80041001"}})");
    Json::Value out(Json::objectValue);
    out["Written"] = "before";
    EXPECT_EQ(ProbeSoundDevices(wmi.connection, out), kFailure);
    EXPECT_EQ(ProbeDisks(wmi.connection, out), kFailure);
    EXPECT_EQ(Text(out), Parse(R"({"Written": "before"})"));
}

TEST(ProbeSoundDevices, NamesAndManufacturersInInstanceOrder) {
    FixtureWmi wmi(R"({"Win32_SoundDevice": [
        {"Name": "Cannon Lake PCH cAVS", "Manufacturer": "Intel Corporation"},
        {"Name": 7, "Manufacturer": "NVIDIA Corporation"}]})");
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeSoundDevices(wmi.connection, out), 0);
    // A property of the wrong type counts as missing: the earlier name stays.
    EXPECT_EQ(Text(out), Parse(R"({"Sound_Card": [
        {"Sound_Card_Name": "Cannon Lake PCH cAVS", "Sound_Card_Manufacturer": "Intel Corporation"},
        {"Sound_Card_Name": "Cannon Lake PCH cAVS", "Sound_Card_Manufacturer": "NVIDIA Corporation"}]})"));
}

TEST(ProbeMonitors, ResolutionAspectRatioLargestModeAndDepth) {
    FixtureWmi wmi(R"({
        "Win32_DesktopMonitor": [
            {"PNPDeviceID": "DISPLAY\\GSM5B7F\\4&2A3F5C8&0&UID200", "ScreenWidth": 1920, "ScreenHeight": 1080},
            {"PNPDeviceID": null, "ScreenHeight": 1024},
            {"ScreenWidth": 4, "ScreenHeight": 2}],
        "Win32_DisplayConfiguration": [{"BitsPerPel": 16}, {"BitsPerPel": 32}, {"BitsPerPel": null}],
        "displayModes": [[1920, 1080, 32], [1280, 1440, 32], [800, 600, 16]]})");
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeMonitors(wmi.connection, out), 0);
    // The second monitor keeps the first one's width for its ratio (1920 / 1024).
    EXPECT_EQ(Text(out), Parse(R"({"BitsPerPel": 32, "Monitor": [
        {"Manufacturer": "DISPLAY GSM5B7F 4&2A3F5C8&0&UID200", "Current_Resolution_Height": 1080,
         "Current_Resolution_Width": 1920, "Width_Height": "1.777778", "Max_Height": 1440, "Max_Width": 1920},
        {"Manufacturer": "DISPLAY GSM5B7F 4&2A3F5C8&0&UID200", "Current_Resolution_Height": 1024,
         "Current_Resolution_Width": 1920, "Width_Height": "1.875", "Max_Height": 1440, "Max_Width": 1920},
        {"Manufacturer": "DISPLAY GSM5B7F 4&2A3F5C8&0&UID200", "Current_Resolution_Height": 2,
         "Current_Resolution_Width": 4, "Width_Height": "2", "Max_Height": 1440, "Max_Width": 1920}]})"));
}

TEST(ProbeMonitors, AFirstMonitorWithoutWidthGivesMinusOneAndNoModesGiveZero) {
    FixtureWmi wmi(R"({"Win32_DesktopMonitor": [{"ScreenHeight": 1080}],
                       "Win32_DisplayConfiguration": []})");
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeMonitors(wmi.connection, out), 0);
    EXPECT_EQ(Text(out),
              Parse(R"({"Monitor": [{"Current_Resolution_Height": 1080, "Width_Height": "-1",
                                          "Max_Height": 0, "Max_Width": 0}]})"));
}

TEST(ProbeMonitors, TheDisplayQueryDecidesWhetherAnythingIsWritten) {
    {
        FixtureWmi wmi(R"({"Win32_DesktopMonitor": {"fail": "0x80041001"},
                           "Win32_DisplayConfiguration": [{"BitsPerPel": 24}]})");
        Json::Value out(Json::objectValue);
        EXPECT_EQ(ProbeMonitors(wmi.connection, out), 0);
        EXPECT_EQ(Text(out), Parse(R"({"Monitor": [], "BitsPerPel": 24})"));
    }
    {
        FixtureWmi wmi(R"({"Win32_DesktopMonitor": [{"ScreenWidth": 800, "ScreenHeight": 600}],
                           "Win32_DisplayConfiguration": {"fail": "0x80041001"}})");
        Json::Value out(Json::objectValue);
        EXPECT_EQ(ProbeMonitors(wmi.connection, out), kFailure);
        EXPECT_EQ(Text(out), "{}\n");
    }
}

TEST(ProbeNetworkAdapters, OnlyEthernetInterfacesInTableOrder) {
    using platform::InterfaceRow;
    ScopedNetwork network;
    network.Interfaces({
        {"lo", 1, platform::kIfTypeLoopback, 0, "lo"},
        {"eth0", 2, platform::kIfTypeEthernet, 1000000000,
         std::string("Intel Corporation I211\0junk", 27)},
        {"wlan0", 3, platform::kIfTypeWireless, 0, "Wireless"},
        {"tun0", 4, platform::kIfTypeTunnel, 0, "tun0"},
        {"veth1", 5, platform::kIfTypeEthernet, 4294967295u, "veth1"},
    });
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeNetworkAdapters(out), 0);
    EXPECT_EQ(Text(out), Parse(R"({"Netword_Adapter": [
        {"Name": "Intel Corporation I211", "Speed": 1000000000},
        {"Name": "veth1", "Speed": 4294967295}]})"));
}

TEST(ProbeNetworkAdapters, NoEthernetGivesAnEmptyListAndNoTableOneUnknownRecord) {
    {
        ScopedNetwork network;
        network.Interfaces({{"lo", 1, platform::kIfTypeLoopback, 0, "lo"}});
        Json::Value out(Json::objectValue);
        ProbeNetworkAdapters(out);
        EXPECT_EQ(Text(out), Parse(R"({"Netword_Adapter": []})"));
    }
    {
        ScopedNetwork network;
        Json::Value out(Json::objectValue);
        ProbeNetworkAdapters(out);
        EXPECT_EQ(Text(out),
                  Parse(R"({"Netword_Adapter": [{"Name": "Unknown", "Speed": "Unknown"}]})"));
    }
}

// The model name of the first processor of /proc/cpuinfo, which the
// registry gives as ProcessorNameString of processor 0.
std::string FirstModelName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto value = line.find_first_not_of(" \t", line.find(':') + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

TEST(ProbeCaches, CpuIsFilledByTheFirstCompleteRunAndServedForever) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeCpu(WmiConnection{}, out), 1);
    {
        FixtureWmi failing(R"({"Win32_Processor": {"fail": "0x80041001"}})");
        EXPECT_EQ(ProbeCpu(failing.connection, out), kFailure);
    }
    EXPECT_EQ(Text(out), "{}\n");

    FixtureWmi wmi(R"({"Win32_Processor": [
        {"Name": "Socket 0", "Manufacturer": "AuthenticAMD", "ProcessorType": 1, "Architecture": 0},
        {"Name": "Socket 1", "Manufacturer": "GenuineIntel", "ProcessorType": 2, "Architecture": 1},
        {"ProcessorType": 3, "Architecture": 2},
        {"ProcessorType": 4, "Architecture": 3},
        {"ProcessorType": 5, "Architecture": 6},
        {"ProcessorType": 6, "Architecture": 9},
        {"ProcessorType": 7, "Architecture": 5},
        {"ProcessorType": 0, "Architecture": 12}]})");
    EXPECT_EQ(ProbeCpu(wmi.connection, out), 0);
    const Json::Value& cpus = out["CPU"];
    ASSERT_EQ(cpus.size(), 8u);
    const char* types[] = {"Other",          "Unknown",       "Central Processor",
                           "Math Processor", "DSP Processor", "Video Processor",
                           "Error",          "Error"};
    const char* architectures[] = {"x86", "MIPS",  "Alpha", "PowerPC", "Itanium-based systems",
                                   "x64", "Error", "Error"};
    for (Json::ArrayIndex i = 0; i < cpus.size(); ++i) {
        EXPECT_EQ(cpus[i]["CPU_Type"], types[i]) << i;
        EXPECT_EQ(cpus[i]["CPU_Architecture"], architectures[i]) << i;
        // Every processor carries processor 0's registry name, not its own WMI name.
        EXPECT_EQ(cpus[i]["CPU_Name"], FirstModelName()) << i;
    }
    EXPECT_EQ(cpus[1]["CPU_Manufacturer"], "GenuineIntel");
    EXPECT_EQ(cpus[7]["CPU_Manufacturer"], "GenuineIntel");

    Json::Value again(Json::objectValue);
    EXPECT_EQ(ProbeCpu(WmiConnection{}, again), 0);
    EXPECT_EQ(again["CPU"], cpus);
    FixtureWmi other(R"({"Win32_Processor": [{"Name": "Another"}]})");
    Json::Value third(Json::objectValue);
    EXPECT_EQ(ProbeCpu(other.connection, third), 0);
    EXPECT_EQ(third["CPU"], cpus);
    EXPECT_EQ(wmi.provider->QueryCount(u"Win32_Processor"), 1);
    EXPECT_EQ(other.provider->QueryCount(u"Win32_Processor"), 0);
}

TEST(ProbeCaches, MemoryKeepsTheTotalOfAFailedRunButFillsOnlyWhenComplete) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeMemory(WmiConnection{}, out), 1);
    EXPECT_EQ(Text(out), "{}\n");
    {
        FixtureWmi failing(R"({"Win32_ComputerSystem": [{"TotalPhysicalMemory": "17179869184"}],
                               "Win32_PhysicalMemory": {"fail": "0x80041001"}})");
        EXPECT_EQ(ProbeMemory(failing.connection, out), kFailure);
        EXPECT_EQ(Text(out), Parse(R"({"Memory_Total_Capacity": 17179869184})"));
    }
    FixtureWmi wmi(R"({
        "Win32_ComputerSystem": [{"TotalPhysicalMemory": null}, {"TotalPhysicalMemory": "34359738368"}],
        "Win32_PhysicalMemory": [
            {"MemoryType": 0, "Capacity": "8589934592", "Speed": 3200},
            {"MemoryType": 24, "Capacity": "4294967296", "Speed": 1600},
            {"MemoryType": 2},
            {"MemoryType": 19},
            {"MemoryType": 20},
            {"MemoryType": 21},
            {"MemoryType": 1, "Capacity": null},
            {"MemoryType": 22, "Speed": null}]})");
    Json::Value fresh(Json::objectValue);
    EXPECT_EQ(ProbeMemory(wmi.connection, fresh), 0);
    EXPECT_EQ(Text(fresh), Parse(R"({"Memory_Total_Capacity": 34359738368, "Memory": [
        {"Memory_Type": "DDR-3", "Memory_Capacity": 8589934592, "Memory_Frequency": 3200},
        {"Memory_Type": "DDR-3", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600},
        {"Memory_Type": "DRAM", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600},
        {"Memory_Type": "RDRAM", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600},
        {"Memory_Type": "DDR", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600},
        {"Memory_Type": "DDR-2", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600},
        {"Memory_Type": "DDR-3", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600},
        {"Memory_Type": "DDR-3", "Memory_Capacity": 4294967296, "Memory_Frequency": 1600}]})"));

    Json::Value cached(Json::objectValue);
    EXPECT_EQ(ProbeMemory(WmiConnection{}, cached), 0);
    EXPECT_EQ(cached, fresh);
    EXPECT_EQ(wmi.provider->QueryCount(u"Win32_PhysicalMemory"), 1);
}

TEST(ProbeCaches, VideoCardsKeepWhatWmiGivesForLargeAdapterMemory) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    Json::Value out(Json::objectValue);
    EXPECT_EQ(ProbeVideoCards(WmiConnection{}, out), 1);
    EXPECT_EQ(Text(out), "{}\n");
    FixtureWmi wmi(R"({"Win32_VideoController": [
        {"Name": "NVIDIA GeForce RTX 3060", "AdapterRAM": 4293918720, "DriverVersion": "31.0.15.3623"},
        {"Name": "Basic Display", "AdapterRAM": null, "DriverVersion": null}]})");
    EXPECT_EQ(ProbeVideoCards(wmi.connection, out), 0);
    const std::string expected = Parse(R"({"Video_Card": [
        {"Video_Card_Name": "NVIDIA GeForce RTX 3060", "Video_Card_Memory_Capacity": 4293918720,
         "Video_Card_Driver_Version": "31.0.15.3623"},
        {"Video_Card_Name": "Basic Display", "Video_Card_Memory_Capacity": 4293918720,
         "Video_Card_Driver_Version": "31.0.15.3623"}]})");
    EXPECT_EQ(Text(out), expected);
    Json::Value cached(Json::objectValue);
    EXPECT_EQ(ProbeVideoCards(WmiConnection{}, cached), 0);
    EXPECT_EQ(Text(cached), expected);
}

TEST(ProbeCaches, TwoThreadsProbingAtOnceQueryOnceAndSeeTheSameGroups) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    FixtureWmi wmi(R"({
        "Win32_Processor": [{"Manufacturer": "AuthenticAMD", "ProcessorType": 3, "Architecture": 9}],
        "Win32_ComputerSystem": [{"TotalPhysicalMemory": "1024"}],
        "Win32_PhysicalMemory": [{"MemoryType": 26, "Capacity": "1024", "Speed": 4800}],
        "Win32_VideoController": [{"Name": "Card", "AdapterRAM": 268435456}]})");
    Json::Value groups[2] = {Json::Value(Json::objectValue), Json::Value(Json::objectValue)};
    auto report = [&](Json::Value& values) {
        WmiConnection own;
        wmi.Connect(own);
        ProbeCpu(own, values);
        ProbeMemory(own, values);
        ProbeVideoCards(own, values);
    };
    std::thread first(report, std::ref(groups[0]));
    std::thread second(report, std::ref(groups[1]));
    first.join();
    second.join();
    EXPECT_EQ(groups[0], groups[1]);
    EXPECT_EQ(groups[0]["Memory_Total_Capacity"], 1024);
    EXPECT_EQ(groups[0]["Video_Card"][0]["Video_Card_Name"], "Card");
    for (const auto* name :
         {u"Win32_Processor", u"Win32_PhysicalMemory", u"Win32_VideoController"}) {
        EXPECT_EQ(wmi.provider->QueryCount(name), 1);
    }
}

}  // namespace
