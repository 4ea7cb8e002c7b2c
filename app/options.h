// The command line: the installation folder and the options that launchers,
// package managers and players give.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct UninstallOptions {
    // Empty for the launcher, which finds the folder itself.
    std::string installDir{};
    bool unattended = false;
    bool trash = false;
    // Nothing when the player or the launcher did not say.
    std::optional<bool> keepSaves{};
    bool dryRun = false;
    std::optional<std::filesystem::path> logFile{};
    bool help = false;

    // Without a window: asked for, or implied by a dry run.
    bool Windowless() const { return unattended || dryRun; }
    // The options again, as the launcher passes them on to its copy.
    std::vector<std::string> Arguments() const;
};

// Why a command line was refused, for stderr after "uninst: ".
struct UsageError {
    std::string message;
};

// Every argument that is not an option belongs to the folder, joined with
// single blanks as the Windows command line was; after "--" everything does.
std::variant<UninstallOptions, UsageError> ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
std::string UsageText();

// The exit statuses of the uninstaller, which launchers rely on.
enum ExitStatus : int {
    kExitDone = 0,
    kExitUsageOrConfig = 1,
    kExitRefusedFolder = 2,
    kExitGameRunning = 3,
    kExitFilesResisted = 4,
    kExitNoTrash = 5,
    kExitAlreadyRunning = 6,
};
