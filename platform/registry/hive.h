// One persistent hive: its file, the tree last read from it, and the one way
// it is written (under an advisory lock, replaced atomically; what a killed
// writer left behind is removed by the next one).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/registry/key_tree.h"

namespace platform::registry {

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

class Hive;
struct StagedWrite;  // a change written beside its hive, not yet in place

struct HiveChange {
    Hive* hive;
    ChangeTree change;
};

// Stores the changes of several hives as one: each hive in turn is locked,
// changed and written to a synced temporary file beside it, and only once
// every file is written are they renamed into place, so a write that fails
// (a full disk) leaves every hive as it was. Hives are locked in the order
// given, so every caller keeps one order; each hive appears once. `failed` is
// the index of the change that failed.
LSTATUS WriteHives(const std::vector<HiveChange>& changes, std::size_t& failed);

class Hive {
  public:
    explicit Hive(HiveSettings settings);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // `read` sees the tree as the file holds it now; inside an operation
    // (platform/operation.h), as it held it when the operation first asked.
    // A template: reads are the registry's most frequent work, and a
    // std::function would allocate for each.
    template <typename ReadTree>
    LSTATUS Read(const ReadTree& read) {
        std::lock_guard lock(mutex_);
        RefreshOnce();
        return read(std::as_const(tree_));
    }
    // What Write would give, without writing.
    LSTATUS Check(const ChangeTree& change);
    // `change` runs on the tree read again under the lock; a change is then
    // stored. See ChangeCopy for a hive that may not be written.
    LSTATUS Write(const ChangeTree& change);
    // Whether this process may replace the hive file (or make it).
    bool MayWrite();
    // A number that changes whenever the tree may have changed, so that
    // pointers into it can be kept while it stays; only from inside the
    // callbacks of Read, Check and Write.
    std::uint64_t Generation() const { return generation_; }

  private:
    friend LSTATUS WriteHives(const std::vector<HiveChange>& changes, std::size_t& failed);
    enum class Status { Missing, Loaded, Broken };

    // The first half of a write: takes the locks into `staged`, changes the
    // tree and writes the temporary file (none when nothing changed).
    LSTATUS Stage(const ChangeTree& change, StagedWrite& staged);
    // The second half: the temporary file replaces the hive file.
    LSTATUS Commit(StagedWrite& staged);
    // Drops a staged write; the hive file stays as it was.
    void Abandon(StagedWrite& staged);
    LSTATUS WriteTemporary(StagedWrite& staged);

    // Once per operation of the calling thread, else at every call.
    void RefreshOnce();
    void Refresh();
    void Load();
    void Forget(Status status);
    void Report(const std::string& problem);
    LSTATUS Refusal();

    const HiveSettings settings_;
    std::mutex mutex_;
    std::filesystem::path path_;
    Key tree_;
    Status status_ = Status::Missing;
    LSTATUS brokenStatus_ = ERROR_SUCCESS;  // what a write to a broken hive gives
    bool stale_ = true;
    std::uint64_t generation_ = 0;
    // The file that tree_ came from, kept open so that its inode number cannot
    // be given to another file while we compare against it.
    int fd_ = -1;
    struct stat identity_ {};
    std::optional<struct stat> reported_;  // the broken file last reported
};

}  // namespace platform::registry
