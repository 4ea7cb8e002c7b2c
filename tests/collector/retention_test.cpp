// Retention over SQLite and PostgreSQL: what is older than the cutoff goes
// with every row it has, what is younger stays, and the deletion runs in
// batches between which the collector keeps storing reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "collector/retention.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Lies before both cutoffs it is used with below, a day and 30 days before now, so a row dated
// with it has expired in either test.
constexpr char kLongAgo[] = "2000-01-01T00:00:00.000Z";

// The item is URL-encoded so that no & or = inside it can end the info field. Callers may
// therefore append a raw "&junk" to get a body the collector refuses.
std::string EventBody(const std::string& machine, const std::string& session) {
    return "code=1&info=" + UrlEncode(ItemInfo(machine, session));
}

class Retention : public OverBackend {
  protected:
    // A skip in the base SetUp returns only from that function, so it is checked again here before
    // the database is opened. On a skip db_ stays null, which is harmless because gtest then
    // leaves out the test body.
    void SetUp() override {
        OverBackend::SetUp();
        if (!IsSkipped()) {
            db_ = OpenDirectly(database_);
        }
    }

    // Gives the number in the answer's error field: 0 for a stored report, 1 for the bodies with
    // "&junk". SendEvents calls it from eight threads at once, so it must not touch db_ or other
    // state that is not made for sharing.
    int Send(std::string_view path, const std::string& body) {
        return Post(collector_->Url(path), body).json["error"].asInt();
    }

    // Sends `count` events of `machine` from eight reporters at once; the
    // sessions of those that were stored.
    std::set<std::string> SendEvents(const std::string& machine, int count,
                                     const std::string& prefix) {
        // The threads hold references to these four locals and to the parameters, so all of them
        // must be joined before the function returns.
        std::mutex lock;
        std::set<std::string> stored;
        std::atomic<int> next{0};
        std::vector<std::thread> reporters;
        for (int t = 0; t < 8; ++t) {
            reporters.emplace_back([&] {
                // The atomic increment hands each index to one thread. Every thread stops at its
                // first index past the end, so with a count of 16 the counter finishes at 24, and
                // 16 events are sent.
                for (int i; (i = next++) < count;) {
                    const std::string session = prefix + std::to_string(i);
                    // The lock is taken after the answer has come, so the sends themselves
                    // overlap. Refused events are left out, which lets a caller compare the size
                    // of the set with the count it asked for.
                    if (Send(collector::kEventPath, EventBody(machine, session)) == 0) {
                        const std::lock_guard guard(lock);
                        stored.insert(session);
                    }
                }
            });
        }
        for (auto& reporter : reporters) {
            reporter.join();
        }
        return stored;
    }

    // Counts on the test's own connection rather than through the collector, so it sees what has
    // been committed.
    std::int64_t CountOf(const std::string& statement,
                         const std::vector<collector::sql::Value>& parameters = {}) {
        return Count(*db_, statement, parameters);
    }

    // Opened in SetUp and used from the test's own thread; the reporter threads go through Send
    // instead.
    std::unique_ptr<collector::sql::Connection> db_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Retention, testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

// Each machine sends every kind of row, all dated at one time around the
// cutoff: an event, a batch of two items, a device report (each with its
// retry key) and a refused body.
TEST_P(Retention, RowsBeforeTheCutoffGoWithEverythingTheyHoldAndTheRestStays) {
    // Whole milliseconds, so that the offsets of 1 ms give neighbouring stamps: a cutoff ending in
    // .345 has cases at .344, .345 and .346.
    const auto cutoff = std::chrono::floor<std::chrono::milliseconds>(Clock::now() - 30 * 24h);
    const struct {
        const char* name;
        const char* machine;
        // Added to the cutoff, so a negative offset makes the rows older than it.
        Clock::duration offset;
        bool kept;
    } cases[] = {
        {"a year before", "00000000000000A1", -365 * 24h, false},
        {"a millisecond before", "00000000000000A2", -1ms, false},
        {"at the cutoff", "00000000000000A3", 0ms, true},
        {"a millisecond after", "00000000000000A4", 1ms, true},
        {"a day after", "00000000000000A5", 24h, true},
    };
    // Leaves each machine with three requests, three events (one sent alone, two in the batch),
    // one device, three retry keys and one reject. The counts at the end rest on these numbers.
    for (const auto& c : cases) {
        const std::string machine = c.machine;
        ASSERT_EQ(Send(collector::kEventPath, EventBody(machine, "e")), 0);
        ASSERT_EQ(Send(collector::kBatchPath,
                       BatchBody({{machine, "b1"}, {machine, "b2"}}, ",\"Sequence\":0")),
                  0);
        ASSERT_EQ(Send(collector::kDevicePath, DeviceBody(machine, "os")), 0);
        ASSERT_EQ(Send(collector::kEventPath, EventBody(machine, "r") + "&junk"), 1);
        // The collector has already stored the rows under the time they came, so they are moved to
        // the wanted time afterwards, straight in the database.
        const std::string at = collector::UtcTime(cutoff + c.offset);
        for (const char* table : {"requests", "events", "devices"}) {
            // A table name cannot be a bound parameter, so it is joined into the text; it comes
            // from the fixed list above.
            db_->Run(std::string("UPDATE ") + table + " SET received_at = ? WHERE machine = ?",
                     {at, machine});
        }
        // The keys are found through the requests they belong to, since the machine is looked up
        // in requests.
        db_->Run(
            "UPDATE retry_keys SET received_at = ? WHERE request_id IN (SELECT id FROM requests "
            "WHERE machine = ?)",
            {at, machine});
        // The newest reject is this machine's, as the bodies are sent one after another. It has to
        // be dated before the next machine sends its own.
        db_->Run("UPDATE rejects SET received_at = ? WHERE id = (SELECT MAX(id) FROM rejects)",
                 {at});
    }

    std::vector<collector::Expired> batches;
    const collector::Expired expired = collector::ExpireBefore(
        collector_->store(), collector::UtcTime(cutoff), {.batch = 2, .pause = 0ms},
        [&](const collector::Expired& batch) { batches.push_back(batch); });
    // Two of the five machines lie before the cutoff: 2 * 3 requests and 2 * 1 rejects. The row
    // dated exactly at the cutoff is not among them, so the comparison has to stay a strict "older
    // than".
    EXPECT_EQ(expired.requests, 6);
    EXPECT_EQ(expired.rejects, 2);
    collector::Expired summed;
    for (const auto& batch : batches) {
        EXPECT_LE(batch.requests, 2);
        EXPECT_LE(batch.rejects, 2);
        summed.requests += batch.requests;
        summed.rejects += batch.rejects;
    }
    // Six requests at no more than two a batch need at least three batches. More are allowed, as
    // the test does not fix how rejects are spread over them.
    EXPECT_GE(batches.size(), 3u);
    EXPECT_EQ(summed.requests, expired.requests);
    EXPECT_EQ(summed.rejects, expired.rejects);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string machine = c.machine;
        const std::string at = collector::UtcTime(cutoff + c.offset);
        const std::int64_t kept = c.kept ? 1 : 0;
        EXPECT_EQ(CountOf("SELECT COUNT(*) FROM requests WHERE machine = ?", {machine}), 3 * kept);
        EXPECT_EQ(CountOf("SELECT COUNT(*) FROM events WHERE machine = ?", {machine}), 3 * kept);
        EXPECT_EQ(CountOf("SELECT COUNT(*) FROM devices WHERE machine = ?", {machine}), kept);
        // Each case has a time of its own, so the stamp alone picks out the machine's keys, and
        // likewise its reject below.
        EXPECT_EQ(CountOf("SELECT COUNT(*) FROM retry_keys WHERE received_at = ?", {at}), 3 * kept);
        EXPECT_EQ(CountOf("SELECT COUNT(*) FROM rejects WHERE received_at = ?", {at}), kept);
    }
    // Nothing is left behind without its request.
    for (const char* table : {"events", "devices", "retry_keys"}) {
        // Looks at the whole table, so it also finds a row whose machine or time the counts above
        // would miss.
        EXPECT_EQ(CountOf(std::string("SELECT COUNT(*) FROM ") + table +
                          " WHERE request_id NOT IN (SELECT id FROM requests)"),
                  0)
            << table;
    }
    // A second run finds nothing more.
    EXPECT_EQ(collector::ExpireBefore(collector_->store(), collector::UtcTime(cutoff), {}).requests,
              0);
}

// Each batch is a transaction of its own: between two, the old rows are
// fewer by the batch, and a report sent then is stored.
TEST_P(Retention, EachBatchCommitsByItselfAndReportsAreStoredBetween) {
    constexpr int kOld = 500;
    ASSERT_EQ(SendEvents("00000000000000B1", kOld, "old").size(), std::size_t{kOld});
    for (const char* table : {"requests", "events", "retry_keys"}) {
        // No WHERE is needed, since the old events are all there is at this point. The new reports
        // are sent later, from the callback, and keep their real time.
        db_->Run(std::string("UPDATE ") + table + " SET received_at = ?", {std::string(kLongAgo)});
    }
    // A day back lies between the old rows and the reports sent during the run, so the latter can
    // never fall to a later batch.
    const std::string cutoff = collector::UtcTime(Clock::now() - 24h);
    const std::string oldRows = "SELECT COUNT(*) FROM requests WHERE received_at < ?";
    std::int64_t deleted = 0;
    int between = 0;
    collector::ExpireBefore(
        collector_->store(), cutoff, {.batch = 100, .pause = 0ms},
        [&](const collector::Expired& batch) {
            EXPECT_LE(batch.requests, 100);
            // Added before the count is taken: after a first batch of 100 the other connection
            // must see 500 - 100 = 400 old rows. Seeing 500 would mean the batch was not yet
            // committed when it was reported.
            deleted += batch.requests;
            EXPECT_EQ(CountOf(oldRows, {cutoff}), kOld - deleted);
            // Sent from inside the callback, so it would not be stored if the deletion still held
            // the database's write lock. The counter gives every report a new session, which keeps
            // it from being taken for a retry of the one before.
            EXPECT_EQ(Send(collector::kEventPath,
                           EventBody("00000000000000B2", "new" + std::to_string(between++))),
                      0);
        });
    EXPECT_EQ(deleted, kOld);
    // 500 rows at no more than 100 a batch take at least five calls.
    EXPECT_GE(between, 5);
    EXPECT_EQ(CountOf(oldRows, {cutoff}), 0);
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM events WHERE machine = '00000000000000B2'"), between);
    // The total equals the new machine's events alone, so no old event has outlived its request.
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM events"), between);
}

// The background retention deletes at once while reporters send without a
// pause: every report is answered as stored and is there after it.
TEST_P(Retention, TheBackgroundDeletionLeavesReportsTheirPace) {
    constexpr int kOld = 2000;
    ASSERT_EQ(SendEvents("00000000000000C1", kOld, "old").size(), std::size_t{kOld});
    for (const char* table : {"requests", "events", "retry_keys"}) {
        db_->Run(std::string("UPDATE ") + table + " SET received_at = ?", {std::string(kLongAgo)});
    }
    // Tells the load thread to end. It is read between rounds, so a round that has begun is sent
    // to its end and recorded in full.
    std::atomic<bool> deleting{true};
    std::set<std::string> sent;
    std::thread load([&] {
        for (int round = 0; deleting; ++round) {
            // The round number in the prefix keeps sessions apart, as in "0-15" and "1-15"; with
            // repeated names the sets compared at the end would hide a lost report.
            const auto stored = SendEvents("00000000000000C2", 16, std::to_string(round) + "-");
            EXPECT_EQ(stored.size(), 16u) << "round " << round;
            // Only the load thread touches this set until it is joined, so it needs no lock.
            sent.insert(stored.begin(), stored.end());
        }
    });
    {
        // Qualified because Retention alone names the fixture here. The object lives to the end of
        // the block, so it is destroyed while the reporters are still sending.
        const collector::Retention retention(collector_->store(), 30, {.batch = 50, .pause = 1ms});
        // If the deletion stalls, the loop gives up and the counts after it fail, instead of the
        // test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (CountOf("SELECT COUNT(*) FROM requests WHERE machine = '00000000000000C1'") > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Set whether or not the old rows went in time, since the join below waits for the load thread
    // to see it.
    deleting = false;
    load.join();
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM requests WHERE machine = '00000000000000C1'"), 0);
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM events WHERE machine = '00000000000000C1'"), 0);
    std::set<std::string> stored;
    db_->Run("SELECT session_id FROM events", {}, [&](const collector::sql::Row& row) {
        stored.insert(collector::sql::AsText(row[0]));
    });
    EXPECT_FALSE(sent.empty());
    // Equality checks both directions: a missing session is a report lost to the deletion, an
    // extra one is an old event left over.
    EXPECT_EQ(stored, sent);
}

// The program with --keep-days deletes at its start what is older, while
// what is younger stays; 0 days is refused.
TEST_P(Retention, TheProgramKeepsTheDaysItIsGiven) {
    const struct {
        const char* machine;
        // An hour to either side of the 30 days leaves room for the time that passes before the
        // program works out its own cutoff.
        Clock::duration age;
        bool kept;
    } cases[] = {
        {"00000000000000D1", 30 * 24h + 1h, false},
        {"00000000000000D2", 30 * 24h - 1h, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Send(collector::kEventPath, EventBody(c.machine, "e")), 0);
        ASSERT_EQ(Send(collector::kEventPath, EventBody(c.machine, "r") + "&junk"), 1);
        const std::string at = collector::UtcTime(Clock::now() - c.age);
        // Only the request is dated back. Its event keeps the time it came, so the event count at
        // the end shows that events go with their request and not by their own date.
        db_->Run("UPDATE requests SET received_at = ? WHERE machine = ?", {at, c.machine});
        db_->Run("UPDATE rejects SET received_at = ? WHERE id = (SELECT MAX(id) FROM rejects)",
                 {at});
    }
    const std::string requestsOf = "SELECT COUNT(*) FROM requests WHERE machine = ?";
    {
        // Runs as a second process on the database the fixture's collector has open as well.
        CollectorProcess program({"--database", database_, "--keep-days", "30"});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (CountOf(requestsOf, {cases[0].machine}) > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // A stop by SIGTERM is an orderly end, with exit status 0.
        EXPECT_EQ(program.Stop(SIGTERM), 0);
    }
    for (const auto& c : cases) {
        EXPECT_EQ(CountOf(requestsOf, {c.machine}), c.kept ? 1 : 0) << c.machine;
        EXPECT_EQ(CountOf("SELECT COUNT(*) FROM events WHERE machine = ?", {c.machine}),
                  c.kept ? 1 : 0)
            << c.machine;
    }
    // Of the two rejects the younger machine's remains.
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM rejects"), 1);
    const auto [status, output] = RunCollector({"--database", database_, "--keep-days", "0"});
    EXPECT_EQ(status, 2);
    EXPECT_NE(output.find("keep-days"), std::string::npos) << output;
}

}  // namespace
}  // namespace collector_test
