// What the collector's tests share: a collector running in the test process
// on a free loopback port, over SQLite or over the PostgreSQL cluster that
// the test program starts for itself; the shipped Serverlist.ini pointed at
// it; and plain HTTP requests through the transport.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector/accounts.h"
#include "collector/http_server.h"
#include "collector/sql.h"
#include "collector/store.h"
#include "collector/surveys.h"
#include "tests/common/temp_dir.h"

namespace collector_test {

// "sqlite" or "postgresql": the backends every storage test runs over.
enum class Backend { Sqlite, Postgres };
std::string BackendName(const testing::TestParamInfo<Backend>& info);

// A new empty database of `backend`; empty when PostgreSQL cannot start
// here, and then PostgresProblem() says why.
std::string NewDatabase(Backend backend, const testing_support::TempDir& dir);
std::string PostgresProblem();
// A new database of the cluster restored from a pg_dump of `database`;
// empty when that fails.
std::string RestoredPostgresCopy(const std::string& database);
// Restarts the PostgreSQL cluster that NewDatabase started, or starts it
// again after StopPostgres(); false when it fails.
bool RestartPostgres();
bool StopPostgres();
// Sends `signal` to the cluster's processes (SIGSTOP, SIGCONT).
bool SignalPostgres(int signal);

// The limits of the tests' collectors: 16 workers, the rest as shipped.
collector::http::Limits TestLimits();

// Where a test's collector listens; with `adminApart`, /healthz and
// /metrics are on a port of their own on the same host; with `tls`, the
// address serves HTTPS.
struct Place {
    std::string host = "127.0.0.1";
    bool adminApart = false;
    bool publicPage = false;
    std::optional<collector::ServerOptions::TlsFiles> tls = std::nullopt;
};

// This machine's first IPv4 address that is not loopback; empty when it
// has none.
std::string OwnAddress();

class RunningCollector {
  public:
    RunningCollector(const std::string& database, const std::filesystem::path& surveys = {},
                     const collector::http::Limits& limits = TestLimits(), const Place& place = {});
    ~RunningCollector();
    RunningCollector(const RunningCollector&) = delete;
    RunningCollector& operator=(const RunningCollector&) = delete;

    // "http://<host>:<port>" (https with TLS) followed by `path`.
    std::string Url(std::string_view path = "") const;
    // Where /healthz and /metrics are served.
    std::string AdminUrl(std::string_view path = "") const;
    int port() const { return port_; }
    collector::ReportStore& store() { return store_; }
    collector::AccountStore& accounts() { return accounts_; }
    collector::CollectorServer& server() { return server_; }

  private:
    std::string host_;
    std::string scheme_;
    collector::ReportStore store_;
    collector::AccountStore accounts_;
    collector::SurveyFolder surveys_;
    collector::CollectorServer server_;
    int port_;
    std::thread thread_;
};

// A collector over a new database of the test's backend, for the storage
// tests that run over both; skipped where PostgreSQL cannot start.
class OverBackend : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override;

    std::filesystem::path surveys_;  // the collector's questionnaires; none by default
    testing_support::TempDir dir_;
    std::string database_;
    std::unique_ptr<RunningCollector> collector_;
};

// The program uninst-collector, started with `arguments` and
// "--listen 127.0.0.1:0"; the port is read from its first line of output.
// A `launcher` runs the program: its words come before the program's. Its
// standard error goes to the file `errors` when given, else with its output.
class CollectorProcess {
  public:
    explicit CollectorProcess(std::vector<std::string> arguments,
                              const std::vector<std::string>& launcher = {},
                              const std::filesystem::path& errors = {});
    ~CollectorProcess();  // SIGTERM, then waits
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    std::string Url(std::string_view path = "") const;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends `signal` and waits; the wait status.
    int Stop(int signal);

  private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// Runs uninst-collector with `arguments` to its end, with `input` on its
// standard input when given and without a terminal; its exit status and
// output (standard output and error together).
std::pair<int, std::string> RunCollector(const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input = std::nullopt);

// The shipped Serverlist.ini with both servers replaced by `base`
// ("http://127.0.0.1:1234").
std::string ServerListFor(const std::string& base);

// The uninstaller's fragment of an event, with the machine identifier in
// the fragment's form.
inline constexpr char kFragment[] =
    ",\"DVersion\":\"1.8\",\"Machid\":\"0x341A3D09, 0x4D92CDAB\",\"AppVersion\":\"1.0.0.1\","
    "\"GameID\":\"1001\",\"GVersion\":\"1.0.0.1\"";

// A whole info text of a mask-0 event as the service writes it.
std::string EventInfo(const std::string& fragment = kFragment);

struct Answer {
    int curlCode = 0;
    std::string body;
    Json::Value json;  // the body parsed; null when it is not JSON
};
// Waits for the answer at most `seconds`; the reporting side waits 3.
Answer Post(const std::string& url, const std::string& body, int seconds = 20);
Answer Get(const std::string& url);

// The status of every answer in `text`, in order.
std::vector<int> Statuses(const std::string& text);

struct Status {
    int curlCode = 0;
    int code = 0;  // the answer's status
    std::string body;
};
// A GET that gives up after 10 s: a health check must answer well before.
Status GetStatus(const std::string& url);

// The info text of an event or batch item of `machine`, named by its
// "Sessionid"; `more` adds members.
std::string ItemInfo(const std::string& machine, const std::string& session,
                     const std::string& more = "");
// A batch of (machine, session) items, as the form body it travels in.
std::string BatchBody(const std::vector<std::pair<std::string, std::string>>& items,
                      const std::string& more);
// A device report of `machine` whose operating-system code is `os`.
std::string DeviceBody(const std::string& machine, const std::string& os);

// A connection of the test's own to the collector's database.
std::unique_ptr<collector::sql::Connection> OpenDirectly(const std::string& database);
// The one number that `statement` gives.
std::int64_t Count(collector::sql::Connection& db, const std::string& statement,
                   const std::vector<collector::sql::Value>& parameters = {});

// A listing of the store as JSON objects, for comparing.
Json::Value Rows(collector::ReportStore& store, collector::Listing listing);

}  // namespace collector_test
