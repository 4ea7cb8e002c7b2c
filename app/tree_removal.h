// Counting and removing the installation tree. Both walks go by directory
// descriptor and never follow a symbolic link (a link counts as a file and is
// removed as a link, its target stays) and never enter another mounted file
// system (a mount point is neither entered nor removed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class TrashCan;
}

// Full paths with ASCII capitals lowered; found by exact comparison.
using KeepSet = std::set<std::string, std::less<>>;

// `lowerPath` is the full path as the keep sets hold it; `path` is the full
// path as the file system spells it.
struct TreeRemovalHooks {
    // A file could not be removed, not even after its owner was given write
    // permission, with the errno of the last attempt. A file that vanished
    // after the listing counts as removed.
    std::function<void(std::string_view lowerPath, std::string_view path, int error)> fileResisted;
    // A folder could not be entered: it stays with what it holds.
    std::function<void(std::string_view path, int error)> folderResisted;
    // An entry left in place on purpose: one the keep sets name (a folder is
    // not entered), or one of the last files while something else resisted.
    std::function<void(std::string_view path, bool directory)> kept;
    // An entry that went: a file (or link), or a folder once it was empty.
    std::function<void(bool directory)> removed;
    // Every file entry met, kept or not, removed or not, with the counter
    // before it grows.
    std::function<void(int counter)> fileMet;
};

// The number of non-directory entries below `directory`; the keep sets play
// no part. Folders that cannot be listed add nothing.
int CountFiles(const std::filesystem::path& directory);

// Removes everything below `directory` and then `directory` itself, except the
// folders in `keepDirs` (not entered, their files not met) and the files in
// `keepFiles`. Paths are looked up as `directory` lower-cased + "/" + names
// lower-cased. A folder that cannot be listed stays with what it holds.
// Nothing happens when `directory` is a folder that must never be removed.
// The files `lastNames` directly in `directory` (the configuration and the
// uninstaller) are met after everything else, in that order, so that a run
// interrupted on the way leaves them for the next one; when anything else
// resisted (a file, or a folder that could not be entered) they stay, met but
// not removed, so that the player can run the uninstaller again.
// Folders are removed by a pool of up to eight threads (more where each
// freed block waits for the disk's discard); the hooks are called
// from those threads, one call at a time, so they need no lock of their own,
// and `fileMet` sees the counter grow by one at each call.
void DeleteTree(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
                const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                const std::vector<std::string>& lastNames = {});

// As DeleteTree, but into `trash` instead of deleting, so that a file
// manager's Restore puts everything back: one trash entry per item of
// `directory`, each with its own info file. A folder that holds a kept path
// or a mount point cannot move whole: it stays, and its items that hold
// neither move, each as an entry of its own. Every file inside a moved item
// is met (as CountFiles counts it); an item that cannot be moved (EXDEV is
// never copied) resists like a file, by its lower-cased path. The trash's
// own folder stays. `directory` goes when it is empty at the end.
void MoveTreeToTrash(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
                     const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                     const platform::TrashCan& trash,
                     const std::vector<std::string>& lastNames = {});

// One entry of a removal that is only planned: its path (as the walk spelled
// it, below `directory`), whether it is a folder, whether it is kept (a kept
// folder's content is not met) and, for a file, its size.
struct PlannedEntry {
    std::string_view path;
    bool directory = false;
    bool kept = false;
    std::uintmax_t size = 0;
};

// The entries DeleteTree would meet, each folder after its content, with the
// same refusals, keep sets and walk rules; nothing is changed.
void PlanTree(const std::filesystem::path& directory, const KeepSet& keepDirs,
              const KeepSet& keepFiles, const std::function<void(const PlannedEntry&)>& visit);

// Whether the removal of `directory` would meet one of `folders`: a folder
// below it (not a link, on its file system) whose path, lowered as
// DeleteTree lowers it, is in the set. Only the folders on the way to an
// entry are listed.
bool HoldsFolderOf(const std::filesystem::path& directory, const KeepSet& folders);

// Why `directory` must never be removed as a game folder: the root of the file
// system, the home folder, a user folder, a system folder, or a folder that
// holds one of these. Judged by device and inode, so any spelling of the same
// folder counts. Nothing when it may be removed (or does not exist).
std::optional<std::string> RefusalReason(const std::filesystem::path& directory);

// ASCII capitals lowered, every other byte as it is.
std::string AsciiLowered(std::string_view text);
