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

class TrashMove final : public TreeVisit {
  public:
    TrashMove(dev_t device, std::string lowerRoot, std::string root, int& counter,
              const KeepSet& keepDirs, const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
              const platform::TrashCan& trash)
        : TreeVisit(device, std::move(root), std::move(lowerRoot), counter, keepDirs, keepFiles,
                    hooks),
          trash_(trash) {}

    // Moves what `folder` (which is closed) holds, item by item; the files
    // named in `last` wait until everything else was met.
    void MoveIn(int folder, const std::vector<std::string>& last = {}) { VisitIn(folder, last); }

  private:
    // path_ is the one without links, for the info files.
    void Visit(int parent, const char* name, bool directory, bool last) override {
        if (directory) {
            VisitFolder(parent, name);
        } else if (keepFiles_.contains(lowerPath_) || (last && resisted_)) {
            Tell(hooks_.kept, path_, false);
            Meet();
        } else {
            Move(parent, name, 1, false);
        }
    }

    void VisitFolder(int parent, const char* name) {
        if (keepDirs_.contains(lowerPath_)) {
            Tell(hooks_.kept, path_, true);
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
                Move(parent, name, 0, true);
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
        Move(parent, name, walk_.CountIn(folder), true);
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
        for (const dirent* entry; !found && (entry = readdir(listing)) != nullptr;) {
            if (IsDot(entry->d_name) || !IsDirectory(dirfd(listing), *entry)) {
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

    // One trash entry, and the `files` inside it met (and moved with it). An
    // item that vanished meanwhile counts as moved.
    void Move(int parent, const char* name, int files, bool directory) {
        const int error = trash_.Move(parent, name, path_);
        const bool moved = error == 0 || error == ENOENT;
        if (!moved) {
            Resist(error);
        } else if (directory) {
            Tell(hooks_.removed, true);
        }
        for (int i = 0; i < files; ++i) {
            if (moved) {
                Tell(hooks_.removed, false);
            }
            Meet();
        }
    }

    const platform::TrashCan& trash_;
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
    const int folder = OpenRemovableRoot(directory, id);
    if (folder < 0) {
        return;
    }
    TrashMove(id.device, AsciiLowered(directory.string()), RealPathOf(folder, directory), counter,
              keepDirs, keepFiles, hooks, trash)
        .MoveIn(folder, lastNames);
    rmdir(directory.c_str());
}
