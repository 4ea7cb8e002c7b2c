// The in-memory form of a hive: keys with the spelling they were made with,
// found and ordered without regard to case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

struct Value {
    std::u16string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const Value&) const = default;
};

// A key's section as it lies in a hive's text, read or written.
struct SectionText {
    std::shared_ptr<const std::string> file;  // the whole text, which the view lies in
    std::string_view text;

    bool empty() const { return text.empty(); }
    void clear() { *this = {}; }
};

struct Key {
    std::u16string name;
    std::u16string foldedName;  // FoldName(name), the sort and lookup key
    bool isVolatile = false;    // made by the system, never stored or written
    std::vector<Value> values;  // in the order they were made
    std::vector<Key> subkeys;   // sorted by foldedName
    // The key's own section in the hive text last read or written, kept
    // while it is what the writer would write for the key, so that writing
    // an unchanged key is a copy; a change of its values empties it, and its
    // name never changes.
    mutable SectionText section;
};

using KeyPath = std::vector<std::u16string>;

// As deep as keys may nest below a root, as on Windows.
inline constexpr std::size_t kMaxKeyDepth = 512;

// Names compare as Windows compares them: each UTF-16 unit in upper case.
std::u16string FoldName(std::u16string_view name);
// The same into `buffer`, for a key name (at most 255 units; a longer name
// gives an empty view).
std::u16string_view FoldNameInto(std::u16string_view name, std::array<char16_t, 255>& buffer);
bool NamesEqual(std::u16string_view a, std::u16string_view b);
// A hash of FoldName(name), made without it: names that are equal so have one hash.
std::uint32_t FoldedHash(std::u16string_view name);
// Whether `a` sorts before `b` by UTF-16 units, as std::u16string's `<`
// does: the order of folded names.
bool UnitsBefore(std::u16string_view a, std::u16string_view b);

// No lone surrogate.
bool IsWellFormedUtf16(std::u16string_view text);
// 1 to 255 units, no "\\", no line break, no NUL, well-formed UTF-16.
bool IsValidKeyName(std::u16string_view name);
// Up to 16383 units, no line break, no NUL, well-formed UTF-16.
bool IsValidValueName(std::u16string_view name);

// Names joined with "\\" (a trailing "\\" is allowed); nothing when a name is
// not valid. An empty path is the key itself.
std::optional<KeyPath> SplitKeyPath(std::u16string_view path);
// The same into `names` after its first `keep` names, which stay; its
// strings are used again. False when not valid.
bool SplitKeyPath(std::u16string_view path, KeyPath& names, std::size_t keep = 0);

const Key* FindSubkey(const Key& key, std::u16string_view name);
Key* FindSubkey(Key& key, std::u16string_view name);
// The subkey of that name, made when missing.
Key& AddSubkey(Key& key, std::u16string_view name);
bool RemoveSubkey(Key& key, std::u16string_view name);

const Key* FindKey(const Key& root, const KeyPath& path);
Key* FindKey(Key& root, const KeyPath& path);
// Whether `path` runs into or through a volatile key.
bool TouchesVolatileKey(const Key& root, const KeyPath& path);

// The bytes of a REG_SZ text with its terminator, and of a REG_DWORD.
std::vector<std::uint8_t> TextData(std::u16string_view text);
// The same of UTF-8 text.
std::vector<std::uint8_t> Utf8TextData(std::string_view text);
std::vector<std::uint8_t> DwordData(std::uint32_t number);

const Value* FindValue(const Key& key, std::u16string_view name);
void SetValue(Key& key, Value value);
bool RemoveValue(Key& key, std::u16string_view name);

}  // namespace platform::registry
