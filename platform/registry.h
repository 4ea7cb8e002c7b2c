// The system registry: predefined roots, keys reached through handles, typed
// values, Windows error codes.
//
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are hive files in the export format
// ("Windows Registry Editor Version 5.00", UTF-8): the machine hive is
// /var/lib/quillmere/registry/machine.reg, the user hive
// $XDG_DATA_HOME/quillmere/registry/user.reg, and the setting
// UNINST_REGISTRY_DIR puts both into one folder. The setting is read on every
// call. HKEY_LOCAL_MACHINE\HARDWARE is made from /proc/cpuinfo and cannot be
// written; the other five roots exist and are empty.
//
// Key and value names match without regard to case; subkeys are listed in
// case-insensitive sorted order, values in the order they were made. A hive
// that changed on disk is read again before the next call; inside an
// operation (platform/operation.h), before the next operation. Every write replaces
// the hive file atomically under an advisory lock, so that several processes
// and threads may write at once; the temporary file of a writer killed before
// its rename is removed by the next writer of that hive. A hive that the process may not write
// stays readable and its writes fail with ERROR_ACCESS_DENIED; a hive file that cannot be parsed is
// reported on stderr, reads as empty and is never written (ERROR_BADDB).
//
// A handle names its key by path: it sees a key that another process made
// again under the same name, and fails with ERROR_KEY_DELETED while the key is
// gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class HKEY : std::uint32_t {};  // HKEY{} is no key
using LSTATUS = std::int32_t;
using REGSAM = std::uint32_t;

inline constexpr HKEY HKEY_CLASSES_ROOT{0x80000000};
inline constexpr HKEY HKEY_CURRENT_USER{0x80000001};
inline constexpr HKEY HKEY_LOCAL_MACHINE{0x80000002};
inline constexpr HKEY HKEY_USERS{0x80000003};
inline constexpr HKEY HKEY_PERFORMANCE_DATA{0x80000004};
inline constexpr HKEY HKEY_CURRENT_CONFIG{0x80000005};
inline constexpr HKEY HKEY_DYN_DATA{0x80000006};

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;  // no such key or value
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_INVALID_DATA = 13;  // a .reg text that is not one
inline constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
inline constexpr LSTATUS ERROR_WRITE_FAULT = 29;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_BADDB = 1009;  // the hive file cannot be parsed
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_DELETE = 0x10000;  // DELETE
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
// There is one view of the registry here; these flags are accepted and ignored.
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

// Names are zero-terminated; a null or empty `subKey` means `key` itself, a
// null or empty `valueName` the key's default value. Lengths of names count
// UTF-16 units, sizes of data count bytes. A subkey path is made of names
// joined with "\\"; a name has 1 to 255 units and no "\\".

// Opens `subKey` below `key` into `*result` (HKEY{} on failure). `options` is
// ignored. Asking for write access (KEY_SET_VALUE, KEY_CREATE_SUB_KEY,
// KEY_DELETE) to a hive the process may not write gives ERROR_ACCESS_DENIED;
// a handle opened without it refuses writes.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, std::uint32_t options, REGSAM samDesired,
                      HKEY* result);

// Opens `subKey`, creating it and its missing parents. An existing key in a
// hive the process may not write opens for reading only.
LSTATUS RegCreateKeyW(HKEY key, const char16_t* subKey, HKEY* result);

// Releases a handle; closing a predefined root does nothing.
LSTATUS RegCloseKey(HKEY key);

// Counts of subkeys and values, the longest subkey and value name (units,
// without the terminator) and the largest value (bytes); any may be null.
LSTATUS RegQueryInfoKeyW(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLength,
                         std::uint32_t* values, std::uint32_t* maxValueNameLength,
                         std::uint32_t* maxValueLength);

// The name of subkey `index` (case-insensitive order). `*nameLength` is the
// buffer's capacity with the terminator; on success it becomes the name's
// length without it. ERROR_MORE_DATA when the name does not fit,
// ERROR_NO_MORE_ITEMS past the last subkey.
LSTATUS RegEnumKeyExW(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameLength);

// Value `index` (in the order values were made): its name as RegEnumKeyExW
// gives it, and its type and data as RegQueryValueExW gives them.
LSTATUS RegEnumValueW(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameLength,
                      std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize);

// The type and bytes of a value. With `data` null, `*dataSize` receives the
// size; when the buffer is too small, ERROR_MORE_DATA, `*dataSize` the size
// needed and the buffer untouched. Text is stored as UTF-16LE, usually with
// its terminator; nothing is added or checked when it is read.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t* dataSize);

// Stores a value, replacing one of the same name (whose spelling stays).
LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t dataSize);

LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName);

// Deletes the key `subKey` below `key`; a key that has subkeys stays
// (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey);

// Applies a .reg text ("Windows Registry Editor Version 5.00", UTF-8 or
// UTF-16 with a byte-order mark) to the two hives: "[key]" creates a key,
// "[-key]" deletes it with everything below, "name"=- deletes a value. The
// whole text, and whether each hive it names may be written, is checked
// before anything is written, and both hives are written as one, so that a
// failure leaves both as they were; on failure `message` tells what and where
// (the line, and the value that cannot be read). Names with NUL are refused.
LSTATUS RegImportText(std::string_view text, std::string& message);

enum class RegFileEncoding {
    Utf8,   // UTF-8 with LF line ends, as the hive files hold it
    Utf16,  // UTF-16LE with a byte-order mark and CR LF, as regedit writes and reads it
};

// The .reg text of `key` and everything below it, as RegImportText reads it.
LSTATUS RegExportKey(HKEY key, std::string& text, RegFileEncoding encoding = RegFileEncoding::Utf8);

// Where the two hives' trees are, as this thread sees them now (inside an
// operation, as when the operation first asked): while it stays the same, no
// key or value of either hive changed, so what was read from them stands.
struct RegistryVersion {
    std::uint64_t machine = 0;
    std::uint64_t user = 0;
    bool operator==(const RegistryVersion&) const = default;
};
RegistryVersion CurrentRegistryVersion();

}  // namespace platform
