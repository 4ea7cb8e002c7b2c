#include "tests/collector/collector_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <json/reader.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "collector/api.h"
#include "collector/json_text.h"
#include "support/httplib_tsan.h"
#include "support/text.h"
#include "tests/common/postgres_cluster.h"
#include "transport/http.h"

extern char** environ;

namespace collector_test {
namespace {

// One cluster for the whole test program, started on first use and
// stopped when the program's tests are over.
std::mutex clusterLock;
std::unique_ptr<testing_support::PostgresCluster> cluster;

class ClusterEnvironment : public testing::Environment {
  public:
    void TearDown() override {
        const std::lock_guard guard(clusterLock);
        cluster.reset();
    }
};

[[maybe_unused]] testing::Environment* const kClusterEnvironment =
    testing::AddGlobalTestEnvironment(new ClusterEnvironment);

Json::Value ParsedOrNull(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        return Json::nullValue;
    }
    return value;
}

std::string LoopbackUrl(int port, std::string_view path, const std::string& host = "127.0.0.1",
                        const std::string& scheme = "http") {
    return scheme + "://" + host + ":" + std::to_string(port) + std::string(path);
}

collector::ServerOptions OptionsAt(const collector::http::Limits& limits, const Place& place) {
    collector::ServerOptions options;
    options.host = place.host;
    options.port = 0;
    options.limits = limits;
    options.publicPage = place.publicPage;
    if (place.adminApart) {
        options.adminHost = place.host;
    }
    options.tls = place.tls;
    return options;
}

// Starts the program, through `launcher` when given, with its output on a
// pipe, and its errors too unless `errors` names a file; the pipe's
// reading end. With `input`, its standard input is a pipe that holds
// `input`. In a session of its own, it has no terminal.
pid_t Spawn(const std::vector<std::string>& arguments, int& output,
            const std::vector<std::string>& launcher = {},
            const std::optional<std::string>& input = std::nullopt,
            const std::filesystem::path& errors = {}) {
    std::vector<std::string> argv = launcher;
    argv.emplace_back(COLLECTOR_PROGRAM);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int in[2] = {-1, -1};
    if (input && pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (errors.empty()) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (input) {
        // Small inputs, which the pipe holds whole.
        close(in[0]);
        if (spawned == 0 &&
            write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size())) {
            close(in[1]);
            throw std::runtime_error("the input could not be written");
        }
        close(in[1]);
    }
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start uninst-collector");
    }
    output = fds[0];
    return pid;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

CollectorProcess::CollectorProcess(std::vector<std::string> arguments,
                                   const std::vector<std::string>& launcher,
                                   const std::filesystem::path& errors) {
    arguments.insert(arguments.end(), {"--listen", "127.0.0.1:0"});
    int output = -1;
    pid_ = Spawn(arguments, output, launcher, std::nullopt, errors);
    std::string line;
    for (char c; line.find('\n') == std::string::npos && read(output, &c, 1) == 1;) {
        line += c;
    }
    close(output);
    const auto colon = line.find("127.0.0.1:");
    if (colon == std::string::npos) {
        Stop(SIGKILL);
        throw std::runtime_error("uninst-collector did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 10));
}

CollectorProcess::~CollectorProcess() {
    if (pid_ > 0) {
        Stop(SIGTERM);
    }
}

std::string CollectorProcess::Url(std::string_view path) const {
    return LoopbackUrl(port_, path);
}

int CollectorProcess::Stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

std::pair<int, std::string> RunCollector(const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input) {
    int output = -1;
    const pid_t pid = Spawn(arguments, output, {}, input);
    const std::string text = ReadAll(output);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::string BackendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "sqlite" : "postgresql";
}

std::string NewDatabase(Backend backend, const testing_support::TempDir& dir) {
    if (backend == Backend::Sqlite) {
        static std::atomic<int> files{0};
        return (dir.path() / ("stats" + std::to_string(++files) + ".sqlite")).string();
    }
    const std::lock_guard guard(clusterLock);
    if (!cluster) {
        cluster = std::make_unique<testing_support::PostgresCluster>();
    }
    if (!cluster->running()) {
        return {};
    }
    static int databases = 0;
    return cluster->NewDatabase("collector" + std::to_string(++databases));
}

void OverBackend::SetUp() {
    database_ = NewDatabase(GetParam(), dir_);
    if (database_.empty()) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
    }
    collector_ = std::make_unique<RunningCollector>(database_, surveys_);
}

std::string RestoredPostgresCopy(const std::string& database) {
    // "postgresql:///<name>?host=…"
    const auto start = database.find(":///") + 4;
    const std::string name = database.substr(start, database.find('?') - start);
    const std::lock_guard guard(clusterLock);
    return cluster ? cluster->DumpAndRestore(name, name + "_restored") : std::string();
}

std::string PostgresProblem() {
    const std::lock_guard guard(clusterLock);
    return cluster ? cluster->problem() : std::string();
}

bool RestartPostgres() {
    const std::lock_guard guard(clusterLock);
    return cluster && cluster->Restart();
}

bool StopPostgres() {
    const std::lock_guard guard(clusterLock);
    return cluster && cluster->Stop();
}

bool SignalPostgres(int signal) {
    const std::lock_guard guard(clusterLock);
    return cluster && cluster->Signal(signal);
}

collector::http::Limits TestLimits() {
    collector::http::Limits limits;
    limits.workers = 16;
    return limits;
}

std::string OwnAddress() {
    ifaddrs* addresses = nullptr;
    std::string found;
    if (getifaddrs(&addresses) != 0) {
        return found;
    }
    for (const ifaddrs* a = addresses; a && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
            found = text;
        }
    }
    freeifaddrs(addresses);
    return found;
}

RunningCollector::RunningCollector(const std::string& database,
                                   const std::filesystem::path& surveys,
                                   const collector::http::Limits& limits, const Place& place)
    : host_(place.host),
      scheme_(place.tls ? "https" : "http"),
      store_(database),
      accounts_(database),
      surveys_(surveys),
      server_(store_, accounts_, surveys_, OptionsAt(limits, place)),
      port_(server_.Bind()),
      thread_([this] { server_.Run(); }) {}

RunningCollector::~RunningCollector() {
    server_.Stop();
    thread_.join();
}

std::string RunningCollector::Url(std::string_view path) const {
    return LoopbackUrl(port_, path, host_, scheme_);
}

std::string RunningCollector::AdminUrl(std::string_view path) const {
    return LoopbackUrl(server_.AdminPort().value_or(port_), path, host_);
}

std::string ServerListFor(const std::string& base) {
    std::string text(collector::ShippedServerList());
    for (const std::string shipped :
         {"http://stats.quillmere.invalid:8080", "http://127.0.0.2:8080"}) {
        for (auto at = text.find(shipped); at != std::string::npos; at = text.find(shipped, at)) {
            text.replace(at, shipped.size(), base);
        }
    }
    return text;
}

std::string EventInfo(const std::string& fragment) {
    return std::string(
               "{\"Mac\":\"00-1a-2b-3c-4d-5e\",\"MachId\":\"341A3D094D92CDAB\",\"OS\":"
               "\"1000640\",\"Sessionid\":\"S1\"\n") +
           fragment + "}";
}

Answer Post(const std::string& url, const std::string& body, int seconds) {
    Answer answer;
    answer.curlCode = HttpPostForm(url, body.c_str(), answer.body, std::min(seconds, 10), seconds);
    answer.json = ParsedOrNull(answer.body);
    return answer;
}

Answer Get(const std::string& url) {
    Answer answer;
    answer.curlCode = HttpGet(url, 0, answer.body, {});
    answer.json = ParsedOrNull(answer.body);
    return answer;
}

std::vector<int> Statuses(const std::string& text) {
    std::vector<int> statuses;
    for (auto at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(std::stoi(text.substr(at + 9, 3)));
    }
    return statuses;
}

Status GetStatus(const std::string& url) {
    std::string out;
    Status status;
    status.curlCode = HttpGet(url, 1, out, {5, 10, 0, 0});
    if (out.starts_with("HTTP/1.1 ") && out.size() >= 12) {
        status.code = std::stoi(out.substr(9, 3));
    }
    const auto header = out.find("\r\n\r\n");
    status.body = header == std::string::npos ? std::string() : out.substr(header + 4);
    return status;
}

std::string ItemInfo(const std::string& machine, const std::string& session,
                     const std::string& more) {
    return "{\"Mac\":\"m\",\"MachId\":\"" + machine + "\",\"OS\":\"1\",\"Sessionid\":\"" + session +
           "\",\"DVersion\":\"1.8\",\"GameID\":\"1001\",\"GVersion\":\"1\",\"AppVersion\":\"1\"" +
           more + "}";
}

std::string BatchBody(const std::vector<std::pair<std::string, std::string>>& items,
                      const std::string& more) {
    Json::Value array(Json::arrayValue);
    for (const auto& [machine, session] : items) {
        Json::Value item;
        item["code"] = "1";
        item["info"] = ItemInfo(machine, session, more);
        array.append(item);
    }
    return "data=" + UrlEncode(collector::CompactJson(array));
}

std::string DeviceBody(const std::string& machine, const std::string& os) {
    return "info=" + UrlEncode(
                         "{\"Mac_Address\":\"00-1a-2b-3c-4d-5e\",\"IP\":\"10.0.0.2\",\"Data_Date\":"
                         "\"2026-12-10\",\"Game_ID\":\"1001\",\"Game_Version\":\"1.0\","
                         "\"Client_Info\":[{\"Module\":\"pt_hardware\",\"MachId\":\"" +
                         machine +
                         "\",\"CPU\":[{\"CPU_Name\":\"cpu9\"}]},{\"Module\":\"pt_software\"},"
                         "{\"Module\":\"pt_os\",\"Windows_Code\":\"" +
                         os + "\"}]}");
}

std::unique_ptr<collector::sql::Connection> OpenDirectly(const std::string& database) {
    return collector::sql::IsPostgresAddress(database) ? collector::sql::OpenPostgres(database)
                                                       : collector::sql::OpenSqlite(database);
}

std::int64_t Count(collector::sql::Connection& db, const std::string& statement,
                   const std::vector<collector::sql::Value>& parameters) {
    std::int64_t count = -1;
    db.Run(statement, parameters,
           [&](const collector::sql::Row& row) { count = collector::sql::AsInteger(row[0]); });
    return count;
}

Json::Value Rows(collector::ReportStore& store, collector::Listing listing) {
    return ParsedOrNull(collector::TableJson(store.List(listing, 0, 1000)));
}

}  // namespace collector_test
