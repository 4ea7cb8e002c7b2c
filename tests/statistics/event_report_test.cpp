// Install, update and download events against the recording server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/codepage.h"
#include "platform/wmi.h"
#include "statistics/data_statistics_imp.h"
#include "statistics/statistics.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"
#include "tests/inventory/fresh_process.h"
#include "tests/statistics/fixed_machine.h"
#include "tests/statistics/statistics_test_support.h"

namespace statistics_test {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::u16string kWideFragment = platform::Utf8ToUtf16(kFragment);
constexpr std::int32_t kNoHardware = 0;

class EventReport : public StatisticsTest {
  protected:
    // One section of SubmitEventInst with the given lines after the key words.
    void UseInstallSection(const std::vector<std::string>& lines) {
        std::vector<std::string> all = {"InputDataKeyWord=DVersion;GameID;GVersion;AppVersion",
                                        "SubmitDataKeyWord=MachId;Mac;OS"};
        all.insert(all.end(), lines.begin(), lines.end());
        UseServerList(Section("SubmitEventInst", all));
    }
};

TEST_F(EventReport, TheBodyIsTheCodeAndTheEncodedInfoText) {
    EXPECT_EQ(stats_->ReportInstallEvent(u"12040000", kWideFragment.c_str(), &kNoHardware), 1);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/SubmitEventInst");
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    const std::string info = "{" + FixedMembers("SESSION1") + "\n" + kFragment + "}";
    EXPECT_EQ(requests[0].body, "code=12040000&info=" + UrlEncode(info));
    // Braces, quotes, the line break and every other mark are encoded.
    EXPECT_TRUE(requests[0].body.starts_with(
        "code=12040000&info=%7B%22Mac%22%3A%2200%2D1a%2D2b%2D3c%2D4d%2D5e%3B02%2D00"));
    EXPECT_NE(requests[0].body.find("%22SESSION1%22%0A%2C%22DVersion%22%3A%221%2E8%22"),
              std::string::npos);
    EXPECT_EQ(MemberOrder(info),
              (std::vector<std::string>{"Mac", "MachId", "OS", "Sessionid", "DVersion", "GameID",
                                        "GVersion", "AppVersion"}));
}

TEST_F(EventReport, GbkTextArrivesAsUtf8) {
    // "中" in the code and "中文" in the fragment, in code page 936.
    const std::string fragment = std::string(kFragment) + ",\"Name\":\"\xD6\xD0\xCE\xC4\"";
    EXPECT_EQ(stats_->ReportInstallEvent("1204\xD6\xD0", fragment.c_str(), &kNoHardware), 1);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string info = "{" + FixedMembers("SESSION1") + "\n" + kFragment +
                             ",\"Name\":\"\xE4\xB8\xAD\xE6\x96\x87\"}";
    // The code goes out as raw UTF-8, the info text percent-encoded.
    EXPECT_EQ(requests[0].body, "code=1204\xE4\xB8\xAD&info=" + UrlEncode(info));
    EXPECT_NE(requests[0].body.find("%E4%B8%AD%E6%96%87"), std::string::npos);
}

TEST_F(EventReport, WideAndNarrowOverloadsSendTheSameBody) {
    EXPECT_EQ(stats_->ReportDownloadEvent(u"12990201", kWideFragment.c_str(), &kNoHardware), 1);
    EXPECT_EQ(stats_->ReportDownloadEvent("12990201", kFragment, &kNoHardware), 1);
    const auto requests = server_.RequestsTo("/SubmitEventDownload");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(FormValue(requests[0].body, "code"), "12990201");
}

TEST_F(EventReport, AMissingInputKeyWordSendsNothing) {
    const char* withoutGVersion = ",\"DVersion\":\"1.8\",\"GameID\":\"42\",\"AppVersion\":\"3\"";
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", withoutGVersion, &kNoHardware), 11);
    EXPECT_EQ(stats_->ReportDownloadEvent("12040000", withoutGVersion, &kNoHardware), 11);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(EventReport, AMissingSubmitKeyWordSendsNothing) {
    UseServerList(Section("SubmitEventInst", {"SubmitUrl=" + server_.Url("/a"),
                                              "SubmitDataKeyWord=MachId;NotInTheText"}));
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 13);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(EventReport, WithoutServerListOrUrlsNothingIsSent) {
    stats_->SetServerListPath((dir_.path() / "absent" / "Serverlist.ini").c_str());
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 0);
    // A section without SubmitUrl, one with only the numbered key, and the
    // commented-out key, whose "#" belongs to its name.
    for (const std::string& line :
         {std::string("Other=1"), "SubmitUrl1=" + server_.Url("/one"),
          "#SubmitUrl=" + server_.Url("/comment"), std::string("SubmitUrl=")}) {
        SCOPED_TRACE(line);
        UseInstallSection({line});
        EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 0);
    }
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(EventReport, ServersAreTriedInOrderUntilOneAccepts) {
    UseInstallSection({"SubmitUrl=" + server_.Url("/a"), "SubmitUrl1=" + server_.Url("/b"),
                       "SubmitUrl2=" + server_.Url("/c")});
    server_.Answer("/a", "{\"error\":1}");
    server_.Answer("/b", "{\"result\":{},\"error\":0}");
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/b"}));

    // A blank after the colon is a refusal.
    server_.Answer("/b", "{\"error\": 0}");
    server_.Answer("/c", "");
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 0);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/b", "/a", "/b", "/c"}));
}

TEST_F(EventReport, NumberedUrlsStopAtTheFirstGap) {
    UseInstallSection({"SubmitUrl=" + server_.Url("/a"), "SubmitUrl1=" + server_.Url("/b"),
                       "SubmitUrl3=" + server_.Url("/d")});
    for (const char* path : {"/a", "/b", "/d"}) {
        server_.Answer(path, "{\"error\":1}");
    }
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 0);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(EventReport, KeyWordListsDropEmptyPiecesAndMatchSubstrings) {
    UseServerList(Section("SubmitEventInst",
                          {"SubmitUrl=" + server_.Url("/a"), "InputDataKeyWord=;GameID;;DVersion;",
                           "SubmitDataKeyWord=;;"}));
    EXPECT_EQ(stats_->ReportInstallEvent("1", ",\"GameIDX\":1,\"DVersion\":2", &kNoHardware), 1);
    EXPECT_EQ(stats_->ReportInstallEvent("1", ",\"DVersion\":2", &kNoHardware), 11);
    EXPECT_EQ(stats_->ReportInstallEvent("1", ",\"gameid\":1,\"DVersion\":2", &kNoHardware), 11);
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(EventReport, EachInstanceHasASessionIdOfItsOwn) {
    // Two instances with the ids they were made with, one whose id was replaced.
    std::vector<IDataStatisticsUser*> others(3, nullptr);
    for (auto*& other : others) {
        CreateStatisticsInstance(StatisticsClassId, &other);
        ASSERT_NE(other, nullptr);
        other->SetServerListPath((dir_.path() / "Serverlist.ini").c_str());
    }
    others[2]->SetSessionId(u"REPLACED");
    for (auto* stats : {others[0], others[1], others[2], stats_}) {
        EXPECT_EQ(stats->ReportInstallEvent("1", kFragment, &kNoHardware), 1);
    }
    for (auto*& other : others) {
        ReleaseStatisticsInstance(&other);
    }

    std::vector<std::string> sessions;
    for (const auto& request : server_.Requests()) {
        const std::string info = FormValue(request.body, "info");
        const std::size_t start = info.find("\"Sessionid\":\"") + 13;
        sessions.push_back(info.substr(start, info.find('"', start) - start));
    }
    ASSERT_EQ(sessions.size(), 4u);
    for (const auto& generated : {sessions[0], sessions[1]}) {
        EXPECT_EQ(generated.size(), 8u);
        EXPECT_EQ(generated.find_first_not_of("0123456789ABCDEF"), std::string::npos) << generated;
    }
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_EQ(sessions[2], "REPLACED");
    EXPECT_EQ(sessions[3], "SESSION1");
}

// The members are written in the ANSI code page and must be read back in it;
// on a code-page-936 machine that is what reading them as 936 did.
TEST_F(EventReport, MembersAreReadBackInTheAnsiCodePage) {
    struct Case {
        const char* locale;
        const char16_t* session;
        const char* utf8;
    };
    for (const Case& c :
         {Case{"de_DE.UTF-8", u"Zo\u00EB-\u00E9t\u00E9", "Zo\xC3\xAB-\xC3\xA9t\xC3\xA9"},
          Case{"zh_CN.UTF-8", u"\u4F1A\u8BDD", "\xE4\xBC\x9A\xE8\xAF\x9D"}}) {
        SCOPED_TRACE(c.locale);
        const ScopedEnv locale("LC_ALL", c.locale);
        stats_->SetSessionId(c.session);
        EXPECT_EQ(stats_->ReportInstallEvent("1", kFragment, &kNoHardware), 1);
        const auto requests = server_.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(FormValue(requests.back().body, "info"),
                  "{" + FixedMembers(c.utf8) + "\n" + kFragment + "}");
    }
}

// The UTF-8 info text with its key-word test is the wide text's, converted,
// whatever the members, the fragment (surrogates, lone ones too) and the
// names (beyond ASCII, "?", or one that decodes to U+FFFD, which a lone
// surrogate is not) in each locale.
TEST(InfoText, Utf8IsTheWideTextsWithTheSameKeyWordTest) {
    Json::Value ascii(Json::objectValue);
    ascii["Mac"] = "00-1a";
    ascii["OS"] = "6.1";
    Json::Value wider = ascii;
    wider["Name"] = "\xD6\xD0\xE9";  // bytes of the ANSI code page beyond ASCII
    const std::u16string fragments[] = {u",\"a\":\"b\"", u",\"c\":\"\u4E2D\"",
                                        u",\"e\":\"\U0001F600\"", u",\"l\":\"\xD800\"", u""};
    const std::list<std::string> names[] = {{},    {"Mac", "a"}, {"missing"}, {"\xD6\xD0"},
                                            {"?"}, {"OS", ""},   {"\xFF"}};
    for (const char* locale : {"C", "zh_CN.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8"}) {
        const ScopedEnv environment("LC_ALL", locale);
        for (const Json::Value* members : {&ascii, &wider}) {
            for (const auto& fragment : fragments) {
                for (const auto& keyWords : names) {
                    const std::u16string wide = ComposeInfoText(*members, fragment);
                    const auto expected =
                        ContainsKeyWords(keyWords, wide)
                            ? std::optional(WideToMultiByte(platform::kCodePageUtf8, wide))
                            : std::nullopt;
                    EXPECT_EQ(CheckedInfoUtf8(*members, fragment, keyWords), expected)
                        << locale << " " << platform::Utf16ToUtf8(fragment) << " "
                        << (keyWords.empty() ? "" : keyWords.front());
                }
            }
        }
    }
}

// The fixture provider of the statistics tests.
std::shared_ptr<platform::wmi::FixtureProvider> FixtureWmi() {
    std::stringstream fixture;
    fixture << std::ifstream(std::string(UNINST_SOURCE_DIR) + "/tests/fixtures/statistics/wmi.json")
                   .rdbuf();
    return platform::wmi::FixtureProvider::Parse(fixture.str());
}

// How a first report of a process ends, in a fresh process for each case,
// so that its report is the first and connects.
struct WayOut {
    int result;
    // The provider throws while the connection is made, not only in a query.
    bool connectThrows;
};

class FirstConnection : public ::testing::TestWithParam<WayOut> {};

// A provider that throws, as a broken provider might: in its processor
// query, or already when a client connects.
class ThrowingProvider : public platform::wmi::Provider {
  public:
    explicit ThrowingProvider(bool connectThrows) : connectThrows_(connectThrows) {}
    platform::wmi::HResult Connect() override {
        ++connects;
        if (connectThrows_) {
            throw std::runtime_error("provider failure");
        }
        return platform::wmi::kOk;
    }
    platform::wmi::HResult Query(std::u16string_view,
                                 std::vector<platform::wmi::Instance>&) override {
        throw std::runtime_error("provider failure");
    }
    std::vector<platform::wmi::DisplayMode> DisplayModes() override { return {}; }
    std::atomic<int> connects{0};

  private:
    const bool connectThrows_;
};

TEST_P(FirstConnection, IsClosedOnEveryWayOut) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    const WayOut way = GetParam();
    TempDir dir;
    RecordingServer server;
    const auto file = dir.Write(
        "Serverlist.ini",
        Section("SubmitEventInst",
                {"SubmitUrl=" + server.Url("/a"), "InputDataKeyWord=GameID",
                 "SubmitDataKeyWord=" + std::string(way.result == 13 ? "Absent" : "MachId")}));
    const auto provider = std::make_shared<ThrowingProvider>(way.connectThrows);
    platform::wmi::SetProvider(provider);
    IDataStatisticsUser* stats = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &stats);
    stats->SetServerListPath(file.c_str());
    const std::int32_t mask = way.result == 16 && !way.connectThrows ? kHardwareCpu : 0;
    const char* fragment = way.result == 11 ? ",\"Other\":1" : ",\"GameID\":1";
    EXPECT_EQ(stats->ReportInstallEvent("1", fragment, &mask), way.result);
    ReleaseStatisticsInstance(&stats);
    EXPECT_EQ(provider->connects, 1);
    // COM of this thread was let go: a new initialisation is the first again.
    EXPECT_EQ(platform::wmi::CoInitialize(), platform::wmi::kOk);
    platform::wmi::CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Results, FirstConnection,
                         ::testing::Values(WayOut{1, false}, WayOut{11, false}, WayOut{13, false},
                                           WayOut{16, false}, WayOut{16, true}));

// A batch whose connection throws gives 16, lets go of COM and keeps its
// events for the next attempt.
TEST(BatchConnection, AThrowGives16AndKeepsTheBatch) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    TempDir dir;
    RecordingServer server;
    const auto file = dir.Write(
        "Serverlist.ini",
        Section("SubmitEventDownload", {"InputDataKeyWord=GameID", "SubmitDataKeyWord=MachId"}) +
            Section("SubmitEventDownloadSeveral", {"SubmitUrl=" + server.Url("/batch")}));
    const auto provider = std::make_shared<ThrowingProvider>(true);
    platform::wmi::SetProvider(provider);
    IDataStatisticsUser* stats = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &stats);
    stats->SetServerListPath(file.c_str());
    const std::int32_t mask = kHardwareCpu;
    EXPECT_EQ(stats->QueueDownloadEvent("kept", ",\"GameID\":1", &mask), 1);
    EXPECT_EQ(stats->SubmitQueuedDownloadEvents(), 16);
    EXPECT_EQ(provider->connects, 1);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(platform::wmi::CoInitialize(), platform::wmi::kOk);
    platform::wmi::CoUninitialize();
    // No connection was completed: the next attempt connects and probes.
    platform::wmi::SetProvider(FixtureWmi());
    EXPECT_EQ(stats->SubmitQueuedDownloadEvents(), 1);
    ReleaseStatisticsInstance(&stats);
    const auto requests = server.RequestsTo("/batch");
    ASSERT_EQ(requests.size(), 1u);
    const std::string data = FormValue(requests[0].body, "data");
    EXPECT_TRUE(data.starts_with("[{\"code\":\"kept\",\"info\":\"{\\\"CPU\\\":[")) << data;
}

// The uninstaller's report threads overlap: two first reports of a process,
// each asking for every hardware group, on two threads at once.
TEST(ConcurrentReports, TwoHardwareReportsRunAtOnce) {
    if (!testing_support::InFreshProcess()) {
        return;
    }
    const auto provider = FixtureWmi();
    ASSERT_NE(provider, nullptr);
    platform::wmi::SetProvider(provider);
    TempDir dir;
    RecordingServer server;
    const auto file = dir.Write("Serverlist.ini", ServerListText(server));

    auto report = [&file](int& result) {
        IDataStatisticsUser* stats = nullptr;
        CreateStatisticsInstance(StatisticsClassId, &stats);
        stats->SetServerListPath(file.c_str());
        const std::int32_t mask = kHardwareCpu | kHardwareMemory | kHardwareVideoCard;
        result = stats->ReportInstallEvent("12040000", kFragment, &mask);
        ReleaseStatisticsInstance(&stats);
    };
    int first = -1;
    int second = -1;
    std::thread one(report, std::ref(first));
    std::thread two(report, std::ref(second));
    one.join();
    two.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    const auto requests = server.RequestsTo("/SubmitEventInst");
    ASSERT_EQ(requests.size(), 2u);
    // Whoever probed first filled the caches; a report that found the
    // connection made but the caches still empty carries no CPU group.
    for (const auto& request : requests) {
        const std::string info = FormValue(request.body, "info");
        EXPECT_TRUE(info.ends_with(std::string("\n") + kFragment + "}")) << info;
    }
}

}  // namespace
}  // namespace statistics_test
