#include "app/survey.h"

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <limits>

#include "platform/codepage.h"

namespace {

// Texts of the request are formed in buffers of this size, terminator included.
constexpr std::size_t kRequestBuffer = 260;

// Thrown while reading a reply whose member cannot be converted.
struct Unreadable {};

bool IsTrue(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return false;
        case Json::stringValue:
            return !value.asString().empty() && value.asString().front() != '\0';
        case Json::arrayValue:
        case Json::objectValue:
            return !value.empty();
        case Json::realValue:
            return value.asDouble() != 0.0;
        default:
            return value.asBool();
    }
}

std::int32_t SurveyIdOf(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return 0;
        case Json::booleanValue:
            return value.asBool() ? 1 : 0;
        case Json::intValue:
        case Json::uintValue:
            if (value.isInt()) {
                return value.asInt();
            }
            throw Unreadable{};
        case Json::realValue: {
            const double cut = std::trunc(value.asDouble());
            if (cut >= std::numeric_limits<std::int32_t>::min() &&
                cut <= std::numeric_limits<std::int32_t>::max()) {
                return static_cast<std::int32_t>(cut);
            }
            throw Unreadable{};
        }
        default:
            throw Unreadable{};
    }
}

// A text member: a string up to its first NUL, "true" or "false" for a
// boolean, empty for none.
std::u16string TextOf(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return {};
        case Json::booleanValue:
            return value.asBool() ? u"true" : u"false";
        case Json::stringValue: {
            const std::string text = value.asString();
            return platform::Utf8ToUtf16(std::string_view(text).substr(0, text.find('\0')));
        }
        default:
            throw Unreadable{};
    }
}

// A list member: empty when missing or null.
const Json::Value& ListOf(const Json::Value& value) {
    static const Json::Value empty(Json::arrayValue);
    if (value.isNull()) {
        return empty;
    }
    if (!value.isArray()) {
        throw Unreadable{};
    }
    return value;
}

// A member of an object; null for a missing one or when `object` is null.
const Json::Value& MemberOf(const Json::Value& object, const char* name) {
    static const Json::Value none;
    if (object.isNull()) {
        return none;
    }
    if (!object.isObject()) {
        throw Unreadable{};
    }
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    return member != nullptr ? *member : none;
}

}  // namespace

std::optional<SurveyDefinition> ParseSurveyReply(std::string_view body) {
    Json::Value reply;
    Json::Reader reader;
    try {
        // Nesting deeper than the reader allows is thrown, not reported.
        if (!reader.parse(body.data(), body.data() + body.size(), reply, false)) {
            return std::nullopt;
        }
    } catch (const Json::Exception&) {
        return std::nullopt;
    }
    try {
        SurveyDefinition survey;
        survey.active = reply.isObject() && IsTrue(MemberOf(reply, "active"));
        if (!survey.active) {
            return survey;
        }
        survey.surveyId = SurveyIdOf(MemberOf(reply, "surveyId"));
        for (const auto& item : ListOf(MemberOf(reply, "survey"))) {
            SurveyQuestion question;
            question.title = TextOf(MemberOf(item, "title"));
            for (const auto& option : ListOf(MemberOf(item, "options"))) {
                question.options.push_back(TextOf(option));
            }
            survey.questions.push_back(std::move(question));
        }
        return survey;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

std::optional<SurveyRequest> SurveyRequestOf(const std::string& surveyUrl,
                                             const std::string& gameId,
                                             const std::string& surveyToken) {
    if (gameId.empty() || surveyToken.empty()) {
        return std::nullopt;
    }
    SurveyRequest request{"token=" + surveyToken, surveyUrl + gameId};
    // A cut token or address would ask the wrong server for the wrong thing.
    if (request.params.size() >= kRequestBuffer || request.url.size() >= kRequestBuffer) {
        return std::nullopt;
    }
    return request;
}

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
