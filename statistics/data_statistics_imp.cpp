// The interface's entry points, the factory and the machine-identifier text.
#include "statistics/data_statistics_imp.h"

#include <algorithm>
#include <new>

#include "inventory/machine_id.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/operation.h"
#include "support/crash_dump.h"
#include "support/text.h"

namespace {

// Every operation but the machine-id getters installs the crash filter first.
// Reports, queue and batch turn any exception into 16.
template <typename Work>
int Guarded(Work work) {
    InstallCrashDumpFilter();
    // One operation: the registry and the network are looked up once in it.
    const platform::OperationScope operation;
    try {
        return work();
    } catch (...) {
        return statistics_result::kException;
    }
}

template <typename Work>
void GuardedVoid(Work work) {
    InstallCrashDumpFilter();
    try {
        work();
    } catch (...) {
        // Setting a path or an id has no result to carry a failure.
    }
}

std::u16string Widen936(const char* text) {
    return MultiByteToWide(platform::kCodePageGbk, text);
}

std::u16string_view Wide(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// A null mask pointer reads as 0 instead of crashing the caller.
std::int32_t MaskOf(const std::int32_t* hardwareMask) {
    return hardwareMask == nullptr ? 0 : *hardwareMask;
}

// "0x" + digits 1 to 8 + ", 0x" + digits 9 to 16; empty for a short identifier.
std::string MachineIdText() {
    std::string id;
    GetMachineId(id);
    if (id.size() < 16) {
        return {};
    }
    return "0x" + id.substr(0, 8) + ", 0x" + id.substr(8, 8);
}

template <typename Char>
int CopyMachineIdText(const std::basic_string<Char>& text, Char* buffer,
                      const unsigned int* length) {
    if (text.empty()) {
        return statistics_result::kNone;
    }
    if (buffer == nullptr || length == nullptr || *length <= text.size()) {
        return static_cast<int>(text.size());
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = Char{};
    return statistics_result::kDone;
}

}  // namespace

CDataStatisticsImp::CDataStatisticsImp() {
    NewShortGuid(sessionId);
}

CDataStatisticsImp::~CDataStatisticsImp() = default;

int CDataStatisticsImp::ReportInstallEvent(const char* code, const char* info,
                                           const std::int32_t* hardwareMask) {
    return Guarded([&] {
        return ReportInstallEventWork(Widen936(code), Widen936(info), MaskOf(hardwareMask));
    });
}

int CDataStatisticsImp::ReportInstallEvent(const char16_t* code, const char16_t* info,
                                           const std::int32_t* hardwareMask) {
    return Guarded(
        [&] { return ReportInstallEventWork(Wide(code), Wide(info), MaskOf(hardwareMask)); });
}

int CDataStatisticsImp::ReportUpdateEvent(const char* code, const char* info,
                                          const std::int32_t* hardwareMask) {
    return Guarded([&] {
        return ReportUpdateEventWork(Widen936(code), Widen936(info), MaskOf(hardwareMask));
    });
}

int CDataStatisticsImp::ReportUpdateEvent(const char16_t* code, const char16_t* info,
                                          const std::int32_t* hardwareMask) {
    return Guarded(
        [&] { return ReportUpdateEventWork(Wide(code), Wide(info), MaskOf(hardwareMask)); });
}

int CDataStatisticsImp::ReportDownloadEvent(const char16_t* code, const char16_t* info,
                                            const std::int32_t* hardwareMask) {
    return Guarded(
        [&] { return ReportDownloadEventWork(Wide(code), Wide(info), MaskOf(hardwareMask)); });
}

int CDataStatisticsImp::ReportDownloadEvent(const char* code, const char* info,
                                            const std::int32_t* hardwareMask) {
    return Guarded([&] {
        return ReportDownloadEventWork(Widen936(code), Widen936(info), MaskOf(hardwareMask));
    });
}

void CDataStatisticsImp::SetServerListPath(const char16_t* path) {
    GuardedVoid([&] { serverListPath = platform::Utf16ToUtf8(Wide(path)); });
}

void CDataStatisticsImp::SetServerListPath(const char* path) {
    GuardedVoid([&] { serverListPath = platform::Utf16ToUtf8(Widen936(path)); });
}

void CDataStatisticsImp::SetSessionId(const char16_t* id) {
    GuardedVoid([&] { sessionId = WideToMultiByte(0, id); });
}

void CDataStatisticsImp::SetSessionId(const char* id) {
    GuardedVoid([&] { sessionId = id == nullptr ? std::string() : std::string(id); });
}

int CDataStatisticsImp::QueueDownloadEvent(const char16_t* code, const char16_t* info,
                                           const std::int32_t* hardwareMask) {
    return Guarded([&] { return QueueDownloadEventWork(code, info, MaskOf(hardwareMask)); });
}

int CDataStatisticsImp::QueueDownloadEvent(const char* code, const char* info,
                                           const std::int32_t* hardwareMask) {
    return Guarded([&] {
        // Null stays null: the queue refuses it, and still counts the call.
        const std::u16string wideCode = Widen936(code);
        const std::u16string wideInfo = Widen936(info);
        return QueueDownloadEventWork(code == nullptr ? nullptr : wideCode.c_str(),
                                      info == nullptr ? nullptr : wideInfo.c_str(),
                                      MaskOf(hardwareMask));
    });
}

int CDataStatisticsImp::SubmitQueuedDownloadEvents() {
    return Guarded([&] { return SubmitQueuedDownloadEventsWork(); });
}

int CDataStatisticsImp::GetMachineIdText(char16_t* buffer, const unsigned int* length) {
    return CopyMachineIdText(MultiByteToWide(platform::kCodePageGbk, MachineIdText()), buffer,
                             length);
}

int CDataStatisticsImp::GetMachineIdText(char* buffer, const unsigned int* length) {
    return CopyMachineIdText(MachineIdText(), buffer, length);
}

int CreateStatisticsInstance(const char16_t* classId, IDataStatisticsUser** instance) {
    if (classId != nullptr && instance != nullptr &&
        platform::ascii::EqualNoCase(classId, StatisticsClassId)) {
        *instance = new (std::nothrow) CDataStatisticsImp();
    }
    return 0;
}

int ReleaseStatisticsInstance(IDataStatisticsUser** instance) {
    if (instance == nullptr || *instance == nullptr) {
        return 1;
    }
    delete *instance;
    *instance = nullptr;
    return 0;
}

// Built during static initialisation and never destroyed, so that a report
// thread still running at exit cannot reach a destroyed object.
IDataStatisticsUser& ProcessStatistics = *new CDataStatisticsImp();

int QueryMachineIdText(char* buffer, unsigned int length) {
    return ProcessStatistics.GetMachineIdText(buffer, &length);
}
