#include "app/uninstall_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/codepage.h"
#include "platform/folders.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Room for "-<time>-<n>.log" within a file name's 255 bytes.
constexpr std::size_t kGameNameLimit = 200;
// Only the start's few lines come before the log opens; a log that never
// opens (a run that removed nothing) must not grow without end.
constexpr std::size_t kWaitingLimit = 256;
constexpr int kNameTries = 100;

std::tm UtcOf(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return utc;
}

bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// A file name may hold a line feed: written as it is, it would forge a line.
std::string StampedLine(std::string_view line) {
    const std::tm utc = UtcOf(std::chrono::system_clock::now());
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    std::string text = stamp;
    for (const char c : line) {
        if (IsControl(c)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\n";
}

// The missing folders of `path`, each for the user alone, as XDG asks.
void MakeFolders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        mkdir(partial.c_str(), kFolderMode);
    }
}

// The log folder, opened; a link, or a folder of another user, is refused.
int OpenLogFolder(const std::filesystem::path& folder) {
    MakeFolders(folder);
    const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (opened >= 0 && (fstat(opened, &status) != 0 || status.st_uid != geteuid())) {
        close(opened);
        errno = EPERM;
        return -1;
    }
    if (opened >= 0 && (status.st_mode & 077) != 0) {
        fchmod(opened, kFolderMode);
    }
    return opened;
}

// A file the user named: a regular file of the user's own, never through a
// link, so that the log cannot be steered into someone else's file.
int OpenNamedFile(const std::filesystem::path& path) {
    const int opened =
        open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             kFileMode);
    struct stat status {};
    if (opened >= 0 &&
        (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())) {
        close(opened);
        errno = EPERM;
        return -1;
    }
    return opened;
}

// A new file in the log folder, so that each run has a log of its own: two
// runs in the same second get "-2" and so on. `path` is where it is, or the
// folder when that cannot be opened.
int OpenNewLog(std::u16string_view game, std::filesystem::path& path) {
    const std::filesystem::path folderPath = LogFolder();
    path = folderPath;
    const int folder = OpenLogFolder(folderPath);
    if (folder < 0) {
        return -1;
    }
    const std::string name = LogFileName(game, std::chrono::system_clock::now());
    const std::string stem = name.substr(0, name.size() - std::strlen(".log"));
    int opened = -1;
    for (int n = 1; n <= kNameTries && opened < 0; ++n) {
        const std::string tried = n == 1 ? name : stem + "-" + std::to_string(n) + ".log";
        path = folderPath / tried;
        opened = openat(folder, tried.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (opened < 0 && errno != EEXIST) {
            break;
        }
    }
    const int error = errno;
    close(folder);
    errno = error;
    return opened;
}

}  // namespace

std::string ReasonOf(int error) {
    return std::generic_category().message(error);
}

std::filesystem::path LogFolder() {
    return platform::StateHome() / "uninst";
}

std::string LogFileName(std::u16string_view game, std::chrono::system_clock::time_point time) {
    std::string name(platform::Utf8Prefix(platform::Utf16ToUtf8(game), kGameNameLimit));
    for (char& c : name) {
        if (c == '/' || IsControl(c)) {
            c = '_';
        }
    }
    if (name.empty() || name == "." || name == "..") {
        name = "_";
    }
    const std::tm utc = UtcOf(time);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return name + "-" + stamp + ".log";
}

UninstallLog::~UninstallLog() {
    if (file_ >= 0) {
        close(file_);
    }
}

bool UninstallLog::Open(const std::optional<std::filesystem::path>& file,
                        std::u16string_view game) {
    const std::lock_guard hold(lock_);
    if (file_ >= 0 || failed_) {
        return file_ >= 0;
    }
    if (file) {
        std::error_code error;
        path_ = std::filesystem::absolute(*file, error);
        file_ = OpenNamedFile(path_);
    } else {
        file_ = OpenNewLog(game, path_);
    }
    if (file_ < 0) {
        Fail(errno);
        return false;
    }
    for (const auto& line : waiting_) {
        Append(line);
    }
    waiting_.clear();
    return !failed_;
}

std::filesystem::path UninstallLog::Path() const {
    const std::lock_guard hold(lock_);
    return file_ >= 0 ? path_ : std::filesystem::path();
}

void UninstallLog::Write(std::string_view line) {
    std::string text = StampedLine(line);
    const std::lock_guard hold(lock_);
    if (failed_) {
        return;
    }
    if (file_ < 0) {
        if (waiting_.size() < kWaitingLimit) {
            waiting_.push_back(std::move(text));
        }
        return;
    }
    Append(text);
}

// One write per line where the system allows it, so that lines of threads
// never mix.
void UninstallLog::Append(const std::string& text) {
    for (std::size_t done = 0; done < text.size() && !failed_;) {
        const ssize_t put = write(file_, text.data() + done, text.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put == 0 || errno != EINTR) {
            Fail(put == 0 ? EIO : errno);
        }
    }
}

void UninstallLog::Fail(int error) {
    std::fprintf(stderr, "uninst: the uninstall log cannot be written: %s: %s\n", path_.c_str(),
                 ReasonOf(error).c_str());
    failed_ = true;
    waiting_.clear();
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
}
