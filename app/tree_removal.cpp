#include "app/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/tree_walk.h"
#include "platform/folders.h"

using namespace tree_walk;

namespace {

std::optional<FolderId> IdOf(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

// Gives the owner write permission on a regular file of ours, as clearing the
// read-only attribute would; the descriptor pins the file, so a link swapped in
// meanwhile is not followed.
void GiveOwnerWritePermission(int parent, const char* name) {
    const int file = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return;
    }
    struct stat status {};
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
        const std::string self = "/proc/self/fd/" + std::to_string(file);
        chmod(self.c_str(), (status.st_mode & 07777) | S_IWUSR);
    }
    close(file);
}

// A file that is gone already, taken by another removal of the same tree
// after the listing, has not resisted: it is removed as well. errno tells
// why otherwise.
bool Unlink(int parent, const char* name) {
    return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
}

// As DeleteFileW is tried again once the read-only attribute is cleared.
bool UnlinkWritable(int parent, const char* name) {
    if (Unlink(parent, name)) {
        return true;
    }
    GiveOwnerWritePermission(parent, name);
    return Unlink(parent, name);
}

using PlanVisitor = std::function<void(const PlannedEntry&)>;

// The dry run's walk: the entries DeleteTree would meet, in the order a
// sequential removal meets them; nothing is removed, no hook is told.
class TreePlan final : public TreeVisit {
  public:
    TreePlan(dev_t device, const std::filesystem::path& root, const KeepSet& keepDirs,
             const KeepSet& keepFiles, const PlanVisitor& plan)
        : TreeVisit(device, root.string(), AsciiLowered(root.string()), unused_, keepDirs,
                    keepFiles, noHooks_),
          plan_(plan) {}

    void PlanIn(int folder) { VisitIn(folder); }

  private:
    void Visit(int parent, const char* name, bool directory, bool /*last*/) override {
        if (directory) {
            PlanFolder(parent, name);
        } else {
            PlanFile(parent, name, keepFiles_.contains(lowerPath_));
        }
    }

    void PlanFolder(int parent, const char* name) {
        if (keepDirs_.contains(lowerPath_)) {
            plan_({path_, true, true, 0});
        } else if (const int sub = walk_.OpenSubfolder(parent, name); sub >= 0) {
            PlanIn(sub);
            plan_({path_, true, false, 0});
        }
    }

    void PlanFile(int parent, const char* name, bool keep) {
        struct stat status {};
        const bool sized = !keep && fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        plan_({path_, false, keep, sized ? static_cast<std::uintmax_t>(status.st_size) : 0});
    }

    static inline int unused_ = 0;
    static inline const TreeRemovalHooks noHooks_{};
    const PlanVisitor& plan_;
};

// A folder of the tree being removed. Its descriptor stays open until
// everything under it has gone: its subfolders are removed through it (and,
// at the root, the last files).
struct Folder {
    Folder* parent;  // none at the root
    std::string name;
    std::string path;
    std::string lowerPath;
    int descriptor;
    // Its own listing (with its files), and each subfolder that has not gone yet.
    std::atomic<int> outstanding{1};
};

// The files of one folder in inode order, which is mostly the order of their
// blocks on disk. The workers take them one at a time, oldest run first, so
// that the files removed at once lie side by side and the disk can merge the
// discards of their blocks.
struct FileRun {
    struct File {
        ino_t inode;
        std::string name;
    };
    FileRun(Folder* in, std::vector<File> sorted)
        : folder(in), files(std::move(sorted)), left(files.size()) {}
    bool Taken() const { return next.load(std::memory_order_relaxed) >= files.size(); }

    Folder* folder;
    const std::vector<File> files;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> left;  // not removed yet
};

// DeleteTree's walk on a bounded pool: each worker lists the folders it is
// handed, depth first, and hands the subfolders it meets to idle workers
// while the queue is short; the files of listed folders are removed by
// whichever workers are free, before any further folder is listed. Hooks are called one at a time,
// and the counter grows under the same lock, so the hooks need not be safe for threads and the
// progress they see never goes back.
class ParallelRemoval {
  public:
    ParallelRemoval(dev_t device, int& counter, const KeepSet& keepDirs, const KeepSet& keepFiles,
                    const TreeRemovalHooks& hooks, const std::vector<std::string>& last)
        : walk_(device),
          counter_(counter),
          keepDirs_(keepDirs),
          keepFiles_(keepFiles),
          hooks_(hooks),
          last_(last),
          workers_(RemovalWorkers(device)) {}

    // Removes what `folder` (the root, closed afterwards) holds.
    void RemoveIn(int folder, const std::filesystem::path& root) {
        queue_.push_back(
            new Folder{nullptr, {}, root.string(), AsciiLowered(root.string()), folder});
        Work();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    // Removes files of the oldest run, or else lists a folder from the
    // queue, until the whole tree is done.
    void Work() {
        for (;;) {
            std::unique_lock hold(queueLock_);
            ++idle_;
            freed_.notify_all();  // a starved worker may be the last busy one now
            queued_.wait(hold, [this] { return done_ || HasFiles() || !queue_.empty(); });
            --idle_;
            if (done_) {
                return;
            }
            // Not HasFiles() again: other workers take files without the
            // lock, so the run may have run out meanwhile, and then this
            // worker finds nothing in it and comes back.
            if (!runs_.empty()) {
                const std::shared_ptr<FileRun> run = runs_.front();
                StartWorker();  // so that a big folder grows the pool as well
                hold.unlock();
                RemoveFrom(*run);
            } else {
                Folder* folder = queue_.front();
                queue_.pop_front();
                hold.unlock();
                List(folder, false);
            }
        }
    }

    // Whether a run has files left to take; under queueLock_.
    bool HasFiles() {
        while (!runs_.empty() && runs_.front()->Taken()) {
            runs_.pop_front();
        }
        return !runs_.empty();
    }

    // Starts a worker when none is idle and the pool is not full; false when
    // none could be started. Under queueLock_.
    bool StartWorker() {
        if (idle_ == 0 && threads_.size() + 1 < workers_) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                return false;  // no more threads: the workers there are do it
            }
        }
        return true;
    }

    // Queues `folder` for another worker when the queue is short, starting a
    // worker when none is idle. False when this worker should go on itself.
    bool HandOff(Folder* folder) {
        const std::lock_guard hold(queueLock_);
        if (queue_.size() >= 2 * workers_ || !StartWorker()) {
            return false;
        }
        queue_.push_back(folder);
        queued_.notify_one();
        return true;
    }

    // Offers the files of `run` to the workers, which take the oldest run's
    // first.
    void Share(const std::shared_ptr<FileRun>& run) {
        const std::lock_guard hold(queueLock_);
        runs_.push_back(run);
        StartWorker();
        queued_.notify_all();
    }

    // Takes files of `run` until none is left to take; the one that removes
    // its last file ends the listing's piece of the folder.
    void RemoveFrom(FileRun& run) {
        std::string path;
        std::string lowerPath;
        for (std::size_t i = 0; (i = run.next.fetch_add(1)) < run.files.size();) {
            // The folder stays while a file of it is taken and not removed.
            const Folder& folder = *run.folder;
            const std::string& name = run.files[i].name;
            path.assign(folder.path).append(1, '/').append(name);
            lowerPath.assign(folder.lowerPath).append(1, '/');
            AppendLowered(lowerPath, name);
            RemoveFile(folder.descriptor, name.c_str(), path, lowerPath,
                       keepFiles_.contains(lowerPath));
            if (run.left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                Finish(run.folder);
            }
        }
    }

    // Enters the subfolders of `folder` and shares its files; the folder goes
    // when the last of its files and subfolders has. A worker listing a
    // subfolder on its own (`nested`, the queue was full) takes part in its
    // files before it lists on, or the folders it has listed would hold
    // their descriptors until it is done with their parent.
    void List(Folder* folder, bool nested) {
        const int copy =
            Retrying([folder] { return fcntl(folder->descriptor, F_DUPFD_CLOEXEC, 0); });
        DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
        if (listing == nullptr) {
            resisted_ = true;
        }
        std::string path = folder->path + '/';
        std::string lowerPath = folder->lowerPath + '/';
        const std::size_t mark = path.size();
        const std::size_t lowerMark = lowerPath.size();
        std::vector<FileRun::File> files;
        while (const dirent* entry = listing == nullptr ? nullptr : readdir(listing)) {
            if (IsDot(entry->d_name)) {
                continue;
            }
            const bool directory = IsDirectory(folder->descriptor, *entry);
            if (folder->parent == nullptr && !directory && IsLast(entry->d_name)) {
                waiting_.insert(entry->d_name);  // only the root's worker lists the root
                continue;
            }
            if (!directory) {
                files.push_back({entry->d_ino, entry->d_name});
                continue;
            }
            path.resize(mark);
            path += entry->d_name;
            lowerPath.resize(lowerMark);
            AppendLowered(lowerPath, entry->d_name);
            Enter(folder, entry->d_name, path, lowerPath);
        }
        if (listing != nullptr) {
            closedir(listing);
            Released();
        }
        if (files.empty()) {
            Finish(folder);
            return;
        }
        std::sort(files.begin(), files.end(),
                  [](const auto& a, const auto& b) { return a.inode < b.inode; });
        const auto run = std::make_shared<FileRun>(folder, std::move(files));
        Share(run);
        if (nested) {
            RemoveFrom(*run);
        }
    }

    bool IsLast(const char* name) const {
        return std::find(last_.begin(), last_.end(), name) != last_.end();
    }

    void Enter(Folder* parent, const char* name, const std::string& path,
               const std::string& lowerPath) {
        if (keepDirs_.contains(lowerPath)) {
            const std::lock_guard hold(hookLock_);
            Tell(hooks_.kept, path, true);
            return;
        }
        const int sub = Retrying([&] { return walk_.OpenSubfolder(parent->descriptor, name); });
        if (sub < 0) {
            if (errno != ENOENT && errno != EXDEV) {
                const int error = errno;
                resisted_ = true;
                const std::lock_guard hold(hookLock_);
                Tell(hooks_.folderResisted, path, error);
            }
            return;
        }
        ++parent->outstanding;
        auto* folder = new Folder{parent, name, path, lowerPath, sub};
        if (!HandOff(folder)) {
            List(folder, true);
        }
    }

    // Opens a descriptor; when the process has none left, waits for the other
    // workers to close some, unless every busy one is waiting as well.
    template <typename Open>
    int Retrying(const Open& open) {
        for (;;) {
            const int descriptor = open();
            if (descriptor >= 0 || (errno != EMFILE && errno != ENFILE) || !AwaitDescriptors()) {
                return descriptor;
            }
        }
    }

    // False when no other worker is busy and not waiting, so none would
    // close a descriptor: the caller gives up, as a sequential walk would.
    bool AwaitDescriptors() {
        const int error = errno;
        std::unique_lock hold(queueLock_);
        if (starved_ + 1 >= Busy()) {
            errno = error;
            return false;
        }
        ++starved_;
        const auto seen = released_;
        freed_.wait(hold, [&] { return released_ != seen || starved_ >= Busy(); });
        --starved_;
        return true;
    }

    // The workers with a folder in hand; under queueLock_.
    std::size_t Busy() const { return threads_.size() + 1 - idle_; }

    void Close(int descriptor) {
        close(descriptor);
        Released();
    }

    void Released() {
        const std::lock_guard hold(queueLock_);
        ++released_;
        if (starved_ > 0) {
            freed_.notify_all();
        }
    }

    void RemoveFile(int parent, const char* name, std::string_view path, std::string_view lowerPath,
                    bool keep) {
        const bool removed = !keep && UnlinkWritable(parent, name);
        const int error = errno;
        resisted_ = resisted_ || (!keep && !removed);
        const std::lock_guard hold(hookLock_);
        if (keep) {
            Tell(hooks_.kept, path, false);
        } else if (removed) {
            Tell(hooks_.removed, false);
        } else {
            Tell(hooks_.fileResisted, lowerPath, path, error);
        }
        Tell(hooks_.fileMet, counter_);
        ++counter_;
    }

    // One outstanding piece of `folder` is done; when it was the last, the
    // folder goes, and so on upwards.
    void Finish(Folder* folder) {
        while (folder->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const std::unique_ptr<Folder> done(folder);
            if (folder->parent == nullptr) {
                RemoveLast(*folder);
                Close(folder->descriptor);
                const std::lock_guard hold(queueLock_);
                done_ = true;
                queued_.notify_all();
                return;
            }
            Close(folder->descriptor);
            if (unlinkat(folder->parent->descriptor, folder->name.c_str(), AT_REMOVEDIR) == 0) {
                const std::lock_guard hold(hookLock_);  // not when something stayed
                Tell(hooks_.removed, true);
            }
            folder = folder->parent;
        }
    }

    // The files of `last` in the root, once everything else has been met;
    // they stay when anything resisted.
    void RemoveLast(const Folder& root) {
        for (const auto& name : last_) {
            if (waiting_.contains(name)) {
                const std::string path = root.path + '/' + name;
                const std::string lowerPath = root.lowerPath + '/' + AsciiLowered(name);
                RemoveFile(root.descriptor, name.c_str(), path, lowerPath,
                           resisted_ || keepFiles_.contains(lowerPath));
            }
        }
    }

    const TreeWalk walk_;
    int& counter_;  // under hookLock_
    const KeepSet& keepDirs_;
    const KeepSet& keepFiles_;
    const TreeRemovalHooks& hooks_;
    const std::vector<std::string>& last_;
    const unsigned workers_;
    std::mutex hookLock_;
    std::atomic<bool> resisted_ = false;          // something of the tree stays that was not kept
    std::set<std::string, std::less<>> waiting_;  // the last files found in the root
    std::mutex queueLock_;                        // guards what follows
    std::condition_variable queued_;
    std::deque<Folder*> queue_;
    std::deque<std::shared_ptr<FileRun>> runs_;  // the oldest first
    std::vector<std::thread> threads_;
    std::condition_variable freed_;  // descriptors were closed
    std::size_t idle_ = 0;
    std::size_t starved_ = 0;  // workers waiting for descriptors
    std::uint64_t released_ = 0;
    bool done_ = false;
};

struct ProtectedFolder {
    FolderId id;
    std::string reason;
};

void Protect(std::vector<ProtectedFolder>& folders, const std::filesystem::path& path,
             const std::string& reason) {
    if (const auto id = IdOf(path)) {
        folders.push_back({*id, reason + " " + path.string()});
    }
}

// The folders of the user, and every folder that holds one of them.
void ProtectWithParents(std::vector<ProtectedFolder>& folders, const std::filesystem::path& path,
                        const std::string& reason) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) {
        return;
    }
    Protect(folders, real, reason);
    for (auto parent = real.parent_path(); parent != parent.parent_path();
         parent = parent.parent_path()) {
        Protect(folders, parent, "包含" + reason + " " + real.string() + " 的文件夹");
    }
}

constexpr std::array kSystemFolders = {
    "/bin",
    "/boot",
    "/dev",
    "/etc",
    "/home",
    "/lib",
    "/lib32",
    "/lib64",
    "/libx32",
    "/media",
    "/mnt",
    "/opt",
    "/proc",
    "/root",
    "/run",
    "/sbin",
    "/srv",
    "/sys",
    "/tmp",
    "/usr",
    "/var",
    "/usr/bin",
    "/usr/games",
    "/usr/include",
    "/usr/lib",
    "/usr/lib32",
    "/usr/lib64",
    "/usr/libexec",
    "/usr/local",
    "/usr/sbin",
    "/usr/share",
    "/usr/src",
    "/usr/local/bin",
    "/usr/local/games",
    "/usr/local/lib",
    "/usr/local/sbin",
    "/usr/local/share",
    "/var/cache",
    "/var/games",
    "/var/lib",
    "/var/log",
    "/var/opt",
    "/var/tmp",
};

std::vector<ProtectedFolder> ProtectedFolders() {
    std::vector<ProtectedFolder> folders;
    Protect(folders, "/", "文件系统的根目录");
    for (const char* system : kSystemFolders) {
        Protect(folders, system, "系统文件夹");
    }
    ProtectWithParents(folders, platform::HomeFolder(), "主目录");
    for (const auto& folder : platform::UserFolders()) {
        ProtectWithParents(folders, folder, "用户文件夹");
    }
    return folders;
}

}  // namespace

std::optional<std::string> tree_walk::RefusalOf(const FolderId& id) {
    for (const auto& folder : ProtectedFolders()) {
        if (folder.id == id) {
            return folder.reason;
        }
    }
    return std::nullopt;
}

std::string AsciiLowered(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    AppendLowered(lowered, text);
    return lowered;
}

std::optional<std::string> RefusalReason(const std::filesystem::path& directory) {
    const auto id = IdOf(directory);
    return id ? RefusalOf(*id) : std::nullopt;
}

int CountFiles(const std::filesystem::path& directory) {
    FolderId id{};
    const int folder = OpenRoot(directory, id);
    return folder < 0 ? 0 : TreeWalk(id.device).CountIn(folder);
}

bool HoldsFolderOf(const std::filesystem::path& directory, const KeepSet& folders) {
    FolderId id{};
    const int folder = folders.empty() ? -1 : OpenRoot(directory, id);
    if (folder < 0) {
        return false;
    }
    std::string lowerPath = AsciiLowered(directory.string());
    return TreeWalk(id.device).FindIn(folder, lowerPath, folders);
}

void DeleteTree(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
                const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                const std::vector<std::string>& lastNames) {
    FolderId id{};
    if (const int folder = OpenRemovableRoot(directory, id); folder >= 0) {
        ParallelRemoval(id.device, counter, keepDirs, keepFiles, hooks, lastNames)
            .RemoveIn(folder, directory);
    }
    if (rmdir(directory.c_str()) == 0) {
        Tell(hooks.removed, true);
    }
}

void PlanTree(const std::filesystem::path& directory, const KeepSet& keepDirs,
              const KeepSet& keepFiles, const PlanVisitor& visit) {
    FolderId id{};
    if (const int folder = OpenRemovableRoot(directory, id); folder >= 0) {
        TreePlan(id.device, directory, keepDirs, keepFiles, visit).PlanIn(folder);
    }
}
