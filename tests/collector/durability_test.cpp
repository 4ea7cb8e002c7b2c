// The program uninst-collector itself: killed with SIGKILL while reporters
// send, it has every acknowledged report after a restart; and its "forget"
// command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "collector/sql.h"
#include "statistics/statistics.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"
#include "tests/statistics/fixed_machine.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

constexpr std::int32_t kNoHardware = 0;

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

// An event report whose "ErrorMsg" is `text`, as the form body it travels in.
std::string ReportBody(const std::string& text) {
    return "code=12990201&info=" +
           UrlEncode(EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" + text + "\""));
}

std::uintmax_t SizeOf(const std::string& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

TEST(Durability, TheLogIsCopiedIntoTheDatabaseAndStaysSmall) {
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    CollectorProcess collector({"--database", database});
    const std::string url = collector.Url(collector::kEventPath);
    constexpr int kReports = 20000;
    std::atomic<int> next{0};
    std::atomic<int> stored{0};
    std::atomic<std::uintmax_t> bodyBytes{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 16; ++t) {
        reporters.emplace_back([&] {
            for (int i; (i = next++) < kReports;) {
                const std::string body = ReportBody(std::to_string(i) + std::string(100, 'x'));
                if (Post(url, body).json["error"] == 0) {
                    ++stored;
                    bodyBytes += body.size();
                }
            }
        });
    }
    for (auto& reporter : reporters) {
        reporter.join();
    }
    ASSERT_EQ(stored, kReports);
    // The raw bodies alone are in the database file, and the log holds a
    // few thousand pages at the most, while the collector runs...
    EXPECT_GT(SizeOf(database), bodyBytes.load());
    EXPECT_LT(SizeOf(database + "-wal"), std::uintmax_t{6000} * 4096);
    // ...and nothing once it has ended.
    EXPECT_EQ(collector.Stop(SIGTERM), 0);
    EXPECT_EQ(SizeOf(database + "-wal"), 0u);
}

// The texts of the stored events, read through the collector's API.
std::set<std::string> ListedTexts(const CollectorProcess& collector) {
    std::set<std::string> texts;
    for (const auto& event : Get(collector.Url("/api/events?limit=1000")).json) {
        texts.insert(event["error_msg"].asString());
    }
    return texts;
}

// `folder` in the mount namespace of the process `pid`.
std::filesystem::path AsSeenBy(pid_t pid, const std::filesystem::path& folder) {
    return "/proc/" + std::to_string(pid) + "/root" + folder.string();
}

// Fills the file system of `folder` with one file.
void Fill(const std::filesystem::path& folder) {
    const int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

void LimitFileSize(pid_t pid, rlim_t bytes) {
    // The soft limit: a process may raise it again up to the hard one.
    const rlimit limit{bytes, RLIM_INFINITY};
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
}

// Writes that find no room: a full file system (a small one that the
// collector mounts in a mount namespace of its own, which the test reaches
// through /proc), and a limit on the size of the collector's files.
TEST(Durability, AWriteWithoutRoomIsRefusedAndReportsAreStoredOnceThereIsRoom) {
    using Folder = const std::filesystem::path&;
    const struct {
        const char* name;
        std::function<std::vector<std::string>(Folder)> launcher;
        std::function<void(pid_t, Folder)> take, give;
        // The health check probes with a small write, which a file-size
        // limit leaves room for.
        int healthWithoutRoom;
    } cases[] = {
        {"a full file system",
         [](Folder folder) {
             return std::vector<std::string>{
                 "unshare",
                 "--user",
                 "--map-root-user",
                 "--mount",
                 "sh",
                 "-c",
                 "mount -t tmpfs -o size=8m tmpfs \"$0\" && exec \"$@\"",
                 folder.string()};
         },
         [](pid_t pid, Folder folder) { Fill(AsSeenBy(pid, folder)); },
         [](pid_t pid, Folder folder) {
             std::filesystem::remove(AsSeenBy(pid, folder) / "filler");
         },
         503},
        {"a file-size limit", [](Folder) { return std::vector<std::string>{}; },
         [](pid_t pid, Folder) { LimitFileSize(pid, 512 * 1024); },
         [](pid_t pid, Folder) { LimitFileSize(pid, RLIM_INFINITY); }, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir.path() / "disk";
        std::filesystem::create_directory(folder);
        CollectorProcess collector({"--database", (folder / "stats.sqlite").string()},
                                   c.launcher(folder));
        const std::string url = collector.Url(collector::kEventPath);
        std::set<std::string> acknowledged = {"before"};
        ASSERT_EQ(Post(url, ReportBody("before")).json["error"], 0);
        c.take(collector.pid(), folder);
        EXPECT_EQ(GetStatus(collector.Url("/healthz")).code, c.healthWithoutRoom);
        // Reports of 100 kB soon find no room; the collector answers each.
        int refused = 0;
        for (int i = 0; i < 100 && refused == 0; ++i) {
            const std::string text = std::to_string(i) + std::string(100000, 'x');
            const Answer answer = Post(url, ReportBody(text));
            ASSERT_EQ(answer.curlCode, 0) << "the collector is gone";
            refused += answer.json["error"] == collector::refusal::kNotStored ? 1 : 0;
            if (answer.json["error"] == 0) {
                acknowledged.insert(text);
            }
        }
        ASSERT_EQ(refused, 1);
        c.give(collector.pid(), folder);
        EXPECT_EQ(GetStatus(collector.Url("/healthz")).code, 200);
        for (const std::string text : {"after", "and after"}) {
            EXPECT_EQ(Post(url, ReportBody(text)).json["error"], 0);
            acknowledged.insert(text);
        }
        EXPECT_EQ(ListedTexts(collector), acknowledged);
        EXPECT_EQ(collector.Stop(SIGTERM), 0);
    }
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
        // Three reports, each of its own session as the uninstaller's are.
        for (int i = 0; i < 3; ++i) {
            stats->SetSessionId(("S" + std::to_string(i)).c_str());
            EXPECT_EQ(stats->ReportInstallEvent("12040000", kFragment, &kNoHardware), 1);
        }
        ReleaseStatisticsInstance(&stats);
        EXPECT_EQ(Post(collector.Url(collector::kEventPath),
                       "code=1&info=" + UrlEncode(EventInfo()) + "&junk")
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
