// Starting programs without a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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

// The arguments after the program name joined with single blanks, as the
// Windows command line of the program; empty when there are none.
std::string JoinCommandLine(int argc, const char* const* argv);

}  // namespace platform
