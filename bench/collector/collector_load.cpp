// Load on loopback: 64 reporters post event reports as the statistics
// service does (libcurl, a new connection per report, the service's form
// body), first to a bare server that answers {"error":0} without parsing or
// storing, then to the collector over SQLite and over PostgreSQL (a cluster
// started here, fsync on). Prints accepted reports per second and the p50
// and p99 latency of each.
//
//   collector_load [--seconds N] [--reporters N]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/http_server.h"
#include "collector/store.h"
#include "collector/surveys.h"
#include "support/text.h"
#include "tests/common/postgres_cluster.h"
#include "tests/common/temp_dir.h"
#include "transport/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// An uninstaller's start report with the hardware groups, as the service
// writes it.
std::string ReportBody() {
    const std::string info =
        "{\"CPU\":[{\"CPU_Architecture\":\"x64\",\"CPU_Manufacturer\":\"GenuineIntel\","
        "\"CPU_Name\":\"Intel(R) Core(TM) i5-8400 CPU @ 2.80GHz\",\"CPU_Type\":\"Central "
        "Processor\"}],\"Mac\":\"00-1a-2b-3c-4d-5e;02-00-00-00-00-01\",\"MachId\":"
        "\"341A3D094D92CDAB\",\"Memory\":[{\"Memory_Capacity\":8589934592,\"Memory_Frequency\":"
        "2400,\"Memory_Type\":\"DDR-3\"},{\"Memory_Capacity\":8589934592,\"Memory_Frequency\":"
        "2400,\"Memory_Type\":\"DDR-3\"}],\"Memory_Total_Capacity\":17179869184,\"OS\":"
        "\"1000640\",\"Sessionid\":\"4F2A91C0\",\"Video_Card\":[{\"Video_Card_Driver_Version\":"
        "\"27.20.100.8681\",\"Video_Card_Memory_Capacity\":1073741824,\"Video_Card_Name\":"
        "\"Intel(R) UHD Graphics 630\"}]\n"
        ",\"DVersion\":\"1.8\",\"Machid\":\"0x341A3D09, 0x4D92CDAB\",\"AppVersion\":\"1.0.0.1\","
        "\"GameID\":\"1001\",\"GVersion\":\"1.0.0.1\"}";
    return "code=12040000&info=" + UrlEncode(info);
}

struct Result {
    double seconds = 0;
    std::size_t accepted = 0;
    std::size_t failed = 0;
    std::vector<double> latencies;  // milliseconds, of accepted reports
};

Result Load(const std::string& url, int reporters, int seconds) {
    const std::string body = ReportBody();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::mutex lock;
    Result result;
    std::vector<std::thread> threads;
    for (int i = 0; i < reporters; ++i) {
        threads.emplace_back([&] {
            std::vector<double> latencies;
            std::size_t failed = 0;
            while (Clock::now() < end) {
                std::string answer;
                const auto sent = Clock::now();
                HttpPostForm(url, body.c_str(), answer, 3, 3);
                const auto took = std::chrono::duration<double, std::milli>(Clock::now() - sent);
                if (answer.find("\"error\":0") != std::string::npos) {
                    latencies.push_back(took.count());
                } else {
                    ++failed;
                }
            }
            const std::lock_guard guard(lock);
            result.latencies.insert(result.latencies.end(), latencies.begin(), latencies.end());
            result.failed += failed;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.accepted = result.latencies.size();
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

void Print(const char* name, const Result& result) {
    std::printf("%-12s %10.0f %10.2f %10.2f %8zu\n", name, result.accepted / result.seconds,
                Percentile(result.latencies, 0.50), Percentile(result.latencies, 0.99),
                result.failed);
    std::fflush(stdout);
}

// The same thread pool and limits as the collector, and nothing else.
Result LoadBare(int reporters, int seconds) {
    httplib::Server server;
    collector::ServerOptions options;
    options.port = 0;
    collector::ApplyLimits(server, options);
    server.Post(".*", [](const httplib::Request&, httplib::Response& response,
                         const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        response.set_content("{\"error\":0}", "application/json; charset=utf-8");
    });
    const int port = collector::BindServer(server, options);
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::yield();
    }
    const Result result =
        Load("http://127.0.0.1:" + std::to_string(port) + "/launchersubmit/eventInfoSubmit",
             reporters, seconds);
    server.stop();
    thread.join();
    return result;
}

Result LoadCollector(const std::string& database, int reporters, int seconds) {
    collector::ReportStore store(database);
    const collector::SurveyFolder surveys({});
    collector::ServerOptions options;
    options.port = 0;
    collector::CollectorServer server(store, surveys, options);
    const int port = server.Bind();
    std::thread thread([&] { server.Run(); });
    const Result result =
        Load("http://127.0.0.1:" + std::to_string(port) + std::string(collector::kEventPath),
             reporters, seconds);
    server.Stop();
    thread.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int reporters = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--reporters") == 0) {
            reporters = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::printf("%d reporters, %d s each, %u cores\n", reporters, seconds,
                std::thread::hardware_concurrency());
    std::printf("%-12s %10s %10s %10s %8s\n", "server", "reports/s", "p50 ms", "p99 ms", "failed");
    const Result bare = LoadBare(reporters, seconds);
    Print("bare", bare);

    const testing_support::TempDir dir;
    const Result sqlite = LoadCollector((dir.path() / "load.sqlite").string(), reporters, seconds);
    Print("sqlite", sqlite);

    testing_support::PostgresCluster cluster(/*durable=*/true);
    if (cluster.running()) {
        Print("postgresql", LoadCollector(cluster.NewDatabase("load"), reporters, seconds));
    } else {
        std::printf("%-12s skipped: %s\n", "postgresql", cluster.problem().c_str());
    }
    std::printf("sqlite/bare: %.2f\n",
                sqlite.accepted / sqlite.seconds / std::max(1.0, bare.accepted / bare.seconds));
    return 0;
}
