#include "platform/registry.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/codepage.h"
#include "platform/folders.h"
#include "platform/registry/cpuinfo.h"
#include "platform/registry/hive.h"
#include "platform/registry/key_tree.h"
#include "platform/registry/reg_text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using registry::ChangeTree;
using registry::Hive;
using registry::Key;
using registry::KeyPath;
using registry::Value;

// Numbers from here up stand for roots, and the distance from here is the index into kRootNames:
// 0x80000002 gives 2, which is kMachineRoot. Handles from Registry::Add stay below.
constexpr std::uint32_t kFirstRoot = 0x80000000;
constexpr std::size_t kMachineRoot = 2;
constexpr std::size_t kUserRoot = 1;
// Any one of these bits in samDesired makes the handle a writing one; the handle keeps only that
// yes or no, not the single rights.
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_DELETE;

// An unset and an empty variable both mean that no folder was chosen. A relative folder is made
// absolute against the working directory at the time of the call.
std::optional<fs::path> SettingFolder() {
    const char* folder = std::getenv("UNINST_REGISTRY_DIR");
    if (folder == nullptr || *folder == '\0') {
        return std::nullopt;
    }
    std::error_code error;
    return fs::absolute(folder, error);
}

// Always gives a path, since a fixed folder stands in when none is set. The return type is
// optional only to match UserHivePath, as both hives are built with the same kind of function.
std::optional<fs::path> MachineHivePath() {
    return SettingFolder().value_or("/var/lib/quillmere/registry") / "machine.reg";
}

// Gives nothing when no folder is set and the user has no local data folder either.
std::optional<fs::path> UserHivePath() {
    if (auto folder = SettingFolder()) {
        return *folder / "user.reg";
    }
    const auto data = SpecialFolderPath(SpecialFolder::LocalAppData, false);
    if (!data) {
        return std::nullopt;
    }
    return *data / "quillmere" / "registry" / "user.reg";
}

// What a handle stands for: a key of a root, by path. A handle opened below
// another one holds on to it for the first part of its path.
struct OpenKey {
    std::size_t root = 0;
    std::shared_ptr<const OpenKey> parent;  // null for a root
    KeyPath below;                          // the names below the parent
    // Equals the length of Path(), kept so that Resolve can check the depth limit without building
    // the path.
    std::size_t depth = 0;                  // the names below the root
    // Fixed when the handle is opened. Setting or deleting a value and creating a key test it
    // before they touch the hive.
    bool mayWrite = false;
    // Where the key was found last, in which generation of its hive's tree
    // (0: not found yet); guarded by the hive's lock.
    mutable const Key* found = nullptr;
    mutable std::uint64_t generation = 0;

    // Collects the names from the root down by asking the parent first: a handle for B, opened
    // below one for Software\A, gives Software, A, B. A root gives an empty path.
    KeyPath Path() const {
        KeyPath path = parent != nullptr ? parent->Path() : KeyPath();
        path.insert(path.end(), below.begin(), below.end());
        return path;
    }
};
using OpenKeyRef = std::shared_ptr<const OpenKey>;

// The handle of the key `below` the key `open`.
OpenKey Below(const OpenKeyRef& open, KeyPath below, bool mayWrite) {
    // A root adds no names, so a handle directly below one keeps no parent. The depth is filled in
    // afterwards because `below` has been moved from by then and its length must be read from the
    // new key.
    OpenKey key{open->root, open->depth == 0 ? nullptr : open, std::move(below), 0, mayWrite};
    key.depth = open->depth + key.below.size();
    return key;
}

class Registry {
  public:
    // Never destroyed: threads may still use the registry while the process ends.
    static Registry& Instance() {
        static Registry* const registry = new Registry;
        return *registry;
    }

    // Null means that the root has no hive; ReadRoot, ChangeKey and MayWriteKey each have a branch
    // for that.
    Hive* HiveOf(std::size_t root) {
        return root == kMachineRoot ? &machine_ : root == kUserRoot ? &user_ : nullptr;
    }

    // Null for a handle that is not open.
    OpenKeyRef Find(HKEY key) {
        const auto value = static_cast<std::uint32_t>(key);
        // Roots are answered without the lock because roots_ is filled in the constructor and not
        // changed later. A number past the last root name falls through to the table, which cannot
        // hold it.
        if (value >= kFirstRoot && value - kFirstRoot < registry::kRootNames.size()) {
            return roots_[value - kFirstRoot];
        }
        std::lock_guard lock(mutex_);
        const auto it = keys_.find(value);
        return it != keys_.end() ? it->second : nullptr;
    }

    LSTATUS Add(OpenKey key, HKEY* result) {
        auto shared = std::make_shared<const OpenKey>(std::move(key));
        std::lock_guard lock(mutex_);
        // Numbers run from 1 to 0x7FFFFFFF, so 0 is never a handle and no opened key can be
        // mistaken for a root. A number freed by Remove is not given out again, so a stale handle
        // cannot come to mean another key.
        if (next_ == kFirstRoot) {
            return ERROR_OUTOFMEMORY;  // handles are never used twice
        }
        keys_.emplace(next_, std::move(shared));
        *result = static_cast<HKEY>(next_++);
        return ERROR_SUCCESS;
    }

    // False when the handle was not in the table. Handles opened below this one keep working,
    // since they share ownership of its description.
    bool Remove(HKEY key) {
        std::lock_guard lock(mutex_);
        return keys_.erase(static_cast<std::uint32_t>(key)) == 1;
    }

    // Guards the places that handles below HARDWARE keep in its tree.
    std::mutex& HardwareLock() { return hardwareMutex_; }

  private:
    Registry()
        : machine_({std::u16string(registry::kRootNames[kMachineRoot]), MachineHivePath, 0644, 0755,
                    registry::AddHardwareName}),
          user_({std::u16string(registry::kRootNames[kUserRoot]), UserHivePath, 0600, 0700,
                 nullptr}) {
        for (std::size_t root = 0; root < roots_.size(); ++root) {
            roots_[root] = std::make_shared<const OpenKey>(OpenKey{root, nullptr, {}, 0, true});
        }
    }

    std::array<OpenKeyRef, registry::kRootNames.size()> roots_;
    std::mutex mutex_;
    std::mutex hardwareMutex_;
    std::unordered_map<std::uint32_t, OpenKeyRef> keys_;
    std::uint32_t next_ = 1;
    Hive machine_;
    Hive user_;
};

bool IsRoot(HKEY key) {
    return static_cast<std::uint32_t>(key) >= kFirstRoot;
}

// A null subkey name thus means the handle's own key, and a null value name means the value with
// the empty name.
std::u16string_view NameOrEmpty(const char16_t* name) {
    return name != nullptr ? std::u16string_view(name) : std::u16string_view();
}

// The handle's key and the path of `subKey` below it.
LSTATUS Resolve(HKEY key, const char16_t* subKey, OpenKeyRef& open, KeyPath& below) {
    auto found = Registry::Instance().Find(key);
    if (found == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The depth limit counts from the root, so a short subkey can still be refused below a deep
    // handle.
    if (!registry::SplitKeyPath(NameOrEmpty(subKey), below) ||
        found->depth + below.size() > registry::kMaxKeyDepth) {
        return ERROR_INVALID_PARAMETER;
    }
    // Set only on success, so `open` is left alone when an error is returned; `below` may already
    // have been written.
    open = std::move(found);
    return ERROR_SUCCESS;
}

// The tree of a root without a hive.
const Key& EmptyRoot() {
    // Shared by every root without a hive and handed out as const. It must stay empty, because
    // ReadRoot reports one fixed generation for it.
    static const Key* const root = new Key;
    return *root;
}

// The first name of the handle's path followed by `below`; empty for a root.
std::u16string_view FirstName(const OpenKey& open, const KeyPath& below) {
    const OpenKey* top = &open;
    while (top->parent != nullptr) {
        top = top->parent.get();
    }
    const KeyPath& names = top->below.empty() ? below : top->below;
    return names.empty() ? std::u16string_view() : std::u16string_view(names.front());
}

// The generations of the HARDWARE trees, which never change, so that their
// handles keep where their key is; each tree has its own.
constexpr std::uint64_t kHardwareGeneration = 1;
constexpr std::uint64_t kFirstProcessorGeneration = 2;

// Runs `read` on the tree that holds the key `below` the handle's key and
// the generation of that tree (0 for a root without a hive, whose tree never
// changes).
template <typename ReadTree>
LSTATUS ReadRoot(const OpenKey& open, const KeyPath& below, const ReadTree& read) {
    if (open.root == kMachineRoot &&
        registry::NamesEqual(FirstName(open, below), registry::kHardwareKeyName)) {
        // The machine hive's tree holds this same key whatever its file says,
        // so the file need not be read for it. The first processor's key
        // comes from its record alone, which spares the kernel writing
        // every other processor's.
        KeyPath path = open.Path();
        path.insert(path.end(), below.begin(), below.end());
        std::lock_guard lock(Registry::Instance().HardwareLock());
        return registry::IsFirstProcessorPath(path)
                   ? read(registry::FirstProcessorRoot(), kFirstProcessorGeneration)
                   : read(registry::HardwareRoot(), kHardwareGeneration);
    }
    Hive* hive = Registry::Instance().HiveOf(open.root);
    return hive != nullptr
               ? hive->Read([&](const Key& root) { return read(root, hive->Generation()); })
               : read(EmptyRoot(), 0);
}

// The handle's key in `root`, found from the root only when the tree
// changed since the handle last looked.
const Key* Locate(const OpenKey& open, const Key& root, std::uint64_t generation) {
    // The root is the tree itself, so there is nothing to search or remember.
    if (open.depth == 0) {
        return &root;
    }
    // A remembered pointer may dangle once the tree has changed, so it counts only while the
    // generations agree: a handle that last looked in generation 5 searches again in generation 6.
    // A null result is remembered too. Generation 0 always searches, as it also marks a handle
    // that has not looked yet.
    if (generation == 0 || open.generation != generation) {
        open.found = registry::FindKey(root, open.Path());
        open.generation = generation;
    }
    return open.found;
}

// Runs `read` on the key `below` the handle's key.
template <typename ReadTree>
LSTATUS ReadKey(const OpenKey& open, const KeyPath& below, const ReadTree& read) {
    return ReadRoot(open, below, [&](const Key& root, std::uint64_t generation) {
        const Key* base = Locate(open, root, generation);
        if (base == nullptr) {
            return ERROR_KEY_DELETED;
        }
        const Key* key = registry::FindKey(*base, below);
        return key != nullptr ? read(*key, generation) : ERROR_FILE_NOT_FOUND;
    });
}

// Runs `change` on the handle's key and stores the hive; keys made by the
// system and the roots without a hive refuse.
LSTATUS ChangeKey(const OpenKey& open, const KeyPath& below,
                  const std::function<LSTATUS(Key& key, bool& changed)>& change) {
    const ChangeTree onRoot = [&](Key& root, bool& changed) {
        const KeyPath path = open.Path();
        KeyPath whole = path;
        whole.insert(whole.end(), below.begin(), below.end());
        // First: the hive's tree holds HARDWARE by name only.
        if (registry::TouchesVolatileKey(root, whole)) {
            return ERROR_ACCESS_DENIED;
        }
        Key* base = registry::FindKey(root, path);
        if (base == nullptr) {
            return ERROR_KEY_DELETED;
        }
        return change(*base, changed);
    };
    Hive* hive = Registry::Instance().HiveOf(open.root);
    return hive != nullptr ? hive->Write(onRoot)
                           : registry::ChangeCopy(EmptyRoot(), onRoot, ERROR_ACCESS_DENIED);
}

// Not from inside a read: it takes the hive's lock.
bool MayWriteKey(const OpenKey& open, bool isVolatile) {
    Hive* hive = Registry::Instance().HiveOf(open.root);
    return hive != nullptr && !isVolatile && hive->MayWrite();
}

// Makes the key `below` the handle's key, and the keys between.
LSTATUS MakeKey(const OpenKey& open, const KeyPath& below) {
    return ChangeKey(open, below, [&](Key& base, bool& changed) {
        // Looked up again under the change, because another caller may have made the key since
        // RegCreateKeyW missed it; then nothing is reported as changed.
        changed = registry::FindKey(base, below) == nullptr;
        Key* key = &base;
        // Walks one name at a time, so missing keys on the way are made too. For A\B\C where only
        // A exists, the walk passes through A and adds B and C.
        for (const auto& name : below) {
            key = &registry::AddSubkey(*key, name);
        }
        return ERROR_SUCCESS;
    });
}

// On entry `length` is the buffer's room in characters with the final null, on return the name's
// length without it: a name of 4 characters needs room for 5 and reports 4. When the room is too
// small, buffer and length both stay as they were.
LSTATUS CopyName(std::u16string_view name, char16_t* buffer, std::uint32_t* length) {
    if (name.size() + 1 > *length) {
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = u'\0';
    *length = static_cast<std::uint32_t>(name.size());
    return ERROR_SUCCESS;
}

// Without `data` the call only asks for the size and succeeds. With a buffer that is too small,
// nothing is copied but the needed size is reported: 10 bytes of data for a buffer of 4 give
// ERROR_MORE_DATA and a size of 10. The type is set in either case.
LSTATUS CopyData(const Value& value, std::uint32_t* type, std::uint8_t* data,
                 std::uint32_t* dataSize) {
    if (type != nullptr) {
        *type = value.type;
    }
    if (dataSize == nullptr) {
        return ERROR_SUCCESS;
    }
    const auto size = static_cast<std::uint32_t>(value.data.size());
    const bool fits = data == nullptr || size <= *dataSize;
    if (data != nullptr && fits) {
        std::copy(value.data.begin(), value.data.end(), data);
    }
    *dataSize = size;
    return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

}  // namespace

// Opens an existing key and never makes one. Asking for write access that the hive or the key does
// not allow fails here, at opening, and not at the first write.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, std::uint32_t /*options*/,
                      REGSAM samDesired, HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = HKEY{};
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, subKey, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    const bool mayWrite = (samDesired & kWriteAccess) != 0;
    OpenKey opened = Below(open, std::move(below), mayWrite);
    bool isVolatile = false;
    const LSTATUS status =
        ReadKey(*open, opened.below, [&](const Key& found, std::uint64_t generation) {
            isVolatile = found.isVolatile;
            // The new handle starts out knowing where its key is.
            opened.found = &found;
            // The pointer is stored with its generation because the tree may change before the
            // handle is first used; Locate then notices and searches again.
            opened.generation = generation;
            return ERROR_SUCCESS;
        });
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // Comes after the read has ended, which is why isVolatile is carried out of it. A handle for
    // reading skips the question altogether.
    if (mayWrite && !MayWriteKey(*open, isVolatile)) {
        return ERROR_ACCESS_DENIED;
    }
    return Registry::Instance().Add(std::move(opened), result);
}

// Opens the key if it exists and makes it otherwise. An existing key that may not be written still
// opens, but with a read-only handle, where RegOpenKeyExW would refuse a request to write.
LSTATUS RegCreateKeyW(HKEY key, const char16_t* subKey, HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = HKEY{};
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, subKey, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    bool isVolatile = false;
    LSTATUS status = ReadKey(*open, below, [&](const Key& found, std::uint64_t) {
        isVolatile = found.isVolatile;
        return ERROR_SUCCESS;
    });
    bool mayWrite = status == ERROR_SUCCESS && MayWriteKey(*open, isVolatile);
    // Any other error, such as a deleted key behind the handle, is passed on without trying to
    // make anything. Making a key needs a handle that was opened for writing.
    if (status == ERROR_FILE_NOT_FOUND) {
        status = open->mayWrite ? MakeKey(*open, below) : ERROR_ACCESS_DENIED;
        mayWrite = true;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // This handle starts without a remembered pointer, so its first use searches by path.
    return Registry::Instance().Add(Below(open, std::move(below), mayWrite), result);
}

LSTATUS RegCloseKey(HKEY key) {
    // Closing a root succeeds without doing anything: roots are not in the table and stay open.
    return IsRoot(key) || Registry::Instance().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Each output may be null when the caller does not want it. Name lengths are in characters without
// the final null, so a buffer for enumeration needs one more; value sizes are in bytes.
LSTATUS RegQueryInfoKeyW(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLength,
                         std::uint32_t* values, std::uint32_t* maxValueNameLength,
                         std::uint32_t* maxValueLength) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    return ReadKey(*open, below, [&](const Key& found, std::uint64_t) {
        const auto set = [](std::uint32_t* out, std::size_t number) {
            if (out != nullptr) {
                *out = static_cast<std::uint32_t>(number);
            }
        };
        // These start at zero, so a key without subkeys or values reports zero as the longest.
        std::size_t longestKey = 0, longestName = 0, largest = 0;
        for (const auto& sub : found.subkeys) {
            longestKey = std::max(longestKey, sub.name.size());
        }
        for (const auto& value : found.values) {
            longestName = std::max(longestName, value.name.size());
            largest = std::max(largest, value.data.size());
        }
        set(subKeys, found.subkeys.size());
        set(maxSubKeyLength, longestKey);
        set(values, found.values.size());
        set(maxValueNameLength, longestName);
        set(maxValueLength, largest);
        return ERROR_SUCCESS;
    });
}

// Callers count the index up from 0 until ERROR_NO_MORE_ITEMS. Each call reads the tree as it is
// then, so keys added or deleted during the loop can shift the positions. `nameLength` comes back
// as the name's length and must be set to the buffer's room again before the next call.
LSTATUS RegEnumKeyExW(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameLength) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    if (name == nullptr || nameLength == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return ReadKey(*open, below, [&](const Key& found, std::uint64_t) {
        return index < found.subkeys.size() ? CopyName(found.subkeys[index].name, name, nameLength)
                                            : ERROR_NO_MORE_ITEMS;
    });
}

LSTATUS RegEnumValueW(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameLength,
                      std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    if (name == nullptr || nameLength == nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ReadKey(*open, below, [&](const Key& found, std::uint64_t) {
        if (index >= found.values.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const Value& value = found.values[index];
        // The name is copied first, so when only the data does not fit, the name and its length
        // have been written already along with the needed data size.
        const LSTATUS status = CopyName(value.name, name, nameLength);
        return status != ERROR_SUCCESS ? status : CopyData(value, type, data, dataSize);
    });
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t* dataSize) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    // A buffer without its size is refused, since nothing would tell how much fits into it.
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return ReadKey(*open, below, [&](const Key& found, std::uint64_t) {
        const Value* value = registry::FindValue(found, NameOrEmpty(valueName));
        return value != nullptr ? CopyData(*value, type, data, dataSize) : ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t dataSize) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    const std::u16string_view name = NameOrEmpty(valueName);
    // Null data is accepted only with a size of zero, which stores an empty value.
    if (!registry::IsValidValueName(name) || (data == nullptr && dataSize != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!open->mayWrite) {
        return ERROR_ACCESS_DENIED;
    }
    // The caller's bytes are copied before ChangeKey is entered, so the change works on data of
    // its own.
    Value value{std::u16string(name), type, {}};
    if (dataSize != 0) {
        value.data.assign(data, data + dataSize);
    }
    return ChangeKey(*open, below, [&](Key& found, bool& changed) {
        const Value* old = registry::FindValue(found, name);
        // Compared before SetValue, which may overwrite what `old` points to. Writing the same
        // type and bytes again counts as no change.
        changed = old == nullptr || old->type != value.type || old->data != value.data;
        registry::SetValue(found, value);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    if (!open->mayWrite) {
        return ERROR_ACCESS_DENIED;
    }
    return ChangeKey(*open, below, [&](Key& found, bool& changed) {
        changed = registry::RemoveValue(found, NameOrEmpty(valueName));
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// Deletes one key below the handle's key, never the handle's key itself, and only when it has no
// subkeys. A whole branch therefore has to be deleted from its leaves upwards.
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, subKey, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    if (below.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    return ChangeKey(*open, below, [&](Key& base, bool& changed) {
        const Key* target = registry::FindKey(base, below);
        if (target == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (!target->subkeys.empty()) {
            return ERROR_ACCESS_DENIED;
        }
        // Removal works on the parent: for A\B\C the parent path is A\B and the name to remove is
        // C. The parent lookup cannot fail here, since the target was just found below it.
        const KeyPath parentPath(below.begin(), below.end() - 1);
        changed = registry::RemoveSubkey(*registry::FindKey(base, parentPath), below.back());
        return ERROR_SUCCESS;
    });
}

// Works in stages, so that a bad file changes nothing: the text is parsed whole, the root of each
// section is checked, both hives are asked, and only then are they written. On failure `message`
// says what went wrong, with the line where one is known.
LSTATUS RegImportText(std::string_view text, std::string& message) {
    std::vector<registry::Section> sections;
    registry::ParseError error;
    if (!registry::ParseRegText(text, sections, error)) {
        message = "line " + std::to_string(error.line) + ": " + error.message;
        return ERROR_INVALID_DATA;
    }
    const std::array<std::size_t, 2> stored = {kMachineRoot, kUserRoot};
    for (const auto& section : sections) {
        if (std::none_of(stored.begin(), stored.end(), [&](std::size_t root) {
                return section.rootName == registry::kRootNames[root];
            })) {
            message = "line " + std::to_string(section.line) + ": " +
                      Utf16ToUtf8(section.rootName) +
                      " is not stored; only HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are";
            return ERROR_ACCESS_DENIED;
        }
    }
    // Set by the change functions and read by `refused`; zero means that no section was to blame,
    // so the message names the root instead of a line.
    std::size_t refusedLine = 0;
    const auto changeFor = [&](std::size_t root) -> ChangeTree {
        // `root` is copied because it is a parameter of changeFor and gone when the function runs.
        // The rest is captured by reference and lives until the import returns.
        return [&, root](Key& tree, bool& changed) {
            // No section can make or remove a key made by the system, so
            // every section is checked against the tree as it is.
            for (const auto& section : sections) {
                if (section.rootName != registry::kRootNames[root]) {
                    continue;
                }
                if (registry::TouchesVolatileKey(tree, section.path)) {
                    refusedLine = section.line;
                    return ERROR_ACCESS_DENIED;
                }
                // Only a section of this root gets here, so a hive that the text does not mention
                // is reported as unchanged and no sections are applied to it.
                changed = true;
            }
            if (changed) {
                registry::ApplySections(tree, sections, registry::kRootNames[root]);
            }
            return ERROR_SUCCESS;
        };
    };
    const auto refused = [&](std::size_t root, LSTATUS status) {
        message = refusedLine != 0
                      ? "line " + std::to_string(refusedLine) +
                            ": the key is made by the system and cannot be written"
                      : Utf16ToUtf8(registry::kRootNames[root]) +
                            (status == ERROR_ACCESS_DENIED ? ": access is denied"
                             : status == ERROR_BADDB       ? ": its hive file cannot be parsed"
                                                           : ": the hive file cannot be written");
        return status;
    };
    // Both hives are checked before either is written, and then written as one.
    std::vector<registry::HiveChange> changes;
    for (const std::size_t root : stored) {
        Hive& hive = *Registry::Instance().HiveOf(root);
        if (const LSTATUS status = hive.Check(changeFor(root)); status != ERROR_SUCCESS) {
            return refused(root, status);
        }
        changes.push_back({&hive, changeFor(root)});
    }
    std::size_t failed = 0;
    const LSTATUS status = registry::WriteHives(changes, failed);
    // Changes were added in the order of `stored`, so the index of the failed one also finds its
    // root.
    return status == ERROR_SUCCESS ? status : refused(stored[failed], status);
}

LSTATUS RegExportKey(HKEY key, std::string& text, RegFileEncoding encoding) {
    OpenKeyRef open;
    KeyPath below;
    if (const LSTATUS status = Resolve(key, nullptr, open, below); status != ERROR_SUCCESS) {
        return status;
    }
    return ReadRoot(*open, below, [&](const Key& root, std::uint64_t) {
        std::u16string name(registry::kRootNames[open->root]);
        const Key* found = &root;
        for (const auto& part : open->Path()) {
            found = registry::FindSubkey(*found, part);
            if (found == nullptr) {
                return ERROR_KEY_DELETED;
            }
            name += u'\\' + found->name;
        }
        if (found == &root && open->root == kMachineRoot) {
            // The tree holds HARDWARE by name only.
            Key whole = root;
            registry::AddHardwareKey(whole);
            text = registry::WriteRegText(whole, name, true);
        } else {
            text = registry::WriteRegText(*found, name, true);
        }
        if (encoding == RegFileEncoding::Utf16) {
            text = registry::ToUtf16RegFile(text);
        }
        return ERROR_SUCCESS;
    });
}

RegistryVersion CurrentRegistryVersion() {
    const auto generationOf = [](std::size_t root) {
        Hive* hive = Registry::Instance().HiveOf(root);
        std::uint64_t generation = 0;
        hive->Read([&](const Key&) {
            generation = hive->Generation();
            return ERROR_SUCCESS;
        });
        return generation;
    };
    return {generationOf(kMachineRoot), generationOf(kUserRoot)};
}

}  // namespace platform
