// What retention costs at millions of rows, over SQLite and over
// PostgreSQL (a cluster started here, fsync on): a database of --requests
// requests, each with an event and a retry key, half of them older than
// the cutoff, then 64 writers storing reports through the store for
// --seconds alone (after a first load that is not counted) and again while
// the retention deletes the old half at its shipped pace. Prints reports/s
// and the p50/p99/max of their commits in both, and the time each batch of
// deletion took, at its start and at its end (a growing cost would show
// there).
//
//   collector_retention [--requests 2000000] [--seconds 20]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/collector/report_body.h"
#include "bench/collector/seed_requests.h"
#include "collector/retention.h"
#include "collector/sql.h"
#include "collector/store.h"
#include "collector/submission.h"
#include "tests/common/postgres_cluster.h"
#include "tests/common/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWriters = 64;

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

struct Load {
    double seconds = 0;
    std::size_t stored = 0, failed = 0;
    std::vector<double> commits;  // milliseconds
};

Load StoreReports(collector::ReportStore& store, std::chrono::seconds length) {
    Load load;
    std::mutex lock;
    std::atomic<std::uint32_t> session{0};
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::vector<double> commits;
            std::size_t failed = 0;
            while (Clock::now() - start < length) {
                const std::string body = collector_bench::ReportBody(0x1000 + w, ++session);
                const auto decoded = collector::Decode(collector::Endpoint::Event, body, {});
                const auto* submission = std::get_if<collector::Submission>(&decoded);
                const auto began = Clock::now();
                if (submission != nullptr && store.Save(*submission, collector::UtcNow(), body) ==
                                                 collector::Saved::Stored) {
                    commits.push_back(Milliseconds(Clock::now() - began));
                } else {
                    ++failed;
                }
            }
            const std::lock_guard guard(lock);
            load.commits.insert(load.commits.end(), commits.begin(), commits.end());
            load.failed += failed;
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    load.stored = load.commits.size();
    return load;
}

void PrintLoad(const char* name, const Load& load) {
    std::printf("  %-22s %9.0f %8.1f %8.1f %8.1f %7zu\n", name, load.stored / load.seconds,
                Quantile(load.commits, 0.5), Quantile(load.commits, 0.99),
                Quantile(load.commits, 1.0), load.failed);
}

void Measure(const char* name, const std::string& address, std::int64_t requests,
             std::chrono::seconds length) {
    { collector::ReportStore migrated(address); }
    const auto seeding = Clock::now();
    collector_bench::SeedRequests(address, requests);
    std::printf("\n%s: %lld requests, events and retry keys seeded in %.0f s\n", name,
                static_cast<long long>(requests),
                std::chrono::duration<double>(Clock::now() - seeding).count());
    collector::ReportStore store(address);
    std::printf("  %-22s %9s %8s %8s %8s %7s\n", "", "reports/s", "p50 ms", "p99 ms", "max ms",
                "failed");
    // A first load, not counted, for the copying of the seeded log and a warm cache.
    StoreReports(store, length / 2);
    PrintLoad("alone", StoreReports(store, length));

    // The shipped pace; each batch's time is the time between two batches
    // less the pause.
    const collector::RetentionPace pace;
    const std::string cutoff = collector::UtcTime(std::chrono::system_clock::now() - 30 * 24h);
    std::vector<double> batches;
    std::int64_t deleted = 0;
    std::atomic<bool> stop{false};
    const auto started = Clock::now();
    auto last = started - pace.pause;
    std::thread retention([&] {
        collector::ExpireBefore(
            store, cutoff, pace,
            [&](const collector::Expired& batch) {
                const auto now = Clock::now();
                batches.push_back(Milliseconds(now - last - pace.pause));
                last = now;
                deleted += batch.requests;
            },
            [&] { return stop.load(); });
    });
    PrintLoad("while deleting", StoreReports(store, length));
    stop = true;
    retention.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::size_t tenth = std::max<std::size_t>(1, batches.size() / 10);
    const std::vector<double> first(batches.begin(), batches.begin() + tenth);
    const std::vector<double> lastTenth(batches.end() - tenth, batches.end());
    std::printf(
        "  deletion: %lld requests in %zu batches of %lld, %.0f requests/s with its pauses;\n"
        "  a batch p50 %.1f ms, p99 %.1f ms, max %.1f ms; first tenth p50 %.1f ms, last tenth "
        "p50 %.1f ms\n",
        static_cast<long long>(deleted), batches.size(), static_cast<long long>(pace.batch),
        deleted / seconds, Quantile(batches, 0.5), Quantile(batches, 0.99), Quantile(batches, 1.0),
        Quantile(first, 0.5), Quantile(lastTenth, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t requests = 2000000;
    int seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) {
            requests =
                std::max<std::int64_t>(2 * collector_bench::kSeedChunk, std::atoll(argv[i + 1]) / collector_bench::kSeedChunk * collector_bench::kSeedChunk);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::printf("%u cores, %d writers\n", std::thread::hardware_concurrency(), kWriters);
    const testing_support::TempDir dir;
    Measure("sqlite", (dir.path() / "retention.sqlite").string(), requests,
            std::chrono::seconds(seconds));
    testing_support::PostgresCluster cluster(/*durable=*/true);
    if (cluster.running()) {
        Measure("postgresql", cluster.NewDatabase("retention"), requests,
                std::chrono::seconds(seconds));
    } else {
        std::printf("postgresql skipped: %s\n", cluster.problem().c_str());
    }
    return 0;
}
