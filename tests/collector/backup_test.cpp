// The backup of the SQLite database, taken while a collector process stores
// a load of reports, and restored as a collector's database; and the
// PostgreSQL commands that the docs give instead.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collector/backup.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string ReportBody(const std::string& text) {
    return "code=12990201&info=" +
           UrlEncode(EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" + text + "\""));
}

// Reporters that send until stopped, each its texts "<reporter>-<n>" in
// order, with ten kilobytes more so that the database spans many steps of
// the copy.
class Load {
  public:
    explicit Load(std::string url) : url_(std::move(url)) {
        for (int t = 0; t < kReporters; ++t) {
            reporters_.emplace_back([this, t] {
                for (int n = 0; !stopping_; ++n) {
                    const std::string text = std::to_string(t) + "-" + std::to_string(n);
                    const auto answer = Post(url_, ReportBody(text + std::string(10000, 'x')));
                    const std::lock_guard guard(lock_);
                    (answer.json["error"] == 0 ? acknowledged_ : unanswered_).insert(text);
                }
            });
        }
    }
    ~Load() { Stop(); }

    void Stop() {
        stopping_ = true;
        for (auto& reporter : reporters_) {
            if (reporter.joinable()) {
                reporter.join();
            }
        }
    }
    std::set<std::string> Acknowledged() {
        const std::lock_guard guard(lock_);
        return acknowledged_;
    }
    // Sent, whatever the answer said (a report may be stored although its
    // answer was lost).
    std::set<std::string> Sent() {
        const std::lock_guard guard(lock_);
        std::set<std::string> sent = acknowledged_;
        sent.insert(unanswered_.begin(), unanswered_.end());
        return sent;
    }

    static constexpr int kReporters = 8;

  private:
    const std::string url_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::set<std::string> acknowledged_, unanswered_;
    std::vector<std::thread> reporters_;
};

// The texts of the stored events, with their ten kilobytes left out.
std::set<std::string> StoredTexts(const std::string& database) {
    collector::ReportStore store(database);
    std::set<std::string> texts;
    const collector::Table events = store.List(collector::Listing::Events, 0, 1000000);
    const auto column = std::find(events.columns.begin(), events.columns.end(), "error_msg");
    for (const auto& row : events.rows) {
        const auto& text = std::get<std::string>(row[column - events.columns.begin()]);
        texts.insert(text.substr(0, text.find('x')));
    }
    return texts;
}

TEST(Backup, ACopyTakenUnderLoadHoldsEveryReportAcknowledgedBeforeItAndServesAgain) {
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    const fs::path copy = dir.path() / "copy.sqlite";
    CollectorProcess collector({"--database", database});
    Load load(collector.Url(collector::kEventPath));
    // Some thousand reports first: tens of megabytes, thousands of pages.
    while (load.Acknowledged().size() < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::set<std::string> before = load.Acknowledged();
    const auto [status, output] = RunCollector({"backup", copy.string(), "--database", database});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              "uninst-collector: wrote a copy of " + database + " to " + copy.string() + "\n");
    const std::size_t during = load.Acknowledged().size() - before.size();
    load.Stop();
    EXPECT_GT(during, 0u) << "the load went on while the copy was taken";

    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
    {
        const auto db = OpenDirectly(copy.string());
        std::string check;
        db->Run("PRAGMA integrity_check", {},
                [&](const collector::sql::Row& row) { check = collector::sql::AsText(row[0]); });
        EXPECT_EQ(check, "ok");
        EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM requests"),
                  Count(*db, "SELECT COUNT(*) FROM events"));
    }
    const std::set<std::string> copied = StoredTexts(copy.string());
    std::size_t missing = 0;
    for (const auto& text : before) {
        missing += copied.count(text) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << before.size() << " acknowledged before the copy";
    // One moment's database: nothing that was never sent, and of each
    // reporter, who sends a report once the last is answered, every report
    // acknowledged before the last one the copy holds.
    const std::set<std::string> sent = load.Sent();
    const std::set<std::string> acknowledged = load.Acknowledged();
    std::map<std::string, int> last;
    for (const auto& text : copied) {
        EXPECT_EQ(sent.count(text), 1u) << text;
        const auto dash = text.find('-');
        int& highest = last.try_emplace(text.substr(0, dash), -1).first->second;
        highest = std::max(highest, std::stoi(text.substr(dash + 1)));
    }
    for (const auto& [reporter, highest] : last) {
        for (int n = 0; n <= highest; ++n) {
            const std::string text = reporter + "-" + std::to_string(n);
            EXPECT_TRUE(copied.count(text) == 1 || acknowledged.count(text) == 0)
                << text << " is missing below " << highest;
        }
    }
    EXPECT_EQ(collector.Stop(SIGTERM), 0);

    // Restored: a collector serves the copy and stores into it.
    CollectorProcess restored({"--database", copy.string()});
    EXPECT_EQ(Post(restored.Url(collector::kEventPath), ReportBody("after")).json["error"], 0);
    EXPECT_EQ(restored.Stop(SIGTERM), 0);
    EXPECT_EQ(StoredTexts(copy.string()).count("after"), 1u);
}

// PostgreSQL's backup is pg_dump's: the commands of docs/collector.md give
// a database that a collector serves with every report and stores into.
TEST(Backup, APostgresDumpRestoredHoldsEveryReportAndTakesMore) {
    TempDir dir;
    const std::string database = NewDatabase(Backend::Postgres, dir);
    if (database.empty()) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
    }
    std::set<std::string> sent;
    {
        CollectorProcess collector({"--database", database});
        for (int i = 0; i < 20; ++i) {
            const std::string text = std::to_string(i);
            ASSERT_EQ(Post(collector.Url(collector::kEventPath), ReportBody(text)).json["error"],
                      0);
            sent.insert(text);
        }
    }
    const std::string restored = RestoredPostgresCopy(database);
    ASSERT_FALSE(restored.empty()) << "pg_dump or pg_restore failed";
    {
        // The ids go on after the restored ones.
        CollectorProcess collector({"--database", restored});
        EXPECT_EQ(Post(collector.Url(collector::kEventPath), ReportBody("after")).json["error"], 0);
    }
    sent.insert("after");
    EXPECT_EQ(StoredTexts(restored), sent);
}

// A copy that cannot be made leaves nothing behind, and never touches a
// file that is there.
TEST(Backup, ACopyThatCannotBeMadeLeavesNothing) {
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    { collector::ReportStore store(database); }
    const fs::path existing = dir.Write("existing.sqlite", "keep me");
    const fs::path notCollector = dir.Write("other.sqlite", "");
    OpenDirectly(notCollector.string())->Script("CREATE TABLE t (x)");
    const struct {
        const char* name;
        fs::path from, to;
        const char* message;
    } cases[] = {
        {"a file that exists", database, existing, "exists"},
        {"no database", dir.path() / "missing.sqlite", dir.path() / "a.sqlite", "cannot open"},
        {"another program's database", notCollector, dir.path() / "b.sqlite",
         "not a collector's database"},
        {"a folder that is not there", database, dir.path() / "none" / "c.sqlite", "cannot create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            files.insert(entry.path());
        }
        try {
            collector::BackUpSqlite(c.from, c.to);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        std::set<fs::path> after;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            after.insert(entry.path());
        }
        EXPECT_EQ(after, files);
    }
    EXPECT_EQ(testing_support::ReadFile(existing), "keep me");

    // The program tells the error, and for PostgreSQL points to pg_dump.
    const auto [status, output] =
        RunCollector({"backup", existing.string(), "--database", database});
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("exists"), std::string::npos) << output;
    const auto [pgStatus, pgOutput] =
        RunCollector({"backup", (dir.path() / "pg.dump").string(), "--database",
                      "postgresql://stats:s3cret@127.0.0.1:1/stats"});
    EXPECT_EQ(pgStatus, 2);
    EXPECT_NE(pgOutput.find("pg_dump"), std::string::npos) << pgOutput;
    EXPECT_EQ(pgOutput.find("s3cret"), std::string::npos) << pgOutput;
    EXPECT_FALSE(fs::exists(dir.path() / "pg.dump"));
}

}  // namespace
}  // namespace collector_test
