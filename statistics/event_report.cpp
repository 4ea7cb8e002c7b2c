// Single event reports and the pieces the device report and the batch share:
// the WMI connection, the adapter lists, the info text and the servers.
#include <algorithm>
#include <atomic>

#include "inventory/machine_id.h"
#include "inventory/os_code.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "statistics/data_statistics_imp.h"
#include "statistics/json_members.h"
#include "support/text.h"
#include "transport/http.h"

namespace {

// Set by the first completed connection of the process and never cleared;
// report threads of the uninstaller read and set it at the same time.
std::atomic<bool> wmiConnected{false};

constexpr int kConnectTimeoutSeconds = 3;
constexpr int kTimeoutSeconds = 3;

std::string Join(const std::list<std::string>& texts) {
    std::string joined;
    bool first = true;
    for (const auto& text : texts) {
        if (!first) {
            joined += ';';
        }
        first = false;
        joined += text;
    }
    return joined;
}

}  // namespace

bool ServerListExists(const std::filesystem::path& file) {
    std::error_code error;
    return !file.empty() && std::filesystem::exists(file, error);
}

std::u16string ComposeInfoText(const Json::Value& members, std::u16string_view fragment) {
    std::u16string text = u"{";
    text += MultiByteToWide(platform::kCodePageAnsi, WriteJsonMembers(members));
    text += fragment;
    text += u'}';
    return text;
}

std::optional<std::string> CheckedInfoUtf8(const Json::Value& members, std::u16string_view fragment,
                                           const std::list<std::string>& keyWords) {
    const std::string written = WriteJsonMembers(members);
    const bool surrogates = std::any_of(fragment.begin(), fragment.end(), [](char16_t unit) {
        return unit >= 0xD800 && unit <= 0xDFFF;
    });
    // Members of ASCII alone read as themselves in every ANSI code page and
    // are their own UTF-8; without surrogates UTF-8 is one to one, so that a
    // name occurs in the UTF-8 text exactly where it occurs in the wide one:
    // neither the widening nor the wide text is needed.
    if (surrogates || !platform::ascii::IsAscii(written)) {
        const std::u16string text = ComposeInfoText(members, fragment);
        return ContainsKeyWords(keyWords, text)
                   ? std::optional(WideToMultiByte(platform::kCodePageUtf8, text))
                   : std::nullopt;
    }
    std::string text = "{" + written;
    platform::AppendUtf8(fragment, text);
    text += '}';
    for (const auto& name : keyWords) {
        const std::string utf8 = WideToMultiByte(platform::kCodePageUtf8,
                                                 MultiByteToWide(platform::kCodePageAnsi, name));
        if (text.find(utf8) == std::string::npos) {
            return std::nullopt;
        }
    }
    return text;
}

// The installed programs are scanned by the device report, the one report
// that reads them; an event report's text does not depend on them.
int CDataStatisticsImp::ReportInstallEventWork(std::u16string_view code, std::u16string_view info,
                                               std::int32_t mask) {
    ResolveServerListPath();
    if (!ServerListExists(serverListPath)) {
        return statistics_result::kNone;
    }
    if (code == u"0") {
        return ReportDevice(info);
    }
    ScopeExit close([this] { CloseWmiConnection(); });
    OpenWmiConnection(false);
    return SubmitEvent(u"SubmitEventInst", code, info, mask);
}

int CDataStatisticsImp::ReportUpdateEventWork(std::u16string_view code, std::u16string_view info,
                                              std::int32_t mask) {
    ScopeExit close([this] { CloseWmiConnection(); });
    OpenWmiConnection(false);
    // Update events always take the file beside the module, whatever was set.
    std::filesystem::path directory;
    serverListPath =
        GetModuleDirectory(directory) ? directory / "Serverlist.ini" : std::filesystem::path();
    if (!ServerListExists(serverListPath)) {
        return statistics_result::kNone;
    }
    return SubmitEvent(u"SubmitEventUpdt", code, info, mask);
}

int CDataStatisticsImp::ReportDownloadEventWork(std::u16string_view code, std::u16string_view info,
                                                std::int32_t mask) {
    ScopeExit close([this] { CloseWmiConnection(); });
    OpenWmiConnection(false);
    ResolveServerListPath();
    if (!ServerListExists(serverListPath)) {
        return statistics_result::kNone;
    }
    return SubmitEvent(u"SubmitEventDownload", code, info, mask);
}

int CDataStatisticsImp::SubmitEvent(const char16_t* section, std::u16string_view code,
                                    std::u16string_view info, std::int32_t mask) {
    const platform::ProfileText serverList(serverListPath);
    ReadKeyWords(serverList, section);
    if (!ContainsKeyWords(inputKeyWords, info)) {
        return statistics_result::kInputKeyWordMissing;
    }
    std::string body;
    if (BuildEventInfo(code, info, mask, body) != statistics_result::kDone) {
        return statistics_result::kSubmitKeyWordMissing;
    }
    ReadSubmitUrls(serverList, section);
    return PostToServers(body);
}

void CDataStatisticsImp::OpenWmiConnection(bool force) {
    namespace wmiapi = platform::wmi;
    if (wmiConnected && !force) {
        return;
    }
    wmi.initResult = wmiapi::CoInitialize();
    if (wmi.initResult < 0) {
        return;
    }
    const wmiapi::HResult security = wmiapi::CoInitializeSecurity();
    if (security < 0 && security != wmiapi::kTooLate) {
        wmiConnected = true;
        return;
    }
    if (wmiapi::CreateLocator(wmi.locator) < 0 ||
        wmi.locator->ConnectServer(u"root\\CIMV2", wmi.services) < 0) {
        return;
    }
    wmiConnected = true;
}

void CDataStatisticsImp::CloseWmiConnection() {
    wmi.services.reset();
    wmi.locator.reset();
    if (wmi.initResult == platform::wmi::kOk) {
        platform::wmi::CoUninitialize();
        wmi.initResult = -1;
    }
}

void CDataStatisticsImp::JoinAdapterLists() {
    macList.clear();
    ipList.clear();
    std::list<std::string> macs;
    std::list<std::string> ips;
    ListAdapterAddresses(macs, ips);
    macList = Join(macs);
    ipList = Join(ips);
}

Json::Value CDataStatisticsImp::BuildEventValues(std::int32_t mask) {
    Json::Value values(Json::objectValue);
    if ((mask & kHardwareCpu) != 0) {
        ProbeCpu(wmi, values);
    }
    if ((mask & kHardwareMemory) != 0) {
        ProbeMemory(wmi, values);
    }
    if ((mask & kHardwareVideoCard) != 0) {
        ProbeVideoCards(wmi, values);
    }
    JoinAdapterLists();
    osCode.clear();
    GetOsCode(osCode);
    PutMachineId(values);
    values["Mac"] = macList;
    values["OS"] = osCode;
    values["Sessionid"] = sessionId;
    return values;
}

int CDataStatisticsImp::BuildEventInfo(std::u16string_view code, std::u16string_view info,
                                       std::int32_t mask, std::string& body) {
    const auto text = CheckedInfoUtf8(BuildEventValues(mask), info, submitKeyWords);
    if (!text) {
        return statistics_result::kSubmitKeyWordMissing;
    }
    body = "code=" + WideToMultiByte(platform::kCodePageUtf8, code) + "&info=" + UrlEncode(*text);
    return statistics_result::kDone;
}

int CDataStatisticsImp::PostToServers(const std::string& body) {
    for (const auto& url : submitUrls) {
        if (url.empty()) {
            continue;
        }
        std::string response;
        HttpPostForm(url, body.c_str(), response, kConnectTimeoutSeconds, kTimeoutSeconds);
        if (response.find("\"error\":0") != std::string::npos) {
            return statistics_result::kDone;
        }
    }
    return statistics_result::kNone;
}
