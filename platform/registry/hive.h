// One persistent hive: its file, the tree last read from it, and the one way
// it is written (under an advisory lock, replaced atomically).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/registry.h"
#include "platform/registry/key_tree.h"

namespace platform::registry {

using ReadTree = std::function<LSTATUS(const Key& root)>;
// Edits the tree; sets `changed` when there is something to store.
using ChangeTree = std::function<LSTATUS(Key& root, bool& changed)>;

// Runs `change` on a copy of `tree` for a hive that may not be written: the
// change's own errors (no such key) come first, else `refusal` when it would
// have changed something.
LSTATUS ChangeCopy(const Key& tree, const ChangeTree& change, LSTATUS refusal);

struct HiveSettings {
    std::u16string rootName;                           // "HKEY_CURRENT_USER"
    std::optional<std::filesystem::path> (*locate)();  // where the file is now
    mode_t fileMode;                                   // for a new hive file
    mode_t folderMode;                                 // for folders made for it
    void (*addVolatileKeys)(Key& root);                // may be null
};

class Hive {
  public:
    explicit Hive(HiveSettings settings);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // `read` sees the tree as the file holds it now.
    LSTATUS Read(const ReadTree& read);
    // What Write would give, without writing.
    LSTATUS Check(const ChangeTree& change);
    // `change` runs on the tree read again under the lock; a change is then
    // stored. See ChangeCopy for a hive that may not be written.
    LSTATUS Write(const ChangeTree& change);
    // Whether this process may replace the hive file (or make it).
    bool MayWrite();

  private:
    enum class Status { Missing, Loaded, Broken };

    void Refresh();
    void Load();
    void Forget(Status status);
    void Report(const std::string& problem);
    LSTATUS Refusal();
    LSTATUS Store();

    const HiveSettings settings_;
    std::mutex mutex_;
    std::filesystem::path path_;
    Key tree_;
    Status status_ = Status::Missing;
    LSTATUS brokenStatus_ = ERROR_SUCCESS;  // what a write to a broken hive gives
    bool stale_ = true;
    // The file that tree_ came from, kept open so that its inode number cannot
    // be given to another file while we compare against it.
    int fd_ = -1;
    struct stat identity_ {};
    std::optional<struct stat> reported_;  // the broken file last reported
};

}  // namespace platform::registry
