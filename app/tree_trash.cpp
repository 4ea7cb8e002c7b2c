// The installation tree moved into the trash instead of deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/tree_removal.h"
#include "app/tree_walk.h"
#include "platform/trash.h"

using namespace tree_walk;

namespace {

class TrashMove {
  public:
    TrashMove(dev_t device, std::string lowerRoot, std::string root, int& counter,
              const KeepSet& keepDirs, const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
              const platform::TrashCan& trash)
        : walk_(device),
          lowerPath_(std::move(lowerRoot)),
          path_(std::move(root)),
          counter_(counter),
          keepDirs_(keepDirs),
          keepFiles_(keepFiles),
          hooks_(hooks),
          trash_(trash) {}

    // Moves what `folder` (which is closed) holds, item by item; the files
    // named in `last` wait until everything else was met.
    void MoveIn(int folder, const std::vector<std::string>& last = {}) {
        DIR* listing = fdopendir(folder);
        if (listing == nullptr) {
            close(folder);
            resisted_ = true;
            return;
        }
        const int parent = dirfd(listing);
        KeepSet waiting;
        while (const dirent* entry = readdir(listing)) {
            if (IsDot(entry->d_name)) {
                continue;
            }
            const bool directory = IsDirectory(parent, *entry);
            if (!directory && std::find(last.begin(), last.end(), entry->d_name) != last.end()) {
                waiting.insert(entry->d_name);
            } else {
                Visit(parent, entry->d_name, directory, false);
            }
        }
        for (const auto& name : last) {
            if (waiting.contains(name)) {
                Visit(parent, name.c_str(), false, true);
            }
        }
        closedir(listing);
    }

  private:
    void Visit(int parent, const char* name, bool directory, bool last) {
        const std::size_t lowerMark = lowerPath_.size();
        const std::size_t mark = path_.size();
        lowerPath_ += '/';
        AppendLowered(lowerPath_, name);
        path_ += '/';
        path_ += name;
        if (directory) {
            VisitFolder(parent, name);
        } else if (keepFiles_.contains(lowerPath_) || (last && resisted_)) {
            Meet(1);
        } else {
            Move(parent, name, 1);
        }
        lowerPath_.resize(lowerMark);
        path_.resize(mark);
    }

    void VisitFolder(int parent, const char* name) {
        if (keepDirs_.contains(lowerPath_)) {
            return;
        }
        const int folder = walk_.OpenSubfolder(parent, name);
        if (folder < 0) {
            // Gone, or a mount point, which stays. One that cannot be listed
            // holds no file that was counted, and moves whole unless
            // something in it is kept.
            const int error = errno;
            if (error == ENOENT || error == EXDEV) {
                return;
            }
            if (KeptBelow()) {
                Resist(error);
            } else {
                Move(parent, name, 0);
            }
            return;
        }
        struct stat status {};
        if (fstat(folder, &status) == 0 && trash_.IsTrashFolder(status.st_dev, status.st_ino)) {
            close(folder);
            return;
        }
        // A folder that holds what stays cannot move whole: its other items
        // move, each as an entry of its own, so Restore still puts each back.
        if (KeptBelow() || HoldsMount(folder)) {
            MoveIn(folder);
            unlinkat(parent, name, AT_REMOVEDIR);  // fails when something inside stayed
            return;
        }
        Move(parent, name, walk_.CountIn(folder));
    }

    // Whether a configured path to keep lies below the current one.
    bool KeptBelow() const {
        const std::string prefix = lowerPath_ + '/';
        for (const KeepSet* kept : {&keepDirs_, &keepFiles_}) {
            const auto found = kept->lower_bound(prefix);
            if (found != kept->end() && found->starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    // Whether a mount point lies anywhere below `folder`: a rename would
    // carry it along.
    bool HoldsMount(int folder) const {
        DIR* listing = fdopendir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing == nullptr) {
            return false;
        }
        bool found = false;
        while (const dirent* entry = readdir(listing)) {
            if (found || IsDot(entry->d_name) || !IsDirectory(dirfd(listing), *entry)) {
                continue;
            }
            const int sub = walk_.OpenSubfolder(dirfd(listing), entry->d_name);
            found = sub < 0 ? errno == EXDEV : HoldsMount(sub);
            if (sub >= 0) {
                close(sub);
            }
        }
        closedir(listing);
        return found;
    }

    // One trash entry, and the `files` inside it met. An item that vanished
    // meanwhile counts as moved.
    void Move(int parent, const char* name, int files) {
        if (const int error = trash_.Move(parent, name, path_); error != 0 && error != ENOENT) {
            Resist(error);
        }
        Meet(files);
    }

    void Resist(int error) {
        resisted_ = true;
        if (hooks_.fileResisted) {
            hooks_.fileResisted(lowerPath_, error);
        }
    }

    void Meet(int files) {
        for (int i = 0; i < files; ++i) {
            if (hooks_.fileMet) {
                hooks_.fileMet(counter_);
            }
            ++counter_;
        }
    }

    TreeWalk walk_;
    std::string lowerPath_;
    std::string path_;  // without links, for the info files
    int& counter_;
    const KeepSet& keepDirs_;
    const KeepSet& keepFiles_;
    const TreeRemovalHooks& hooks_;
    const platform::TrashCan& trash_;
    bool resisted_ = false;  // something of the tree stays that was not kept
};

// The path of an open folder as the system resolved it.
std::string RealPathOf(int folder, const std::filesystem::path& directory) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
    if (error) {
        path = std::filesystem::canonical(directory, error);
    }
    return path.string();
}

}  // namespace

void MoveTreeToTrash(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
                     const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                     const platform::TrashCan& trash, const std::vector<std::string>& lastNames) {
    FolderId id{};
    const int folder = OpenRoot(directory, id);
    if (folder < 0) {
        return;
    }
    if (RefusalOf(id)) {
        close(folder);
        return;
    }
    TrashMove(id.device, AsciiLowered(directory.string()), RealPathOf(folder, directory), counter,
              keepDirs, keepFiles, hooks, trash)
        .MoveIn(folder, lastNames);
    rmdir(directory.c_str());
}
