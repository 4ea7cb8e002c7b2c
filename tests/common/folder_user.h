// A real process that uses a folder as a running game does: it works in the
// folder, holds a file open or runs a program from there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class FolderUser {
  public:
    // Starts `command` (its program found in PATH unless it is a path) in
    // `folder`, with `file` open as descriptor 3 when one is given.
    // posix_spawn returns once the program runs, so its folder, file and
    // executable are in place by then.
    FolderUser(std::vector<std::string> command, const std::filesystem::path& folder,
               const std::optional<std::filesystem::path>& file = std::nullopt) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (file) {
            posix_spawn_file_actions_addopen(&actions, 3, file->c_str(), O_RDONLY, 0);
        }
        std::vector<char*> argv;
        for (auto& part : command) {
            argv.push_back(part.data());
        }
        argv.push_back(nullptr);
        const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + command[0]);
        }
    }
    ~FolderUser() { Stop(); }
    FolderUser(const FolderUser&) = delete;
    FolderUser& operator=(const FolderUser&) = delete;

    pid_t pid() const { return pid_; }

    // Kills the process and waits until it has gone.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace testing_support
