#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "collector/submission.h"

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

// Whether something accepts connections on the loopback port `port`.
bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool accepted =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return accepted;
}

void Mount(const fs::path& source, const fs::path& target, const char* type, unsigned long flags,
           const std::string& options = "") {
    if (mount(source.c_str(), target.c_str(), type, flags,
              options.empty() ? nullptr : options.c_str()) != 0) {
        throw std::runtime_error("cannot mount " + source.string() + " on " + target.string() +
                                 ": " + std::strerror(errno));
    }
}

Json::Value Rows(const std::string& url) {
    const auto answer = collector_test::Get(url);
    if (answer.curlCode != 0 || !answer.json.isArray()) {
        throw std::runtime_error("the collector did not answer " + url + ": " + answer.body);
    }
    return answer.json;
}

}  // namespace

std::vector<std::string> AsPlayer(std::vector<std::string> command) {
    if (geteuid() == 0) {
        command.insert(command.begin(),
                       {"setpriv", std::string("--reuid=") + kNobody,
                        std::string("--regid=") + kNobody, "--clear-groups", "--"});
    }
    return command;
}

fs::path Uninstaller() {
    const char* portable = std::getenv("UNINST_PORTABLE");
    if (portable == nullptr) {
        return UNINST_PROGRAM;
    }
    const fs::path file = portable;
    if (!file.is_absolute() || !fs::is_regular_file(file)) {
        throw std::runtime_error("UNINST_PORTABLE is \"" + file.string() +
                                 "\", which is no file by an absolute path: make the portable "
                                 "file (tools/package) or unset the variable");
    }
    return file;
}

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

WaylandSession::WaylandSession(const std::string& display) {
    if (RunsAsRoot() &&
        Run({"chown", std::string(kNobody) + ":" + kNobody, dir_.path().string()}).first != 0) {
        throw std::runtime_error("cannot give the runtime folder to nobody");
    }
    compositor_ =
        Spawn(AsPlayer({"weston", "--backend=x11-backend.so", "--socket=wayland-0", "--idle-time=0",
                        "--use-pixman", "--no-config", "--width=1100", "--height=760"}),
              {PathVariable(), "DISPLAY=" + display, "HOME=" + dir_.path().string(),
               "XDG_RUNTIME_DIR=" + dir_.path().string()},
              dir_.path(), dir_.path() / "weston.log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(dir_.path() / "wayland-0")) {
        if (std::chrono::steady_clock::now() > deadline) {
            Stop(compositor_);
            throw std::runtime_error("weston did not start");
        }
        std::this_thread::sleep_for(50ms);
    }
}

WaylandSession::~WaylandSession() {
    Stop(compositor_);
}

std::vector<std::string> WaylandSession::Environment() const {
    return {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + dir_.path().string()};
}

DemoDesktop::DemoDesktop(const std::string& surveyUrl) {
    const auto [status, output] =
        Run({MAKE_DEMO_INSTALL, "--survey-url", surveyUrl, "--launcher", Uninstaller().string(),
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

std::vector<std::string> PlayerEnvironment(const DemoDesktop& demo, const std::string& display,
                                           const std::string& collectorUrl) {
    std::vector<std::string> environment = demo.Environment();
    environment.insert(environment.end(),
                       {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "LANG=zh_CN.UTF-8",
                        "http_proxy=" + collectorUrl, "no_proxy=127.0.0.1"});
    return environment;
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

void WizardTest::SetUp() {
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(proxy);
    }
    x_ = std::make_unique<XSession>();
    player_ = std::make_unique<player::Player>(x_->display());
    ASSERT_TRUE(player_->WaitForWindowManager(30s)) << "openbox did not start";
    fs::create_directories(store_.path() / "surveys");
    collector_ = std::make_unique<collector_test::CollectorProcess>(
        std::vector<std::string>{"--database", (store_.path() / "stats.sqlite").string(),
                                 "--surveys", (store_.path() / "surveys").string()});
    const std::string url = collector_->Url();
    collectorPort_ = std::stoi(url.substr(url.rfind(':') + 1));
}

void WizardTest::WriteSurvey(const char* survey) {
    std::ofstream(store_.path() / "surveys" / "1001.json", std::ios::trunc) << survey;
}

void WizardTest::ExpectPage(int page, std::chrono::milliseconds timeout) {
    ASSERT_TRUE(player_->WaitForPage(page, timeout))
        << "page " << page << " did not show; page " << player_->PageOnShow() << " is on show";
}

bool RunsAsRoot() {
    return geteuid() == 0;
}

PlayerRun::PlayerRun(const fs::path& launcher, const std::vector<std::string>& environment,
                     const fs::path& work, const std::vector<std::string>& enter,
                     const std::vector<std::string>& arguments) {
    // The launcher ends at once; the wizard it started then becomes ours.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot adopt the wizard");
    }
    std::vector<std::string> command = {launcher.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command = AsPlayer(command);
    command.insert(command.begin(), enter.begin(), enter.end());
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

namespace {

struct ProcessStat {
    std::string name;
    pid_t parent = -1;
};

// "pid (name) state ppid ...": the name may hold blanks and parentheses.
std::optional<ProcessStat> ReadProcessStat(const fs::path& process) {
    std::ifstream stat(process / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat result{text.substr(open + 1, close - open - 1)};
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state >> result.parent;
    return result;
}

}  // namespace

bool PlayerRun::Adopt(pid_t pid) {
    const auto stat = ReadProcessStat("/proc/" + std::to_string(pid));
    if (!stat || stat->parent != getpid()) {
        return false;
    }
    wizard_ = pid;
    return true;
}

std::optional<pid_t> ChildNamed(const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string number = entry.path().filename().string();
        if (number.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (const auto stat = ReadProcessStat(entry.path());
            stat && stat->name == name && stat->parent == getpid()) {
            return std::stoi(number);
        }
    }
    return std::nullopt;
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

bool SurveyExchanged(int port) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ConnectionClosed(port)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    return true;
}

MinimalRoot::MinimalRoot(const fs::path& unpacked) {
    if (!fs::exists(unpacked / "usr" / "bin" / "unshare")) {
        throw std::runtime_error("no root at " + unpacked.string() +
                                 " (tools/make-minimal-root makes it)");
    }
    std::string pattern = (fs::temp_directory_path() / "uninst-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    try {
        for (const char* part : {"upper", "work", "root"}) {
            fs::create_directory(dir_ / part);
        }
        hostNamespace_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (hostNamespace_ < 0 || unshare(CLONE_NEWNS) != 0) {
            throw std::runtime_error(std::string("no mount namespace: ") + std::strerror(errno));
        }
        Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);
        const fs::path root = dir_ / "root";
        Mount("overlay", root, "overlay", 0,
              "lowerdir=" + unpacked.string() + ",upperdir=" + (dir_ / "upper").string() +
                  ",workdir=" + (dir_ / "work").string());
        mounted_ = true;
        Mount("proc", root / "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        Mount("/dev", root / "dev", nullptr, MS_BIND | MS_REC);
        Mount("/sys", root / "sys", nullptr, MS_BIND | MS_REC);
        Share("/tmp/.X11-unix");
    } catch (...) {
        Leave();
        throw;
    }
}

MinimalRoot::~MinimalRoot() {
    Leave();
}

void MinimalRoot::Leave() {
    // Lazily, with everything below: a wizard just killed may still hold
    // its files.
    const bool unmounted = !mounted_ || umount2((dir_ / "root").c_str(), MNT_DETACH) == 0;
    mounted_ = false;
    if (hostNamespace_ >= 0) {
        // Entering a namespace moves to its root; the test goes on where it was.
        std::error_code ignored;
        const fs::path folder = fs::current_path(ignored);
        setns(hostNamespace_, CLONE_NEWNS);
        close(hostNamespace_);
        hostNamespace_ = -1;
        fs::current_path(folder, ignored);
    }
    if (unmounted) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    } else {
        std::fprintf(stderr, "%s stays: it cannot be unmounted\n", dir_.c_str());
    }
}

fs::path MinimalRoot::Outside(const fs::path& inside) const {
    return dir_ / "root" / inside.relative_path();
}

void MinimalRoot::Share(const fs::path& folder) {
    fs::create_directories(Outside(folder));
    Mount(folder, Outside(folder), nullptr, MS_BIND | MS_REC);
}

std::vector<std::string> MinimalRoot::Enter(const fs::path& work) const {
    return {"unshare", "--root=" + Outside("/").string(), "--wd=" + work.string()};
}

TlsFront::TlsFront(int backendPort) {
    const fs::path dir = dir_.path();
    const auto openssl = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "openssl");
        const auto [status, output] = Run(arguments);
        if (status != 0) {
            throw std::runtime_error("openssl " + arguments[1] + " failed: " + output);
        }
    };
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> authority = {"req",     "-x509",
                                          "-days",   "2",
                                          "-subj",   "/CN=uninst test authority",
                                          "-addext", "basicConstraints=critical,CA:TRUE",
                                          "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                          "-keyout", (dir / "ca.key").string(),
                                          "-out",    (dir / "ca.pem").string()};
    authority.insert(authority.end(), newKey.begin(), newKey.end());
    openssl(authority);
    std::vector<std::string> request = {"req",     "-new",
                                        "-subj",   "/CN=127.0.0.1",
                                        "-keyout", (dir / "server.key").string(),
                                        "-out",    (dir / "server.csr").string()};
    request.insert(request.end(), newKey.begin(), newKey.end());
    openssl(request);
    const auto extensions = dir_.Write("server.ext",
                                       "subjectAltName=IP:127.0.0.1\n"
                                       "basicConstraints=critical,CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-days", "2", "-set_serial", "1", "-in", (dir / "server.csr").string(),
             "-CA", (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(), "-extfile",
             extensions.string(), "-out", (dir / "server.crt").string()});
    const auto pem = dir_.Write("server.pem", testing_support::ReadFile(dir / "server.key") +
                                                  testing_support::ReadFile(dir / "server.crt"));
    port_ = ClosedPort();
    socat_ = Spawn({"socat",
                    "OPENSSL-LISTEN:" + std::to_string(port_) +
                        ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + pem.string(),
                    "TCP:127.0.0.1:" + std::to_string(backendPort)},
                   {PathVariable()}, dir, dir / "socat.log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Accepts(port_)) {
        const bool ended = waitpid(socat_, nullptr, WNOHANG) != 0;
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            if (ended) {
                socat_ = -1;
            }
            Stop(socat_);
            throw std::runtime_error("socat did not listen: " +
                                     testing_support::ReadFile(dir / "socat.log"));
        }
        std::this_thread::sleep_for(20ms);
    }
}

TlsFront::~TlsFront() {
    Stop(socat_);
}

std::string TlsFront::Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TlsFront::Authority() const {
    return testing_support::ReadFile(dir_.path() / "ca.pem");
}

}  // namespace e2e
