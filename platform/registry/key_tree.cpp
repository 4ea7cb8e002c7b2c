/*
 * Folds, checks and splits registry names, and finds, adds and removes keys and values in a tree
 * of Key objects. Lookups by path walk down one FindSubkey at a time, and each level is a binary
 * search over subkeys sorted by folded name, so every change must keep that order. Values stay in
 * the order they were made and are searched one by one. Keys and values lie directly in vectors,
 * so adding or removing one can invalidate pointers to its siblings. Changing a key's values also
 * drops its kept section text.
 */
#include "platform/registry/key_tree.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/codepage.h"

namespace platform::registry {
namespace {

// Unicode upper case from the C.UTF-8 locale; ASCII only where it is missing.
char16_t UpperUnit(char16_t unit) {
    if (unit < 0x80) {
        return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
    }
    // Made once, at the first unit beyond ASCII, and kept for the life of the process.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) {
        return unit;
    }
    // Halves of a surrogate pair stay as they are, so characters beyond U+FFFF match only in the
    // same case.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
        return unit;
    }
    // One unit must give one unit: NamesEqual compares lengths before folding, and FoldNameInto
    // relies on the length staying the same.
    const wint_t upper = towupper_l(unit, utf8);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

// A line break would end the name's line in the hive; a NUL could never be
// given to a call that names a key or value.
bool HasLineBreakOrNul(std::u16string_view text) {
    // The length is given because a view made from the bare literal would end at its NUL and leave
    // that out of the search.
    return text.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}

// Gives the first key not before `folded`, which may be the end or another name, so callers still
// compare for equality.
auto LowerBound(const std::vector<Key>& keys, std::u16string_view folded) {
    return std::lower_bound(
        keys.begin(), keys.end(), folded,
        [](const Key& key, std::u16string_view name) { return UnitsBefore(key.foldedName, name); });
}

// Little-endian UTF-16 units and the terminator; chars are ASCII units.
template <typename Text>
std::vector<std::uint8_t> UnitBytes(const Text& text) {
    // "A" gives 41 00 00 00, and an empty text gives just the two zero bytes.
    std::vector<std::uint8_t> data(text.size() * 2 + 2);  // the terminator's bytes are zero
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<char16_t>(text[i]);
        data[2 * i] = static_cast<std::uint8_t>(unit & 0xFF);
        data[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    return data;
}

}  // namespace

// Four units at a time: names under one key mostly share a long beginning.
bool UnitsBefore(std::u16string_view a, std::u16string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    // A block that differs tells only that the order is decided within it, so `i` stays at its
    // start for the loop below. With 12 common units that first differ at 10, blocks 0 and 4
    // match, the one at 8 stops, and units 8 to 10 are compared singly.
    for (std::uint64_t x = 0, y = 0; i + 4 <= common; i += 4) {
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) {
            break;
        }
    }
    for (; i < common; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    // A name sorts before its own extensions, and equal names give false, as std::lower_bound
    // needs.
    return a.size() < b.size();
}

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(), UpperUnit);
    return folded;
}

// The view points into `buffer` and lasts no longer than it. An empty name gives an empty view
// too, just as one that is too long does.
std::u16string_view FoldNameInto(std::u16string_view name, std::array<char16_t, 255>& buffer) {
    if (name.size() > buffer.size()) {
        return {};
    }
    std::transform(name.begin(), name.end(), buffer.begin(), UpperUnit);
    return {buffer.data(), name.size()};
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return x == y || UpperUnit(x) == UpperUnit(y);
           });
}

std::uint32_t FoldedHash(std::u16string_view name) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char16_t unit : name) {
        // Mixes in whole 16-bit units, not bytes; the product wraps modulo 2^32.
        hash = (hash ^ UpperUnit(unit)) * 16777619u;
    }
    return hash;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The end is tested first, so a high surrogate in last place is refused without
            // reading past the text.
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            // Skips the low half, which would otherwise be refused as a lone one in the next
            // round.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool IsValidKeyName(std::u16string_view name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    // One look at each unit: every call that names a key checks its names.
    bool surrogates = false;
    for (const char16_t unit : name) {
        if (unit == u'\\' || unit == u'\r' || unit == u'\n' || unit == u'\0') {
            return false;
        }
        surrogates = surrogates || (unit >= 0xD800 && unit <= 0xDFFF);
    }
    return !surrogates || IsWellFormedUtf16(name);
}

// Unlike a key name, a value name may be empty or hold a backslash.
bool IsValidValueName(std::u16string_view name) {
    return name.size() <= 16383 && !HasLineBreakOrNul(name) && IsWellFormedUtf16(name);
}

// `keep` must not exceed names.size(). After false, the names past `keep` may be partly
// overwritten.
bool SplitKeyPath(std::u16string_view path, KeyPath& names, std::size_t keep) {
    std::size_t count = keep;
    if (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    while (!path.empty()) {
        const std::size_t cut = std::min(path.find(u'\\'), path.size());
        const std::u16string_view name = path.substr(0, cut);
        // One trailing backslash is gone already, so one in last place here means there were two:
        // "a\\" becomes "a\", where cut is 1 and the size 2. Without this test the loop would end
        // and accept it. Leading or doubled backslashes elsewhere give an empty name, which is
        // refused.
        if (!IsValidKeyName(name) || (cut < path.size() && cut + 1 == path.size())) {
            return false;
        }
        if (count < names.size()) {
            names[count].assign(name);
        } else {
            names.emplace_back(name);
        }
        ++count;
        path.remove_prefix(std::min(cut + 1, path.size()));
    }
    // Drops what a longer earlier path left: {A, B, C} with `keep` 1 and path "D" ends as {A, D}.
    names.resize(count);
    return true;
}

std::optional<KeyPath> SplitKeyPath(std::u16string_view path) {
    KeyPath names;
    if (!SplitKeyPath(path, names)) {
        return std::nullopt;
    }
    return names;
}

const Key* FindSubkey(const Key& key, std::u16string_view name) {
    // Folded on the stack: lookups are the registry's most frequent work.
    std::array<char16_t, 255> buffer;
    const std::u16string_view folded = FoldNameInto(name, buffer);
    if (folded.empty()) {
        return nullptr;  // no key has such a name
    }
    // Keys are mostly opened in the order they are listed: the one after the
    // last found is tried first, which spares the search its cache misses.
    // The hint is only compared with, never followed.
    thread_local struct {
        const Key* parent = nullptr;
        std::size_t next = 0;
    } hint;
    // The address may belong to another key by now, or the subkeys may have shifted; the bound and
    // the name decide, so a stale hint costs only the search below.
    if (hint.parent == &key && hint.next < key.subkeys.size() &&
        key.subkeys[hint.next].foldedName == folded) {
        return &key.subkeys[hint.next++];
    }
    const auto it = LowerBound(key.subkeys, folded);
    if (it == key.subkeys.end() || it->foldedName != folded) {
        return nullptr;
    }
    hint = {&key, static_cast<std::size_t>(it - key.subkeys.begin()) + 1};
    return &*it;
}

Key* FindSubkey(Key& key, std::u16string_view name) {
    // Without as_const this overload would call itself.
    return const_cast<Key*>(FindSubkey(std::as_const(key), name));
}

// An existing key keeps its spelling. The name is not checked here.
Key& AddSubkey(Key& key, std::u16string_view name) {
    std::u16string folded = FoldName(name);
    const auto at = LowerBound(key.subkeys, folded);
    if (at != key.subkeys.end() && at->foldedName == folded) {
        return key.subkeys[static_cast<std::size_t>(at - key.subkeys.begin())];
    }
    Key sub;
    sub.name = name;
    sub.foldedName = std::move(folded);
    // Whatever is made below a volatile key is volatile as well.
    sub.isVolatile = key.isVolatile;
    return *key.subkeys.insert(key.subkeys.begin() + (at - key.subkeys.begin()), std::move(sub));
}

bool RemoveSubkey(Key& key, std::u16string_view name) {
    const std::u16string folded = FoldName(name);
    const auto it = LowerBound(key.subkeys, folded);
    if (it == key.subkeys.end() || it->foldedName != folded) {
        return false;
    }
    // The key's whole subtree goes with it.
    key.subkeys.erase(key.subkeys.begin() + (it - key.subkeys.begin()));
    return true;
}

const Key* FindKey(const Key& root, const KeyPath& path) {
    const Key* key = &root;
    for (const auto& name : path) {
        key = FindSubkey(*key, name);
        if (key == nullptr) {
            return nullptr;
        }
    }
    return key;
}

Key* FindKey(Key& root, const KeyPath& path) {
    return const_cast<Key*>(FindKey(std::as_const(root), path));
}

// The root's own flag is not looked at. A volatile key answers true before the rest of the path is
// looked up, even if that rest does not exist.
bool TouchesVolatileKey(const Key& root, const KeyPath& path) {
    const Key* key = &root;
    for (const auto& name : path) {
        key = FindSubkey(*key, name);
        if (key == nullptr) {
            return false;
        }
        if (key->isVolatile) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> TextData(std::u16string_view text) {
    return UnitBytes(text);
}

std::vector<std::uint8_t> Utf8TextData(std::string_view text) {
    // ASCII, what hives mostly hold, without a UTF-16 copy.
    return ascii::IsAscii(text) ? UnitBytes(text) : TextData(Utf8ToUtf16(text));
}

// Lowest byte first: 0x12345678 gives 78 56 34 12.
std::vector<std::uint8_t> DwordData(std::uint32_t number) {
    return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
            static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

const Value* FindValue(const Key& key, std::u16string_view name) {
    const auto it = std::find_if(key.values.begin(), key.values.end(),
                                 [&](const Value& value) { return NamesEqual(value.name, name); });
    return it != key.values.end() ? &*it : nullptr;
}

void SetValue(Key& key, Value value) {
    // Left in place, the old text would be copied out by the hive's writer instead of the new
    // value.
    key.section.clear();
    if (auto* old = const_cast<Value*>(FindValue(key, value.name))) {
        // Only type and data are replaced; the value keeps its place and the spelling of its name.
        old->type = value.type;
        old->data = std::move(value.data);
    } else {
        key.values.push_back(std::move(value));
    }
}

bool RemoveValue(Key& key, std::u16string_view name) {
    // Emptied even when no such value is found, which only means that the section is composed anew
    // at the next write.
    key.section.clear();
    const auto it = std::find_if(key.values.begin(), key.values.end(),
                                 [&](const Value& value) { return NamesEqual(value.name, name); });
    if (it == key.values.end()) {
        return false;
    }
    key.values.erase(it);
    return true;
}

}  // namespace platform::registry
