// The survey reply, the survey request and the free text's normalisation.
#include "app/survey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NormaliseCase {
    std::u16string in;
    std::u16string out;
};

TEST(NormaliseOtherReason, LineBreaksAndRunsOfBlanksBecomeOneBlank) {
    const NormaliseCase cases[] = {
        {u"first\r\nsecond", u"first second"},
        {u"a   b", u"a b"},
        {u"x\ry", u"x y"},  // a lone carriage return keeps what follows it
        {u"", u""},
        {u"\r\n\r\n", u" "},
        {u"end \r\n next", u"end next"},
        {u"line\nfeed", u"line\nfeed"},
        {u"太难了\r\r好", u"太难了 好"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormaliseOtherReason(c.in), c.out);
    }
}

TEST(SurveyReply, OneActiveQuestion) {
    const auto survey = ParseSurveyReply(
        R"({"active":true,"surveyId":7,"survey":[{"title":"A","options":["x","y"]}],"more":1})");
    ASSERT_TRUE(survey.has_value());
    EXPECT_TRUE(survey->active);
    EXPECT_EQ(survey->surveyId, 7);
    ASSERT_EQ(survey->questions.size(), 1u);
    EXPECT_EQ(survey->questions[0].title, u"A");
    EXPECT_EQ(survey->questions[0].options, (std::vector<std::u16string>{u"x", u"y"}));
}

TEST(SurveyReply, TextsAreUtf8AndEveryQuestionIsKept) {
    std::string questions;
    for (int i = 0; i < 6; ++i) {
        questions += std::string(i == 0 ? "" : ",") +
                     R"({"title":"为什么离开？\u0000hidden","options":["1","2","3","4","5","6"]})";
    }
    const auto survey = ParseSurveyReply(R"({"active":1,"survey":[)" + questions + "]}");
    ASSERT_TRUE(survey.has_value());
    ASSERT_EQ(survey->questions.size(), 6u);
    EXPECT_EQ(survey->questions[5].title, u"为什么离开？");
    EXPECT_EQ(survey->questions[5].options.size(), 6u);
    EXPECT_EQ(survey->surveyId, 0);
}

TEST(SurveyReply, ActiveAsACommonJsonLibraryReadsIt) {
    const struct {
        const char* value;
        bool active;
    } cases[] = {
        {"true", true}, {"false", false}, {"0", false},        {"2", true},
        {"0.5", true},  {"\"\"", false},  {"\"0\"", true},     {"[]", false},
        {"[0]", true},  {"{}", false},    {"{\"a\":1}", true}, {"null", false},
    };
    for (const auto& c : cases) {
        const auto survey = ParseSurveyReply(std::string(R"({"active":)") + c.value +
                                             R"(,"survey":[{"title":"A"}]})");
        ASSERT_TRUE(survey.has_value()) << c.value;
        EXPECT_EQ(survey->active, c.active) << c.value;
        EXPECT_EQ(survey->questions.empty(), !c.active) << c.value;
    }
    EXPECT_FALSE(ParseSurveyReply(R"({"surveyId":3})")->active);
    EXPECT_FALSE(ParseSurveyReply(R"([1,2])")->active);
}

TEST(SurveyReply, ConvertibleMembers) {
    const struct {
        const char* reply;
        std::int32_t surveyId;
        std::u16string title;
    } cases[] = {
        {R"({"active":true,"surveyId":7.9,"survey":[{"title":"t"}]})", 7, u"t"},
        {R"({"active":true,"surveyId":-7.9,"survey":[{"title":"t"}]})", -7, u"t"},
        {R"({"active":true,"surveyId":true,"survey":[{"title":true}]})", 1, u"true"},
        {R"({"active":true,"surveyId":null,"survey":[{"title":null}]})", 0, u""},
        {R"({"active":true,"survey":[{"options":null}]})", 0, u""},
        {R"({"active":true,"survey":[null]})", 0, u""},
    };
    for (const auto& c : cases) {
        const auto survey = ParseSurveyReply(c.reply);
        ASSERT_TRUE(survey.has_value()) << c.reply;
        EXPECT_EQ(survey->surveyId, c.surveyId) << c.reply;
        ASSERT_EQ(survey->questions.size(), 1u) << c.reply;
        EXPECT_EQ(survey->questions[0].title, c.title) << c.reply;
    }
}

TEST(SurveyReply, AReplyOfTheWrongTypesIsRefusedWhole) {
    for (const char* reply : {
             "not json at all",
             R"({"active":true,"surveyId":"7","survey":[]})",
             R"({"active":true,"surveyId":3e10,"survey":[]})",
             R"({"active":true,"surveyId":4294967295,"survey":[]})",
             R"({"active":true,"surveyId":[1],"survey":[]})",
             R"({"active":true,"survey":"questions"})",
             R"({"active":true,"survey":{"title":"A"}})",
             R"({"active":true,"survey":["A"]})",
             R"({"active":true,"survey":[{"title":5}]})",
             R"({"active":true,"survey":[{"title":"A","options":"x"}]})",
             R"({"active":true,"survey":[{"title":"A","options":[["x"]]}]})",
             R"({"active":true,"survey":[{"title":"A","options":[1]}]})",
         }) {
        EXPECT_FALSE(ParseSurveyReply(reply).has_value()) << reply;
    }
}

// The JSON reader gives up on nesting deeper than it allows by throwing; a
// server's reply must not end the process that way. Nesting it allows still reads.
TEST(SurveyReply, NestingBeyondTheReadersLimitIsRefusedAndWithinItRead) {
    const auto nested = [](int depth) {
        return R"({"active":true,"extra":)" + std::string(depth, '[') + std::string(depth, ']') +
               R"(,"survey":[{"title":"A"}]})";
    };
    EXPECT_FALSE(ParseSurveyReply(nested(5000)).has_value());
    const auto survey = ParseSurveyReply(nested(100));
    ASSERT_TRUE(survey.has_value());
    EXPECT_EQ(survey->questions.size(), 1u);
}

TEST(SurveyRequest, TheGameIdEndsTheAddressAndTheTokenIsTheQuery) {
    const auto request = SurveyRequestOf("http://127.0.0.1:18080/survey", "1001", "demo-token");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->params, "token=demo-token");
    EXPECT_EQ(request->url, "http://127.0.0.1:18080/survey1001");
    EXPECT_FALSE(SurveyRequestOf("http://s/", "", "t").has_value());
    EXPECT_FALSE(SurveyRequestOf("http://s/", "1", "").has_value());
}

TEST(SurveyRequest, TextsThatWouldNotFitAreRefusedNotCut) {
    const std::string address = "http://s/" + std::string(245, 'a');             // 254 bytes
    EXPECT_TRUE(SurveyRequestOf(address, "12345", "t").has_value());             // 259
    EXPECT_FALSE(SurveyRequestOf(address, "123456", "t").has_value());           // 260
    EXPECT_TRUE(SurveyRequestOf("u", "1", std::string(253, 't')).has_value());   // 259
    EXPECT_FALSE(SurveyRequestOf("u", "1", std::string(254, 't')).has_value());  // 260
}

}  // namespace
