// What one report thread submits, and how it is put together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class UninstallController;
class UninstallLog;

// The texts are UTF-8 and cut to fit their capacities (terminator included),
// never inside a character. A job carries the settings it reports with, so
// that the report thread never reads the controller's.
struct EventReportJob {
    static constexpr std::size_t kCodeCapacity = 260;
    static constexpr std::size_t kErrorTextCapacity = 2600;
    static constexpr std::size_t kSurveyTextCapacity = 260;

    std::string code;
    std::string errorText;   // "ErrorMsg"; empty for none
    std::string surveyText;  // "survey"; empty for none
    std::int32_t surveyId = 0;
    std::optional<bool> keepSaves;  // "KeepSaves"; only when the player was asked
    std::string gameId;             // "GameID"
    std::string gameVersion;        // "GVersion"
    std::filesystem::path serverListPath;
    const UninstallController* owner = nullptr;  // whose closing wait drops it
    std::shared_ptr<UninstallLog> log;           // hears the result
};

// The hardware groups go with the uninstall's own events, not with the files
// that resisted.
std::int32_t HardwareMaskOf(const std::string& code);
