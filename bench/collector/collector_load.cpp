// Load on loopback: 64 reporters post event reports as the statistics
// service does (libcurl, a new connection per report, the service's form
// body), first to a bare epoll server and to the collector's HTTP layer,
// both answering {"error":0} without storing (the layer also over HTTPS), then to the collector
// over SQLite (also over HTTPS) and over PostgreSQL
// (a cluster started here, fsync on). Prints accepted reports per second and the p50 and p99
// latency of each: first with every reporter sending its next report as soon as the last is
// answered (the most the server takes), then with the reporters together offering a fixed rate
// (latency below saturation, counted from when each report was due, so that a stall counts in
// full).
//
//   collector_load [--seconds N] [--reporters N] [--rate N]
//
// With --attacks, an honest reporter (one report every 100 ms) instead runs
// during each of three attacks in turn: 400 connections trickling their
// header, 400 trickling their body, 5000 idle sockets; its success and p99
// latency are printed beside the target (at least 99 %, under 100 ms).
//
//   collector_load --attacks [--seconds N]
//
// With --writes, the storage beside raw SQLite inserts, the bare epoll
// server and pgbench, round after round, with the medians at the end.
//
//   collector_load --writes [ROUNDS [SECONDS]]
//
// With --only, one server alone (epoll, bare or sqlite), every reporter
// sending again once answered, or the raw SQLite inserts: a run to profile.
//
//   collector_load --only NAME [--seconds N] [--reporters N]
//
// With --postgres, PostgreSQL alone: pgbench, four bare HTTP layers, four
// stores saving without HTTP and four collectors with WRITERS each (4),
// round after round, with what the cluster did (its CPU, transactions,
// what its backends waited on).
//
//   collector_load --postgres [ROUNDS [SECONDS [WRITERS]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bench/collector/report_body.h"
#include "bench/collector/seed_requests.h"
#include "bench/collector/write_baselines.h"
#include "collector/accounts.h"
#include "collector/http_server.h"
#include "collector/retention.h"
#include "collector/sql.h"
#include "collector/store.h"
#include "collector/surveys.h"
#include "tests/common/postgres_cluster.h"
#include "tests/common/run_quietly.h"
#include "tests/common/temp_dir.h"
#include "transport/http.h"

namespace {

using Clock = std::chrono::steady_clock;
using TlsFiles = collector::ServerOptions::TlsFiles;

// A certificate for 127.0.0.1 that the reporters trust alone: they find it
// through SSL_CERT_FILE, as the transport does.
TlsFiles MakeCertificate(const testing_support::TempDir& dir) {
    const TlsFiles files{(dir.path() / "certificate.pem").string(),
                         (dir.path() / "key.pem").string()};
    if (!testing_support::RunQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", files.key,
                                      "-out", files.certificate, "-days", "1", "-subj",
                                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})) {
        throw std::runtime_error("openssl could not make a certificate");
    }
    setenv("SSL_CERT_FILE", files.certificate.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    return files;
}

std::string ReportUrl(const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) +
           std::string(collector::kEventPath);
}

struct Result {
    double seconds = 0;
    std::size_t accepted = 0;
    std::size_t failed = 0;
    std::vector<double> latencies;  // milliseconds, of accepted reports
    double commitSeconds = 0;       // the stores' mean from queueing to commit, where known
};

struct Plan {
    int reporters = 64;
    int seconds = 5;
    int rate = 0;  // reports per second offered by all reporters; 0 = as fast as answered
};

// Reporter i posts to urls[i % urls.size()], as a load balancer would
// spread them.
Result Load(const std::vector<std::string>& urls, const Plan& plan) {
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
            // So that a profile tells the reporters from the server's threads.
            pthread_setname_np(pthread_self(), "reporter");
            std::vector<double> latencies;
            std::size_t failed = 0;
            auto due = start + interval * i / plan.reporters;
            // Each report of its own session, as the uninstaller's are.
            for (std::uint32_t n = 0; due < end && Clock::now() < end; ++n) {
                const std::string body = collector_bench::ReportBody(0x341A3D094D92CDABULL,
                                                                     (std::uint32_t(i) << 20) + n);
                if (plan.rate > 0) {
                    std::this_thread::sleep_until(due);
                } else {
                    due = Clock::now();
                }
                std::string answer;
                HttpPostForm(urls[static_cast<std::size_t>(i) % urls.size()], body.c_str(), answer,
                             3, 3);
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

Result Load(const std::string& url, const Plan& plan) {
    return Load(std::vector<std::string>{url}, plan);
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

// The shipped limits, but for the cap per client address: every reporter
// here comes from 127.0.0.1.
collector::http::Limits ThroughputLimits() {
    collector::http::Limits limits = collector::ServerOptions().limits;
    limits.connectionsPerAddress = limits.connections;
    return limits;
}

// The baseline of an HTTP layer: epoll threads that read a request (its
// header and Content-Length bytes) and answer {"error":0}, without limits
// or parsing beyond that. Like the collector, it keeps the connection
// (HTTP/1.1) until the client closes it, so that both leave the same
// closed connections behind on the client's side.
class EpollServer {
  public:
    EpollServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        listen(listener_, SOMAXCONN);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this] { Serve(); });
        }
    }
    ~EpollServer() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
        close(listener_);
    }
    int port() const { return port_; }

  private:
    void Serve() {
        const int events = epoll_create1(EPOLL_CLOEXEC);
        epoll_event listening{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener_}};
        epoll_ctl(events, EPOLL_CTL_ADD, listener_, &listening);
        std::unordered_map<int, std::string> requests;
        epoll_event ready[64];
        while (!stop_) {
            const int count = epoll_wait(events, ready, 64, 100);
            for (int i = 0; i < count; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener_) {
                    for (int client; (client = accept4(listener_, nullptr, nullptr,
                                                       SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        epoll_event reading{EPOLLIN, {.fd = client}};
                        epoll_ctl(events, EPOLL_CTL_ADD, client, &reading);
                    }
                } else if (Read(fd, requests[fd])) {
                    requests.erase(fd);
                    close(fd);
                }
            }
        }
        for (const auto& [fd, request] : requests) {
            close(fd);
        }
        close(events);
    }

    // True once the client has gone.
    static bool Read(int fd, std::string& request) {
        char buffer[16384];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            request.append(buffer, static_cast<std::size_t>(got));
        }
        if (got == 0 || errno != EAGAIN) {
            return true;
        }
        const auto end = request.find("\r\n\r\n");
        const auto length = request.find("Content-Length: ");
        if (end == std::string::npos || length == std::string::npos ||
            request.size() < end + 4 + std::stoul(request.substr(length + 16))) {
            return false;
        }
        static constexpr char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 11\r\n\r\n{\"error\":0}";
        // An answer that does not fit the socket's buffer is a failed report.
        [[maybe_unused]] const ssize_t sent = write(fd, kAnswer, sizeof kAnswer - 1);
        request.clear();
        return false;
    }

    int listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

Result LoadEpoll(const Plan& plan) {
    const EpollServer server;
    return Load(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/launchersubmit/eventInfoSubmit",
        plan);
}

// The collector's HTTP server with its limits, answering on the event loop
// without parsing or storing; over HTTPS with `tls`. Until destroyed.
class BareServer {
  public:
    explicit BareServer(const std::optional<TlsFiles>& tls)
        : server_(
              [](collector::http::Request) -> collector::http::Outcome {
                  collector::http::Response response;
                  response.contentType = "application/json; charset=utf-8";
                  response.body = "{\"error\":0}";
                  return response;
              },
              {}, ThroughputLimits()) {
        if (tls) {
            server_.UseTls(tls->certificate, tls->key);
        }
        url_ = ReportUrl(tls ? "https" : "http", server_.Bind("127.0.0.1", 0));
        thread_ = std::thread([this] { server_.Run(); });
    }
    ~BareServer() {
        server_.Stop();
        thread_.join();
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    const std::string& Url() const { return url_; }

  private:
    collector::http::Server server_;
    std::string url_;
    std::thread thread_;
};

// `servers` bare servers in the process, the reporters spread over them.
Result LoadBare(const Plan& plan, const std::optional<TlsFiles>& tls = {}, int servers = 1) {
    std::vector<std::unique_ptr<BareServer>> running;
    std::vector<std::string> urls;
    for (int i = 0; i < servers; ++i) {
        running.push_back(std::make_unique<BareServer>(tls));
        urls.push_back(running.back()->Url());
    }
    return Load(urls, plan);
}

// The collector over `database` on a free loopback port, until destroyed.
class RunningCollector {
  public:
    RunningCollector(const std::string& database, const collector::http::Limits& limits,
                     const std::optional<TlsFiles>& tls = {},
                     std::size_t writers = collector::kPostgresWriters)
        : store_(database, {}, writers),
          accounts_(database),
          surveys_({}),
          server_(store_, accounts_, surveys_, Options(limits, tls)),
          scheme_(tls ? "https" : "http"),
          port_(server_.Bind()),
          thread_([this] { server_.Run(); }) {}
    ~RunningCollector() {
        server_.Stop();
        thread_.join();
    }
    RunningCollector(const RunningCollector&) = delete;
    RunningCollector& operator=(const RunningCollector&) = delete;

    int port() const { return port_; }
    std::string Url() const { return ReportUrl(scheme_, port_); }
    collector::ReportStore& store() { return store_; }

  private:
    static collector::ServerOptions Options(const collector::http::Limits& limits,
                                            const std::optional<TlsFiles>& tls) {
        collector::ServerOptions options;
        options.port = 0;
        options.limits = limits;
        options.tls = tls;
        return options;
    }

    collector::ReportStore store_;
    collector::AccountStore accounts_;
    const collector::SurveyFolder surveys_;
    collector::CollectorServer server_;
    const char* scheme_;
    const int port_;
    std::thread thread_;
};

Result LoadCollector(const std::string& database, const Plan& plan,
                     const std::optional<TlsFiles>& tls = {}) {
    const RunningCollector collector(database, ThroughputLimits(), tls);
    return Load(collector.Url(), plan);
}

void Measure(const Plan& plan, testing_support::PostgresCluster& cluster,
             const testing_support::TempDir& dir, const TlsFiles& tls) {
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
    const Result epoll = LoadEpoll(plan);
    Print("epoll", epoll);
    const Result bare = LoadBare(plan);
    Print("bare", bare);
    std::printf("bare/epoll: %.2f\n",
                bare.accepted / bare.seconds / std::max(1.0, epoll.accepted / epoll.seconds));
    const Result bareHttps = LoadBare(plan, tls);
    Print("bare-https", bareHttps);
    std::printf("bare-https/bare: %.2f\n", bareHttps.accepted / bareHttps.seconds /
                                               std::max(1.0, bare.accepted / bare.seconds));
    const auto database = [&](const char* name) {
        return (dir.path() / (name + std::to_string(round) + ".sqlite")).string();
    };
    const Result sqlite = LoadCollector(database("load"), plan);
    Print("sqlite", sqlite);
    Print("sqlite-https", LoadCollector(database("https"), plan, tls));
    if (cluster.running()) {
        Print("postgresql",
              LoadCollector(cluster.NewDatabase("load" + std::to_string(round)), plan));
    } else {
        std::printf("%-12s skipped: %s\n", "postgresql", cluster.problem().c_str());
    }
    std::printf("sqlite/bare: %.2f\n",
                sqlite.accepted / sqlite.seconds / std::max(1.0, bare.accepted / bare.seconds));
}

// The stores' mean time from queueing a write to its commit, in seconds.
double MeanCommitSeconds(const std::vector<collector::ReportStore*>& stores) {
    double sum = 0;
    std::uint64_t count = 0;
    for (auto* store : stores) {
        const auto times = store->CommitTimes();
        sum += times.sum;
        count += times.count;
    }
    return sum / static_cast<double>(std::max<std::uint64_t>(1, count));
}

// Four collectors in the process over one database, each with its own
// `writers`, the reporters spread over them in turn.
Result LoadCollectors(const std::string& database, const Plan& plan,
                      std::size_t writers = collector::kPostgresWriters) {
    std::vector<std::unique_ptr<RunningCollector>> collectors;
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) {
        collectors.push_back(std::make_unique<RunningCollector>(database, ThroughputLimits(),
                                                                std::nullopt, writers));
        urls.push_back(collectors.back()->Url());
    }
    Result result = Load(urls, plan);
    std::vector<collector::ReportStore*> stores;
    for (const auto& collector : collectors) {
        stores.push_back(&collector->store());
    }
    result.commitSeconds = MeanCommitSeconds(stores);
    return result;
}

// Four stores over one database, as four collectors have them, and
// `savers` threads that each decode the start report of a new session and
// save it as soon as their last one is stored: what the storage takes
// without the HTTP path.
Result SaveDirect(const std::string& database, int savers, int seconds, std::size_t writers) {
    std::vector<std::unique_ptr<collector::ReportStore>> stores;
    for (int i = 0; i < 4; ++i) {
        stores.push_back(std::make_unique<collector::ReportStore>(database, "", writers));
    }
    const auto keyWords = collector::ReadKeyWords(collector::ShippedServerList());
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::atomic<std::size_t> stored{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < savers; ++i) {
        threads.emplace_back([&, i] {
            auto& store = *stores[static_cast<std::size_t>(i) % stores.size()];
            for (std::uint32_t n = 0; Clock::now() < end; ++n) {
                const std::string body = collector_bench::ReportBody(0x341A3D094D92CDABULL,
                                                                     (std::uint32_t(i) << 20) + n);
                auto decoded = collector::Decode(collector::Endpoint::Event, body, keyWords);
                const bool saved =
                    std::holds_alternative<collector::Submission>(decoded) &&
                    store.Save(std::move(std::get<collector::Submission>(decoded)),
                               collector::UtcNow(), body) == collector::Saved::Stored;
                ++(saved ? stored : failed);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.accepted = stored;
    result.failed = failed;
    std::vector<collector::ReportStore*> used;
    for (const auto& store : stores) {
        used.push_back(store.get());
    }
    result.commitSeconds = MeanCommitSeconds(used);
    return result;
}

// What a PostgreSQL cluster did from construction to Stop(): the CPU its
// processes took, the transactions that wrote (by the transaction ids
// given out), and what the client backends of one database were doing,
// sampled every 5 ms from pg_stat_activity: "active" alone is running,
// "idle in transaction" waits for its client within a transaction.
class ServerWatch {
  public:
    struct Figures {
        double cpuSeconds = 0;
        std::int64_t transactions = 0;
        std::vector<std::pair<double, std::string>> states;  // share of samples, most first
    };

    ServerWatch(const testing_support::PostgresCluster& cluster, const std::string& address)
        : cluster_(cluster),
          db_(collector::sql::OpenPostgres(address)),
          cpuAtStart_(cluster.CpuSeconds()),
          idAtStart_(TransactionId()),
          thread_([this] { Sample(); }) {}
    ~ServerWatch() { Stop(); }
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    Figures Stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        Figures figures;
        figures.cpuSeconds = cluster_.CpuSeconds() - cpuAtStart_;
        // Each reading takes an id of its own.
        figures.transactions = TransactionId() - idAtStart_ - 1;
        std::size_t samples = 0;
        for (const auto& [state, count] : counts_) {
            samples += count;
        }
        for (const auto& [state, count] : counts_) {
            figures.states.emplace_back(
                static_cast<double>(count) / std::max<std::size_t>(1, samples), state);
        }
        std::sort(figures.states.rbegin(), figures.states.rend());
        return figures;
    }

  private:
    std::int64_t TransactionId() {
        std::int64_t id = 0;
        db_->Run("SELECT txid_current()", {},
                 [&](const collector::sql::Row& row) { id = collector::sql::AsInteger(row[0]); });
        return id;
    }

    void Sample() {
        while (!stop_) {
            db_->Run(
                "SELECT state || COALESCE(' ' || wait_event_type || ':' || wait_event, '') FROM "
                "pg_stat_activity WHERE backend_type = 'client backend' AND pid <> "
                "pg_backend_pid() AND datname = current_database()",
                {},
                [&](const collector::sql::Row& row) { ++counts_[collector::sql::AsText(row[0])]; });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const testing_support::PostgresCluster& cluster_;
    std::unique_ptr<collector::sql::Connection> db_;
    const double cpuAtStart_;
    const std::int64_t idAtStart_;
    std::map<std::string, std::size_t> counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void PrintStates(const ServerWatch::Figures& figures) {
    for (std::size_t i = 0; i < figures.states.size() && i < 6; ++i) {
        std::printf("      %5.1f %% %s\n", 100 * figures.states[i].first,
                    figures.states[i].second.c_str());
    }
}

double Rate(const Result& result) {
    return static_cast<double>(result.accepted) / result.seconds;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double LoadAverage() {
    double average[1] = {0};
    return getloadavg(average, 1) == 1 ? average[0] : 0;
}

// The sockets in TIME_WAIT on this machine: every report's closed
// connection leaves one on the reporters' side for a minute.
long TimeWaits() {
    std::FILE* file = std::fopen("/proc/net/sockstat", "r");
    long count = -1;
    char line[256];
    while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
        if (const char* at = std::strstr(line, " tw "); at != nullptr && count < 0) {
            count = std::atol(at + 4);
        }
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return count;
}

// The storage beside its baselines, every round in turn, so that each ratio
// is measured at one moment of a shared machine: the collector over SQLite
// with 64 reporters against raw SQLite inserts of 64 reports per commit;
// with 256 against the bare epoll server; four collectors over one
// PostgreSQL database with 256 against pgbench of the same rows.
void MeasureWrites(int rounds, int seconds, testing_support::PostgresCluster& cluster,
                   const testing_support::TempDir& dir) {
    struct Row {
        const char* name;
        std::vector<double> baseline, ours;
    };
    Row rows[] = {{"sqlite, 64 reporters / raw SQLite, 64 per commit", {}, {}},
                  {"sqlite, 256 reporters / bare epoll", {}, {}},
                  {"postgresql, 4 collectors, 256 / pgbench", {}, {}}};
    std::printf("%-52s %12s %12s %8s %8s %9s\n", "round: work", "baseline/s", "ours/s", "ratio",
                "load", "TIME_WAIT");
    int database = 0;
    const auto next = [&](const char* kind) {
        return (dir.path() / (kind + std::to_string(++database))).string();
    };
    for (int round = 1; round <= rounds; ++round) {
        // The baseline first, then ours; the sockets in TIME_WAIT as the
        // pair began, which the reporters' connections meet.
        const auto measure = [&](Row& row, const auto& baseline, const auto& ours) {
            const long timeWaits = TimeWaits();
            row.baseline.push_back(baseline());
            row.ours.push_back(ours());
            std::printf("%d: %-49s %12.0f %12.0f %8.2f %8.1f %9ld\n", round, row.name,
                        row.baseline.back(), row.ours.back(),
                        row.ours.back() / std::max(1.0, row.baseline.back()), LoadAverage(),
                        timeWaits);
            std::fflush(stdout);
        };
        const auto sqlite = [&](int reporters) {
            return [&, reporters] {
                return Rate(LoadCollector(next("load") + ".sqlite", {reporters, seconds, 0}));
            };
        };
        measure(
            rows[0],
            [&] { return collector_bench::RawSqliteReports(next("raw") + ".sqlite", seconds, 64); },
            sqlite(64));
        measure(rows[1], [&] { return Rate(LoadEpoll({256, seconds, 0})); }, sqlite(256));
        if (!cluster.running()) {
            std::printf("postgresql skipped: %s\n", cluster.problem().c_str());
            continue;
        }
        const auto pgbench = [&] {
            return collector_bench::PgbenchTps(
                cluster.NewDatabase("bench" + std::to_string(round)), 256, seconds, dir.path());
        };
        const auto postgresql = [&] {
            return Rate(LoadCollectors(cluster.NewDatabase("writes" + std::to_string(round)),
                                       {256, seconds, 0}));
        };
        measure(rows[2], pgbench, postgresql);
    }
    std::printf("\nmedians of %d rounds\n", rounds);
    for (const Row& row : rows) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < row.ours.size(); ++i) {
            ratios.push_back(row.ours[i] / std::max(1.0, row.baseline[i]));
        }
        std::printf("%-52s %12.0f %12.0f %8.2f\n", row.name, Median(row.baseline), Median(row.ours),
                    Median(ratios));
    }
}

// PostgreSQL alone, round after round: pgbench with 256 clients, four bare
// HTTP layers in the process (what the path of a report takes without
// storage), four stores without HTTP (what the storage takes without the
// path), four collectors over one database with `writers` each; with what
// the cluster did for pgbench and the collectors.
void MeasurePostgres(int rounds, int seconds, std::size_t writers,
                     testing_support::PostgresCluster& cluster,
                     const testing_support::TempDir& dir) {
    if (!cluster.running()) {
        std::printf("postgresql skipped: %s\n", cluster.problem().c_str());
        return;
    }
    std::printf("256 reporters, %d s each, %zu writers a collector\n", seconds, writers);
    std::vector<double> pgbenchRates, bareRates, storeRates, ourRates, ratios;
    for (int round = 1; round <= rounds; ++round) {
        const std::string bench = cluster.NewDatabase("bench" + std::to_string(round));
        ServerWatch pgbenchWatch(cluster, bench);
        const double pgbench = collector_bench::PgbenchTps(bench, 256, seconds, dir.path());
        const auto pgbenchServer = pgbenchWatch.Stop();
        const double bare = Rate(LoadBare({256, seconds, 0}, std::nullopt, 4));
        const std::string shared = cluster.NewDatabase("writes" + std::to_string(round));
        { const collector::ReportStore migrated(shared); }
        ServerWatch ourWatch(cluster, shared);
        const Result ours = LoadCollectors(shared, {256, seconds, 0}, writers);
        const auto ourServer = ourWatch.Stop();
        const Result stores = SaveDirect(cluster.NewDatabase("direct" + std::to_string(round)), 256,
                                         seconds, writers);
        pgbenchRates.push_back(pgbench);
        bareRates.push_back(bare);
        ourRates.push_back(Rate(ours));
        ratios.push_back(Rate(ours) / std::max(1.0, pgbench));
        std::printf(
            "%d: pgbench %.0f tps, bare x4 %.0f/s, collectors x4 %.0f/s (%zu failed, p99 "
            "%.1f ms): %.2f of pgbench, %.2f of bare; load %.1f\n",
            round, pgbench, bare, Rate(ours), ours.failed, Percentile(ours.latencies, 0.99),
            ratios.back(), Rate(ours) / std::max(1.0, bare), LoadAverage());
        std::printf(
            "   stores x4 without HTTP: %.0f/s (%zu failed), %.1f ms from queueing to "
            "commit: %.2f of pgbench\n",
            Rate(stores), stores.failed, 1000 * stores.commitSeconds,
            Rate(stores) / std::max(1.0, pgbench));
        storeRates.push_back(Rate(stores));
        std::printf("   pgbench: server CPU %.0f us a transaction\n",
                    1e6 * pgbenchServer.cpuSeconds / std::max(1.0, pgbench * seconds));
        PrintStates(pgbenchServer);
        std::printf(
            "   collectors: server CPU %.0f us a report, %lld transactions, "
            "%.1f reports each, %.1f ms from queueing to commit\n",
            1e6 * ourServer.cpuSeconds / std::max<double>(1, ours.accepted),
            static_cast<long long>(ourServer.transactions),
            static_cast<double>(ours.accepted) /
                std::max<double>(1, static_cast<double>(ourServer.transactions)),
            1000 * ours.commitSeconds);
        PrintStates(ourServer);
        std::fflush(stdout);
    }
    std::printf(
        "\nmedians of %d rounds: pgbench %.0f tps, bare x4 %.0f/s, stores x4 %.0f/s, "
        "collectors x4 %.0f/s, %.2f of pgbench\n",
        rounds, Median(pgbenchRates), Median(bareRates), Median(storeRates), Median(ourRates),
        Median(ratios));
}

// Scrapes /metrics every second, as a monitoring system would (a harsher
// pace than Prometheus's usual 15 s), until stopped; the scrapes answered.
class Scraper {
  public:
    explicit Scraper(std::string url) : url_(std::move(url)), thread_([this] { Run(); }) {}
    ~Scraper() {
        stop_ = true;
        thread_.join();
    }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    int answered() const { return answered_; }

  private:
    void Run() {
        while (!stop_) {
            std::string body;
            if (HttpGet(url_, 0, body, kGetBounds) == 0 &&
                body.find("# TYPE") != std::string::npos) {
                ++answered_;
            }
            for (int i = 0; i < 10 && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    const std::string url_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Ingestion as a publisher's collector runs: a database of `seeded`
// requests, half of them older than the days kept, 64 reporters, and
// beside the same collector without retention or scrapes, each round in
// turn so that each ratio is measured at one moment of a shared machine.
void MeasureRetentionAndMetrics(int rounds, int seconds, std::int64_t seeded,
                                testing_support::PostgresCluster& cluster,
                                const testing_support::TempDir& dir) {
    struct Row {
        std::string name;
        std::vector<double> plain, with;
    };
    std::vector<Row> rows = {{"sqlite", {}, {}}};
    if (cluster.running()) {
        rows.push_back({"postgresql", {}, {}});
    }
    std::printf("%d reporters, %lld requests seeded, half older than the 30 days kept, %d s each\n",
                64, static_cast<long long>(seeded), seconds);
    std::printf("%-30s %12s %12s %8s %9s %8s %6s\n", "round: database", "plain/s", "with/s",
                "ratio", "scrapes", "deleted", "load");
    int database = 0;
    const auto fresh = [&](const std::string& kind) {
        const std::string address =
            kind == "sqlite" ? (dir.path() / ("publisher" + std::to_string(++database) + ".sqlite")).string()
                             : cluster.NewDatabase("publisher" + std::to_string(++database));
        { collector::ReportStore migrated(address); }
        collector_bench::SeedRequests(address, seeded);
        return address;
    };
    for (int round = 1; round <= rounds; ++round) {
        for (Row& row : rows) {
            const std::string plainDatabase = fresh(row.name);
            const std::string withDatabase = fresh(row.name);
            double plain = 0;
            double with = 0;
            int scrapes = 0;
            const auto measurePlain = [&] {
                plain = Rate(LoadCollector(plainDatabase, {64, seconds, 0}));
            };
            const auto measureWith = [&] {
                RunningCollector collector(withDatabase, ThroughputLimits());
                const collector::Retention retention(collector.store(), 30);
                const Scraper scraper("http://127.0.0.1:" + std::to_string(collector.port()) +
                                      "/metrics");
                with = Rate(Load(collector.Url(), {64, seconds, 0}));
                scrapes = scraper.answered();
            };
            // The order alternates, so that neither always meets the
            // other's leftovers (its log, the disk's queue).
            if (round % 2 == 1) {
                measurePlain();
                measureWith();
            } else {
                measureWith();
                measurePlain();
            }
            const std::int64_t deleted = seeded / 2 - collector_bench::CountOlderThan(withDatabase, 30);
            row.plain.push_back(plain);
            row.with.push_back(with);
            std::printf("%d: %-27s %12.0f %12.0f %8.2f %9d %8lld %6.1f\n", round, row.name.c_str(),
                        plain, with, with / std::max(1.0, plain), scrapes,
                        static_cast<long long>(deleted), LoadAverage());
            std::fflush(stdout);
        }
    }
    std::printf("\nmedians of %d rounds\n", rounds);
    for (const Row& row : rows) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < row.with.size(); ++i) {
            ratios.push_back(row.with[i] / std::max(1.0, row.plain[i]));
        }
        std::printf("%-30s %12.0f %12.0f %8.2f\n", row.name.c_str(), Median(row.plain),
                    Median(row.with), Median(ratios));
    }
}

// Hostile clients that the server must hold without shutting honest ones
// out: connections that trickle their header a line a second, their body a
// byte a second, or send nothing. Each is opened again as soon as the
// server cuts it, from one of many loopback addresses (50 connections each).
enum class Attack { HeaderTrickle, BodyTrickle, Idle };

struct Hostile {
    Attack attack;
    int count;
    const char* name;
};

int OpenFrom(int port, int index) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // 127.1.x.y
    address.sin_addr.s_addr =
        htonl(0x7F010000u + static_cast<std::uint32_t>(index / 50 * 256 + index % 50 + 1));
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// Keeps the attack's connections open, and trickling, until `stop`; the
// number of times the server cut one.
std::size_t RunHostile(const Hostile& hostile, int port, const std::atomic<bool>& stop) {
    const std::string opening = hostile.attack == Attack::HeaderTrickle
                                    ? "POST /launchersubmit/eventInfoSubmit HTTP/1.1\r\n"
                                : hostile.attack == Attack::BodyTrickle
                                    ? "POST /launchersubmit/eventInfoSubmit HTTP/1.1\r\nHost: h\r\n"
                                      "Content-Length: 100000\r\n\r\n"
                                    : "";
    const std::string trickle = hostile.attack == Attack::HeaderTrickle ? "X-Slow: y\r\n"
                                : hostile.attack == Attack::BodyTrickle ? "x"
                                                                        : "";
    struct Connection {
        int fd = -1;
        bool opened = false;
    };
    std::vector<Connection> connections(static_cast<std::size_t>(hostile.count));
    std::size_t cut = 0;
    while (!stop) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            auto& connection = connections[i];
            if (connection.fd < 0) {
                connection = {OpenFrom(port, static_cast<int>(i)), false};
            }
            char byte;
            const ssize_t got = recv(connection.fd, &byte, 1, MSG_DONTWAIT);
            if (got >= 0 || (errno != EAGAIN && errno != ENOTCONN)) {
                close(connection.fd);
                connection.fd = -1;
                ++cut;
                continue;
            }
            const std::string& next = connection.opened ? trickle : opening;
            if (!next.empty() &&
                send(connection.fd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(next.size())) {
                connection.opened = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (const auto& connection : connections) {
        close(connection.fd);
    }
    return cut;
}

// An honest reporter, one report every 100 ms, during each attack in turn.
void MeasureAttacks(int seconds, const testing_support::TempDir& dir) {
    const RunningCollector collector((dir.path() / "attacks.sqlite").string(),
                                     collector::ServerOptions().limits);
    std::printf("\nan honest reporter every 100 ms, %d s during each attack\n", seconds);
    std::printf("%-24s %8s %10s %10s %10s %8s\n", "attack", "reports", "success %", "p50 ms",
                "p99 ms", "cut");
    const Hostile attacks[] = {{Attack::HeaderTrickle, 400, "400 header tricklers"},
                               {Attack::BodyTrickle, 400, "400 body tricklers"},
                               {Attack::Idle, 5000, "5000 idle sockets"}};
    for (const Hostile& hostile : attacks) {
        std::atomic<bool> stop{false};
        std::size_t cut = 0;
        std::thread attacker([&] { cut = RunHostile(hostile, collector.port(), stop); });
        // Let the attack fill the server before the honest reports begin.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const Result honest = Load(collector.Url(), {1, seconds, 10});
        stop = true;
        attacker.join();
        const std::size_t sent = honest.accepted + honest.failed;
        const double success = 100.0 * static_cast<double>(honest.accepted) /
                               static_cast<double>(std::max<std::size_t>(1, sent));
        const double p99 = Percentile(honest.latencies, 0.99);
        std::printf("%-24s %8zu %10.1f %10.2f %10.2f %8zu %s\n", hostile.name, sent, success,
                    Percentile(honest.latencies, 0.50), p99, cut,
                    success >= 99 && p99 < 100 ? "target met" : "target missed");
        std::fflush(stdout);
    }
}

// Each hostile connection and the server's end of it hold a descriptor.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// One server alone, for a profile.
int MeasureOne(const std::string& name, const Plan& plan) {
    const testing_support::TempDir dir;
    const long before = TimeWaits();
    Result result;
    if (name == "raw") {
        std::printf("%-12s %10.0f\n", "raw", collector_bench::RawSqliteReports(
                                                   dir.path() / "raw.sqlite", plan.seconds, 64));
        return 0;
    }
    if (name == "epoll") {
        result = LoadEpoll(plan);
    } else if (name == "bare") {
        result = LoadBare(plan);
    } else if (name == "sqlite") {
        result = LoadCollector((dir.path() / "one.sqlite").string(), plan);
    } else {
        std::fprintf(stderr, "collector_load: --only takes raw, epoll, bare or sqlite\n");
        return 2;
    }
    std::printf("%-12s %10s %10s %10s %8s   TIME_WAIT before %ld, after %ld\n", "server",
                "reports/s", "p50 ms", "p99 ms", "failed", before, TimeWaits());
    Print(name.c_str(), result);
    return 0;
}

// The whole number at argv[index], at least `least`, or `fallback` when not given.
int CountArgument(int argc, char** argv, int index, int fallback, int least = 1) {
    return argc > index ? std::max(least, std::atoi(argv[index])) : fallback;
}

// What the storage modes share: descriptors for every reporter, a folder and
// a durable cluster.
template <typename Measurement>
int OnCluster(const Measurement& measure) {
    RaiseDescriptorLimit();
    const testing_support::TempDir dir;
    testing_support::PostgresCluster cluster(/*durable=*/true);
    measure(cluster, dir);
    return 0;
}

int main(int argc, char** argv) {
    Plan plan;
    int rate = 2000;
    std::string only;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const int rounds = CountArgument(argc, argv, 2, 3);
    const int seconds = CountArgument(argc, argv, 3, 5);
    if (mode == "--writes") {
        return OnCluster([&](auto& cluster, const auto& dir) {
            MeasureWrites(rounds, seconds, cluster, dir);
        });
    }
    if (mode == "--postgres") {
        return OnCluster([&](auto& cluster, const auto& dir) {
            MeasurePostgres(rounds, seconds,
                            static_cast<std::size_t>(CountArgument(
                                argc, argv, 4, static_cast<int>(collector::kPostgresWriters))),
                            cluster, dir);
        });
    }
    if (mode == "--retention-metrics") {
        return OnCluster([&](auto& cluster, const auto& dir) {
            MeasureRetentionAndMetrics(rounds, seconds, CountArgument(argc, argv, 4, 400000, 2),
                                       cluster, dir);
        });
    }
    if (mode == "--attacks") {
        RaiseDescriptorLimit();
        const testing_support::TempDir dir;
        MeasureAttacks(CountArgument(argc, argv, 3, 20), dir);
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) {
            plan.seconds = value;
        } else if (std::strcmp(argv[i], "--reporters") == 0) {
            plan.reporters = value;
        } else if (std::strcmp(argv[i], "--rate") == 0) {
            rate = value;
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        }
    }
    if (!only.empty()) {
        RaiseDescriptorLimit();
        return MeasureOne(only, plan);
    }
    std::printf("%u cores\n", std::thread::hardware_concurrency());
    const testing_support::TempDir dir;
    const TlsFiles tls = MakeCertificate(dir);
    testing_support::PostgresCluster cluster(/*durable=*/true);
    Measure(plan, cluster, dir, tls);
    plan.rate = rate;
    Measure(plan, cluster, dir, tls);
    return 0;
}
