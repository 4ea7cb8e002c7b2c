// What one report thread submits, and how it is put together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class UninstallController;
class UninstallLog;

// The texts are UTF-8 and cut to fit their capacities (terminator included),
// never inside a character.
struct EventReportJob {
    static constexpr std::size_t kCodeCapacity = 260;
    static constexpr std::size_t kErrorTextCapacity = 2600;
    static constexpr std::size_t kSurveyTextCapacity = 260;

    std::string code;
    std::string errorText;   // "ErrorMsg"; empty for none
    std::string surveyText;  // "survey"; empty for none
    std::int32_t surveyId = 0;
    std::optional<bool> keepSaves;  // "KeepSaves"; only when the player was asked
    const UninstallController* controller = nullptr;
    std::shared_ptr<UninstallLog> log;  // hears the result
};

// The hardware groups go with the uninstall's own events, not with the files
// that resisted.
std::int32_t HardwareMaskOf(const std::string& code);

// The members that follow the statistics service's own, each value escaped
// as a JSON string: ,"DVersion":"1.8","Machid":…,"AppVersion":…,"GameID":…,
// "GVersion":…[,"ErrorMsg":…][,"survey":…,"surveyid":"<id>"][,"KeepSaves":"1"|"0"].
std::u16string BuildUninstallFragment(const EventReportJob& job, const std::string& machineId,
                                      const std::string& appVersion);

// The body of a report thread: one statistics instance, one event. The
// result is the statistics service's (statistics_result::kDone when a server
// took it); statistics_result::kNone without an instance.
int SubmitUninstallEvent(const EventReportJob& job);
