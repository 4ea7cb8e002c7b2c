// What the walks of the installation tree share (removal, the trash): entries
// by directory descriptor, types without following a link, subfolders only on
// the tree's own file system. Internal to the tree walks.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tree_removal.h"

namespace tree_walk {

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

// "." and "..".
bool IsDot(const char* name);

void AppendLowered(std::string& to, std::string_view text);

// The entry's type without following a link.
bool IsDirectory(int parent, const dirent& entry);

// Calls `visit` with the descriptor of `folder` (closed afterwards) for each
// of its entries, with whether it is a folder; the files named in `last`
// come after all others, in that order, marked as last. False when the
// folder cannot be listed.
using EntryVisit = std::function<void(int parent, const char* name, bool directory, bool last)>;
bool VisitEntries(int folder, const std::vector<std::string>& last, const EntryVisit& visit);

// Whether the file system on `device`, as `mountinfo` (the text of
// /proc/self/mountinfo) lists it, discards each block as it frees it
// (mounted with "discard", or "discard=sync"): every removed file then waits
// for the disk, and the waits of several removals overlap on its queue.
bool DiscardsOnFree(dev_t device, std::string_view mountinfo);

// The most workers DeleteTree starts for a tree on `device`.
unsigned RemovalWorkers(dev_t device);

// Calls the hook when there is one.
template <typename Hook, typename... Arguments>
void Tell(const Hook& hook, const Arguments&... arguments) {
    if (hook) {
        hook(arguments...);
    }
}

// Walks below one folder by descriptor; the subfolders it enters stay on the
// folder's file system.
class TreeWalk {
  public:
    explicit TreeWalk(dev_t device) : device_(device) {}

    // The subfolder `name` of `parent`, opened without following a link;
    // -1 when it cannot be opened (errno tells why, EXDEV when it lies on
    // another file system or is a mount point).
    int OpenSubfolder(int parent, const char* name) const;

    // The files below `folder` (which is closed), as CountFiles counts them.
    int CountIn(int folder) const;

    // Whether a folder below `folder` (which is closed; its lowered path is
    // `lowerPath`) is one of `wanted`; only folders on the way to one are
    // entered.
    bool FindIn(int folder, std::string& lowerPath, const KeepSet& wanted) const;

  private:
    dev_t device_;
};

// What a walk that removes the tree keeps track of: the path of the entry
// at hand, and lower-cased (for the keep sets and the reports), the counter
// of the files met, and whether anything resisted.
class TreeVisit {
  public:
    TreeVisit(dev_t device, std::string root, std::string lowerRoot, int& counter,
              const KeepSet& keepDirs, const KeepSet& keepFiles, const TreeRemovalHooks& hooks)
        : walk_(device),
          path_(std::move(root)),
          lowerPath_(std::move(lowerRoot)),
          counter_(counter),
          keepDirs_(keepDirs),
          keepFiles_(keepFiles),
          hooks_(hooks) {}
    TreeVisit(const TreeVisit&) = delete;
    TreeVisit& operator=(const TreeVisit&) = delete;

  protected:
    virtual ~TreeVisit() = default;

    // Visits each entry of `folder` (closed afterwards), as VisitEntries
    // does; a folder that cannot be listed resists.
    void VisitIn(int folder, const std::vector<std::string>& last = {});
    // One entry, which path_ and lowerPath_ name meanwhile.
    virtual void Visit(int parent, const char* name, bool directory, bool last) = 0;
    // A file met: the hook hears of it, then the counter grows.
    void Meet();
    // Something that was not kept stays: the hook hears of it with `error`.
    void Resist(int error);

    TreeWalk walk_;
    std::string path_;
    std::string lowerPath_;
    int& counter_;
    const KeepSet& keepDirs_;
    const KeepSet& keepFiles_;
    const TreeRemovalHooks& hooks_;
    bool resisted_ = false;  // something of the tree stays that was not kept
};

// The root of a walk, which may be reached through a link (the folder named
// on the command line), with its device and inode; -1 when it cannot be opened.
int OpenRoot(const std::filesystem::path& directory, FolderId& id);

// Why the folder must never be removed; nothing when it may be.
std::optional<std::string> RefusalOf(const FolderId& id);

// OpenRoot for a walk that removes: also -1 for a folder that must never be
// removed. Judged by what was opened, so a path swapped for another folder
// after the check is never walked.
int OpenRemovableRoot(const std::filesystem::path& directory, FolderId& id);

}  // namespace tree_walk
