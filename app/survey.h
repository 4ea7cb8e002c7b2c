// The questionnaire as the survey server sends it, and the answers' texts.
#pragma once

#include <cstdint>
#include <string>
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

// Line breaks of the free text become blanks (a carriage return and the line
// feed right after it become one blank) and runs of blanks become one blank.
std::u16string NormaliseOtherReason(std::u16string_view text);

// Twenty "0" and "1" for bits 19 down to 0 of the answer bits.
std::string SurveyAnswerText(std::int32_t answerBits);
