#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/operation.h"
#include "platform/registry/reg_text.h"

namespace platform::registry {
namespace {

namespace fs = std::filesystem;

LSTATUS StatusOfErrno(int error) {
    return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED
                                                               : ERROR_WRITE_FAULT;
}

// `size` is the file's size when it was opened; a file that grew since is
// still read to its end.
bool ReadAll(int fd, std::size_t size, std::string& text) {
    text.resize(size + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            text.resize(text.size() * 2);
        }
        const ssize_t n = read(fd, text.data() + filled, text.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            text.resize(filled);
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Root that makes a file or folder inside a folder of another user gives it
// to that user, who could replace it anyway: a user's hive, its lock file and
// its folders stay the user's own when root writes them. Best effort: the
// write itself does not depend on it.
void GiveToFolderOwner(int fd, const fs::path& folder) {
    struct stat owner {};
    if (fd >= 0 && geteuid() == 0 && stat(folder.c_str(), &owner) == 0 && owner.st_uid != 0) {
        [[maybe_unused]] const int ignored = fchown(fd, owner.st_uid, owner.st_gid);
    }
}

// The folder and its missing parents, made with `mode`.
bool MakeFolders(const fs::path& folder, mode_t mode) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        errno = ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    if (folder.parent_path() != folder && !MakeFolders(folder.parent_path(), mode)) {
        return false;
    }
    if (mkdir(folder.c_str(), mode) != 0) {
        return errno == EEXIST;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    GiveToFolderOwner(fd, folder.parent_path());
    if (fd >= 0) {
        close(fd);
    }
    return true;
}

// The nearest folder at or above `folder` that exists.
fs::path ExistingFolder(fs::path folder) {
    struct stat st {};
    while (stat(folder.c_str(), &st) != 0 && folder.parent_path() != folder) {
        folder = folder.parent_path();
    }
    return folder;
}

bool MayReplace(const fs::path& file) {
    if (file.empty()) {
        return false;
    }
    if (faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) == 0 &&
        faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;  // a read-only hive stays as it is
    }
    return faccessat(AT_FDCWD, ExistingFolder(file.parent_path()).c_str(), W_OK | X_OK,
                     AT_EACCESS) == 0;
}

void SyncFolder(const fs::path& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The lock file, like the hive but never open to other users: one that any
// user could open would let any of them hold every writer up for good.
int OpenLockFile(const fs::path& file, mode_t hiveMode) {
    const int fd =
        open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, hiveMode & 0640);
    if (fd >= 0) {
        GiveToFolderOwner(fd, file.parent_path());
        return fd;
    }
    return errno == EEXIST ? open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
}

// flock on a file beside the hive: the hive itself is replaced by every write.
class FileLock {
  public:
    FileLock(const fs::path& file, mode_t hiveMode) : fd_(OpenLockFile(file, hiveMode)) {
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0 && error_ == 0) {
            error_ = errno;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int error() const { return error_; }

  private:
    int fd_;
    int error_ = 0;
};

// The temporary files of `hive` (".user.reg.XXXXXX", as WriteTemporary makes
// them) that a writer killed before its rename left behind. Only the holder
// of the lock may have one in the making.
void RemoveLeftovers(const fs::path& hive) {
    const std::string prefix = "." + hive.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(hive.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        const bool isTemporary =
            name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](unsigned char c) { return std::isalnum(c) != 0; });
        if (isTemporary && entry.symlink_status(error).type() == fs::file_type::regular) {
            unlink(entry.path().c_str());
        }
    }
}

// The hive this thread last checked, and in which of its operations.
struct Checked {
    const Hive* hive;
    std::uint64_t operation;
};
thread_local std::vector<Checked> checkedHives;

Checked* CheckedEntry(const Hive* hive) {
    for (auto& entry : checkedHives) {
        if (entry.hive == hive) {
            return &entry;
        }
    }
    return &checkedHives.emplace_back(Checked{hive, 0});
}

}  // namespace

struct StagedWrite {
    std::unique_lock<std::mutex> guard;
    std::unique_ptr<FileLock> fileLock;
    std::string temp;  // the written temporary file; empty when nothing is to be stored
    int fd = -1;
};

LSTATUS WriteHives(const std::vector<HiveChange>& changes, std::size_t& failed) {
    std::vector<StagedWrite> staged(changes.size());
    // Runs `step` on each change in order until one fails.
    const auto each = [&](const auto& step) {
        for (failed = 0; failed < changes.size(); ++failed) {
            if (const LSTATUS status = step(failed); status != ERROR_SUCCESS) {
                return status;
            }
        }
        return ERROR_SUCCESS;
    };
    LSTATUS status =
        each([&](std::size_t i) { return changes[i].hive->Stage(changes[i].change, staged[i]); });
    if (status == ERROR_SUCCESS) {
        status = each([&](std::size_t i) { return changes[i].hive->Commit(staged[i]); });
    }
    if (status != ERROR_SUCCESS) {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            changes[i].hive->Abandon(staged[i]);
        }
    }
    return status;
}

LSTATUS ChangeCopy(const Key& tree, const ChangeTree& change, LSTATUS refusal) {
    Key copy = tree;
    bool changed = false;
    const LSTATUS result = change(copy, changed);
    return result != ERROR_SUCCESS || !changed ? result : refusal;
}

Hive::Hive(HiveSettings settings) : settings_(std::move(settings)) {
    Forget(Status::Missing);
}

Hive::~Hive() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

LSTATUS Hive::Check(const ChangeTree& change) {
    std::lock_guard lock(mutex_);
    RefreshOnce();
    return ChangeCopy(tree_, change, Refusal());
}

LSTATUS Hive::Write(const ChangeTree& change) {
    std::size_t failed = 0;
    return WriteHives({{this, change}}, failed);
}

LSTATUS Hive::Stage(const ChangeTree& change, StagedWrite& staged) {
    staged.guard = std::unique_lock(mutex_);
    RefreshOnce();
    if (const LSTATUS refusal = Refusal(); refusal != ERROR_SUCCESS) {
        return ChangeCopy(tree_, change, refusal);
    }
    if (status_ == Status::Missing) {
        // Make no folder and no lock file for a change that stores nothing.
        Key copy = tree_;
        bool changed = false;
        const LSTATUS result = change(copy, changed);
        if (result != ERROR_SUCCESS || !changed) {
            return result;
        }
    }
    if (!MakeFolders(path_.parent_path(), settings_.folderMode)) {
        return ChangeCopy(tree_, change, StatusOfErrno(errno));
    }
    staged.fileLock = std::make_unique<FileLock>(path_.string() + ".lock", settings_.fileMode);
    if (staged.fileLock->error() != 0) {
        return ChangeCopy(tree_, change, StatusOfErrno(staged.fileLock->error()));
    }
    // Another process may have written since we looked; a file that is
    // still the one the tree came from is not read again.
    Refresh();
    if (status_ == Status::Broken) {
        return ChangeCopy(tree_, change, brokenStatus_);
    }
    bool changed = false;
    const LSTATUS result = change(tree_, changed);
    ++generation_;  // keys may have moved
    if (result != ERROR_SUCCESS || !changed) {
        return result;  // on failure, Abandon has the tree read again
    }
    RemoveLeftovers(path_);
    return WriteTemporary(staged);
}

LSTATUS Hive::Commit(StagedWrite& staged) {
    if (staged.temp.empty()) {
        return ERROR_SUCCESS;  // nothing changed
    }
    if (rename(staged.temp.c_str(), path_.c_str()) != 0) {
        return StatusOfErrno(errno);
    }
    staged.temp.clear();
    SyncFolder(path_.parent_path());
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = std::exchange(staged.fd, -1);
    fstat(fd_, &identity_);
    status_ = Status::Loaded;
    stale_ = false;
    return ERROR_SUCCESS;
}

void Hive::Abandon(StagedWrite& staged) {
    if (!staged.guard.owns_lock()) {
        return;
    }
    if (!staged.temp.empty()) {
        unlink(staged.temp.c_str());
        staged.temp.clear();
    }
    if (staged.fd >= 0) {
        close(std::exchange(staged.fd, -1));
    }
    stale_ = true;  // the tree may hold what the file does not
    ++generation_;
}

bool Hive::MayWrite() {
    std::lock_guard lock(mutex_);
    RefreshOnce();
    return Refusal() == ERROR_SUCCESS;
}

void Hive::RefreshOnce() {
    const std::uint64_t operation = CurrentOperation();
    Checked* checked = CheckedEntry(this);
    if (operation != 0 && checked->operation == operation) {
        return;
    }
    Refresh();
    checked->operation = operation;
}

void Hive::Refresh() {
    const std::optional<fs::path> path = settings_.locate();
    if (!path) {
        path_.clear();
        Forget(Status::Missing);
        return;
    }
    if (*path != path_) {
        path_ = *path;
        stale_ = true;
    }
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (status_ != Status::Missing || stale_) {
            Forget(Status::Missing);
        }
        return;
    }
    if (!stale_ && status_ != Status::Missing && SameFileVersion(st, identity_)) {
        return;
    }
    Load();
}

void Hive::Load() {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        Forget(Status::Missing);
        return;
    }
    std::string problem;
    struct stat st {};
    auto text = std::make_shared<std::string>();
    Key tree;
    ParseError error;
    brokenStatus_ = ERROR_BADDB;
    if (fd < 0) {
        const int openError = errno;
        problem = std::strerror(openError);
        brokenStatus_ =
            StatusOfErrno(openError) == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_BADDB;
        stat(path_.c_str(), &st);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (!ReadAll(fd, static_cast<std::size_t>(st.st_size), *text)) {
        problem = std::strerror(errno);
    } else if (!ParseHiveText(text, settings_.rootName, tree, error)) {
        problem = "line " + std::to_string(error.line) + ": " + error.message;
    }
    Forget(problem.empty() ? Status::Loaded : Status::Broken);
    fd_ = fd;
    identity_ = st;
    if (!problem.empty()) {
        Report(problem);
        return;
    }
    tree_ = std::move(tree);
    if (settings_.addVolatileKeys != nullptr) {
        settings_.addVolatileKeys(tree_);
    }
}

// An empty tree, as a hive without a file has.
void Hive::Forget(Status status) {
    ++generation_;
    tree_ = Key{};
    if (settings_.addVolatileKeys != nullptr) {
        settings_.addVolatileKeys(tree_);
    }
    status_ = status;
    stale_ = false;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    identity_ = {};
}

void Hive::Report(const std::string& problem) {
    if (reported_ && SameFileVersion(*reported_, identity_)) {
        return;
    }
    reported_ = identity_;
    std::fprintf(stderr, "registry: %s: %s; the hive reads as empty and is not written\n",
                 path_.c_str(), problem.c_str());
}

LSTATUS Hive::Refusal() {
    if (status_ == Status::Broken) {
        return brokenStatus_;
    }
    return MayReplace(path_) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Writes the tree to a synced temporary file beside the hive file.
LSTATUS Hive::WriteTemporary(StagedWrite& staged) {
    const auto text =
        WriteHiveText(tree_, settings_.rootName, static_cast<std::size_t>(identity_.st_size));
    std::string temp =
        (path_.parent_path() / ("." + path_.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return StatusOfErrno(errno);
    }
    // An existing hive keeps its mode and its owner (root may write a user's hive).
    const bool existed = status_ == Status::Loaded;
    const mode_t mode = existed ? identity_.st_mode & 07777 : settings_.fileMode;
    if (!existed) {
        GiveToFolderOwner(fd, path_.parent_path());
    }
    const bool owned =
        !existed || geteuid() != 0 || fchown(fd, identity_.st_uid, identity_.st_gid) == 0;
    if (!owned || fchmod(fd, mode) != 0 || !WriteAll(fd, *text) || fsync(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        close(fd);
        return StatusOfErrno(error);
    }
    staged.temp = std::move(temp);
    staged.fd = fd;
    return ERROR_SUCCESS;
}

}  // namespace platform::registry
