#include "tests/app/app_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/codepage.h"
#include "platform/registry.h"

extern char** environ;

namespace app_test {

std::string GameConfig(std::string_view extra) {
    return std::string(
               "[game]\nchsName=演示游戏\nenName=DemoGame\nGameid=1001\nGversion=1.0.5\n"
               "website=http://www.quillmere.invalid/demo\n\n"
               "[survey]\nsurveyurl=http://127.0.0.1:1/survey\nsurveytoken=demo-token\n\n") +
           std::string(extra);
}

void MakeFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

void WriteConfig(const std::filesystem::path& installDir, std::string_view text) {
    MakeFile(installDir / "installedFileList.txt", text);
}

void RecordingView::SetProgress(int value, const std::u16string& text) {
    const std::lock_guard hold(lock_);
    values_.push_back(value);
    texts_.push_back(platform::Utf16ToUtf8(text));
}

void RecordingView::ShowStep(int step) {
    const std::lock_guard hold(lock_);
    steps_.push_back(step);
}

void RecordingView::RefuseUninstall(const std::u16string& message) {
    const std::lock_guard hold(lock_);
    refusal_ = platform::Utf16ToUtf8(message);
}

std::vector<int> RecordingView::values() const {
    const std::lock_guard hold(lock_);
    return values_;
}

std::vector<std::string> RecordingView::texts() const {
    const std::lock_guard hold(lock_);
    return texts_;
}

std::vector<int> RecordingView::steps() const {
    const std::lock_guard hold(lock_);
    return steps_;
}

std::optional<std::string> RecordingView::refusal() const {
    const std::lock_guard hold(lock_);
    return refusal_;
}

const char kGameKeys[] =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DemoGame]\n"
    "\"DisplayName\"=\"演示游戏\"\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmere\\DemoGame]\n\"Path\"=\"/games/demo\"\n";

std::string MachineKeys() {
    platform::HKEY key{};
    if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, platform::KEY_READ,
                                &key) != platform::ERROR_SUCCESS) {
        return {};
    }
    std::string text;
    platform::RegExportKey(key, text);
    platform::RegCloseKey(key);
    return text;
}

PlayerFolders::PlayerFolders(const std::string& proxyUrl)
    : proxyUrl_(proxyUrl), proxy_("http_proxy", proxyUrl.c_str()) {}

void PlayerFolders::SetUp() {
    std::string message;
    ASSERT_EQ(platform::RegImportText(kGameKeys, message), platform::ERROR_SUCCESS) << message;
    keysBefore_ = MachineKeys();
    ASSERT_NE(keysBefore_.find("/games/demo"), std::string::npos) << keysBefore_;
    std::filesystem::create_directories(temp_);
}

void PlayerFolders::MakeGame(const std::filesystem::path& game, std::string_view extra) {
    WriteConfig(game,
                "[game]\nchsName=演示游戏\nenName=DemoGame\nGameid=1001\n"
                "Gversion=1.0.5\nwebsite=http://www.quillmere.invalid/demo\n"
                "[survey]\nsurveyurl=" +
                    proxyUrl_ + "/survey\nsurveytoken=demo-token\n" + std::string(extra));
    MakeFile(game / "data.pak");
    MakeFile(desktop() / "演示游戏.desktop");
    MakeFile(menu_ / "演示游戏.desktop");
}

std::filesystem::path PlayerFolders::desktop() const {
    return std::filesystem::path(std::getenv("HOME")) / "Desktop";
}

void PlayerFolders::ExpectNothingRemoved(const std::filesystem::path& game) {
    EXPECT_EQ(MachineKeys(), keysBefore_);
    EXPECT_TRUE(std::filesystem::exists(desktop() / "演示游戏.desktop"));
    EXPECT_TRUE(std::filesystem::exists(menu_ / "演示游戏.desktop"));
    EXPECT_TRUE(std::filesystem::exists(game / "data.pak"));
    EXPECT_TRUE(std::filesystem::exists(game / "installedFileList.txt"));
    EXPECT_FALSE(std::filesystem::exists(state_ / "uninst"));
}

std::unique_ptr<UninstallController> GameTest::MakeController(UninstallOptions options) {
    options.installDir = installDir().string();
    auto controller = std::make_unique<UninstallController>(std::move(options));
    if (!controller->GetServerListPath().empty()) {
        std::ofstream(controller->GetServerListPath(), std::ios::binary | std::ios::trunc)
            << statistics_test::ServerListText(server_);
    }
    return controller;
}

void GameTest::Uninstall(IUninstallView& view) {
    const auto controller = MakeController();
    EXPECT_TRUE(controller->ConfigLoaded());
    RunUninstall(*controller, view);
}

std::vector<std::string> GameTest::Codes() const {
    std::vector<std::string> codes;
    for (const auto& request : server_.Requests()) {
        codes.push_back(statistics_test::FormValue(request.body, "code"));
    }
    return codes;
}

std::vector<Json::Value> GameTest::InfosOf(std::string_view code) const {
    std::vector<Json::Value> infos;
    for (const auto& request : server_.Requests()) {
        if (statistics_test::FormValue(request.body, "code") == code) {
            infos.push_back(
                statistics_test::ParseJson(statistics_test::FormValue(request.body, "info")));
        }
    }
    return infos;
}

namespace {

void ReadBoth(int out, int err, ProgramResult& result) {
    std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {err, POLLIN, 0}}};
    std::array<std::string*, 2> into{&result.output, &result.errors};
    int open = 2;
    while (open > 0 && poll(fds.data(), fds.size(), -1) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                into[i]->append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

}  // namespace

SilentServer::SilentServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(socket_, 64);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
    close(socket_);
}

std::string SilentServer::ServerListText() const {
    return statistics_test::Section(
        "SubmitEventInst",
        {"SubmitUrl=http://127.0.0.1:" + std::to_string(port_) + "/launchersubmit/eventInfoSubmit",
         "InputDataKeyWord=DVersion;GameID;GVersion;AppVersion",
         "SubmitDataKeyWord=MachId;Mac;OS"});
}

ProgramResult RunProgram(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A variable that `environment` names replaces ours: getenv takes the first.
    const auto named = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(environment.begin(), environment.end(),
                           [&](const std::string& given) { return given.starts_with(name); });
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!named(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> argv;
    for (const auto& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    ReadBoth(out[0], err[0], result);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::vector<std::string>> AsUnprivilegedUser() {
    if (geteuid() != 0) {
        return std::vector<std::string>{};
    }
    if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
        return std::nullopt;
    }
    return std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::filesystem::path OpenFolder(const TempDir& parent, std::string_view name) {
    // The test's own folder must let others pass through to reach it.
    std::filesystem::permissions(parent.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::others_exec |
                                                    std::filesystem::perms::group_exec);
    const auto folder = parent.path() / name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    return folder;
}

void GiveToUnprivilegedUser(const std::filesystem::path& path) {
    if (geteuid() != 0) {
        return;
    }
    lchown(path.c_str(), 65534, 65534);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            lchown(entry.path().c_str(), 65534, 65534);
        }
    }
}

std::vector<std::string> LogLines(const std::filesystem::path& log) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(log));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(std::regex_search(line, stamp) ? line.substr(21) : "unstamped: " + line);
    }
    return lines;
}

ProgramResult RunnerTest::UninstallAsPlayer(const std::string& serverListText,
                                            const std::vector<std::string>& extra) const {
    const auto serverList = open_ / "Serverlist.ini";
    std::ofstream(serverList) << serverListText;
    // A fresh file renamed over the last one: a runner killed with several
    // threads may still hold its image busy for a moment after its end.
    const auto runner = open_ / "uninstall_runner";
    const auto copy = open_ / "uninstall_runner.new";
    std::filesystem::copy_file(UNINSTALL_RUNNER, copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(copy, runner);
    std::vector<std::string> command = {"timeout", "-s", "KILL", "60"};
    command.insert(command.end(), asPlayer_.begin(), asPlayer_.end());
    command.insert(command.end(), {runner.string(), game_.string(), serverList.string()});
    command.insert(command.end(), extra.begin(), extra.end());
    return RunProgram(command, {"TEMP=" + open_.string(), "UNINST_REGISTRY_DIR=" + open_.string(),
                                "HOME=" + open_.string(), "XDG_DATA_HOME=", "XDG_STATE_HOME=",
                                "XDG_DATA_DIRS=" + (open_ / "share").string()});
}

std::filesystem::path RunnerTest::LogOf(const ProgramResult& run) {
    const std::size_t line = run.output.rfind("\nlog ");
    if (line == std::string::npos || !run.output.ends_with("\n")) {
        return {};
    }
    return run.output.substr(line + 5, run.output.size() - line - 6);
}

void ResistingFiles::SetUp() {
    const auto prefix = AsUnprivilegedUser();
    if (!prefix) {
        GTEST_SKIP() << "setpriv cannot run a process as nobody here";
    }
    asPlayer_ = *prefix;
    RunnerTest::SetUp();
}

}  // namespace app_test
