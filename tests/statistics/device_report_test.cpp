// Reports that depend on the module directory or on the first connection of
// a process, run by the report runner in a process and folder of their own:
// the device report, update events and the hardware groups of event reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "tests/common/temp_dir.h"
#include "tests/statistics/fixed_machine.h"
#include "tests/statistics/statistics_test_support.h"

namespace statistics_test {
namespace {

namespace fs = std::filesystem;

// Starts with a comma because it is appended behind the members the service writes itself. Both
// names are input key words of the device report; without "Game_Version" it is refused with 10.
constexpr char kDeviceFragment[] = ",\"Game_ID\":\"42\",\"Game_Version\":\"2.0\"";
const fs::path kFixtures = fs::path(UNINST_SOURCE_DIR) / "tests/fixtures/statistics";

// JsonCpp iterates an object by sorted key, so this tells which members exist but not their order
// in the text. MemberOrder is used on the text itself for that.
std::vector<std::string> Names(const Json::Value& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) {
        names.push_back(it.name());
    }
    return names;
}

// Whether `parts` occur in `text` in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes behind each match, so parts cannot overlap and a part listed twice must
    // occur twice. Taking the earliest match leaves the most text for the parts that follow.
    std::size_t at = 0;
    for (const auto& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) {
            return false;
        }
        at += part.size();
    }
    return true;
}

// Each Run starts a new runner process, so caches and the first connection begin afresh with it.
// The two folders and the recording server live as long as the test, and requests of several runs
// add up.
class RunnerTest : public ::testing::Test {
  protected:
    // The key file is left out here, so a test without UseShippedKeyFile runs as on a machine that
    // lacks it.
    void SetUp() override {
        module_.Write("Serverlist.ini", ServerListText(server_));
        fs::copy_file(kFixtures / "machine.reg", registry_.path() / "machine.reg");
        fs::copy_file(kFixtures / "user.reg", registry_.path() / "user.reg");
    }
    // Call it once per test at most: copy_file without options fails when the target exists.
    void UseShippedKeyFile() {
        fs::copy_file(fs::path(UNINST_SOURCE_DIR) / "resources/SystemInfoKeys.xml",
                      module_.path() / "SystemInfoKeys.xml");
    }
    // Returns one text per step that has a result: "install", "update" and "connects" give one
    // each, "path" and "remove" none. Steps run in the order given, in one process.
    std::vector<std::string> Run(std::vector<std::string> steps,
                                 const std::string& locale = "zh_CN.UTF-8") {
        // Put in front so that the fixed machine, the WMI fixture and the session id are in place
        // before the caller's first report.
        steps.insert(steps.begin(), {"--fixed-machine", "--wmi", (kFixtures / "wmi.json").string(),
                                     "session", "SESSION1"});
        // The locale picks the ANSI code page that the texts pass through, Chinese by default.
        return RunReportRunner(
            module_.path(), steps,
            {"UNINST_REGISTRY_DIR=" + registry_.path().string(), "LC_ALL=" + locale});
    }
    // The info texts of the requests to `path`.
    std::vector<std::string> Infos(std::string_view path) const {
        std::vector<std::string> infos;
        for (const auto& request : server_.RequestsTo(path)) {
            infos.push_back(FormValue(request.body, "info"));
        }
        return infos;
    }

    testing_support::TempDir module_;
    testing_support::TempDir registry_;
    RecordingServer server_;
};

using DeviceReport = RunnerTest;

TEST_F(DeviceReport, HoldsTheThreeGroupsInJsonCppsOrder) {
    UseShippedKeyFile();
    // The code "0" makes this a device report. The last "0" is the hardware mask, which does not
    // keep the hardware group out of this kind of report.
    EXPECT_EQ(Run({"install", "0", kDeviceFragment, "0"}), std::vector<std::string>{"1"});
    const auto requests = server_.RequestsTo("/SubmitDeviceInfo");
    ASSERT_EQ(requests.size(), 1u);
    // The body begins with "info": unlike an event report, a device report has no "code" field in
    // front.
    ASSERT_TRUE(requests[0].body.starts_with("info=%7B%22Client%5FInfo%22%3A%5B%7B"));
    const std::string info = FormValue(requests[0].body, "info");

    // The service's own members come first, sorted by name; those of the fragment follow in the
    // order they were passed, which is why "Game_ID" stands behind "Mac_Address".
    EXPECT_EQ(MemberOrder(info),
              (std::vector<std::string>{"Client_Info", "Data_Date", "IP", "Mac_Address", "Game_ID",
                                        "Game_Version"}));
    // One single part, so these pieces must touch: the line feed sits between the service's last
    // member and the fragment, and the closing brace comes right after.
    EXPECT_TRUE(InOrder(info, {std::string(",\"IP\":\"") + kIpList + "\",\"Mac_Address\":\"" +
                               kMacList + "\"\n" + kDeviceFragment + "}"}))
        << info;
    // The groups keep their braces; the software group's members are sorted by bytes.
    EXPECT_TRUE(
        InOrder(info, {"{\"Assisted_Tools\":[", "\"Media_Player\":",
                       "\"Module\":\"pt_software\",\"Music_Tools\":", "\"Security_Software\":"}))
        << info;

    const Json::Value root = ParseJson(info);
    EXPECT_EQ(root["Data_Date"].asString().size(), 19u);
    const Json::Value& groups = root["Client_Info"];
    ASSERT_EQ(groups.size(), 3u);
    const Json::Value& hardware = groups[0];
    EXPECT_EQ(Names(hardware),
              (std::vector<std::string>{"BitsPerPel", "CPU", "Disk", "Disk_File_System", "MachId",
                                        "Memory", "Memory_Total_Capacity", "Module", "Monitor",
                                        "Netword_Adapter", "Sound_Card", "Video_Card"}));
    EXPECT_EQ(hardware["Module"], "pt_hardware");
    EXPECT_EQ(hardware["MachId"], kMachineId);
    // 17179869184 is 16 times 2^30, too large for 32 bits, hence asInt64.
    EXPECT_EQ(hardware["Memory_Total_Capacity"].asInt64(), 17179869184);
    EXPECT_EQ(hardware["Netword_Adapter"][0]["Name"], "Fixture Ethernet");
    EXPECT_EQ(hardware["Sound_Card"][0]["Sound_Card_Name"], "Fixture Audio");

    const Json::Value& software = groups[1];
    EXPECT_EQ(Names(software),
              (std::vector<std::string>{"Assisted_Tools", "Browser_Software", "Chat_Tools",
                                        "Compression_Tools", "Download_Software", "Input_Method",
                                        "Media_Player", "Module", "Music_Tools", "Office_Software",
                                        "Other_Software", "Security_Software"}));
    EXPECT_EQ(software["Module"], "pt_software");
    // A category for which nothing was found is an empty array as long as the key file was read;
    // without that file it is null.
    EXPECT_EQ(software["Chat_Tools"], Json::Value(Json::arrayValue));
    // The raw strings need the "js" delimiter because a name such as "WinRAR 5.01 (32-bit)" holds
    // a bracket followed by a quote, which would end a plain raw string. Arrays compare in order,
    // so the order of the programs is checked too.
    EXPECT_EQ(software["Compression_Tools"],
              ParseJson(R"js([{"Name": "7-Zip 9.20", "Version": "9.20.00.0"},
                            {"Name": "WinRAR 5.01 (32-bit)", "Version": "5.01.0"},
                            {"Name": "快压 KBoard edition", "Version": "2.0"}])js"));
    EXPECT_EQ(software["Browser_Software"],
              ParseJson(R"js([{"Name": "Internet Explorer", "Version": "9.11.9600.17843"},
                            {"Name": "Mozilla Firefox 30.0 (x86 zh-CN)", "Version": "30.0"}])js"));
    EXPECT_EQ(software["Security_Software"],
              ParseJson(R"js([{"Name": "360安全卫士", "Version": "9.6.0.1001"}])js"));

    // Comparing the whole object also proves that the group has no further members.
    EXPECT_EQ(groups[2], ParseJson(R"js({"Module": "pt_os", "Windows_Code": "1000640"})js"));
}

TEST_F(DeviceReport, NamesOutsideAsciiSurviveInTheAnsiCodePage) {
    UseShippedKeyFile();
    EXPECT_EQ(Run({"install", "0", kDeviceFragment, "0"}, "de_DE.UTF-8"),
              std::vector<std::string>{"1"});
    const auto infos = Infos("/SubmitDeviceInfo");
    ASSERT_EQ(infos.size(), 1u);
    const Json::Value software = ParseJson(infos[0])["Client_Info"][1];
    // Code page 1252 holds "É"; it has no Chinese, which becomes "?".
    EXPECT_EQ(software["Office_Software"][0],
              ParseJson(R"js({"Name": "Adobe AIR Édition", "Version": "3.0"})js"));
    // Each character the code page lacks becomes one "?", so two Chinese characters give two, and
    // the rest of the name is kept.
    EXPECT_EQ(software["Compression_Tools"][2]["Name"], "?? KBoard edition");
}

TEST_F(DeviceReport, WithoutTheKeyFileSaysSoAndCollectsNothing) {
    // The result is still 1: a missing key file is reported inside the text and does not stop the
    // report.
    EXPECT_EQ(Run({"install", "0", kDeviceFragment, "0"}), std::vector<std::string>{"1"});
    const auto infos = Infos("/SubmitDeviceInfo");
    ASSERT_EQ(infos.size(), 1u);
    // "Extra_Err_Msg" is one of the service's members, so it is sorted in between "Data_Date" and
    // "IP".
    EXPECT_EQ(MemberOrder(infos[0]),
              (std::vector<std::string>{"Client_Info", "Data_Date", "Extra_Err_Msg", "IP",
                                        "Mac_Address", "Game_ID", "Game_Version"}));
    const Json::Value root = ParseJson(infos[0]);
    EXPECT_EQ(root["Extra_Err_Msg"],
              "ERR : something wrong with SystemInfoKeys.xml or no such files!");
    const Json::Value& groups = root["Client_Info"];
    ASSERT_EQ(groups.size(), 3u);
    // Whole-object comparison again: apart from the machine id and the module name, no hardware
    // member may appear. The raw string is split to let the id in.
    EXPECT_EQ(groups[0], ParseJson(std::string(R"js({"MachId": ")js") + kMachineId +
                                   R"js(", "Module": "pt_hardware"})js"));
    EXPECT_EQ(groups[1].size(), 12u);
    // The group keeps its twelve names, but with null values; "Module" alone has a value, so the
    // two sides of the comparison differ just for it.
    for (const auto& name : Names(groups[1])) {
        EXPECT_EQ(groups[1][name].isNull(), name != "Module") << name;
    }
    EXPECT_EQ(groups[2]["Module"], "pt_os");
}

TEST_F(DeviceReport, KeepsTheHardwareGroupOfTheInstance) {
    UseShippedKeyFile();
    // Both reports come from one instance in one process, and the key file is removed between
    // them.
    EXPECT_EQ(Run({"install", "0", kDeviceFragment, "0", "remove", "SystemInfoKeys.xml", "install",
                   "0", kDeviceFragment, "0"}),
              (std::vector<std::string>{"1", "1"}));
    const auto infos = Infos("/SubmitDeviceInfo");
    ASSERT_EQ(infos.size(), 2u);
    const Json::Value first = ParseJson(infos[0])["Client_Info"][0];
    const Json::Value second = ParseJson(infos[1]);
    // The error message proves that the second report did not find the key file, so its equal
    // hardware group can only be the one kept from the first.
    EXPECT_TRUE(second.isMember("Extra_Err_Msg"));
    EXPECT_EQ(second["Client_Info"][0], first);
}

// An instance keeps the key file and its matches between reports only while
// neither the file nor the installed programs change.
TEST_F(DeviceReport, SeesTheKeyFileAndTheProgramsAsTheyAreAtEachReport) {
    UseShippedKeyFile();
    const fs::path keys = module_.Write(
        "chat-keys.xml",
        "<pt_SystemInfo><pt_software><Chat_Tools><item Regkey=\"7-zip\"/></Chat_Tools>"
        "</pt_software></pt_SystemInfo>");
    std::ifstream original(kFixtures / "user.reg", std::ios::binary);
    const fs::path programs = module_.Write(
        "more-programs.reg",
        std::string(std::istreambuf_iterator<char>(original), {}) +
            "\n[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
            "\\Helper]\n\"DisplayName\"=\"7-Zip Helper\"\n\"DisplayVersion\"=\"1.1\"\n");
    const std::string keyFile = (module_.path() / "SystemInfoKeys.xml").string();
    const std::string hive = (registry_.path() / "user.reg").string();
    EXPECT_EQ(Run({"install", "0", kDeviceFragment, "0", "install", "0", kDeviceFragment, "0",
                   "copy", keys.string(), keyFile, "install", "0", kDeviceFragment, "0", "copy",
                   programs.string(), hive, "install", "0", kDeviceFragment, "0"}),
              (std::vector<std::string>{"1", "1", "1", "1"}));
    const auto infos = Infos("/SubmitDeviceInfo");
    ASSERT_EQ(infos.size(), 4u);
    std::vector<Json::Value> software;
    for (const auto& info : infos) {
        software.push_back(ParseJson(info)["Client_Info"][1]);
    }
    EXPECT_EQ(software[1], software[0]);
    EXPECT_EQ(software[0]["Chat_Tools"], Json::Value(Json::arrayValue));
    EXPECT_EQ(software[2]["Chat_Tools"],
              ParseJson(R"js([{"Name": "7-Zip 9.20", "Version": "9.20.00.0"}])js"));
    EXPECT_TRUE(software[2]["Compression_Tools"].isNull());
    EXPECT_EQ(software[3]["Chat_Tools"],
              ParseJson(R"js([{"Name": "7-Zip 9.20", "Version": "9.20.00.0"},
                            {"Name": "7-Zip Helper", "Version": "1.1"}])js"));
}

TEST_F(DeviceReport, KeyWordFailuresSendNothing) {
    UseShippedKeyFile();
    // The fragment lacks "Game_Version", an input key word. Device reports answer this with 10,
    // where events answer with 11.
    EXPECT_EQ(Run({"install", "0", ",\"Game_ID\":\"42\"", "0"}), std::vector<std::string>{"10"});
    // This section names no input key words, so only the submit check can refuse the report.
    // "Absent" does not occur in the finished text, which gives 12.
    module_.Write("Serverlist.ini",
                  Section("SubmitDeviceInfo", {"SubmitUrl=" + server_.Url("/SubmitDeviceInfo"),
                                               "SubmitDataKeyWord=Client_Info;Absent"}));
    EXPECT_EQ(Run({"install", "0", kDeviceFragment, "0"}), std::vector<std::string>{"12"});
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DeviceReport, OnlyTheCodeZeroItselfIsADeviceReport) {
    // Both codes would be zero as numbers, but the code is compared as text, so they go out as
    // ordinary install events and arrive unchanged, leading blank included.
    EXPECT_EQ(Run({"install", "00", kFragment, "0", "install", " 0", kFragment, "0"}),
              (std::vector<std::string>{"1", "1"}));
    const auto requests = server_.RequestsTo("/SubmitEventInst");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(FormValue(requests[0].body, "code"), "00");
    EXPECT_EQ(FormValue(requests[1].body, "code"), " 0");
    EXPECT_TRUE(server_.RequestsTo("/SubmitDeviceInfo").empty());
}

using UpdateEvent = RunnerTest;

TEST_F(UpdateEvent, TakesTheServerListBesideTheModuleFromThenOn) {
    testing_support::TempDir elsewhere;
    RecordingServer other;
    // This list names another server, so the server that gets a request tells which list was read.
    const auto otherList = elsewhere.Write("Serverlist.ini", ServerListText(other));
    // No "GVersion": not an input key word of update events.
    const std::string fragment = ",\"DVersion\":\"1.8\",\"GameID\":\"42\",\"AppVersion\":\"3\"";
    // The path step selects the other list, but the update event switches the instance to the one
    // beside the module. The install event after it does not switch back.
    EXPECT_EQ(Run({"path", otherList.string(), "update", "12040000", fragment, "0", "install",
                   "12040000", kFragment, "0"}),
              (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(server_.RequestsTo("/SubmitEventUpdt").size(), 1u);
    EXPECT_EQ(server_.RequestsTo("/SubmitEventInst").size(), 1u);
    EXPECT_TRUE(other.Requests().empty());
}

TEST_F(UpdateEvent, WithoutTheFileBesideTheModuleSendsNothing) {
    fs::remove(module_.path() / "Serverlist.ini");
    // A usable list is at hand through the path step, yet the update event does not fall back on
    // it and returns 0.
    const auto list = registry_.Write("Serverlist.ini", ServerListText(server_));
    EXPECT_EQ(Run({"path", list.string(), "update", "1", kFragment, "0"}),
              std::vector<std::string>{"0"});
    EXPECT_TRUE(server_.Requests().empty());
}

using HardwareGroups = RunnerTest;

TEST_F(HardwareGroups, TheFirstReportOfAProcessProbesAndLaterOnesUseTheCaches) {
    // Mask 7 asks for the CPU, memory and video card groups. The final "connects" step gives the
    // number of connections the process made, here 1 for two reports.
    EXPECT_EQ(Run({"install", "1", kFragment, "7", "install", "2", kFragment, "7", "connects"}),
              (std::vector<std::string>{"1", "1", "1"}));
    const auto infos = Infos("/SubmitEventInst");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(MemberOrder(infos[0]),
              (std::vector<std::string>{"CPU", "Mac", "MachId", "Memory", "Memory_Total_Capacity",
                                        "OS", "Sessionid", "Video_Card", "DVersion", "GameID",
                                        "GVersion", "AppVersion"}));
    const Json::Value first = ParseJson(infos[0]);
    EXPECT_EQ(first["CPU"][0]["CPU_Manufacturer"], "GenuineIntel");
    EXPECT_EQ(first["CPU"][0]["CPU_Architecture"], "x64");
    EXPECT_EQ(first["Memory_Total_Capacity"].asInt64(), 17179869184);
    EXPECT_EQ(first["Memory"].size(), 2u);
    EXPECT_EQ(first["Video_Card"][0]["Video_Card_Name"], "Fixture Graphics");
    // The second report connects no more and serves the same groups.
    const Json::Value second = ParseJson(infos[1]);
    // A member missing from both reports would compare equal as null; the checks on the first
    // report above rule that out.
    for (const char* member : {"CPU", "Memory", "Memory_Total_Capacity", "Video_Card"}) {
        EXPECT_EQ(second[member], first[member]) << member;
    }
}

TEST_F(HardwareGroups, AfterAFirstReportWithoutHardwareThereIsNone) {
    // The first report connects with mask 0 and so probes nothing. The second asks for groups but
    // finds the connection already made and the caches empty.
    EXPECT_EQ(Run({"install", "1", kFragment, "0", "install", "2", kFragment, "7", "connects"}),
              (std::vector<std::string>{"1", "1", "1"}));
    const auto infos = Infos("/SubmitEventInst");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(MemberOrder(infos[1]),
              (std::vector<std::string>{"Mac", "MachId", "OS", "Sessionid", "DVersion", "GameID",
                                        "GVersion", "AppVersion"}));
    // Groups without data are left out altogether, so the text equals that of a report that asked
    // for none.
    EXPECT_EQ(infos[1], "{" + FixedMembers("SESSION1") + "\n" + kFragment + "}");
}

}  // namespace
}  // namespace statistics_test
