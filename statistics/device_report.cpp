// The device report: hardware, software and operating-system groups
// collected as the inventory key file asks, sent to [SubmitDeviceInfo].
#include <array>

#include "inventory/key_file.h"
#include "inventory/machine_id.h"
#include "inventory/os_code.h"
#include "platform/codepage.h"
#include "platform/sysfs.h"
#include "statistics/data_statistics_imp.h"
#include "support/text.h"

namespace {

constexpr char kMissingKeyFile[] =
    "ERR : something wrong with SystemInfoKeys.xml or no such files!";

using HardwareReader = int (*)(const KeyFile&, const WmiConnection&, Json::Value&);

constexpr std::array<HardwareReader, 7> kHardwareReaders = {
    ReadCpuInfo,   ReadDiskInfo,       ReadMemory,     ReadMonitor,
    ReadVideoCard, ReadNetwordAdapter, ReadSoundDevice};

constexpr std::array<const char*, kSoftwareCategoryCount> kSoftwareReaderOrder = {
    "Security_Software", "Browser_Software",  "Input_Method",  "Media_Player",
    "Music_Tools",       "Download_Software", "Chat_Tools",    "Assisted_Tools",
    "Compression_Tools", "Office_Software",   "Other_Software"};

}  // namespace

int CDataStatisticsImp::ReportDevice(std::u16string_view info) {
    // The hardware probes name PCI devices; the file is read while the
    // programs, the server list and the key file are.
    platform::sysfs::ReadPciIdsAhead();
    softwareScanner.RefreshInstalledPrograms();
    ScopeExit close([this] { CloseWmiConnection(); });
    OpenWmiConnection(true);
    const platform::ProfileText serverList(serverListPath);
    ReadKeyWords(serverList, u"SubmitDeviceInfo");
    if (!ContainsKeyWords(inputKeyWords, info)) {
        return statistics_result::kDeviceInputKeyWordMissing;
    }
    std::string body;
    const int built = BuildDeviceReport(info, body);
    if (built != statistics_result::kDone) {
        return built;
    }
    ReadSubmitUrls(serverList, u"SubmitDeviceInfo");
    return PostToServers(body);
}

int CDataStatisticsImp::BuildDeviceReport(std::u16string_view info, std::string& body) {
    std::filesystem::path directory;
    if (!GetModuleDirectory(directory)) {
        return statistics_result::kNoModuleDirectory;
    }
    inventoryKeysPath = directory / "SystemInfoKeys.xml";
    Json::Value root;
    // Parsed again only when the file changed; every reader sees it as it is now.
    bool exists = false;
    const std::shared_ptr<const KeyFile> loaded = LoadKeyFile(inventoryKeysPath, &exists);
    if (!exists) {
        root["Extra_Err_Msg"] = kMissingKeyFile;
    }
    const KeyFile& keys = *loaded;

    hardwareGroup["Module"] = "pt_hardware";
    for (const HardwareReader reader : kHardwareReaders) {
        reader(keys, wmi, hardwareGroup);
    }
    PutMachineId(hardwareGroup);

    Json::Value software;
    software["Module"] = "pt_software";
    // Matched again only when the key file or the programs changed.
    if (loaded != matchedKeyFile || !softwareMatches || !softwareMatches->Current()) {
        softwareMatches.emplace(keys, softwareScanner);
        matchedKeyFile = loaded;
    }
    const SoftwareMatches& matches = *softwareMatches;
    for (const char* category : kSoftwareReaderOrder) {
        // A category missing from the key file goes out as null rather than
        // as a copy of the category read before it.
        Json::Value result;
        ReadSoftwareCategory(matches, softwareResults, category, result);
        software[category] = std::move(result);
    }

    Json::Value os;
    os["Module"] = "pt_os";
    osCode.clear();
    GetOsCode(osCode);
    os["Windows_Code"] = osCode;

    JoinAdapterLists();
    root["Data_Date"] = GetLocalTimeText();
    root["Mac_Address"] = macList;
    root["IP"] = ipList;
    Json::Value& clientInfo = root["Client_Info"];
    // The hardware group stays the instance's for its next report: lent to
    // the text rather than copied whole.
    clientInfo.append(std::move(hardwareGroup));
    ScopeExit giveBack([&] { hardwareGroup = std::move(clientInfo[0]); });
    clientInfo.append(std::move(software));
    clientInfo.append(std::move(os));

    const auto text = CheckedInfoUtf8(root, info, submitKeyWords);
    if (!text) {
        return statistics_result::kDeviceSubmitKeyWordMissing;
    }
    body = "info=" + UrlEncode(*text);
    return statistics_result::kDone;
}
