// The health check and the metrics through the real server: /healthz while
// the database takes writes and while it cannot, /metrics after a known
// load, and both moved to an admin address of their own.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collector/sql.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

// Builds the form body of one event report. `text` goes into the JSON string unescaped, so it must
// hold no quote or backslash; UrlEncode then covers the characters a form would misread.
std::string ReportBody(const std::string& text) {
    return "code=12990201&info=" +
           UrlEncode(EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" + text + "\""));
}

TEST(Health, AnswersWhetherTheSqliteFileTakesAWrite) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Sqlite, dir);
    RunningCollector collector(database);
    // Lives outside the cases because the lock must outlast the step that takes it: the second
    // case opens the connection and the third, which relies on it being open, ends it.
    std::unique_ptr<collector::sql::Connection> other;
    const struct {
        const char* name;
        std::function<void()> take;
        int expected;
    } cases[] = {
        {"fine", [] {}, 200},
        {"locked by another connection",
         [&] {
             other = collector::sql::OpenSqlite(database);
             // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would wait for the first
             // write, and the check would still find the database free.
             other->Script("BEGIN IMMEDIATE");
         },
         503},
        {"the lock let go",
         [&] {
             other->Script("COMMIT");
             other.reset();
         },
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.take();
        const Status status = GetStatus(collector.Url("/healthz"));
        // A curl code of 0 means an answer came at all. The locked case must yield a 503 in time,
        // not a request that hangs until the client gives up.
        EXPECT_EQ(status.curlCode, 0) << "no answer within the bound";
        EXPECT_EQ(status.code, c.expected);
    }
}

TEST(Health, AnswersWhetherPostgresqlTakesAWrite) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Postgres, dir);
    // An empty name means no server could be started. The skip returns from the test, so no
    // collector is started on an empty database name.
    if (database.empty()) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
    }
    RunningCollector collector(database);
    // The cases are steps of one sequence, each starting from the state the last one left: SIGCONT
    // undoes SIGSTOP, and the restart needs the stop before it. A stalled server differs from a
    // stopped one in that its sockets stay open and simply never answer, so the 503 has to come
    // from a time bound and not from a connection error.
    const struct {
        const char* name;
        std::function<bool()> take;
        int expected;
    } cases[] = {
        {"running", [] { return true; }, 200},
        {"stalled", [] { return SignalPostgres(SIGSTOP); }, 503},
        {"going on", [] { return SignalPostgres(SIGCONT); }, 200},
        {"stopped", StopPostgres, 503},
        {"started again", RestartPostgres, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A step that did not take effect ends the test here, so a wrong status below is never
        // blamed on the health check.
        ASSERT_TRUE(c.take());
        const Status status = GetStatus(collector.Url("/healthz"));
        EXPECT_EQ(status.curlCode, 0) << "no answer within the bound";
        EXPECT_EQ(status.code, c.expected);
    }
}

// The text exposition format, version 0.0.4: each sample's value by its
// name and labels as written; fails the test where a line breaks the format
// or a sample comes before its family's TYPE and HELP.
std::map<std::string, double> ParseExposition(const std::string& text) {
    // Takes HELP and TYPE lines only. Other comments, and blank lines, fall through to the sample
    // pattern and fail there.
    static const std::regex kComment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // Group 1 is the name, group 2 the labels with their braces (empty when there are none), group
    // 3 the value. Label values may hold escaped quotes. A trailing timestamp, empty braces or
    // -Inf does not match.
    static const std::regex kSample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")"
        R"((?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*\})? ([-+0-9.eE]+|\+Inf|NaN))");
    static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, kComment)) {
            if (match[1] == "TYPE") {
                EXPECT_TRUE(kTypes.contains(match[3])) << line;
                // emplace leaves the first type in place and reports false for a repeat, which is
                // how a second TYPE line of one family is caught.
                EXPECT_TRUE(types.emplace(match[2], match[3]).second) << "a second TYPE: " << line;
            } else {
                helped.insert(match[2]);
            }
            continue;
        }
        if (!std::regex_match(line, match, kSample)) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        std::string family = match[1];
        // A histogram's samples carry suffixes that its TYPE line lacks:
        // uninst_collector_commit_seconds_bucket belongs to uninst_collector_commit_seconds. The
        // suffix is dropped only when the base is a known histogram, so a counter whose own name
        // ends in _count keeps it.
        for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
            const std::string base = family.substr(0, family.size() - suffix.size());
            // Testing contains first keeps types[base] from inserting an empty entry, which would
            // later pass for a declared family.
            if (family.ends_with(suffix) && types.contains(base) && types[base] == "histogram") {
                family = base;
            }
        }
        EXPECT_TRUE(types.contains(family) && helped.contains(family)) << "no TYPE/HELP: " << line;
        // The key keeps the labels' order, so a lookup must spell them just as the server does.
        // stod reads +Inf and NaN too.
        samples[std::string(match[1]) + std::string(match[2])] = std::stod(match[3]);
    }
    return samples;
}

TEST(Metrics, CountWhatAKnownLoadDid) {
    TempDir dir;
    RunningCollector collector(NewDatabase(Backend::Sqlite, dir));
    const std::string url = collector.Url(collector::kEventPath);
    // The counts 5, 2 and 3 differ so that swapped counters show. %ZZ is no valid percent escape,
    // so the form itself fails; notjson decodes well but is not JSON.
    const struct {
        std::string body;
        int error;
        int count;
    } load[] = {
        {ReportBody("stored"), 0, 5},
        {"code=12990201&info=%ZZ", collector::refusal::kBadForm, 2},
        {"code=12990201&info=notjson", collector::refusal::kBadInfo, 3},
    };
    int writes = 0;
    for (const auto& l : load) {
        for (int i = 0; i < l.count; ++i) {
            ASSERT_EQ(Post(url, l.body).json["error"], l.error) << l.body;
            ++writes;
        }
    }
    const Status scrape = GetStatus(collector.Url("/metrics"));
    ASSERT_EQ(scrape.code, 200);
    const auto samples = ParseExposition(scrape.body);
    // A missing sample reads as -1, which no count can be, so absence is told apart from a zero.
    const auto value = [&](const std::string& key) {
        const auto found = samples.find("uninst_collector_" + key);
        return found == samples.end() ? -1.0 : found->second;
    };
    EXPECT_EQ(value(R"(requests_total{endpoint="event",code="200",error="0"})"), 5);
    EXPECT_EQ(value(R"(requests_total{endpoint="event",code="400",error="1"})"), 2);
    EXPECT_EQ(value(R"(requests_total{endpoint="event",code="400",error="2"})"), 3);
    EXPECT_EQ(value(R"(refusals_total{error="1"})"), 2);
    EXPECT_EQ(value(R"(refusals_total{error="2"})"), 3);
    EXPECT_EQ(value(R"(refusals_total{error="0"})"), -1) << "a stored report is no refusal";
    // Every write, the refusals' rows among them, was committed once.
    EXPECT_EQ(value("commit_seconds_count"), writes);
    // Buckets are cumulative: each counts the commits at or under its bound, so the values may
    // never fall as the bounds rise. A missing bucket reads as -1 and fails against the starting
    // 0.
    double below = 0;
    for (const std::string bound : {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                    "0.25", "0.5", "1", "2.5", "+Inf"}) {
        const double bucket = value("commit_seconds_bucket{le=\"" + bound + "\"}");
        EXPECT_GE(bucket, below) << "le=" << bound;
        below = bucket;
    }
    // The last bound was +Inf, so this is the total: 5 + 2 + 3 = 10.
    EXPECT_EQ(below, writes) << "every write is at most +Inf";
    EXPECT_GT(value("commit_seconds_sum"), 0);
    // Each Post waited for its answer before the next was sent, so no write should still be
    // waiting.
    EXPECT_EQ(value("queued_writes"), 0);
    EXPECT_GE(value("open_connections"), 1) << "the scrape's own";
    // The scrape before is counted in the next.
    EXPECT_EQ(
        ParseExposition(GetStatus(collector.Url("/metrics")).body)
            .at(R"(uninst_collector_requests_total{endpoint="metrics",code="200",error="0"})"),
        1);
}

TEST(AdminAddress, ServesTheHealthCheckAndTheMetricsThereOnly) {
    TempDir dir;
    RunningCollector collector(NewDatabase(Backend::Sqlite, dir), {}, TestLimits(),
                               {.adminApart = true});
    ASSERT_NE(collector.AdminUrl(), collector.Url());
    const struct {
        std::string url;
        int expected;
    } cases[] = {
        {collector.AdminUrl("/healthz"), 200},     {collector.AdminUrl("/metrics"), 200},
        {collector.Url("/healthz"), 404},          {collector.Url("/metrics"), 404},
        {collector.AdminUrl("/api/summary"), 404}, {collector.AdminUrl("/"), 404},
        {collector.Url("/api/summary"), 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetStatus(c.url).code, c.expected) << c.url;
    }
    // Any error but 0 will do, even an answer without that member, as a JSON null differs from 0.
    // The same body accepted on the main address next shows that the address made the difference.
    EXPECT_NE(Post(collector.AdminUrl(collector::kEventPath), ReportBody("x")).json["error"], 0);
    EXPECT_EQ(Post(collector.Url(collector::kEventPath), ReportBody("x")).json["error"], 0);
}

// A client from the machine's own address is no loopback client: beside the
// page, the health check and the metrics follow its rule; on the admin
// address they answer it.
TEST(AdminAddress, OnlyTheAdminAddressAnswersOtherClients) {
    const std::string own = OwnAddress();
    if (own.empty()) {
        GTEST_SKIP() << "no address here but loopback";
    }
    TempDir dir;
    RunningCollector beside(NewDatabase(Backend::Sqlite, dir), {}, TestLimits(), {.host = own});
    RunningCollector apart(NewDatabase(Backend::Sqlite, dir), {}, TestLimits(),
                           {.host = own, .adminApart = true});
    // The 403 shows a refusal by the client's address; a path that is not served there would give
    // 404, as in the test before.
    const struct {
        std::string url;
        int expected;
    } cases[] = {
        {beside.Url("/healthz"), 403},
        {beside.Url("/metrics"), 403},
        {beside.Url("/"), 403},
        {apart.AdminUrl("/healthz"), 200},
        {apart.AdminUrl("/metrics"), 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetStatus(c.url).code, c.expected) << c.url;
    }
}

TEST(AdminAddress, TheProgramRefusesABadOne) {
    // In turn: no port at all, a port above 65535, and no host. The exit status expected is 2,
    // where a bad identifier given to the export command ends with 1.
    for (const std::string bad : {"nonsense", "127.0.0.1:99999", ":80"}) {
        EXPECT_EQ(RunCollector({"--admin-listen", bad}).first, 2) << bad;
    }
}

}  // namespace
}  // namespace collector_test
