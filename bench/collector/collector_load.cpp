// Load on loopback: 64 reporters post event reports as the statistics
// service does (libcurl, a new connection per report, the service's form
// body), first to a bare server that answers {"error":0} without parsing or
// storing, then to the collector over SQLite and over PostgreSQL (a cluster
// started here, fsync on). Prints accepted reports per second and the p50
// and p99 latency of each: first with every reporter sending its next
// report as soon as the last is answered (the most the server takes), then
// with the reporters together offering a fixed rate (latency below
// saturation, counted from when each report was due, so that a stall counts
// in full).
//
//   collector_load [--seconds N] [--reporters N] [--rate N]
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
#include <variant>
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

struct Plan {
    int reporters = 64;
    int seconds = 5;
    int rate = 0;  // reports per second offered by all reporters; 0 = as fast as answered
};

Result Load(const std::string& url, const Plan& plan) {
    const std::string body = ReportBody();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(plan.seconds);
    // Each reporter's turn comes every `interval`, the reporters spread
    // evenly over it.
    const auto interval =
        plan.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(plan.reporters) / plan.rate))
                      : Clock::duration::zero();
    std::mutex lock;
    Result result;
    std::vector<std::thread> threads;
    for (int i = 0; i < plan.reporters; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> latencies;
            std::size_t failed = 0;
            auto due = start + interval * i / plan.reporters;
            while (due < end && Clock::now() < end) {
                if (plan.rate > 0) {
                    std::this_thread::sleep_until(due);
                } else {
                    due = Clock::now();
                }
                std::string answer;
                HttpPostForm(url, body.c_str(), answer, 3, 3);
                const auto took = std::chrono::duration<double, std::milli>(Clock::now() - due);
                due += interval;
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

// The collector's HTTP server with its limits, answering on the event loop
// without parsing or storing.
Result LoadBare(const Plan& plan) {
    collector::http::Server server(
        [](collector::http::Request)
            -> std::variant<collector::http::Response, collector::http::Job> {
            collector::http::Response response;
            response.contentType = "application/json; charset=utf-8";
            response.body = "{\"error\":0}";
            return response;
        },
        {}, collector::ServerOptions().limits);
    const int port = server.Bind("127.0.0.1", 0);
    std::thread thread([&] { server.Run(); });
    const Result result =
        Load("http://127.0.0.1:" + std::to_string(port) + "/launchersubmit/eventInfoSubmit", plan);
    server.Stop();
    thread.join();
    return result;
}

Result LoadCollector(const std::string& database, const Plan& plan) {
    collector::ReportStore store(database);
    const collector::SurveyFolder surveys({});
    collector::ServerOptions options;
    options.port = 0;
    collector::CollectorServer server(store, surveys, options);
    const int port = server.Bind();
    std::thread thread([&] { server.Run(); });
    const Result result =
        Load("http://127.0.0.1:" + std::to_string(port) + std::string(collector::kEventPath), plan);
    server.Stop();
    thread.join();
    return result;
}

void Measure(const Plan& plan, testing_support::PostgresCluster& cluster,
             const testing_support::TempDir& dir) {
    static int round = 0;
    ++round;
    if (plan.rate > 0) {
        std::printf("\n%d reporters offering %d reports/s together, %d s each\n", plan.reporters,
                    plan.rate, plan.seconds);
    } else {
        std::printf("\n%d reporters, each sending again once answered, %d s each\n", plan.reporters,
                    plan.seconds);
    }
    std::printf("%-12s %10s %10s %10s %8s\n", "server", "reports/s", "p50 ms", "p99 ms", "failed");
    const Result bare = LoadBare(plan);
    Print("bare", bare);
    const Result sqlite =
        LoadCollector((dir.path() / ("load" + std::to_string(round) + ".sqlite")).string(), plan);
    Print("sqlite", sqlite);
    if (cluster.running()) {
        Print("postgresql",
              LoadCollector(cluster.NewDatabase("load" + std::to_string(round)), plan));
    } else {
        std::printf("%-12s skipped: %s\n", "postgresql", cluster.problem().c_str());
    }
    std::printf("sqlite/bare: %.2f\n",
                sqlite.accepted / sqlite.seconds / std::max(1.0, bare.accepted / bare.seconds));
}

}  // namespace

int main(int argc, char** argv) {
    Plan plan;
    int rate = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) {
            plan.seconds = value;
        } else if (std::strcmp(argv[i], "--reporters") == 0) {
            plan.reporters = value;
        } else if (std::strcmp(argv[i], "--rate") == 0) {
            rate = value;
        }
    }
    std::printf("%u cores\n", std::thread::hardware_concurrency());
    const testing_support::TempDir dir;
    testing_support::PostgresCluster cluster(/*durable=*/true);
    Measure(plan, cluster, dir);
    plan.rate = rate;
    Measure(plan, cluster, dir);
    return 0;
}
