// The questionnaire as the survey server sends it, and the answers' texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SurveyQuestion {
    std::u16string title;
    std::vector<std::u16string> options;
};

struct SurveyDefinition {
    bool active = false;
    std::int32_t surveyId = 0;
    std::vector<SurveyQuestion> questions;
};

// A survey reply, a JSON object in UTF-8: "active", "surveyId" and "survey", a
// list of questions with "title" and "options". Nothing when it does not
// parse, or when a member has a type that cannot be read as its kind (a
// reply is taken whole or not at all). An inactive reply gives an inactive
// survey without questions.
std::optional<SurveyDefinition> ParseSurveyReply(std::string_view body);

// The survey request's parameters ("token=" and the token) and address (the
// survey address followed by the game id); nothing when the game id or the
// token is empty, or when either text would not fit its 260 bytes.
struct SurveyRequest {
    std::string params;
    std::string url;
};
std::optional<SurveyRequest> SurveyRequestOf(const std::string& surveyUrl,
                                             const std::string& gameId,
                                             const std::string& surveyToken);

// Line breaks of the free text become blanks (a carriage return and the line
// feed right after it become one blank) and runs of blanks become one blank.
std::u16string NormaliseOtherReason(std::u16string_view text);

// Twenty "0" and "1" for bits 19 down to 0 of the answer bits.
std::string SurveyAnswerText(std::int32_t answerBits);
