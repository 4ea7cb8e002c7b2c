// The running processes that use a folder, as Windows' Restart Manager tells
// which programs hold the files an installer wants to remove.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct FolderProcess {
    pid_t pid = 0;
    std::string name;  // the command name, or else the executable's file name
};

// The processes of the real user `user` under `procRoot` (the folder that
// stands for /proc) whose executable, working folder or an open file lies
// inside `folder`, a resolved absolute path compared component by component,
// in the order of their process ids; those in `excluded` are left out. A
// process that vanishes or cannot be read meanwhile is skipped.
std::vector<FolderProcess> ProcessesInFolder(const std::filesystem::path& procRoot,
                                             const std::filesystem::path& folder, uid_t user,
                                             std::span<const pid_t> excluded);

// The same for this machine's processes of the caller's real user, with
// `folder` resolved first.
std::vector<FolderProcess> ProcessesInFolder(const std::filesystem::path& folder,
                                             std::span<const pid_t> excluded);

// `pid` and the processes that wait for it, which are no game however they
// use `folder`: its parent (the launcher, which lies in the folder), and
// further up each one whose executable lies outside `folder` (the shell or
// package manager that ran the launcher from the folder), up to the first
// that is not (a game that started its own uninstaller) or the end of the
// chain. Read from `procRoot`'s status files ("PPid:").
std::vector<pid_t> ProcessAndCallers(const std::filesystem::path& procRoot, pid_t pid,
                                     const std::filesystem::path& folder);
// The same for this process on this machine, with `folder` resolved first.
std::vector<pid_t> ProcessAndCallers(const std::filesystem::path& folder);

}  // namespace platform
