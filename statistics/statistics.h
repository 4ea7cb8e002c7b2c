// The statistics service: event reports, the device report and the download
// batch, posted to the servers that Serverlist.ini names. Callers reach it
// only through IDataStatisticsUser; instances come from CreateStatisticsInstance
// and go back to ReleaseStatisticsInstance.
#pragma once

#include <cstdint>

// Results of the operations.
namespace statistics_result {
// Report: Serverlist.ini missing or no server accepted; queue: null code or
// fragment; batch: nothing queued; machine id: identifier too short.
inline constexpr int kNone = 0;
// A server accepted, the event was queued, or the machine id was copied.
inline constexpr int kDone = 1;
inline constexpr int kNoModuleDirectory = 5;            // device report
inline constexpr int kDeviceInputKeyWordMissing = 10;   // device report
inline constexpr int kInputKeyWordMissing = 11;         // event report, queue
inline constexpr int kDeviceSubmitKeyWordMissing = 12;  // device report
inline constexpr int kSubmitKeyWordMissing = 13;        // event report
inline constexpr int kException = 16;
inline constexpr int kQueueFull = 18;
inline constexpr int kQueueNoServerList = 20;
inline constexpr int kBatchNotBuilt = 21;
// Machine id: the buffer is too small; also the length of the text.
inline constexpr int kBufferTooSmall = 22;
}  // namespace statistics_result

// Bits of the hardware mask.
inline constexpr std::int32_t kHardwareCpu = 1;
inline constexpr std::int32_t kHardwareMemory = 2;
inline constexpr std::int32_t kHardwareVideoCard = 4;

// The 8-bit overloads take code-page-936 text (SetSessionId keeps its bytes);
// the wide ones UTF-16. Nothing passed in is kept by reference. The hardware
// mask is read through its pointer, which must not be null. One instance must
// not run two reports at the same time; the queue and the batch may be called
// from different threads.
class IDataStatisticsUser {
  public:
    // Event code "0" sends the device report; any other code an install event.
    virtual int ReportInstallEvent(const char* code, const char* info,
                                   const std::int32_t* hardwareMask) = 0;
    virtual int ReportInstallEvent(const char16_t* code, const char16_t* info,
                                   const std::int32_t* hardwareMask) = 0;
    virtual int ReportUpdateEvent(const char* code, const char* info,
                                  const std::int32_t* hardwareMask) = 0;
    virtual int ReportUpdateEvent(const char16_t* code, const char16_t* info,
                                  const std::int32_t* hardwareMask) = 0;
    virtual int ReportDownloadEvent(const char16_t* code, const char16_t* info,
                                    const std::int32_t* hardwareMask) = 0;
    virtual int ReportDownloadEvent(const char* code, const char* info,
                                    const std::int32_t* hardwareMask) = 0;
    virtual void SetServerListPath(const char16_t* path) = 0;
    virtual void SetServerListPath(const char* path) = 0;
    virtual void SetSessionId(const char16_t* sessionId) = 0;
    virtual void SetSessionId(const char* sessionId) = 0;
    virtual int QueueDownloadEvent(const char16_t* code, const char16_t* info,
                                   const std::int32_t* hardwareMask) = 0;
    virtual int QueueDownloadEvent(const char* code, const char* info,
                                   const std::int32_t* hardwareMask) = 0;
    virtual int SubmitQueuedDownloadEvents() = 0;
    // "0x" + eight digits + ", 0x" + eight digits; the buffer needs 23 characters.
    virtual int GetMachineIdText(char16_t* buffer, const unsigned int* length) = 0;
    virtual int GetMachineIdText(char* buffer, const unsigned int* length) = 0;
    virtual ~IDataStatisticsUser() = default;
};

// The class id that CreateStatisticsInstance accepts (ASCII case ignored).
inline constexpr char16_t StatisticsClassId[] = u"{91095A15-3C46-43b5-BA5F-462064037E59}";

// Stores a new instance in *instance when classId matches, else leaves it
// alone. Always 0: callers test the pointer.
int CreateStatisticsInstance(const char16_t* classId, IDataStatisticsUser** instance);

// 1 for a null address or pointer; otherwise destroys the instance, sets
// the pointer to null and returns 0.
int ReleaseStatisticsInstance(IDataStatisticsUser** instance);

// The process-wide instance, alive from start-up to exit.
extern IDataStatisticsUser& ProcessStatistics;

// GetMachineIdText of ProcessStatistics.
int QueryMachineIdText(char* buffer, unsigned int length);
