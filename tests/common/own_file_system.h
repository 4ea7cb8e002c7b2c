// A second file system for one test: a child process with a mount namespace
// of its own (for a user other than root, inside a user namespace that maps
// only that user) mounts a tmpfs and runs the test's scenario there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The exit status of a child that could not make its namespace.
inline constexpr int kNoNamespace = 77;

inline bool EnterOwnMountNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    if (uid != 0) {
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1\n";
        std::ofstream("/proc/self/setgroups") << "deny\n";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1\n";
    }
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `scenario` in a child with a tmpfs of its own at `mountPoint` (which
// must exist) and gives what the scenario returned; the tmpfs goes with the
// child. Nothing when this machine cannot give the child such a namespace.
inline std::optional<std::string> InOwnFileSystem(const std::filesystem::path& mountPoint,
                                                  const std::function<std::string()>& scenario) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe[0]);
        if (!EnterOwnMountNamespace() ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            _exit(kNoNamespace);
        }
        const std::string result = scenario();
        const bool written =
            write(pipe[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        _exit(written ? 0 : 1);
    }
    close(pipe[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child ||
        (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)) {
        return std::nullopt;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "the scenario failed";
}

}  // namespace testing_support
