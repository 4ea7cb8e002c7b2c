// A soak of the collector program over SQLite: reporters post start
// reports from ever new machines, the way the statistics service does
// (libcurl, a new connection per report), until a few million are
// answered, while the server's resident memory is sampled from
// /proc/<pid>/status: VmRSS, its anonymous part (the heap: malloc arenas,
// SQLite's page caches) and its file part (the program, the libraries and
// the mapped index of SQLite's write-ahead log), and the peak VmHWM; beside
// them the sizes of the write-ahead log and its index. Prints a line per
// sample, then whether memory levelled off: the peak at the end of the run
// against the peak at its middle.
//
//   collector_soak [--requests N] [--reporters N] [--sample SECONDS]
//
// Extra arguments after "--" go to uninst-collector; its environment is
// this program's (MALLOC_ARENA_MAX and the like reach it).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/collector/report_body.h"
#include "collector/submission.h"
#include "tests/collector/collector_test_support.h"
#include "tests/common/temp_dir.h"
#include "transport/http.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Plan {
    long long requests = 3000000;
    int reporters = 64;
    int sampleSeconds = 10;
    std::vector<std::string> collectorArguments;
};

// A field of /proc/<pid>/status in MiB ("VmRSS", "RssAnon", "VmHWM").
double StatusMiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
        }
    }
    return 0;
}

double FileMiB(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<double>(size) / (1024 * 1024);
}

struct Sample {
    double seconds;
    long long answered;
    double rss, anonymous, file, hwm;
    double wal, walIndex;
};

std::vector<Sample> Soak(const Plan& plan, pid_t pid, const std::string& url,
                         const std::string& database) {
    std::atomic<long long> next{0}, answered{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> reporters;
    for (int i = 0; i < plan.reporters; ++i) {
        reporters.emplace_back([&] {
            for (long long n; (n = next++) < plan.requests;) {
                const std::string body =
                    collector_bench::ReportBody(0x1000000000000000ULL + static_cast<unsigned>(n));
                std::string answer;
                HttpPostForm(url, body.c_str(), answer, 3, 3);
                ++(answer.find("\"error\":0") != std::string::npos ? answered : failed);
            }
        });
    }
    std::vector<Sample> samples;
    std::printf("%8s %10s %7s %7s %8s %8s %7s %9s %9s %7s\n", "seconds", "answered", "per s",
                "VmRSS", "RssAnon", "RssFile", "VmHWM", "wal", "wal-shm", "failed");
    for (bool done = false; !done;) {
        const auto due = Clock::now() + std::chrono::seconds(plan.sampleSeconds);
        while (!(done = answered + failed >= plan.requests) && Clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        samples.push_back({seconds, answered.load(), StatusMiB(pid, "VmRSS"),
                           StatusMiB(pid, "RssAnon"), StatusMiB(pid, "RssFile"),
                           StatusMiB(pid, "VmHWM"), FileMiB(database + "-wal"),
                           FileMiB(database + "-shm")});
        const Sample& last = samples.back();
        std::printf("%8.0f %10lld %7.0f %7.1f %8.1f %8.1f %7.1f %9.1f %9.1f %7lld\n", seconds,
                    last.answered, last.answered / seconds, last.rss, last.anonymous, last.file,
                    last.hwm, last.wal, last.walIndex, failed.load());
        std::fflush(stdout);
    }
    for (auto& reporter : reporters) {
        reporter.join();
    }
    return samples;
}

// The peak when half the requests were answered, and at the end.
void Verdict(const std::vector<Sample>& samples, long long requests) {
    const Sample* middle = &samples.front();
    for (const Sample& sample : samples) {
        if (sample.answered <= requests / 2) {
            middle = &sample;
        }
    }
    const Sample& end = samples.back();
    const auto growth = [](double from, double to) { return 100.0 * (to - from) / from; };
    std::printf(
        "\n(MiB) at %lld answered: peak %.1f, anonymous %.1f; at %lld: peak %.1f (%+.1f %%), "
        "anonymous %.1f (%+.1f %%)\n",
        middle->answered, middle->hwm, middle->anonymous, end.answered, end.hwm,
        growth(middle->hwm, end.hwm), end.anonymous, growth(middle->anonymous, end.anonymous));
    std::fflush(stdout);
}

Plan ReadPlan(int argc, char** argv) {
    Plan plan;
    // Options and their values, two arguments at a time.
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--") == 0) {
            plan.collectorArguments.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 == argc) {
            break;
        }
        const long long value = std::max(1LL, std::atoll(argv[i + 1]));
        if (std::strcmp(argv[i], "--requests") == 0) {
            plan.requests = value;
        } else if (std::strcmp(argv[i], "--reporters") == 0) {
            plan.reporters = static_cast<int>(value);
        } else if (std::strcmp(argv[i], "--sample") == 0) {
            plan.sampleSeconds = static_cast<int>(value);
        }
    }
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    const Plan plan = ReadPlan(argc, argv);
    const testing_support::TempDir dir;
    const std::string database = (dir.path() / "soak.sqlite").string();
    std::vector<std::string> arguments = {"--database", database};
    arguments.insert(arguments.end(), plan.collectorArguments.begin(),
                     plan.collectorArguments.end());
    collector_test::CollectorProcess collector(arguments);
    std::printf("%u cores, %d reporters, %lld requests, uninst-collector pid %d\n",
                std::thread::hardware_concurrency(), plan.reporters, plan.requests,
                static_cast<int>(collector.pid()));
    Verdict(Soak(plan, collector.pid(), collector.Url(collector::kEventPath), database),
            plan.requests);
    return 0;
}
