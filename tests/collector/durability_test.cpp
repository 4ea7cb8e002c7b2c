// The program uninst-collector itself: killed with SIGKILL while reporters
// send, it has every acknowledged report after a restart; and its "forget"
// command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "collector/sql.h"
#include "statistics/statistics.h"
#include "tests/collector/collector_test_support.h"
#include "tests/statistics/fixed_machine.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

constexpr std::int32_t kNoHardware = 0;
constexpr char kFragment[] =
    ",\"DVersion\":\"1.8\",\"AppVersion\":\"1.0.0.1\",\"GameID\":\"1001\",\"GVersion\":\"1\"";

std::set<std::string> StoredTexts(const std::string& database) {
    collector::ReportStore store(database);
    std::set<std::string> texts;
    for (const auto& event : Rows(store, collector::Listing::Events)) {
        texts.insert(event["error_msg"].asString());
    }
    return texts;
}

TEST(Durability, EveryAcknowledgedReportSurvivesSigkill) {
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    auto collector =
        std::make_unique<CollectorProcess>(std::vector<std::string>{"--database", database});
    const auto serverList = dir.Write("Serverlist.ini", ServerListFor(collector->Url()));

    // Reporters send until the collector is gone; each keeps what was
    // answered with "error":0.
    constexpr int kReporters = 16;
    std::mutex lock;
    std::set<std::string> acknowledged;
    std::atomic<int> answered{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kReporters; ++t) {
        reporters.emplace_back([&, t] {
            IDataStatisticsUser* stats = nullptr;
            CreateStatisticsInstance(StatisticsClassId, &stats);
            stats->SetServerListPath(serverList.c_str());
            for (int r = 0;; ++r) {
                const std::string text = std::to_string(t) + "-" + std::to_string(r);
                const std::string fragment =
                    std::string(kFragment) + ",\"ErrorMsg\":\"" + text + "\"";
                if (stats->ReportInstallEvent("12990201", fragment.c_str(), &kNoHardware) != 1) {
                    break;
                }
                const std::lock_guard guard(lock);
                acknowledged.insert(text);
                ++answered;
            }
            ReleaseStatisticsInstance(&stats);
        });
    }
    // Killed in the middle of the load, not before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int status = collector->Stop(SIGKILL);
    for (auto& reporter : reporters) {
        reporter.join();
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_GE(acknowledged.size(), 300u);

    // The database is whole, and every answered report is in it.
    {
        const auto db = collector::sql::OpenSqlite(database);
        std::string check;
        db->Run("PRAGMA integrity_check", {},
                [&](const collector::sql::Row& row) { check = collector::sql::AsText(row[0]); });
        EXPECT_EQ(check, "ok");
    }
    const std::set<std::string> stored = StoredTexts(database);
    std::size_t missing = 0;
    for (const auto& text : acknowledged) {
        missing += stored.count(text) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged reports";

    // A restarted collector takes reports again into the same file.
    collector =
        std::make_unique<CollectorProcess>(std::vector<std::string>{"--database", database});
    dir.Write("Serverlist.ini", ServerListFor(collector->Url()));
    IDataStatisticsUser* stats = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &stats);
    stats->SetServerListPath(serverList.c_str());
    const std::string fragment = std::string(kFragment) + ",\"ErrorMsg\":\"after\"";
    EXPECT_EQ(stats->ReportInstallEvent("12990201", fragment.c_str(), &kNoHardware), 1);
    ReleaseStatisticsInstance(&stats);
    EXPECT_EQ(StoredTexts(database).count("after"), 1u);
}

// Connects to 127.0.0.1:port; -1 when it cannot.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not waiting: beyond the backlog the kernel completes the connection later.
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

TEST(Limits, AFloodOfConnectionsNeitherEndsTheCollectorNorKeepsItBusy) {
    TempDir dir;
    CollectorProcess collector(
        {"--database", (dir.path() / "stats.sqlite").string(), "--threads", "8"});
    const int port = std::stoi(collector.Url().substr(collector.Url().rfind(':') + 1));
    // Far more than its threads and its queue: idle ones, and ones that send
    // a request that never ends or is not HTTP at all.
    std::vector<int> flood;
    for (int i = 0; i < 1500; ++i) {
        flood.push_back(Connect(port));
    }
    for (std::size_t i = 0; i < flood.size(); i += 3) {
        const std::string junk = i % 2 == 0 ? "POST /launchersubmit/eventInfoSubmit HTTP/1.1\r\n"
                                            : "\x16\x03\x01 not http\r\n\r\n";
        send(flood[i], junk.data(), junk.size(), MSG_NOSIGNAL);
    }
    // Let it take in what it can of the flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const int fd : flood) {
        close(fd);
    }
    // Once the flood has gone, reports go through at once.
    const auto serverList = dir.Write("Serverlist.ini", ServerListFor(collector.Url()));
    IDataStatisticsUser* stats = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &stats);
    stats->SetServerListPath(serverList.c_str());
    EXPECT_EQ(stats->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
    ReleaseStatisticsInstance(&stats);
    EXPECT_EQ(collector.Stop(SIGTERM), 0);
}

TEST(ForgetCommand, DeletesTheMachineAndSaysHowMuch) {
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    {
        CollectorProcess collector({"--database", database});
        const auto serverList = dir.Write("Serverlist.ini", ServerListFor(collector.Url()));
        IDataStatisticsUser* stats = nullptr;
        CreateStatisticsInstance(StatisticsClassId, &stats);
        stats->SetServerListPath(serverList.c_str());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(stats->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
        }
        ReleaseStatisticsInstance(&stats);
        EXPECT_EQ(Post(collector.Url(collector::kEventPath), "code=1&junk=341A3D094D92CDAB")
                      .json["error"],
                  1);
    }
    const auto [status, output] =
        RunCollector({"forget", statistics_test::kMachineId, "--database", database});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              std::string("uninst-collector: deleted 3 requests and 1 refused requests of ") +
                  statistics_test::kMachineId + "\n");
    EXPECT_TRUE(StoredTexts(database).empty());

    const auto [badStatus, badOutput] = RunCollector({"forget", "nobody", "--database", database});
    EXPECT_EQ(badStatus, 1);
    EXPECT_NE(badOutput.find("not a machine identifier"), std::string::npos) << badOutput;
    EXPECT_EQ(RunCollector({"--listen"}).first, 2);
}

TEST(Secrets, APasswordInTheDatabaseAddressIsNeverShown) {
    const auto [status, output] = RunCollector(
        {"--database", "postgresql://stats:s3cret@127.0.0.1:1/stats?connect_timeout=2"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
    EXPECT_NE(output.find("stats:***@127.0.0.1:1"), std::string::npos) << output;
}

}  // namespace
}  // namespace collector_test
