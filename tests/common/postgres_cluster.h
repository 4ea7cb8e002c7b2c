// A PostgreSQL cluster of Debian's postgresql in a temporary folder, for the
// collector's tests and benchmark: initdb and pg_ctl run as the current user,
// or as nobody when that is root (the server refuses root); the server
// listens only on a Unix socket in that folder and trusts local users.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"

extern char** environ;

namespace testing_support {

class PostgresCluster {
  public:
    // `durable` keeps fsync on, as a real server has it; tests go without.
    explicit PostgresCluster(bool durable = false) { Start(durable); }
    ~PostgresCluster() {
        if (running_) {
            Command({Tool("pg_ctl"), "-D", Data(), "-m", "immediate", "-w", "stop"});
        }
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    bool running() const { return running_; }
    // Why the cluster is not running.
    const std::string& problem() const { return problem_; }

    // Creates an empty database and gives its address.
    std::string NewDatabase(const std::string& name) {
        if (!Command(
                {Tool("createdb"), "-h", dir_.path().string(), "-p", kPort, "-U", kUser, name})) {
            return {};
        }
        return Address(name);
    }

    // Stops the server if it runs and starts it again: the connections of
    // its clients are gone, and they find out when they next use them.
    bool Restart() {
        return Command({Tool("pg_ctl"), "-D", Data(), "-l", (dir_.path() / "log").string(), "-m",
                        "fast", "-w", "-t", "60", "restart"});
    }

    // Sends `signal` to the server and to its children, the backends among
    // them (each leads a session of its own): SIGSTOP stalls it as a
    // frozen machine would, SIGCONT lets it go on.
    bool Signal(int signal) const {
        const pid_t postmaster = Postmaster();
        if (postmaster <= 0 || kill(postmaster, signal) != 0) {
            return false;
        }
        for (const pid_t child : Children(postmaster)) {
            kill(child, signal);
        }
        return true;
    }

    // The CPU time the server has taken so far, in seconds: the postmaster's
    // and its processes', those that have ended (the backends of closed
    // connections, which it waited for) included.
    double CpuSeconds() const {
        const pid_t postmaster = Postmaster();
        if (postmaster <= 0) {
            return 0;
        }
        double ticks = ProcessTicks(postmaster, /*withEnded=*/true);
        for (const pid_t child : Children(postmaster)) {
            ticks += ProcessTicks(child, /*withEnded=*/false);
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // From now on every client must give `password` (letters and digits),
    // as a server reached from another machine asks.
    bool RequirePassword(const std::string& password) {
        if (!std::all_of(password.begin(), password.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; }) ||
            !Command({Tool("psql"), "-h", dir_.path().string(), "-p", kPort, "-U", kUser, "-d",
                      "postgres", "-c",
                      std::string("ALTER ROLE ") + kUser + " PASSWORD '" + password + "'"})) {
            return false;
        }
        std::ofstream(dir_.path() / "data" / "pg_hba.conf") << "local all all scram-sha-256\n";
        return Command({Tool("pg_ctl"), "-D", Data(), "reload"});
    }

    // Stops the server; Restart() starts it again.
    bool Stop() {
        return Command({Tool("pg_ctl"), "-D", Data(), "-m", "fast", "-w", "-t", "60", "stop"});
    }

    // Copies the database `from` into the new database `to` with pg_dump
    // and pg_restore, as docs/collector.md tells; the copy's address, or
    // empty when a step fails.
    std::string DumpAndRestore(const std::string& from, const std::string& to) {
        const std::string dump = (dir_.path() / (from + ".dump")).string();
        if (!Command({Tool("pg_dump"), "--format=custom", "--file=" + dump, Address(from)}) ||
            !Command(
                {Tool("createdb"), "-h", dir_.path().string(), "-p", kPort, "-U", kUser, to}) ||
            !Command({Tool("pg_restore"), "--dbname=" + Address(to), "--no-owner", dump})) {
            return {};
        }
        return Address(to);
    }

    std::string Address(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + dir_.path().string() + "&port=" + kPort +
               "&user=" + kUser;
    }

  private:
    static constexpr const char* kPort = "54329";
    static constexpr const char* kUser = "collector";

    void Start(bool durable) {
        bin_ = FindBinDirectory();
        if (bin_.empty()) {
            problem_ = "initdb of Debian's postgresql is not installed";
            return;
        }
        if (geteuid() == 0) {
            if (access("/usr/bin/setpriv", X_OK) != 0) {
                problem_ = "running as root without setpriv to start PostgreSQL as nobody";
                return;
            }
            // The server runs as nobody and needs the folder for its own.
            if (chown(dir_.path().c_str(), 65534, 65534) != 0) {
                problem_ = "cannot hand the cluster folder to nobody";
                return;
            }
        }
        // Room for pgbench's 256 clients beside the collectors' connections.
        const std::string options = "-k " + dir_.path().string() + " -p " + kPort +
                                    " -c listen_addresses='' -c max_connections=300" +
                                    (durable ? "" : " -c fsync=off -c synchronous_commit=off");
        if (!Command({Tool("initdb"), "-D", Data(), "-U", kUser, "--auth=trust", "--no-sync", "-E",
                      "UTF8", "--locale=C"}) ||
            !Command({Tool("pg_ctl"), "-D", Data(), "-l", (dir_.path() / "log").string(), "-o",
                      options, "-w", "-t", "60", "start"})) {
            problem_ = "PostgreSQL did not start: " + ReadFile(dir_.path() / "output") +
                       ReadFile(dir_.path() / "log");
            return;
        }
        running_ = true;
    }

    // The newest version's programs; PATH first.
    static std::filesystem::path FindBinDirectory() {
        std::vector<std::filesystem::path> candidates;
        if (const char* path = std::getenv("PATH")) {
            std::string_view rest = path;
            while (!rest.empty()) {
                const auto colon = rest.find(':');
                candidates.emplace_back(std::string(rest.substr(0, colon)));
                rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
            }
        }
        std::error_code error;
        std::vector<std::filesystem::path> versions;
        for (const auto& entry :
             std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
            versions.push_back(entry.path() / "bin");
        }
        std::sort(versions.rbegin(), versions.rend());
        candidates.insert(candidates.end(), versions.begin(), versions.end());
        for (const auto& candidate : candidates) {
            if (access((candidate / "initdb").c_str(), X_OK) == 0 &&
                access((candidate / "pg_ctl").c_str(), X_OK) == 0 &&
                access((candidate / "createdb").c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        return {};
    }

    pid_t Postmaster() const {
        std::ifstream pidFile(dir_.path() / "data" / "postmaster.pid");
        pid_t postmaster = 0;
        return pidFile >> postmaster ? postmaster : 0;
    }

    static std::vector<pid_t> Children(pid_t parent) {
        std::vector<pid_t> children;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::ifstream status(entry.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("PPid:") && std::stol(line.substr(5)) == parent) {
                    children.push_back(std::stoi(entry.path().filename().string()));
                }
            }
        }
        return children;
    }

    // utime and stime of /proc/PID/stat, and cutime and cstime with
    // `withEnded`; the fields after the command's closing parenthesis.
    static double ProcessTicks(pid_t pid, bool withEnded) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int number = 3; number <= 17 && fields >> field; ++number) {
            if (number == 14 || number == 15 || (withEnded && number >= 16)) {
                ticks += std::stod(field);
            }
        }
        return ticks;
    }

    std::string Tool(const char* name) const { return (bin_ / name).string(); }
    std::string Data() const { return (dir_.path() / "data").string(); }

    // Runs the command in the folder, as nobody when we are root; its
    // output goes to the folder's "output" file. True when it exits with 0.
    bool Command(std::vector<std::string> command) const {
        if (geteuid() == 0) {
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"});
        }
        std::vector<char*> argv;
        for (auto& argument : command) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::string output = (dir_.path() / "output").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0666);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    TempDir dir_;
    std::filesystem::path bin_;
    bool running_ = false;
    std::string problem_;
};

}  // namespace testing_support
