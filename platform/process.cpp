#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace platform {

std::optional<pid_t> StartProcess(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  const ProcessOptions& options) {
    std::vector<char*> argv;
    std::string programText = program.string();
    argv.push_back(programText.data());
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return std::nullopt;
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.detached) {
        flags |= POSIX_SPAWN_SETSID;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);  // ignored signals (SIGPIPE) go back to their defaults in the child
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, programText.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        return std::nullopt;
    }
    // posix_spawn cannot set the child's priority; lowering our own child's
    // right after the start is allowed to any user and is best-effort.
    if (options.niceness > 0) {
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
        if (errno == 0) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(pid), current + options.niceness);
        }
    }
    return pid;
}

std::optional<std::filesystem::path> FindProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
        if (folder.empty()) {
            continue;  // the current folder is no place to find programs in
        }
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool OpenAddress(const std::string& address) {
    // xdg-open would take "--help" or "--version" for itself.
    if (address.empty() || address.front() == '-') {
        return false;
    }
    const auto opener = FindProgram("xdg-open");
    return opener && StartProcess(*opener, {address}).has_value();
}

}  // namespace platform
