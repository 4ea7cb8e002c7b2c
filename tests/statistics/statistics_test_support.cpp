#include "tests/statistics/statistics_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/statistics/fixed_machine.h"

extern char** environ;

namespace statistics_test {
namespace {

// Reports read the installed programs from the registry: every test starts
// from empty hives of its own instead of this machine's, and on the fixed
// machine's network and system version.
class TestMachine : public testing::Environment {
  public:
    void SetUp() override {
        folder_ = std::make_unique<testing_support::TempDir>();
        setenv("UNINST_REGISTRY_DIR", folder_->path().c_str(), 1);
        InstallFixedMachine();
    }
    void TearDown() override { folder_.reset(); }

  private:
    std::unique_ptr<testing_support::TempDir> folder_;
};

[[maybe_unused]] testing::Environment* const kTestMachine =
    testing::AddGlobalTestEnvironment(new TestMachine);

}  // namespace

RecordingServer::RecordingServer() {
    // A handler that reads the body itself: the plain one refuses form bodies
    // above 8 KiB with 413, and a batch of twenty events is larger.
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
        std::string body;
        reader([&body](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        std::function<void()> action;
        std::string answer = "{\"error\":0}";
        {
            const std::lock_guard guard(lock_);
            requests_.push_back({request.path, request.get_header_value("Content-Type"), body});
            if (const auto found = actions_.find(request.path); found != actions_.end()) {
                action = found->second;
            }
            if (const auto found = answers_.find(request.path); found != answers_.end()) {
                answer = found->second;
            }
        }
        if (action) {
            action();
        }
        response.set_content(answer, "application/json");
    });
    // One worker: the library is not built for ThreadSanitizer, which cannot
    // see how it hands data between its workers and reports it as races.
    // Every transfer closes its connection, so one worker serves them all.
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind the loopback server");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

RecordingServer::~RecordingServer() {
    // stop() does nothing before the accept loop runs.
    while (!server_.is_running()) {
        std::this_thread::yield();
    }
    server_.stop();
    thread_.join();
}

void RecordingServer::Answer(const std::string& path, std::string body) {
    const std::lock_guard guard(lock_);
    answers_[path] = std::move(body);
}

void RecordingServer::WhileAnswering(const std::string& path, std::function<void()> action) {
    const std::lock_guard guard(lock_);
    actions_[path] = std::move(action);
}

std::string RecordingServer::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> RecordingServer::Requests() const {
    const std::lock_guard guard(lock_);
    return requests_;
}

std::vector<Request> RecordingServer::RequestsTo(std::string_view path) const {
    std::vector<Request> matching;
    for (auto& request : Requests()) {
        if (request.path == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

void StatisticsTest::SetUp() {
    CreateStatisticsInstance(StatisticsClassId, &stats_);
    ASSERT_NE(stats_, nullptr);
    stats_->SetSessionId("SESSION1");
    UseServerList(ServerListText(server_));
}

void StatisticsTest::TearDown() {
    ReleaseStatisticsInstance(&stats_);
}

void StatisticsTest::UseServerList(const std::string& text) {
    stats_->SetServerListPath(dir_.Write("Serverlist.ini", text).c_str());
}

std::vector<std::string> StatisticsTest::Paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.Requests()) {
        paths.push_back(request.path);
    }
    return paths;
}

std::string Section(std::string_view name, const std::vector<std::string>& lines) {
    std::string text = "[" + std::string(name) + "]\r\n";
    for (const auto& line : lines) {
        text += line + "\r\n";
    }
    return text + "\r\n";
}

std::string ServerListText(const RecordingServer& server) {
    auto section = [&](std::string_view name, std::string_view input, std::string_view submit) {
        return Section(name, {"SubmitUrl=" + server.Url("/" + std::string(name)),
                              "InputDataKeyWord=" + std::string(input),
                              "SubmitDataKeyWord=" + std::string(submit)});
    };
    constexpr std::string_view kEvent = "DVersion;GameID;GVersion;AppVersion";
    return section("SubmitDeviceInfo", "Game_ID;Game_Version", "Client_Info;Module") +
           section("SubmitEventUpdt", "DVersion;GameID;AppVersion", "MachId;Mac;OS") +
           section("SubmitEventInst", kEvent, "MachId;Mac;OS") +
           section("SubmitEventDownload", kEvent, "MachId;Mac;OS") +
           section("SubmitEventDownloadSeveral", kEvent, "MachId;Mac;OS");
}

std::string UrlDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded +=
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string FormValue(std::string_view body, std::string_view name) {
    const std::string key = std::string(name) + "=";
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view field = body.substr(start, end - start);
        if (field.starts_with(key)) {
            return UrlDecode(field.substr(key.size()));
        }
        start = end + 1;
    }
    return {};
}

std::string FixedMembers(std::string_view sessionId) {
    return std::string("\"Mac\":\"") + kMacList + "\",\"MachId\":\"" + kMachineId + "\",\"OS\":\"" +
           kOsCode + "\",\"Sessionid\":\"" + std::string(sessionId) + "\"";
}

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in " << text;
    return value;
}

std::vector<std::string> MemberOrder(std::string_view text) {
    std::vector<std::string> names;
    int depth = 0;
    bool expectName = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            std::string value;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
                value += text[i];
            }
            if (depth == 1 && expectName) {
                names.push_back(value);
            }
            expectName = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            expectName = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            expectName = depth == 1;
        }
    }
    return names;
}

std::vector<std::string> RunReportRunner(const std::filesystem::path& directory,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) {
    const std::filesystem::path runner = directory / "statistics_runner";
    std::filesystem::copy_file(STATISTICS_RUNNER, runner,
                               std::filesystem::copy_options::overwrite_existing);

    std::vector<std::string> argv = {runner.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp;
    for (auto& argument : argv) {
        argp.push_back(argument.data());
    }
    argp.push_back(nullptr);
    std::vector<std::string> env(environment);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view current(*entry);
        const auto overridden = [&](const std::string& added) {
            return current.substr(0, current.find('=')) == added.substr(0, added.find('='));
        };
        if (std::none_of(environment.begin(), environment.end(), overridden)) {
            env.emplace_back(current);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, runner.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        throw std::runtime_error("cannot start the report runner");
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the report runner failed: " + output);
    }
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace statistics_test
