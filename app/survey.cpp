#include "app/survey.h"

std::u16string NormaliseOtherReason(std::u16string_view text) {
    std::u16string blanked;
    blanked.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r') {
            blanked += u' ';
            if (i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
        } else {
            blanked += text[i];
        }
    }
    std::u16string normalised;
    normalised.reserve(blanked.size());
    for (const char16_t c : blanked) {
        if (!(c == u' ' && !normalised.empty() && normalised.back() == u' ')) {
            normalised += c;
        }
    }
    return normalised;
}

std::string SurveyAnswerText(std::int32_t answerBits) {
    std::string text;
    for (int bit = 19; bit >= 0; --bit) {
        text += ((static_cast<std::uint32_t>(answerBits) >> bit) & 1U) != 0 ? '1' : '0';
    }
    return text;
}
