// The one implementation of IDataStatisticsUser. Its work is spread over
// the sources of this folder: the interface and factory, the server list,
// the event reports, the device report and the download batch.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/hardware_probes.h"
#include "inventory/installed_software.h"
#include "inventory/key_file.h"
#include "platform/profile.h"
#include "statistics/statistics.h"

class CDataStatisticsImp final : public IDataStatisticsUser {
  public:
    CDataStatisticsImp();
    ~CDataStatisticsImp() override;
    CDataStatisticsImp(const CDataStatisticsImp&) = delete;
    CDataStatisticsImp& operator=(const CDataStatisticsImp&) = delete;

    int ReportInstallEvent(const char* code, const char* info,
                           const std::int32_t* hardwareMask) override;
    int ReportInstallEvent(const char16_t* code, const char16_t* info,
                           const std::int32_t* hardwareMask) override;
    int ReportUpdateEvent(const char* code, const char* info,
                          const std::int32_t* hardwareMask) override;
    int ReportUpdateEvent(const char16_t* code, const char16_t* info,
                          const std::int32_t* hardwareMask) override;
    int ReportDownloadEvent(const char16_t* code, const char16_t* info,
                            const std::int32_t* hardwareMask) override;
    int ReportDownloadEvent(const char* code, const char* info,
                            const std::int32_t* hardwareMask) override;
    void SetServerListPath(const char16_t* path) override;
    void SetServerListPath(const char* path) override;
    void SetSessionId(const char16_t* sessionId) override;
    void SetSessionId(const char* sessionId) override;
    int QueueDownloadEvent(const char16_t* code, const char16_t* info,
                           const std::int32_t* hardwareMask) override;
    int QueueDownloadEvent(const char* code, const char* info,
                           const std::int32_t* hardwareMask) override;
    int SubmitQueuedDownloadEvents() override;
    int GetMachineIdText(char16_t* buffer, const unsigned int* length) override;
    int GetMachineIdText(char* buffer, const unsigned int* length) override;

  private:
    // Event reports.
    int ReportInstallEventWork(std::u16string_view code, std::u16string_view info,
                               std::int32_t mask);
    int ReportUpdateEventWork(std::u16string_view code, std::u16string_view info,
                              std::int32_t mask);
    int ReportDownloadEventWork(std::u16string_view code, std::u16string_view info,
                                std::int32_t mask);
    // The common tail of the three: key words, body and servers of `section`.
    int SubmitEvent(const char16_t* section, std::u16string_view code, std::u16string_view info,
                    std::int32_t mask);
    // Callers arm CloseWmiConnection before they open, so that a throw while
    // connecting still lets go of COM.
    void OpenWmiConnection(bool force);
    void CloseWmiConnection();
    void JoinAdapterLists();
    // The service's members of one event, as the mask asks.
    Json::Value BuildEventValues(std::int32_t mask);
    // 1 with `body`, or 13.
    int BuildEventInfo(std::u16string_view code, std::u16string_view info, std::int32_t mask,
                       std::string& body);
    int PostToServers(const std::string& body);

    // Device report.
    int ReportDevice(std::u16string_view info);
    // 1 with `body`, 5 or 12.
    int BuildDeviceReport(std::u16string_view info, std::string& body);

    // Download batch.
    int QueueDownloadEventWork(const char16_t* code, const char16_t* info, std::int32_t mask);
    int SubmitQueuedDownloadEventsWork();
    bool RemoveDuplicateEvents();
    bool BuildBatchBody(std::string& body);

    // Server list, read once per operation.
    void ResolveServerListPath();
    void ReadSubmitUrls(const platform::ProfileText& serverList, const char16_t* section);
    void ReadKeyWords(const platform::ProfileText& serverList, const char16_t* section);

    WmiConnection wmi;
    InstalledSoftwareScanner softwareScanner;
    std::vector<std::u16string> queuedCodes;
    std::vector<std::u16string> queuedInfos;
    std::vector<std::int32_t> queuedFlags;
    std::mutex queueLock;
    std::uint64_t sequence = 0;
    std::string sessionId;
    std::filesystem::path inventoryKeysPath;
    std::filesystem::path serverListPath;
    Json::Value hardwareGroup;
    std::string macList;
    std::string ipList;
    SoftwareResults softwareResults;
    // The last device report's matches, and the key file they were made of
    // (kept, so that a new one is never taken for it).
    std::shared_ptr<const KeyFile> matchedKeyFile;
    std::optional<SoftwareMatches> softwareMatches;
    std::string osCode;
    std::vector<std::string> submitUrls;
    std::list<std::string> inputKeyWords;
    std::list<std::string> submitKeyWords;
};

// Runs `action` when the scope ends, on every way out.
template <typename Action>
class ScopeExit {
  public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    Action action_;
};

// Whether the file exists; nothing else about it is tested.
bool ServerListExists(const std::filesystem::path& file);

// Whether every name of `names` (ANSI code page) occurs in `text`, case-sensitive.
bool ContainsKeyWords(const std::list<std::string>& names, std::u16string_view text);

// "{" + the members widened from the ANSI code page they were written in +
// the caller's fragment + "}".
std::u16string ComposeInfoText(const Json::Value& members, std::u16string_view fragment);

// ComposeInfoText in UTF-8, as it is posted; nothing when a name of
// `keyWords` does not occur in it (ContainsKeyWords).
std::optional<std::string> CheckedInfoUtf8(const Json::Value& members, std::u16string_view fragment,
                                           const std::list<std::string>& keyWords);
