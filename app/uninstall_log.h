// The record of an uninstall: what the configuration asked for, what was
// removed, kept or resisted, and what each event report came to. Each line is
// written to the file the moment it is made, so a run killed on the way
// leaves its log up to that point. The worker and the report threads write at
// once. A log that cannot be written never stops the uninstall: that is said
// once on stderr and the lines are dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UninstallLog {
  public:
    UninstallLog() = default;
    UninstallLog(const UninstallLog&) = delete;
    UninstallLog& operator=(const UninstallLog&) = delete;
    ~UninstallLog();

    // Opens `file` (appended to, made with mode 0600, never through a link),
    // or when none a new file LogFileName(game, now) in LogFolder(). The
    // lines written before are written first. False when it cannot be opened.
    bool Open(const std::optional<std::filesystem::path>& file, std::u16string_view game);
    // Where the log is written; empty until it is open.
    std::filesystem::path Path() const;
    // One line, stamped with the UTC time. Until Open it waits in memory; once
    // the log could not be opened or written it is dropped.
    void Write(std::string_view line);

  private:
    void Append(const std::string& text);
    void Fail(int error);

    mutable std::mutex lock_;
    int file_ = -1;
    bool failed_ = false;
    std::filesystem::path path_;
    std::vector<std::string> waiting_;  // stamped lines made before Open
};

// The system's reason for an errno value, as strerror gives it.
std::string ReasonOf(int error);

// $XDG_STATE_HOME/uninst (~/.local/state/uninst).
std::filesystem::path LogFolder();

// "<game>-<YYYYMMDDThhmmssZ>.log", the game's name made a file name: "/", NUL
// and control characters become "_", "." and ".." become "_", and a long name
// is cut (between characters) so that the whole stays within a name's limit.
std::string LogFileName(std::u16string_view game, std::chrono::system_clock::time_point time);
