#include "tests/collector/collector_test_support.h"

#include <fcntl.h>
#include <json/reader.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "collector/api.h"
#include "support/httplib_tsan.h"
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
    if (place.adminApart) {
        options.adminHost = place.host;
    }
    options.tls = place.tls;
    return options;
}

// Starts the program, through `launcher` when given, with its output on a
// pipe, and its errors too unless `errors` names a file; the pipe's
// reading end.
pid_t Spawn(const std::vector<std::string>& arguments, int& output,
            const std::vector<std::string>& launcher = {},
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (errors.empty()) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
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
    pid_ = Spawn(arguments, output, launcher, errors);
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

std::pair<int, std::string> RunCollector(const std::vector<std::string>& arguments) {
    int output = -1;
    const pid_t pid = Spawn(arguments, output);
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

RunningCollector::RunningCollector(const std::string& database,
                                   const std::filesystem::path& surveys,
                                   const collector::http::Limits& limits, const Place& place)
    : host_(place.host),
      scheme_(place.tls ? "https" : "http"),
      store_(database),
      surveys_(surveys),
      server_(store_, surveys_, OptionsAt(limits, place)),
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

Json::Value Rows(collector::ReportStore& store, collector::Listing listing) {
    return ParsedOrNull(collector::TableJson(store.List(listing, 0, 1000)));
}

}  // namespace collector_test
