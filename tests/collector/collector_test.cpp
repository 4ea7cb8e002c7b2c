// The collector with the real statistics library as its client, over SQLite
// and over a PostgreSQL cluster of the test's own.
#include <gtest/gtest.h>

#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "collector/json_text.h"
#include "collector/schema.h"
#include "collector/sql.h"
#include "platform/codepage.h"
#include "platform/network.h"
#include "platform/wmi.h"
#include "statistics/statistics.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"
#include "tests/statistics/fixed_machine.h"
#include "tests/statistics/statistics_test_support.h"
#include "transport/transport.h"

namespace collector_test {
namespace {

namespace fs = std::filesystem;
using collector::Listing;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const fs::path kFixtures = fs::path(UNINST_SOURCE_DIR) / "tests/fixtures/statistics";
const fs::path kShippedSurveys = fs::path(UNINST_SOURCE_DIR) / "collector/surveys";
constexpr std::int32_t kNoHardware = 0;
constexpr std::int32_t kAllHardware = 7;

// The hardware groups of the first report come from the WMI fixture.
class FixtureWmi : public testing::Environment {
  public:
    void SetUp() override {
        std::stringstream text;
        text << std::ifstream(kFixtures / "wmi.json").rdbuf();
        platform::wmi::SetProvider(platform::wmi::FixtureProvider::Parse(text.str()));
    }
};
[[maybe_unused]] testing::Environment* const kFixtureWmi =
    testing::AddGlobalTestEnvironment(new FixtureWmi);

// The uninstaller's fragment of a questionnaire report (UTF-16, as the
// wide overload takes it).
const std::u16string kSurveyFragment =
    u",\"DVersion\":\"1.8\",\"Machid\":\"0x341A3D09, 0x4D92CDAB\",\"AppVersion\":\"1.0.0.1\","
    u"\"GameID\":\"1001\",\"GVersion\":\"1.0.0.1\",\"ErrorMsg\":\"画面太卡，\\\"再见\\\"\","
    u"\"survey\":\"00001000000000000001\",\"surveyid\":\"7\"";

class Collector : public OverBackend {
  protected:
    Collector() { surveys_ = kShippedSurveys; }

    void SetUp() override {
        OverBackend::SetUp();
        if (!collector_) {
            return;
        }
        CreateStatisticsInstance(StatisticsClassId, &stats_);
        ASSERT_NE(stats_, nullptr);
        stats_->SetSessionId("SESSION1");
        serverList_ = dir_.Write("Serverlist.ini", ServerListFor(collector_->Url()));
        stats_->SetServerListPath(serverList_.c_str());
    }
    void TearDown() override {
        ReleaseStatisticsInstance(&stats_);
        collector_.reset();
    }

    Json::Value Events() { return Rows(collector_->store(), Listing::Events); }
    Json::Value Requests() { return Rows(collector_->store(), Listing::Requests); }
    Json::Value Rejects() { return Rows(collector_->store(), Listing::Rejects); }

    IDataStatisticsUser* stats_ = nullptr;
    fs::path serverList_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Collector, testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

TEST_P(Collector, EveryEventKindIsStoredWholeAndReadsBackEqual) {
    EXPECT_EQ(stats_->ReportInstallEvent(u"12060000", kSurveyFragment.c_str(), &kAllHardware), 1);
    EXPECT_EQ(stats_->ReportDownloadEvent("12990201", kFragment, &kNoHardware), 1);
    // A batch of three, the third a duplicate that the service drops.
    for (const char* code : {"8001", "8002", "8001"}) {
        EXPECT_EQ(stats_->QueueDownloadEvent(code, kFragment, &kNoHardware), 1);
    }
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);

    const Json::Value requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["endpoint"], "event");
    EXPECT_EQ(requests[2]["endpoint"], "batch");
    EXPECT_TRUE(requests[2]["raw_body"].asString().starts_with("data=%5B%7B%22code%22"));

    const Json::Value events = Events();
    ASSERT_EQ(events.size(), 4u);
    const Json::Value& survey = events[0];
    EXPECT_EQ(survey["code"], "12060000");
    EXPECT_EQ(survey["machine"], statistics_test::kMachineId);
    EXPECT_EQ(survey["mach_id"], statistics_test::kMachineId);
    EXPECT_EQ(survey["mac"], statistics_test::kMacList);
    EXPECT_EQ(survey["os"], statistics_test::kOsCode);
    EXPECT_EQ(survey["session_id"], "SESSION1");
    EXPECT_EQ(survey["fragment_machid"], "0x341A3D09, 0x4D92CDAB");
    EXPECT_EQ(survey["game_id"], "1001");
    EXPECT_EQ(survey["error_msg"], "画面太卡，\"再见\"");
    EXPECT_EQ(survey["survey"], "00001000000000000001");
    EXPECT_EQ(survey["survey_id"], 7);
    EXPECT_EQ(survey["memory_total"], Json::Int64{17179869184});
    EXPECT_TRUE(survey["cpu"].asString().starts_with("[{\"CPU_Architecture\":\"x64\""));
    EXPECT_FALSE(survey["cpu_name"].asString().empty());
    EXPECT_NE(survey["video_card"].asString().find("Fixture Graphics"), std::string::npos);
    // The raw body is the request exactly: its info field is the stored text.
    EXPECT_EQ(statistics_test::FormValue(requests[0]["raw_body"].asString(), "info"),
              survey["info"].asString());
    EXPECT_EQ(events[1]["code"], "12990201");
    EXPECT_TRUE(events[1]["cpu"].isNull());
    EXPECT_EQ(events[2]["code"], "8001");
    EXPECT_EQ(events[2]["item_index"], 0);
    EXPECT_EQ(events[2]["sequence"], 0);
    EXPECT_EQ(events[3]["code"], "8002");
    EXPECT_EQ(events[3]["sequence"], 1);
    EXPECT_EQ(events[3]["request_id"], requests[2]["id"]);
    EXPECT_TRUE(Rejects().empty());
}

TEST_P(Collector, UpdateEventsAndTheDeviceReportArrive) {
    // Both read files beside the module: the report runner runs from a
    // folder with Serverlist.ini and the shipped SystemInfoKeys.xml.
    TempDir module;
    module.Write("Serverlist.ini", ServerListFor(collector_->Url()));
    fs::copy_file(fs::path(UNINST_SOURCE_DIR) / "resources/SystemInfoKeys.xml",
                  module.path() / "SystemInfoKeys.xml");
    TempDir registry;
    fs::copy_file(kFixtures / "machine.reg", registry.path() / "machine.reg");
    fs::copy_file(kFixtures / "user.reg", registry.path() / "user.reg");
    const auto results = statistics_test::RunReportRunner(
        module.path(),
        {"--fixed-machine", "--wmi", (kFixtures / "wmi.json").string(), "update", "12070000",
         ",\"DVersion\":\"1.8\",\"GameID\":\"1001\",\"AppVersion\":\"2\"", "0", "install", "0",
         // "版本2" in code page 936, which the 8-bit overloads take.
         ",\"Game_ID\":\"1001\",\"Game_Version\":\"\xB0\xE6\xB1\xBE"
         "2\"",
         "0"},
        {"UNINST_REGISTRY_DIR=" + registry.path().string(), "LC_ALL=zh_CN.UTF-8"});
    EXPECT_EQ(results, (std::vector<std::string>{"1", "1"}));

    const Json::Value events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["code"], "12070000");
    EXPECT_TRUE(events[0]["gversion"].isNull());
    const Json::Value devices = Rows(collector_->store(), Listing::Devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["machine"], statistics_test::kMachineId);
    EXPECT_EQ(devices[0]["game_id"], "1001");
    EXPECT_EQ(devices[0]["game_version"], "版本2");
    EXPECT_EQ(devices[0]["os_code"], statistics_test::kOsCode);
    EXPECT_EQ(devices[0]["mac_address"], statistics_test::kMacList);
    EXPECT_EQ(devices[0]["ip"], statistics_test::kIpList);
    EXPECT_EQ(devices[0]["memory_total"], Json::Int64{17179869184});
    EXPECT_TRUE(devices[0]["extra_err_msg"].isNull());
    EXPECT_NE(devices[0]["hardware"].asString().find("\"Sound_Card\""), std::string::npos);
    EXPECT_NE(devices[0]["software"].asString().find("\"Module\":\"pt_software\""),
              std::string::npos);
}

TEST_P(Collector, RefusedBodiesAreKeptWithTheirReasonAndNothingIsAccepted) {
    const std::string event(collector::kEventPath), device(collector::kDevicePath),
        batch(collector::kBatchPath);
    const auto withInfo = [](const std::string& info) { return "code=1&info=" + UrlEncode(info); };
    const std::string noSequence =
        "data=" + UrlEncode("[{\"code\":\"1\",\"info\":" +
                            Json::Value(EventInfo()).toStyledString() + "}]\n");
    const auto withMember = [&](const std::string& member) {
        return withInfo(EventInfo(std::string(kFragment) + "," + member));
    };
    const auto batchOf = [](const std::string& info) {
        return "data=" + UrlEncode("[{\"code\":\"1\",\"info\":" +
                                   Json::valueToQuotedString(info.c_str()) + "}]");
    };
    const std::string huge = withInfo(
        EventInfo(std::string(kFragment) + ",\"x\":\"" + std::string(1024 * 1024, 'a') + "\""));
    const struct {
        std::string path, body;
        int error;
        const char* reason;
    } cases[] = {
        {event, "code=1&info=%7", 1, "bad percent escape"},
        {event, "code=1&info=%FF%FEx", 1, "not UTF-8"},
        {event, "info=" + UrlEncode(EventInfo()), 1, "\"code\" is missing"},
        {event, withInfo(EventInfo()) + "&extra=1", 1, "unexpected form field"},
        {event, withInfo(EventInfo()) + "&code=2", 1, "appears twice"},
        {event, withInfo("not json"), 2, "not JSON"},
        {event, withInfo("[1,2]"), 2, "not a JSON object"},
        {event, withInfo(EventInfo(",\"DVersion\":\"1.8\",\"AppVersion\":\"1\"")), 3, "\"GameID\""},
        {event, withInfo(EventInfo() + "x"), 2, "not JSON"},
        {event,
         "code=1&info=" + UrlEncode("{\"Mac\":\"m\",\"MachId\":\"12\",\"OS\":\"1\","
                                    "\"Sessionid\":\"s\",\"DVersion\":\"1.8\",\"GameID\":\"1\","
                                    "\"AppVersion\":\"1\"}"),
         2, "\"MachId\" is not sixteen"},
        {event, withInfo(EventInfo(std::string(kFragment) + ",\"surveyid\":\"seven\"")), 2,
         "\"surveyid\""},
        {event, huge, 4, "larger than 1 MiB"},
        {device, "info=" + UrlEncode("{\"Game_ID\":\"1\",\"Game_Version\":\"1\",\"Module\":\"x\"}"),
         3, "\"Client_Info\""},
        {device, "code=0&info=x", 1, "unexpected form field \"code\""},
        {batch, "data=" + UrlEncode("{}"), 2, "not a non-empty JSON array"},
        {batch, noSequence, 2, "\"Sequence\""},
        // What one of the databases could not keep as it came.
        {event, "code=A%00B&info=" + UrlEncode(EventInfo()), 2, "NUL character"},
        {event, withMember("\"ErrorMsg\":\"A\\u0000B\""), 2, "NUL character"},
        {event, withMember("\"A\\u0000B\":\"name\""), 2, "NUL character"},
        {event, withMember("\"ErrorMsg\":\"\\udc00\""), 2, "lone surrogate"},
        {batch,
         batchOf(EventInfo(std::string(kFragment) + ",\"Sequence\":0,\"survey\":\"\\udc00\"")), 2,
         "lone surrogate"},
        {batch, "data=" + UrlEncode("[{\"code\":\"A\\u0000B\",\"info\":\"{}\"}]"), 2,
         "NUL character"},
        {device, "info=" + UrlEncode("{\"Game_ID\":\"\\udc00\"}"), 2, "lone surrogate"},
        {event, withMember("\"x\":" + std::string(1000, '[') + std::string(1000, ']')), 2,
         "nested too deeply"},
        {event, "\xFF%00=1&" + withInfo(EventInfo()), 1, "unexpected form field \"?%00\""},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        const Answer answer = Post(collector_->Url(c.path), c.body);
        ASSERT_EQ(answer.curlCode, 0);
        EXPECT_EQ(answer.json["error"], c.error) << answer.body;
        EXPECT_NE(answer.json["reason"].asString().find(c.reason), std::string::npos)
            << answer.body;
        EXPECT_EQ(answer.body.find("\"error\":0"), std::string::npos);
        const Json::Value rejects = Rejects();
        ASSERT_EQ(rejects.size(), ++refused);
        const Json::Value& row = rejects[static_cast<Json::ArrayIndex>(refused - 1)];
        EXPECT_EQ(row["error"], c.error);
        EXPECT_EQ(row["body_size"], static_cast<Json::Int64>(c.body.size()));
        // A body over the limit is kept as far as it was read.
        EXPECT_EQ(row["reason"], answer.json["reason"]);
        // As the bytes it was: the API gives one that is not UTF-8 as base64.
        const std::string kept = std::get<std::string>(
            collector_->store().List(Listing::Rejects, 0, 1000).rows.back().back());
        if (c.error == collector::refusal::kTooLarge) {
            EXPECT_TRUE(c.body.starts_with(kept));
            EXPECT_LE(kept.size(), collector::kMaxBodyBytes);
        } else {
            EXPECT_EQ(kept, c.body);
        }
    }
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(Events().empty());
    // The collector still serves.
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
}

TEST_P(Collector, AbsoluteTargetsThroughAProxyAreRoutedByTheirPath) {
    // libcurl sends "POST http://stats.quillmere.invalid:8080/…" to a proxy.
    const ScopedEnv proxy("http_proxy", collector_->Url().c_str());
    const ScopedEnv noProxy("no_proxy", nullptr);
    const ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    stats_->SetServerListPath(
        dir_.Write("Shipped.ini", std::string(collector::ShippedServerList())).c_str());
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
    EXPECT_EQ(stats_->QueueDownloadEvent("8001", kFragment, &kNoHardware), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const Answer survey = Get("http://127.0.0.1:18080/survey1001?token=demo-token");
    EXPECT_EQ(survey.json["active"], true) << survey.body;
    const Json::Value events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["code"], "12040000");
    EXPECT_EQ(events[1]["code"], "8001");
}

TEST_P(Collector, ForgetDeletesEveryRowOfOneMachineAndNothingElse) {
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
    EXPECT_EQ(Post(collector_->Url(collector::kEventPath),
                   "code=1&info=" + UrlEncode(EventInfo()) + "&junk")
                  .json["error"],
              1);
    // A second machine: another adapter address mixes to another identifier.
    platform::NetworkFixture other;
    other.netBiosAddress = std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    other.adapters = std::vector<platform::AdapterInfo>{};
    other.interfaces = std::vector<platform::InterfaceRow>{};
    other.rootVolume = platform::VolumeInformation{0x1234ABCD, "ext4"};
    platform::SetNetworkFixture(other);
    EXPECT_EQ(stats_->ReportInstallEvent("12050000", kFragment, &kNoHardware), 1);
    statistics_test::InstallFixedMachine();
    const Json::Value before = Events();
    ASSERT_EQ(before.size(), 2u);
    const std::string second = before[1]["machine"].asString();
    ASSERT_NE(second, statistics_test::kMachineId);

    // The fragment's form of the identifier names the same machine.
    const auto forgotten = collector_->store().Forget("0x341a3d09, 0x4d92cdab");
    EXPECT_EQ(forgotten.requests, 1);
    EXPECT_EQ(forgotten.rejects, 1);
    const Json::Value after = Events();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["machine"], second);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_TRUE(Rejects().empty());
    EXPECT_EQ(collector_->store().Forget(statistics_test::kMachineId).requests, 0);
    EXPECT_THROW(collector_->store().Forget("not a machine"), std::runtime_error);
}

// Each batch item is its own machine's, and a refused body is the machine's
// whose identifier it holds in "MachId" or "Machid", not one that merely
// quotes it.
TEST_P(Collector, ForgetTakesEachBatchItemAndRefusalByItsOwnMachine) {
    const std::string a = statistics_test::kMachineId, b = "00112233AABBCCDD";
    const auto event = [](const std::string& machine, const std::string& session,
                          const std::string& more = "") {
        return "code=1&info=" + UrlEncode(ItemInfo(machine, session, more));
    };
    const auto batch = [](const std::vector<std::pair<std::string, std::string>>& items,
                          const char* more = ",\"Sequence\":0") { return BatchBody(items, more); };
    std::string lower = a;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string eventPath(collector::kEventPath), batchPath(collector::kBatchPath);
    const struct {
        std::string path, body;
        int error;
        std::set<std::string> kept;  // the sessions of the stored events that stay
        bool refusalKept;
    } cases[] = {
        {batchPath, batch({{a, "a1"}, {b, "b1"}}), 0, {"b1"}, false},
        {batchPath, batch({{b, "b2"}, {a, "a2"}}), 0, {"b2"}, false},
        {eventPath, event(a, "a3"), 0, {}, false},
        {eventPath, event(b, "b3"), 0, {"b3"}, false},
        {eventPath, event(a, "r1") + "&junk", 1, {}, false},
        {eventPath, event(lower, "r2") + "&junk", 1, {}, false},
        {eventPath, event(b, "r3", ",\"ErrorMsg\":\"" + a + "\"") + "&junk", 1, {}, true},
        {eventPath,
         "code=1&info=" + UrlEncode("{\"Machid\":\"0x341a3d09, 0x4d92cdab\"}"),
         3,
         {},
         false},
        {eventPath,
         "code=1&info=" + UrlEncode("{\"Machid\":\"0x00112233, 0xAABBCCDD\"}"),
         3,
         {},
         true},
        {batchPath, batch({{lower, "r4"}}, ""), 2, {}, false},
        {batchPath, batch({{b, "r5"}}, ""), 2, {}, true},
    };
    std::set<std::string> kept, refusalsKept;
    for (const auto& c : cases) {
        ASSERT_EQ(Post(collector_->Url(c.path), c.body).json["error"], c.error) << c.body;
        kept.insert(c.kept.begin(), c.kept.end());
        if (c.refusalKept) {
            refusalsKept.insert(c.body);
        }
    }
    const auto forgotten = collector_->store().Forget(a);
    EXPECT_EQ(forgotten.requests, 3);
    EXPECT_EQ(forgotten.rejects, 4);
    std::set<std::string> sessions;
    for (const auto& row : Events()) {
        sessions.insert(row["session_id"].asString());
        EXPECT_EQ(row["machine"], b);
    }
    EXPECT_EQ(sessions, kept);
    std::set<std::string> refusals;
    for (const auto& row : Rejects()) {
        refusals.insert(row["raw_body"].asString());
    }
    EXPECT_EQ(refusals, refusalsKept);
    // The mixed batches stay, as B's, without the raw body that held A's item.
    const Json::Value requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& row : requests) {
        EXPECT_EQ(row["machine"], b);
        EXPECT_EQ(row["raw_body"].asString().empty(), row["endpoint"] == "batch");
    }
}

TEST_P(Collector, ConcurrentReportersAreAllStored) {
    constexpr int kThreads = 16;
    constexpr int kReports = 8;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            IDataStatisticsUser* instance = nullptr;
            CreateStatisticsInstance(StatisticsClassId, &instance);
            instance->SetServerListPath(serverList_.c_str());
            for (int r = 0; r < kReports; ++r) {
                const std::string fragment = std::string(kFragment) + ",\"ErrorMsg\":\"" +
                                             std::to_string(t * 100 + r) + "\"";
                accepted +=
                    instance->ReportDownloadEvent("12990201", fragment.c_str(), &kNoHardware) == 1;
            }
            ReleaseStatisticsInstance(&instance);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted, kThreads * kReports);
    std::set<std::string> texts;
    for (const auto& event : Events()) {
        texts.insert(event["error_msg"].asString());
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kReports));
}

TEST_P(Collector, TheApiListsPageByPageAndExportsCsv) {
    for (const char* text : {"a.dll", "=cmd|' /C calc'!A0", "b,\"c\".txt"}) {
        const std::string fragment =
            std::string(kFragment) + ",\"ErrorMsg\":" + Json::valueToQuotedString(text);
        EXPECT_EQ(stats_->ReportInstallEvent("12990201", fragment.c_str(), &kNoHardware), 1)
            << fragment;
    }
    const Answer first = Get(collector_->Url("/api/requests?limit=2"));
    ASSERT_EQ(first.json.size(), 2u) << first.body;
    const std::string after = std::to_string(first.json[1]["id"].asInt64());
    const Answer rest = Get(collector_->Url("/api/requests?after=" + after + "&limit=50"));
    ASSERT_EQ(rest.json.size(), 1u);
    EXPECT_TRUE(rest.json[0]["raw_body"].asString().starts_with("code=12990201&info="));
    EXPECT_TRUE(Get(collector_->Url("/api/events?after=x")).json["error"].asInt() != 0);

    const Answer csv = Get(collector_->Url("/api/events.csv"));
    EXPECT_TRUE(csv.body.starts_with("id,request_id,item_index,sequence,received_at,code,"));
    EXPECT_NE(csv.body.find(",'=cmd|' /C calc'!A0,"), std::string::npos) << csv.body;
    EXPECT_NE(csv.body.find(",\"b,\"\"c\"\".txt\","), std::string::npos);
    // The header and three rows; the info texts hold bare line feeds.
    std::size_t lines = 0;
    for (auto at = csv.body.find("\r\n"); at != std::string::npos;
         at = csv.body.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 4u);

    const Answer summary = Get(collector_->Url("/api/summary"));
    EXPECT_EQ(summary.json["totals"][0]["events"], 3);
    EXPECT_EQ(summary.json["totals"][0]["machines"], 1);
    EXPECT_EQ(summary.json["resisted_files"].size(), 3u);
}

// A section of the summary that reporters can lengthen at will, and what
// the test sent for it: the count per key.
struct RankedSection {
    const char* name;
    const char* key;
    const char* count;
    std::size_t cap;
    bool shownByKey;  // a page is given in key order, not largest first
    std::map<Json::Value, std::int64_t> counts;
};

using Ranking = std::vector<std::pair<Json::Value, std::int64_t>>;

// Largest first, then by key.
Ranking Ranked(const std::map<Json::Value, std::int64_t>& counts) {
    Ranking ranking(counts.begin(), counts.end());
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return ranking;
}

// `document` holds the rows of `section` from `offset`, at most `limit`,
// and its "rest" says what follows them.
void ExpectPage(const RankedSection& section, const Json::Value& document, const Ranking& ranking,
                std::size_t offset, std::size_t limit) {
    const std::size_t end = std::min(ranking.size(), offset + limit);
    Ranking expected(ranking.begin() + static_cast<std::ptrdiff_t>(std::min(offset, end)),
                     ranking.begin() + static_cast<std::ptrdiff_t>(end));
    if (section.shownByKey) {
        std::sort(expected.begin(), expected.end());
    }
    const Json::Value& rows = document[section.name];
    ASSERT_EQ(rows.size(), expected.size()) << "offset " << offset << ": " << rows;
    for (Json::ArrayIndex i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][section.key], expected[i].first) << "offset " << offset << " row " << i;
        EXPECT_EQ(rows[i][section.count], expected[i].second) << rows[i];
        if (section.name == std::string_view("surveys")) {
            // The shipped surveys folder has the questionnaire of 1001 only.
            EXPECT_EQ(rows[i].isMember("questions"), rows[i]["game_id"] == "1001");
        }
    }
    std::int64_t restTotal = 0;
    for (std::size_t i = end; i < ranking.size(); ++i) {
        restTotal += ranking[i].second;
    }
    bool found = false;
    for (const Json::Value& rest : document["rest"]) {
        if (rest["section"] == section.name) {
            found = true;
            EXPECT_EQ(rest["rows"], Json::Int64(ranking.size() - end)) << "offset " << offset;
            EXPECT_EQ(rest["total"], Json::Int64{restTotal}) << "offset " << offset;
        }
    }
    EXPECT_TRUE(found) << document["rest"];
}

// "os07": two digits at least, so that keys sort alike as text.
std::string Numbered(const std::string& prefix, unsigned number) {
    return prefix + (number < 10 ? "0" : "") + std::to_string(number);
}

TEST_P(Collector, TheSummaryGivesTheLargestRowsAndTheRestAPageAtATime) {
    std::vector<RankedSection> sections = {
        {"surveys", "game_id", "answers", 20, false, {}},
        {"resisted_files", "file", "count", 20, false, {}},
        {"os_codes", "value", "machines", 30, false, {}},
        {"cpus", "value", "machines", 30, false, {}},
        {"memory", "value", "machines", 30, true, {}},
    };
    // Each machine finishes one game's questionnaire and reports one file
    // that resisted; small numbers come up more often, so counts differ.
    std::minstd_rand dice(7);
    const auto skewed = [&](unsigned spread) { return std::min(dice() % spread, dice() % spread); };
    const std::string url = collector_->Url(collector::kEventPath);
    for (unsigned m = 0; m < 150; ++m) {
        char machine[17];
        std::snprintf(machine, sizeof machine, "%016X", m);
        const std::string game = std::to_string(1001 + skewed(40));
        const std::string file = Numbered("C:\\Games\\f", skewed(40));
        const std::string os = Numbered("os", skewed(45));
        const std::string cpu = Numbered("cpu", skewed(45));
        const int gib = 1 + static_cast<int>(skewed(45));
        const std::string info =
            "{\"CPU\":[{\"CPU_Architecture\":\"x64\",\"CPU_Name\":\"" + cpu +
            "\"}],\"Mac\":\"00-1a-2b-3c-4d-5e\",\"MachId\":\"" + machine +
            "\",\"Memory_Total_Capacity\":" + std::to_string(std::int64_t{gib} << 30) +
            ",\"OS\":\"" + os + "\",\"Sessionid\":\"S1\"\n,\"DVersion\":\"1.8\",\"AppVersion\":" +
            "\"1.0.0.1\",\"GameID\":\"" + game + "\",\"GVersion\":\"1.0.0.1\"";
        for (const std::string& event :
             {"code=12060000&info=" +
                  UrlEncode(info + ",\"survey\":\"00001000100010001000\",\"surveyid\":\"7\"}"),
              "code=12990201&info=" + UrlEncode(info + ",\"ErrorMsg\":" +
                                                Json::valueToQuotedString(file.c_str()) + "}")}) {
            ASSERT_EQ(Post(url, event).json["error"], 0) << event;
        }
        for (const auto& [section, key] : {std::pair{0, Json::Value(game)},
                                           {1, Json::Value(file)},
                                           {2, Json::Value(os)},
                                           {3, Json::Value(cpu)},
                                           {4, Json::Value(gib)}}) {
            ++sections[section].counts[key];
        }
    }

    const Json::Value summary = Get(collector_->Url("/api/summary")).json;
    for (const RankedSection& section : sections) {
        SCOPED_TRACE(section.name);
        const Ranking ranking = Ranked(section.counts);
        ASSERT_GT(ranking.size(), section.cap);
        ExpectPage(section, summary, ranking, 0, section.cap);
        // Pages of seven cover the ranking once, and past its end are empty.
        for (std::size_t offset = 0; offset < ranking.size() + 7; offset += 7) {
            const Json::Value page =
                Get(collector_->Url("/api/summary?section=" + std::string(section.name) +
                                    "&offset=" + std::to_string(offset) + "&limit=7"))
                    .json;
            const auto names = page.getMemberNames();
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                      (std::set<std::string>{"rest", section.name}));
            ExpectPage(section, page, ranking, offset, 7);
        }
        // A page of no rows would tell nothing of the rest: it has one.
        ExpectPage(
            section,
            Get(collector_->Url("/api/summary?limit=0&section=" + std::string(section.name))).json,
            ranking, 0, 1);
    }
    for (const char* query : {"section=days", "section=cpus&offset=-1", "section=cpus&limit=x"}) {
        EXPECT_EQ(Get(collector_->Url("/api/summary?") + query).json["error"], 1) << query;
    }
}

std::int64_t Sum(const Json::Value& rows, const char* column) {
    std::int64_t sum = 0;
    for (const auto& row : rows) {
        sum += row[column].asInt64();
    }
    return sum;
}

// The first field of each line after the header: the events' ids.
std::vector<std::int64_t> CsvIds(const std::string& csv) {
    std::vector<std::int64_t> ids;
    for (auto at = csv.find("\r\n"); at != std::string::npos && at + 2 < csv.size();
         at = csv.find("\r\n", at + 2)) {
        ids.push_back(std::stoll(csv.substr(at + 2, csv.find(',', at) - at - 2)));
    }
    return ids;
}

// A device report of `machine`, with its OS code.
// Twelve machines of two games and two versions report three kinds of
// events, a few of them a device report, over four days; each filter's
// figures, pages and export are those of the rows it takes, counted in the
// database itself.
TEST_P(Collector, FiltersTakeTheRowsOfTheirDaysGamesVersionsAndCodes) {
    for (unsigned m = 0; m < 12; ++m) {
        char machine[17];
        std::snprintf(machine, sizeof machine, "%016X", m + 1);
        const std::string info = "{\"CPU\":[{\"CPU_Architecture\":\"x64\",\"CPU_Name\":\"cpu" +
                                 std::to_string(m % 4) +
                                 "\"}],\"Mac\":\"00-1a-2b-3c-4d-5e\",\"MachId\":\"" + machine +
                                 "\",\"OS\":\"os" + std::to_string(m % 5) +
                                 "\",\"Sessionid\":\"S1\"\n,\"DVersion\":\"1.8\",\"AppVersion\":" +
                                 "\"1.0.0.1\",\"GameID\":\"" + (m % 3 == 0 ? "2002" : "1001") +
                                 "\",\"GVersion\":\"" + (m % 2 == 0 ? "1.0" : "2.0") + "\"";
        for (const std::string& event :
             {"code=12040000&info=" + UrlEncode(info + "}"),
              "code=12990201&info=" +
                  UrlEncode(info + ",\"ErrorMsg\":\"-f" + std::to_string(m % 3) + ".dll\"}"),
              "code=12060000&info=" +
                  UrlEncode(info + ",\"survey\":\"00001000100010001000\","
                                   "\"surveyid\":\"7\",\"KeepSaves\":\"1\"}")}) {
            ASSERT_EQ(Post(collector_->Url(collector::kEventPath), event).json["error"], 0)
                << event;
        }
        if (m % 4 == 0) {
            ASSERT_EQ(Post(collector_->Url(collector::kDevicePath), DeviceBody(machine, "dev"))
                          .json["error"],
                      0);
        }
    }
    // A machine that sent no event.
    ASSERT_EQ(Post(collector_->Url(collector::kDevicePath), DeviceBody("00000000000000FF", "lone"))
                  .json["error"],
              0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Post(collector_->Url(collector::kEventPath), "x=1").json["error"], 1);
    }
    // The rows of each table spread over four days.
    const auto db = OpenDirectly(database_);
    for (const char* table : {"events", "devices", "rejects", "requests"}) {
        std::vector<std::int64_t> ids;
        db->Run(std::string("SELECT id FROM ") + table, {}, [&](const collector::sql::Row& row) {
            ids.push_back(collector::sql::AsInteger(row[0]));
        });
        for (const std::int64_t id : ids) {
            db->Run(std::string("UPDATE ") + table + " SET received_at = ? WHERE id = ?",
                    {"2026-12-1" + std::to_string(id % 4) + "T23:59:59.999Z", id});
        }
    }

    const struct {
        const char* query;
        const char* events;  // the condition on events that the query sets
        const char* days;    // the condition on received times alone
    } cases[] = {
        {"", "1 = 1", "1 = 1"},
        {"game=&version=&code=&from=&to=", "1 = 1", "1 = 1"},
        {"game=1001", "game_id = '1001'", "1 = 1"},
        {"game=1001&version=2.0", "game_id = '1001' AND gversion = '2.0'", "1 = 1"},
        {"version=1.0&code=12990201", "gversion = '1.0' AND code = '12990201'", "1 = 1"},
        {"from=2026-12-11&to=2026-12-12",
         "received_at >= '2026-12-11' AND received_at < '2026-12-13'",
         "received_at >= '2026-12-11' AND received_at < '2026-12-13'"},
        {"from=2026-12-12", "received_at >= '2026-12-12'", "received_at >= '2026-12-12'"},
        {"to=2026-12-10", "received_at < '2026-12-11'", "received_at < '2026-12-11'"},
        {"from=2026-12-11&to=9999-12-31", "received_at >= '2026-12-11'",
         "received_at >= '2026-12-11'"},
        {"game=2002&code=12060000&from=2026-12-11&to=2026-12-11",
         "game_id = '2002' AND code = '12060000' AND received_at >= '2026-12-11' AND "
         "received_at < '2026-12-12'",
         "received_at >= '2026-12-11' AND received_at < '2026-12-12'"},
        {"game=3003", "game_id = '3003'", "1 = 1"},
    };
    for (const auto& filter : cases) {
        SCOPED_TRACE(filter.query);
        const std::string events = std::string(" FROM events WHERE ") + filter.events;
        const bool any = filter.events != std::string_view("1 = 1");
        const std::string devices =
            any ? " FROM devices WHERE machine IN (SELECT machine" + events + ")" : " FROM devices";
        const std::string query = filter.query;
        const Json::Value summary = Get(collector_->Url("/api/summary?" + query)).json;
        const Json::Value& totals = summary["totals"][0];
        EXPECT_EQ(totals["events"], Count(*db, "SELECT COUNT(*)" + events));
        EXPECT_EQ(totals["devices"], Count(*db, "SELECT COUNT(*)" + devices));
        EXPECT_EQ(totals["requests"],
                  Count(*db, any ? "SELECT COUNT(*) FROM requests WHERE id IN (SELECT request_id" +
                                       events + ") OR id IN (SELECT request_id" + devices + ")"
                                 : "SELECT COUNT(*) FROM requests"));
        EXPECT_EQ(totals["rejects"],
                  Count(*db, std::string("SELECT COUNT(*) FROM rejects WHERE ") + filter.days));
        EXPECT_EQ(totals["machines"],
                  Count(*db, "SELECT COUNT(*) FROM (SELECT machine" + events +
                                 " UNION SELECT machine" + devices + ") AS seen"));
        EXPECT_EQ(Sum(summary["days"], "count"),
                  Count(*db, "SELECT COUNT(*)" + events +
                                 " AND code IN ('12040000', '12050000', '12060000')"));
        EXPECT_EQ(Sum(summary["resisted_files"], "count"),
                  Count(*db, "SELECT COUNT(*)" + events + " AND code = '12990201'"));
        EXPECT_EQ(Sum(summary["saves"], "kept"),
                  Count(*db, "SELECT COUNT(*)" + events + " AND code = '12060000'"));
        EXPECT_EQ(Sum(summary["surveys"], "answers"),
                  Count(*db, "SELECT COUNT(*)" + events + " AND code = '12060000'"));
        EXPECT_EQ(Sum(summary["os_codes"], "machines"),
                  Count(*db, "SELECT COUNT(*) FROM (SELECT machine, os" + events +
                                 " UNION SELECT machine, os_code" + devices + ") AS seen"));
        const std::int64_t ofGames = Count(*db, "SELECT COUNT(*)" + events);
        EXPECT_EQ(Sum(summary["games"], "events"), ofGames);
        // A page of one row and what is left add up to the same.
        const Json::Value page =
            Get(collector_->Url("/api/summary?section=games&limit=1&" + query)).json;
        ASSERT_EQ(page["rest"].size(), 1u) << page;
        EXPECT_EQ(Sum(page["games"], "events") + page["rest"][0]["total"].asInt64(), ofGames);
        EXPECT_EQ(page["rest"][0]["rows"].asInt64() + page["games"].size(),
                  summary["games"].size());
        // The export holds the events taken, in id order.
        std::vector<std::int64_t> ids;
        db->Run("SELECT id" + events + " ORDER BY id", {}, [&](const collector::sql::Row& row) {
            ids.push_back(collector::sql::AsInteger(row[0]));
        });
        const Answer csv = Get(collector_->Url("/api/events.csv?" + query));
        EXPECT_EQ(CsvIds(csv.body), ids);
    }
    // A file name that begins like a formula is exported as text.
    EXPECT_NE(Get(collector_->Url("/api/events.csv?code=12990201")).body.find(",'-f0.dll,"),
              std::string::npos);

    for (const char* route : {"/api/summary?", "/api/summary?section=cpus&", "/api/events.csv?"}) {
        for (const auto& [query, named] : {std::pair{"from=2026-13-01", "from"},
                                           {"from=2026-02-30", "from"},
                                           {"to=20261212", "to"},
                                           {"from=-202-12-12", "from"},
                                           {"to=2026-12-1x", "to"},
                                           {"to=2026-12-10%0A", "to"},
                                           {"from=2026-12-12&to=2026-12-11", "after"},
                                           {"game=%FF", "game"},
                                           {"code=%00", "code"},
                                           {"version=%C0%80", "version"}}) {
            const Answer refused = Get(collector_->Url(std::string(route) + query));
            EXPECT_EQ(refused.json["error"], 1) << route << query << ": " << refused.body;
            EXPECT_NE(refused.json["reason"].asString().find(named), std::string::npos)
                << refused.body;
        }
    }
}

TEST_P(Collector, CollectorsStartingTogetherShareOneDatabase) {
    // As behind a load balancer: two collectors that start at once on a new
    // database migrate it once, and both take reports.
    const std::string shared = NewDatabase(GetParam(), dir_);
    std::unique_ptr<RunningCollector> first, second;
    std::thread starting([&] { first = std::make_unique<RunningCollector>(shared); });
    second = std::make_unique<RunningCollector>(shared);
    starting.join();
    // Two reports, one to each; the same body to the second would be a
    // retry of the first.
    int session = 0;
    for (const auto* collector : {first.get(), second.get()}) {
        stats_->SetSessionId(("S" + std::to_string(++session)).c_str());
        stats_->SetServerListPath(
            dir_.Write("Shared.ini", ServerListFor(collector->Url())).c_str());
        EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
    }
    const Json::Value events = Rows(first->store(), Listing::Events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0]["id"], events[1]["id"]);
    EXPECT_EQ(second->store().SchemaVersion(), collector::LatestSchemaVersion());
}

// The finish of an uninstall for game `gameId`, with "KeepSaves" when given.
std::string FinishFragment(const std::string& gameId, const char* keepSaves) {
    std::string fragment = kFragment;
    fragment.replace(fragment.find("1001"), 4, gameId);
    if (keepSaves != nullptr) {
        fragment += std::string(",\"KeepSaves\":\"") + keepSaves + "\"";
    }
    return fragment;
}

// Whether the saves stayed, per game, among the finishes that say; other
// events do not count.
TEST_P(Collector, TheSummaryCountsTheSavesKeptAndRemoved) {
    const struct {
        const char* code;
        const char* gameId;
        const char* keepSaves;
    } reports[] = {
        {"12060000", "1001", "1"},     {"12060000", "1001", "1"}, {"12060000", "1001", "0"},
        {"12060000", "1001", nullptr}, {"12060000", "2002", "0"}, {"12040000", "1001", "1"},
    };
    int session = 0;
    for (const auto& report : reports) {
        // Each of its own session, as the uninstaller's reports are.
        stats_->SetSessionId(("S" + std::to_string(++session)).c_str());
        EXPECT_EQ(
            stats_->ReportInstallEvent(
                report.code, FinishFragment(report.gameId, report.keepSaves).c_str(), &kNoHardware),
            1);
    }
    const Json::Value events = Events();
    ASSERT_EQ(events.size(), std::size(reports));
    std::vector<std::string> stored;
    for (const auto& event : events) {
        stored.push_back(event["keep_saves"].isNull() ? "null" : event["keep_saves"].asString());
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"1", "1", "0", "null", "0", "1"}));
    const Answer summary = Get(collector_->Url("/api/summary"));
    EXPECT_EQ(summary.json["saves"],
              statistics_test::ParseJson(R"([{"game_id":"1001","kept":2,"removed":1},)"
                                         R"({"game_id":"2002","kept":0,"removed":1}])"));
}

// A database from before the saves were told: its rows stay as they were,
// and what comes after says whether the saves stayed.
TEST_P(Collector, AnOlderDatabaseIsMigratedAndKeepsItsRows) {
    EXPECT_EQ(stats_->ReportInstallEvent("12060000", kFragment, &kNoHardware), 1);
    collector_.reset();
    {
        const auto db = collector::sql::IsPostgresAddress(database_)
                            ? collector::sql::OpenPostgres(database_)
                            : collector::sql::OpenSqlite(database_);
        // As the first schema left it.
        db->Script("ALTER TABLE events DROP COLUMN keep_saves");
        db->Script("DROP TABLE retry_keys");
        db->Script("DROP TABLE health_probe");
        db->Script("DROP TABLE api_tokens; DROP TABLE sessions; DROP TABLE accounts");
        db->Script("DROP INDEX requests_received");
        db->Script("DROP INDEX rejects_received");
        db->Run("DELETE FROM schema_migrations WHERE version > 1");
        ASSERT_EQ(collector::CurrentSchemaVersion(*db), 1);
    }
    collector_ = std::make_unique<RunningCollector>(database_, kShippedSurveys);
    EXPECT_EQ(collector_->store().SchemaVersion(), collector::LatestSchemaVersion());
    stats_->SetServerListPath(
        dir_.Write("Serverlist.ini", ServerListFor(collector_->Url())).c_str());
    EXPECT_EQ(
        stats_->ReportInstallEvent("12060000", FinishFragment("1001", "0").c_str(), &kNoHardware),
        1);
    const Json::Value events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["game_id"], "1001");
    EXPECT_TRUE(events[0]["keep_saves"].isNull());
    EXPECT_EQ(events[1]["keep_saves"], 0);
    const Answer summary = Get(collector_->Url("/api/summary"));
    EXPECT_EQ(summary.json["saves"],
              statistics_test::ParseJson(R"([{"game_id":"1001","kept":0,"removed":1}])"));
}

TEST_P(Collector, TheSchemaIsMigratedOnceAndANewerOneIsRefused) {
    EXPECT_EQ(collector_->store().SchemaVersion(), collector::LatestSchemaVersion());
    if (GetParam() == Backend::Sqlite) {
        // What players sent is for the collector's user alone.
        for (const std::string suffix : {"", "-wal"}) {
            EXPECT_EQ(fs::status(database_ + suffix).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write)
                << suffix;
        }
    }
    EXPECT_EQ(stats_->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
    collector_.reset();
    {
        collector::ReportStore again(database_);
        EXPECT_EQ(again.SchemaVersion(), collector::LatestSchemaVersion());
        EXPECT_EQ(Rows(again, Listing::Events).size(), 1u);
    }
    // A database that a newer collector has already migrated.
    const auto db = collector::sql::IsPostgresAddress(database_)
                        ? collector::sql::OpenPostgres(database_)
                        : collector::sql::OpenSqlite(database_);
    db->Run("INSERT INTO schema_migrations (version, applied_at) VALUES (999, 'later')");
    try {
        collector::ReportStore newer(database_);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
    }
}

// After PostgreSQL restarts, every connection the collector holds is stale:
// each writer's next BEGIN and the reader's next query find it gone, open
// it again and go on, and no client is refused.
TEST(PostgresRestart, NoReportNorSummaryIsRefusedAfterwards) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Postgres, dir);
    if (database.empty()) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
    }
    RunningCollector collector(database);
    const auto reportAll = [&](const std::string& prefix) {
        // At once, so that every writing connection takes some.
        std::vector<std::thread> reporters;
        std::atomic<int> stored{0};
        for (int i = 0; i < 16; ++i) {
            reporters.emplace_back([&, i] {
                const std::string info = EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" +
                                                   prefix + std::to_string(i) + "\"");
                const Answer answer = Post(collector.Url(collector::kEventPath),
                                           "code=12990201&info=" + UrlEncode(info));
                stored += answer.json["error"] == 0 ? 1 : 0;
            });
        }
        for (auto& reporter : reporters) {
            reporter.join();
        }
        return stored.load();
    };
    EXPECT_EQ(reportAll("before"), 16);
    EXPECT_EQ(Get(collector.Url("/api/summary")).json["totals"][0]["events"], 16);
    ASSERT_TRUE(RestartPostgres());
    EXPECT_EQ(Get(collector.Url("/api/summary")).json["totals"][0]["events"], 16);
    EXPECT_EQ(reportAll("after"), 16);
    EXPECT_EQ(Rows(collector.store(), Listing::Events).size(), 32u);
}

// While another process holds the SQLite file's write lock, as a stalled
// database would: a report is answered "not stored" within the three
// seconds the reporting side waits, and is left out once the lock is gone;
// and the writes that wait hold a bounded amount of memory.
TEST(Stall, AWriteThatCannotCommitInTimeIsAnsweredAndLeftOut) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Sqlite, dir);
    RunningCollector collector(database);
    const auto report = [&](const std::string& text) {
        const std::string info =
            EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" + text + "\"");
        return Post(collector.Url(collector::kEventPath), "code=12990201&info=" + UrlEncode(info),
                    3);
    };
    EXPECT_EQ(report("before").json["error"], 0);
    const auto other = collector::sql::OpenSqlite(database, collector::sql::Role::ReadsOnly);
    other->Script("BEGIN IMMEDIATE");
    const Answer stalled = report("stalled");
    EXPECT_EQ(stalled.curlCode, 0);
    EXPECT_EQ(stalled.json["error"], collector::refusal::kNotStored) << stalled.body;

    // Large bodies, all at once: those beyond what the store holds are busy.
    std::vector<std::thread> writers;
    std::mutex lock;
    std::multiset<collector::Saved> outcomes;
    const std::string body(collector::kMaxBodyBytes, 'b');
    for (int i = 0; i < 64; ++i) {
        writers.emplace_back([&] {
            const collector::Saved saved =
                collector.store().Save(collector::Submission{}, collector::UtcNow(), body);
            const std::lock_guard guard(lock);
            outcomes.insert(saved);
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_GT(outcomes.count(collector::Saved::Busy), 0u);
    EXPECT_EQ(outcomes.count(collector::Saved::Busy) + outcomes.count(collector::Saved::Failed),
              64u);

    other->Script("ROLLBACK");
    EXPECT_EQ(report("after").json["error"], 0);
    std::set<std::string> texts;
    for (const auto& event : Rows(collector.store(), Listing::Events)) {
        texts.insert(event["error_msg"].asString());
    }
    EXPECT_EQ(texts, (std::set<std::string>{"before", "after"}));
    EXPECT_EQ(Rows(collector.store(), Listing::Requests).size(), 2u);
}

// Batch items that an older collector stored with the first item's machine
// get their own when the database is migrated.
TEST(Schema, BatchItemsStoredBeforeGetTheirOwnMachine) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Sqlite, dir);
    const std::string a = statistics_test::kMachineId, b = "00112233AABBCCDD";
    {
        collector::ReportStore store(database);
        const std::string body = BatchBody({{a, "a"}, {b, "b"}}, ",\"Sequence\":0");
        const auto decoded =
            collector::Decode(collector::Endpoint::Batch, body,
                              collector::ReadKeyWords(collector::ShippedServerList()));
        ASSERT_EQ(store.Save(std::get<collector::Submission>(decoded), collector::UtcNow(), body),
                  collector::Saved::Stored);
    }
    {
        const auto db = collector::sql::OpenSqlite(database);
        db->Run("UPDATE events SET machine = ?", {a});
        db->Script("DROP TABLE retry_keys");
        db->Script("DROP TABLE health_probe");
        db->Script("DROP TABLE api_tokens; DROP TABLE sessions; DROP TABLE accounts");
        db->Script("DROP INDEX requests_received");
        db->Script("DROP INDEX rejects_received");
        db->Run("DELETE FROM schema_migrations WHERE version > 2");
    }
    collector::ReportStore store(database);
    std::set<std::string> machines;
    for (const auto& event : Rows(store, Listing::Events)) {
        machines.insert(event["machine"].asString());
    }
    EXPECT_EQ(machines, (std::set<std::string>{a, b}));
}

// A migration that fails so that the database ends the transaction itself
// (here a trigger, as a full disk would) is refused with its own error.
TEST(Schema, AFailedMigrationTellsItsOwnError) {
    TempDir dir;
    const auto db = collector::sql::OpenSqlite(dir.path() / "refusing.sqlite");
    db->Script(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
        "CREATE TRIGGER refuse BEFORE INSERT ON schema_migrations "
        "BEGIN SELECT RAISE(ROLLBACK, 'refused by the test'); END;");
    try {
        collector::Migrate(*db, "2026-12-21T00:00:00Z");
        ADD_FAILURE() << "the migration was stored";
    } catch (const collector::sql::Error& error) {
        EXPECT_NE(std::string(error.what()).find("refused by the test"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(collector::CurrentSchemaVersion(*db), 0);
}

// The uninstaller asks through the send service's DataGet.
struct SurveyReplies {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> bodies;

    static SurveyReplies& Get() {
        static auto* const replies = new SurveyReplies;  // the dispatcher may call until exit
        return *replies;
    }
    static void Record(void* body, void*, void*) {
        SurveyReplies& replies = Get();
        {
            const std::lock_guard guard(replies.lock);
            replies.bodies.push_back(*static_cast<std::string*>(body));
        }
        replies.arrived.notify_all();
    }
    std::string Wait() {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(60), [this] { return !bodies.empty(); });
        return bodies.empty() ? std::string() : bodies.front();
    }
};

TEST(Questionnaire, RepliesFromTheSurveysFolder) {
    TempDir dir;
    TempDir surveys;
    fs::copy_file(kShippedSurveys / "1001.json", surveys.path() / "1001.json");
    surveys.Write("2002.json", R"({"token":"t","active":false,"surveyId":3,
                                  "survey":[{"title":"q","options":["a"]}]})");
    RunningCollector running(NewDatabase(Backend::Sqlite, dir), surveys.path());
    static const SendCallback kTable[] = {SurveyReplies::Record, nullptr};
    const std::string url = running.Url("/survey") + "1001";
    DataGet("token=demo-token", url.c_str(), kTable, 0, "", 0, "");
    const std::string viaSendService = SurveyReplies::Get().Wait();
    const Json::Value reply = Get(running.Url("/survey1001?token=demo-token")).json;
    EXPECT_EQ(viaSendService, collector::CompactJson(reply));
    EXPECT_EQ(reply["active"], true);
    EXPECT_EQ(reply["surveyId"], 7);
    ASSERT_EQ(reply["survey"].size(), 2u);
    EXPECT_EQ(reply["survey"][0]["title"], "您为什么要卸载演示游戏？");
    EXPECT_EQ(reply["survey"][1]["options"][2], "不会");
    const std::string inactive = collector::InactiveSurveyReply();
    for (const char* target :
         {"/survey1001?token=wrong", "/survey1001", "/survey1001?token=demo-token2",
          "/survey9999?token=demo-token", "/survey2002?token=t",
          "/survey..%2F1001?token=demo-token", "/survey.1001?token=demo-token"}) {
        EXPECT_EQ(Get(running.Url(target)).body, inactive) << target;
    }
    // A broken file is reported and answers as inactive.
    surveys.Write("3003.json", R"({"token":"t","surveyId":1,"survey":[]})");
    EXPECT_EQ(Get(running.Url("/survey3003?token=t")).body, inactive);
    const auto problems = collector::SurveyFolder(surveys.path()).Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("3003.json: \"survey\" must be")) << problems[0];
    EXPECT_TRUE(collector::SurveyFolder(kShippedSurveys).Problems().empty());
}

}  // namespace
}  // namespace collector_test
