// The questionnaires the collector hands out: one file per game in a folder,
// "<gameId>.json", read on every request so that a change takes effect at
// once (docs/collector.md describes the format).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

class SurveyFolder {
  public:
    // An empty folder path serves no questionnaire at all.
    explicit SurveyFolder(std::filesystem::path folder);

    // The reply to the questionnaire request of `gameId` with `token`: the
    // game's active questionnaire, or the inactive reply for an unknown
    // game, a wrong token, an inactive or a broken file.
    std::string Reply(std::string_view gameId, std::string_view token) const;

    // One text per file of the folder that is not a valid questionnaire.
    std::vector<std::string> Problems() const;

    // The "survey" array of the game's questionnaire while it has `surveyId`.
    std::optional<Json::Value> Questions(std::string_view gameId, std::int64_t surveyId) const;

  private:
    std::filesystem::path folder_;
};

// The reply that shows no questionnaire.
std::string InactiveSurveyReply();

}  // namespace collector
