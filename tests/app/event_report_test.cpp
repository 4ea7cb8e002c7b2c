// The uninstaller's event reports as the statistics server receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/event_report.h"
#include "platform/codepage.h"
#include "statistics/statistics.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

class EventReports : public GameTest {
  protected:
    void SetUp() override { WriteConfig(installDir(), GameConfig()); }
};

TEST_F(EventReports, StayIsOneReportWithTheHardwareGroups) {
    const auto controller = MakeController();
    controller->ReportEvent("12050000");
    controller->WaitForReports();
    ASSERT_EQ(Codes(), std::vector<std::string>{"12050000"});
    const auto info = InfosOf("12050000").at(0);
    for (const char* group : {"CPU", "Memory", "Video_Card"}) {
        EXPECT_TRUE(info.isMember(group)) << group;
    }
    EXPECT_FALSE(info.isMember("ErrorMsg"));
    EXPECT_FALSE(info.isMember("survey"));
}

TEST_F(EventReports, TheFragmentFollowsTheServiceMembersInOrder) {
    const auto controller = MakeController();
    controller->ReportEvent("12990201", nullptr, 0, "a.dat,Permission denied\r\n");
    controller->WaitForReports();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string info = statistics_test::FormValue(requests[0].body, "info");
    auto order = statistics_test::MemberOrder(info);
    const auto first = std::find(order.begin(), order.end(), "DVersion");
    ASSERT_NE(first, order.end()) << info;
    EXPECT_EQ(std::vector<std::string>(first, order.end()),
              (std::vector<std::string>{"DVersion", "Machid", "AppVersion", "GameID", "GVersion",
                                        "ErrorMsg"}));
    const auto parsed = statistics_test::ParseJson(info);
    EXPECT_EQ(parsed["DVersion"], "1.8");
    char machineId[64] = {};
    QueryMachineIdText(machineId, sizeof machineId);
    EXPECT_EQ(parsed["Machid"], machineId);
    EXPECT_EQ(parsed["AppVersion"], UNINST_PROJECT_VERSION);
    EXPECT_EQ(parsed["GameID"], "1001");
    EXPECT_EQ(parsed["GVersion"], "1.0.5");
    EXPECT_EQ(parsed["ErrorMsg"], "a.dat,Permission denied\r\n");
    // Files that resist carry no hardware groups.
    EXPECT_FALSE(parsed.isMember("CPU"));
}

TEST_F(EventReports, AnUninstallWithoutQuestionnaire) {
    const auto controller = MakeController();
    controller->ReportEvent("12040000");
    controller->ReportSurveyAnswers(0, u"");
    controller->WaitForReports();
    // Each report runs on its own thread: they may arrive in either order.
    auto codes = Codes();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"12040000", "12060000"}));
    const auto answers = InfosOf("12060000").at(0);
    EXPECT_EQ(answers["survey"], "00000000000000000000");
    EXPECT_EQ(answers["surveyid"], "0");
    EXPECT_FALSE(answers.isMember("ErrorMsg"));
    // Both carry the hardware, though the second may be made while the first
    // still probes it.
    EXPECT_TRUE(answers.isMember("Video_Card"));
    EXPECT_TRUE(InfosOf("12040000").at(0).isMember("Video_Card"));
}

TEST_F(EventReports, AnswersAndTheSurveyIdOfTheLastReply) {
    const auto controller = MakeController();
    SurveyDefinition survey;
    survey.active = true;
    survey.surveyId = -7;
    controller->SetSurvey(survey);
    controller->ReportSurveyAnswers((1 << 15) | 1, u"太难了");
    controller->WaitForReports();
    const auto answers = InfosOf("12060000").at(0);
    EXPECT_EQ(answers["survey"], "00001000000000000001");
    EXPECT_EQ(answers["surveyid"], "-7");
    EXPECT_EQ(answers["ErrorMsg"], "太难了");
}

// Whether the saves stayed follows the answers, only when the player was asked.
TEST_F(EventReports, TheAnswersEndWithWhetherTheSavesWereKept) {
    const struct {
        std::optional<bool> keepSaves;
        const char* member;  // null: none
    } cases[] = {{std::nullopt, nullptr}, {true, "1"}, {false, "0"}};
    for (const auto& c : cases) {
        const auto controller = MakeController();
        controller->ReportSurveyAnswers(0, u"", c.keepSaves);
        controller->WaitForReports();
    }
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    std::vector<std::string> lasts;
    for (const auto& request : requests) {
        const std::string info = statistics_test::FormValue(request.body, "info");
        const auto parsed = statistics_test::ParseJson(info);
        const auto order = statistics_test::MemberOrder(info);
        lasts.push_back(order.back() +
                        (parsed.isMember("KeepSaves") ? "=" + parsed["KeepSaves"].asString() : ""));
    }
    // One at a time, so they arrive in order.
    EXPECT_EQ(lasts, (std::vector<std::string>{"surveyid", "KeepSaves=1", "KeepSaves=0"}));
}

TEST_F(EventReports, EachResultReachesTheLog) {
    const fs::path log = dir_.path() / "run.log";
    const auto controller = MakeController({.logFile = log});
    ASSERT_TRUE(controller->OpenLog());
    controller->ReportEvent("12050000");
    controller->WaitForReports();
    // A server list without servers: no one takes the report.
    std::ofstream(controller->GetServerListPath(), std::ios::trunc).flush();
    controller->ReportEvent("12990201", nullptr, 0, "a.dat,Permission denied\r\n");
    controller->WaitForReports();
    const auto lines = LogLines(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 2, lines.end()),
        (std::vector<std::string>{"event 12050000 sent", "event 12990201 not sent (result 0)"}));
}

TEST(AnswerText, BitsNineteenDownToZero) {
    EXPECT_EQ(SurveyAnswerText(0xFFFF), "00001111111111111111");
    EXPECT_EQ(SurveyAnswerText(0x4000), "00000100000000000000");
    EXPECT_EQ(SurveyAnswerText(0), "00000000000000000000");
}

class ChineseTexts : public EventReports, public testing::WithParamInterface<const char*> {};

// A file named in Chinese and a Chinese free text arrive as the same
// characters whatever code page the locale has.
TEST_P(ChineseTexts, ArriveIntact) {
    ScopedEnv locale("LC_ALL", GetParam());
    const auto controller = MakeController();
    controller->ReportEvent("12990201", nullptr, 0, "存档.sav,Permission denied\r\n");
    controller->ReportSurveyAnswers(0, u"画面太暗 “引号” ёж");
    controller->WaitForReports();
    EXPECT_EQ(InfosOf("12990201").at(0)["ErrorMsg"], "存档.sav,Permission denied\r\n");
    EXPECT_EQ(InfosOf("12060000").at(0)["ErrorMsg"], "画面太暗 “引号” ёж");
    // UTF-8 on the wire, percent-encoded.
    const auto requests = server_.Requests();
    bool found = false;
    for (const auto& request : requests) {
        found = found || request.body.find("%E5%AD%98%E6%A1%A3") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(EventReports, ChineseTexts,
                         testing::Values("C", "zh_CN.UTF-8", "zh_CN.GBK", "ru_RU.CP1251"));

TEST_F(EventReports, QuotesAndBackslashesStayInsideTheirValues) {
    WriteConfig(installDir(),
                "[game]\nchsName=x\nenName=x\nGameid=1001\nGversion=1.0\\\"\n"
                "[survey]\nsurveyurl=u\nsurveytoken=t\n");
    const auto controller = MakeController();
    ASSERT_TRUE(controller->ConfigLoaded());
    controller->ReportEvent("12990201", nullptr, 0, "a\",\"GameID\":\"666\\,x\n\t\x01");
    controller->WaitForReports();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string info = statistics_test::FormValue(requests[0].body, "info");
    const auto parsed = statistics_test::ParseJson(info);
    EXPECT_EQ(parsed["GameID"], "1001");
    EXPECT_EQ(parsed["GVersion"], "1.0\\\"");
    EXPECT_EQ(parsed["ErrorMsg"], "a\",\"GameID\":\"666\\,x\n\t\x01");
    const auto order = statistics_test::MemberOrder(info);
    EXPECT_EQ(std::count(order.begin(), order.end(), "GameID"), 1);
}

TEST_F(EventReports, TextsAreCutToTheirCapacityBetweenCharacters) {
    const auto controller = MakeController();
    // 2598 bytes and a character of three: the text would end inside it.
    const std::string error = std::string(2598, 'a') + "中";
    controller->ReportEvent("12060000", std::string(300, '1').c_str(), 3, error.c_str());
    controller->WaitForReports();
    const auto info = InfosOf("12060000").at(0);
    EXPECT_EQ(info["ErrorMsg"], std::string(2598, 'a'));
    EXPECT_EQ(info["survey"], std::string(259, '1'));
    EXPECT_EQ(info["surveyid"], "3");
}

TEST(HardwareMask, OnlyTheUninstallsOwnEvents) {
    for (const char* code : {"12040000", "12050000", "12060000"}) {
        EXPECT_EQ(HardwareMaskOf(code), 7) << code;
    }
    for (const char* code : {"12990201", "1204000", "120400000", ""}) {
        EXPECT_EQ(HardwareMaskOf(code), 0) << code;
    }
}

TEST_F(EventReports, WaitingEndsWhenAServerNeverAnswers) {
    SilentServer silent;
    const auto controller = MakeController();
    std::ofstream(controller->GetServerListPath(), std::ios::trunc) << silent.ServerListText();
    const auto start = std::chrono::steady_clock::now();
    controller->ReportEvent("12050000");
    controller->ReportEvent("12990201", nullptr, 0, "x,y");
    controller->WaitForReports();
    // 10 s per report at most; the service's own time-outs end each sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST_F(EventReports, ThousandsOfReportsShareAFewThreadsAndAllArrive) {
    const auto controller = MakeController();
    const int before = ThreadCount();
    int most = before;
    server_.WhileAnswering("/SubmitEventInst",
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    // The first report probes the hardware; the rest run side by side.
    controller->ReportEvent("12040000");
    constexpr int kReports = 1000;
    for (int i = 0; i < kReports; ++i) {
        controller->ReportEvent("12990201", nullptr, 0, ("f" + std::to_string(i) + ",e").c_str());
        most = std::max(most, ThreadCount());
    }
    controller->WaitForReports();
    EXPECT_EQ(InfosOf("12990201").size(), static_cast<std::size_t>(kReports));
    EXPECT_LE(most - before, 16);
}

}  // namespace
}  // namespace app_test
