// Starting programs without a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessOptions {
    // Run the child in a session of its own, so that it outlives us.
    bool detached = true;
    // Niceness added to the child's priority (19 = idle).
    int niceness = 0;
};

// Starts `program` with `arguments` (argv[1..]), each passed as one argument,
// never through a shell. The child's process id, or nothing when it could not start.
std::optional<pid_t> StartProcess(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  const ProcessOptions& options = {});

// The program `name` in the folders of PATH; nothing when it is in none.
std::optional<std::filesystem::path> FindProgram(std::string_view name);

// Opens an address (a web page, a file) with the desktop's handler,
// xdg-open, started detached with the address as its one argument. False
// when the address is empty or looks like an option, or xdg-open cannot be
// started.
bool OpenAddress(const std::string& address);

}  // namespace platform
