// A report waiting for its commit holds no worker: with one worker and the
// database's write lock held by another connection, the API still answers
// while reports wait, and the reports are stored once the lock goes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collector/sql.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

TEST(Answers, ReportsWaitingForTheirCommitLeaveTheWorkersFree) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Sqlite, dir);
    collector::http::Limits limits = TestLimits();
    limits.workers = 1;
    RunningCollector collector(database, {}, limits);
    const auto locker = collector::sql::OpenSqlite(database, collector::sql::Role::ReadsOnly);
    locker->Script("BEGIN IMMEDIATE");

    constexpr int kReports = 8;
    std::vector<std::future<Answer>> reports;
    for (int i = 0; i < kReports; ++i) {
        const std::string body = "code=12040000&info=" +
                                 UrlEncode(EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" +
                                                     std::to_string(i) + "\""));
        reports.push_back(std::async(std::launch::async, [&collector, body] {
            return Post(collector.Url(collector::kEventPath), body);
        }));
    }
    // The writer holds some while it waits for the lock. Were the one
    // worker waiting for them, no other report could reach the store.
    while (collector.store().QueuedWrites() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Answer listing = Get(collector.Url("/api/requests"));
    ASSERT_TRUE(listing.json.isArray()) << listing.body;
    EXPECT_EQ(listing.json.size(), 0u);
    // The listing came while every report still waited for its commit.
    for (auto& report : reports) {
        EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }

    locker->Script("COMMIT");
    for (auto& report : reports) {
        EXPECT_EQ(report.get().json["error"], 0);
    }
    EXPECT_EQ(collector.store().List(collector::Listing::Requests, 0, 100).rows.size(),
              static_cast<std::size_t>(kReports));
}

}  // namespace
}  // namespace collector_test
