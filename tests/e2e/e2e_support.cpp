#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "collector/submission.h"
#include "tests/collector/collector_test_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kNobody[] = "65534";

// Starts `command` (found in PATH) in `folder` with exactly `environment`,
// stdin from /dev/null and stdout and stderr appended to `output`; `extra`
// hands one more of our descriptors to the child under another number.
pid_t Spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            const fs::path& folder, const fs::path& output,
            std::optional<std::pair<int, int>> extra = std::nullopt) {
    std::vector<char*> argv;
    for (const auto& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (extra) {
        posix_spawn_file_actions_adddup2(&actions, extra->first, extra->second);
    }
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + command[0]);
    }
    return pid;
}

std::string PathVariable() {
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
}

void Stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// The display number that Xvfb writes once it accepts clients.
std::string ReadDisplayNumber(int fd) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        char c = 0;
        if (left <= 0ms || poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
            read(fd, &c, 1) != 1) {
            throw std::runtime_error("Xvfb did not start");
        }
        number += c;
    }
    number.pop_back();
    return number;
}

Json::Value Rows(const std::string& url) {
    const auto answer = collector_test::Get(url);
    if (answer.curlCode != 0 || !answer.json.isArray()) {
        throw std::runtime_error("the collector did not answer " + url + ": " + answer.body);
    }
    return answer.json;
}

}  // namespace

XSession::XSession() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for Xvfb");
    }
    // Descriptor 3 of Xvfb is the pipe, where it writes the display it took.
    server_ = Spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
                    {PathVariable()}, dir_.path(), dir_.path() / "xvfb.log", std::pair(fds[1], 3));
    close(fds[1]);
    try {
        display_ = ":" + ReadDisplayNumber(fds[0]);
    } catch (...) {
        close(fds[0]);
        Stop(server_);
        throw;
    }
    close(fds[0]);
    // A home of its own, so that no configuration of ours changes its keys.
    windowManager_ =
        Spawn({"openbox"}, {PathVariable(), "DISPLAY=" + display_, "HOME=" + dir_.path().string()},
              dir_.path(), dir_.path() / "openbox.log");
}

XSession::~XSession() {
    Stop(windowManager_);
    Stop(server_);
}

DemoDesktop::DemoDesktop(const std::string& surveyUrl) {
    const auto [status, output] =
        Run({MAKE_DEMO_INSTALL, "--survey-url", surveyUrl, "--launcher", UNINST_PROGRAM,
             "--desktop", root().string(), "--reg", REG_PROGRAM, game().string()});
    if (status != 0) {
        throw std::runtime_error("make-demo-install failed: " + output);
    }
    if (RunsAsRoot()) {
        const std::string owner = std::string(kNobody) + ":" + kNobody;
        if (Run({"chown", "-R", "-h", owner, root().string()}).first != 0) {
            throw std::runtime_error("cannot give the demo to nobody");
        }
    }
}

DemoDesktop::~DemoDesktop() {
    // The folder that cannot be written must be, for it to be removed.
    std::error_code ignored;
    fs::permissions(game() / "Locked", fs::perms::owner_write, fs::perm_options::add, ignored);
}

std::vector<std::string> DemoDesktop::Environment() const {
    std::vector<std::string> variables;
    std::ifstream file(root() / "environment");
    for (std::string line; std::getline(file, line);) {
        variables.push_back(line);
    }
    return variables;
}

std::string DemoDesktop::Registry(const std::string& key) const {
    return Run({REG_PROGRAM, "export", "--utf8", key},
               {"UNINST_REGISTRY_DIR=" + registry().string()})
        .second;
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const auto status = it->symlink_status();
        std::string line = it->path().lexically_relative(folder).string();
        line += fs::is_symlink(status) ? "@" : fs::is_directory(status) ? "/" : "";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::pair<int, std::string> Run(const std::vector<std::string>& command,
                                std::vector<std::string> environment) {
    const testing_support::TempDir dir;
    environment.push_back(PathVariable());
    const pid_t pid = Spawn(command, environment, dir.path(), dir.path() / "output");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            testing_support::ReadFile(dir.path() / "output")};
}

bool RunsAsRoot() {
    return geteuid() == 0;
}

PlayerRun::PlayerRun(const fs::path& launcher, const std::vector<std::string>& environment,
                     const fs::path& work) {
    // The launcher ends at once; the wizard it started then becomes ours.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot adopt the wizard");
    }
    std::vector<std::string> command = {launcher.string()};
    if (RunsAsRoot()) {
        command.insert(command.begin(),
                       {"setpriv", std::string("--reuid=") + kNobody,
                        std::string("--regid=") + kNobody, "--clear-groups", "--"});
    }
    launcher_ = Spawn(command, environment, work, dir_.path() / "output");
}

PlayerRun::~PlayerRun() {
    if (wizard_ > 0) {
        kill(wizard_, SIGKILL);
        waitpid(wizard_, nullptr, 0);
    }
}

int PlayerRun::WaitForLauncher() {
    int status = 0;
    while (waitpid(launcher_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool PlayerRun::Adopt(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (name) state ppid ...: the name may hold blanks and parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    if (parent != getpid()) {
        return false;
    }
    wizard_ = pid;
    return true;
}

std::optional<int> PlayerRun::WaitForWizard(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (wizard_ > 0 && waitpid(wizard_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;  // the destructor kills it
        }
        std::this_thread::sleep_for(20ms);
    }
    if (wizard_ <= 0) {
        return std::nullopt;
    }
    wizard_ = -1;
    return status;
}

std::string PlayerRun::Output() const {
    return testing_support::ReadFile(dir_.path() / "output");
}

std::vector<ReceivedEvent> ReceivedEvents(const std::string& collectorUrl) {
    const auto keyWords = collector::ReadKeyWords(collector::ShippedServerList());
    std::vector<ReceivedEvent> events;
    for (const auto& row : Rows(collectorUrl + "/api/requests?limit=1000")) {
        if (row["endpoint"] != "event" || !row["raw_body"].isString()) {
            throw std::runtime_error("not an event report: " + row.toStyledString());
        }
        const auto decoded =
            collector::Decode(collector::Endpoint::Event, row["raw_body"].asString(), keyWords);
        const auto* submission = std::get_if<collector::Submission>(&decoded);
        if (submission == nullptr || submission->events.size() != 1) {
            throw std::runtime_error("a stored body that is no event: " + row.toStyledString());
        }
        const auto& event = submission->events[0];
        Json::Value info;
        std::istringstream text(event.info);
        text >> info;
        events.push_back({event.code, info});
    }
    return events;
}

int RefusedRequests(const std::string& collectorUrl) {
    return static_cast<int>(Rows(collectorUrl + "/api/rejects?limit=1000").size());
}

bool ConnectionClosed(int port) {
    // States of /proc/net/tcp after a close: FIN_WAIT1 (04) to LAST_ACK
    // (09), and CLOSING (0B); 0A is LISTEN.
    const auto closed = [](int state) { return (state >= 0x04 && state <= 0x09) || state == 0x0B; };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto portOf = [](const std::string& address) {
                return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if ((portOf(local) == port || portOf(remote) == port) &&
                closed(std::stoi(state, nullptr, 16))) {
                return true;
            }
        }
    }
    return false;
}

int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no loopback port");
    }
    close(fd);  // bound but never listening, and now not even bound
    return ntohs(address.sin_port);
}

}  // namespace e2e
