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

}  // namespace platform
