// The registry's export format, "Windows Registry Editor Version 5.00", here
// written in UTF-8: sections "[HKEY_...\path]" with "name"="text", dword:,
// hex: and hex(type): values.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/key_tree.h"

namespace platform::registry {

// The names of the predefined roots, in the order of their handles.
inline constexpr std::array<std::u16string_view, 7> kRootNames = {
    u"HKEY_CLASSES_ROOT",     u"HKEY_CURRENT_USER",   u"HKEY_LOCAL_MACHINE", u"HKEY_USERS",
    u"HKEY_PERFORMANCE_DATA", u"HKEY_CURRENT_CONFIG", u"HKEY_DYN_DATA",
};

struct ValueLine {
    Value value;
    bool remove = false;  // "name"=-
};

struct Section {
    std::u16string_view rootName;  // one of kRootNames
    KeyPath path;                  // below the root
    bool removeKey = false;        // "[-...]"
    std::size_t line = 0;          // where it starts in the text
    std::vector<ValueLine> values;
};

struct ParseError {
    std::size_t line = 0;
    std::string message;
};

// The sections of a .reg text (UTF-8, or UTF-16 with a byte-order mark);
// false and `error` for a text that is not one.
bool ParseRegText(std::string_view text, std::vector<Section>& sections, ParseError& error);

// The tree of a hive's text, whose sections must all be of the root
// `rootName`, applied in order to `root`; false and `error` for a text that is
// not one (`root` then holds what was read before the fault). Keys whose
// section is as the writer would write it keep it, and with it the text.
bool ParseHiveText(const std::shared_ptr<const std::string>& text, std::u16string_view rootName,
                   Key& root, ParseError& error);

// Applies the sections of the root `rootName`, in order, to its tree; the
// others are passed over. It takes time in proportion to the tree and the
// sections, whatever the order of the keys and however many values a key has.
void ApplySections(Key& root, const std::vector<Section>& sections, std::u16string_view rootName);

// The .reg text of `key` and everything below it; `name` is the key's full
// name ("HKEY_CURRENT_USER\\Software"). A root writes a section of its own
// only when it has values; volatile keys are left out unless asked for.
std::string WriteRegText(const Key& key, std::u16string_view name, bool withVolatileKeys);

// The text of a hive file: WriteRegText of the root, without volatile keys,
// each key's section kept in it for the next write (the caller holds the
// tree for writing). `expectedSize`, the size last written, spares growing
// the text step by step.
std::shared_ptr<const std::string> WriteHiveText(const Key& root, std::u16string_view rootName,
                                                 std::size_t expectedSize);

// The UTF-8 text of WriteRegText as regedit writes a .reg file: UTF-16LE with
// a byte-order mark and CR LF line ends.
std::string ToUtf16RegFile(std::string_view text);

}  // namespace platform::registry
