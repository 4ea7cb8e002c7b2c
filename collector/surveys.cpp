#include "collector/surveys.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "collector/json_text.h"

namespace collector {
namespace {

// The wizard shows four questions of four options, and the answer text
// has room for no more.
constexpr Json::ArrayIndex kMaxQuestions = 4;
constexpr Json::ArrayIndex kMaxOptions = 4;
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxGameIdLength = 64;

// Game ids name files: letters, digits, "-", "_" and inner dots only.
bool IsSafeGameId(std::string_view gameId) {
    if (gameId.empty() || gameId.size() > kMaxGameIdLength || gameId.front() == '.') {
        return false;
    }
    return std::all_of(gameId.begin(), gameId.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '_' || c == '.';
    });
}

// Compares without stopping at the first difference, so that the answer
// time tells nothing about the token.
bool SameToken(std::string_view a, std::string_view b) {
    const std::size_t length = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// The first problem of a questionnaire document; empty when it is valid.
std::string ProblemOf(const Json::Value& survey) {
    static const std::set<std::string> kMembers = {"token", "active", "surveyId", "survey"};
    if (!survey.isObject()) {
        return "not a JSON object";
    }
    for (const auto& name : survey.getMemberNames()) {
        if (kMembers.count(name) == 0) {
            return "unknown member \"" + name + "\"";
        }
    }
    if (!survey["token"].isString() || survey["token"].asString().empty()) {
        return "\"token\" must be a non-empty string";
    }
    if (survey.isMember("active") && !survey["active"].isBool()) {
        return "\"active\" must be true or false";
    }
    const Json::Value& id = survey["surveyId"];
    if (!id.isIntegral() || !id.isInt() || id.asInt() <= 0) {
        return "\"surveyId\" must be a whole number from 1 to 2147483647";
    }
    const Json::Value& questions = survey["survey"];
    if (!questions.isArray() || questions.empty() || questions.size() > kMaxQuestions) {
        return "\"survey\" must be an array of one to four questions";
    }
    for (const auto& question : questions) {
        if (!question.isObject() || question.size() != 2 || !question["title"].isString() ||
            question["title"].asString().empty() || !question["options"].isArray()) {
            return "each question must be an object of a non-empty \"title\" and \"options\"";
        }
        const Json::Value& options = question["options"];
        if (options.empty() || options.size() > kMaxOptions ||
            !std::all_of(options.begin(), options.end(),
                         [](const Json::Value& option) { return option.isString(); })) {
            return "\"options\" must be an array of one to four strings";
        }
    }
    return {};
}

struct Loaded {
    Json::Value survey;
    std::string problem;  // empty when the file is a valid questionnaire
};

Loaded Load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {{}, "cannot be read"};
    }
    std::string text(kMaxFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) {
        return {{}, "is larger than 64 KiB"};
    }
    std::string problem;
    auto survey = ParseStrictJson(text, problem);
    if (!survey) {
        return {{}, "is not JSON: " + problem};
    }
    problem = ProblemOf(*survey);
    return {std::move(*survey), problem};
}

// The valid questionnaire of `gameId`; nothing when there is none.
std::optional<Json::Value> SurveyOf(const std::filesystem::path& folder, std::string_view gameId) {
    if (folder.empty() || !IsSafeGameId(gameId)) {
        return std::nullopt;
    }
    Loaded loaded = Load(folder / (std::string(gameId) + ".json"));
    if (!loaded.problem.empty()) {
        return std::nullopt;
    }
    return std::move(loaded.survey);
}

}  // namespace

SurveyFolder::SurveyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::string InactiveSurveyReply() {
    return R"({"active":false,"surveyId":0,"survey":[]})";
}

std::string SurveyFolder::Reply(std::string_view gameId, std::string_view token) const {
    const auto survey = SurveyOf(folder_, gameId);
    if (!survey || !SameToken(token, (*survey)["token"].asString()) ||
        !survey->get("active", true).asBool()) {
        return InactiveSurveyReply();
    }
    Json::Value reply(Json::objectValue);
    reply["active"] = true;
    reply["surveyId"] = (*survey)["surveyId"];
    reply["survey"] = (*survey)["survey"];
    return CompactJson(reply);
}

std::vector<std::string> SurveyFolder::Problems() const {
    std::vector<std::string> problems;
    if (folder_.empty()) {
        return problems;
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(folder_, error);
    if (error) {
        return {folder_.string() + ": " + error.message()};
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : entries) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string gameId = file.stem().string();
        if (!IsSafeGameId(gameId)) {
            problems.push_back(file.filename().string() + ": the name is not a game id");
        } else if (const Loaded loaded = Load(file); !loaded.problem.empty()) {
            problems.push_back(file.filename().string() + ": " + loaded.problem);
        }
    }
    return problems;
}

std::optional<Json::Value> SurveyFolder::Questions(std::string_view gameId,
                                                   std::int64_t surveyId) const {
    const auto survey = SurveyOf(folder_, gameId);
    if (!survey || (*survey)["surveyId"].asInt64() != surveyId) {
        return std::nullopt;
    }
    return (*survey)["survey"];
}

}  // namespace collector
