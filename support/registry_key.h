// Win32Reg::RegistryKey: read-only access to a registry key for the inventory.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "platform/registry.h"

namespace Win32Reg {

// A key handle with the path this wrapper knows it by (for information only;
// empty for a root). Copies share the handle; a handle that OpenSubKey opened
// is closed when its last copy goes, and a handle given to the constructor
// (a predefined root) is never closed. Failures are never reported: a failed
// open gives a key with `isOpen` false, a failed read an empty text.
class RegistryKey {
  public:
    constexpr RegistryKey(std::u16string keyPath, platform::HKEY handle)
        : hkey(handle), path(std::move(keyPath)) {}
    virtual ~RegistryKey();

    // The key at `subKeyPath` below this one, opened with KEY_READ.
    RegistryKey OpenSubKey(const std::u16string& subKeyPath) const;

    // A value as text, read into a 4096-byte buffer whatever its type: the
    // units up to the first zero; empty when the value is missing, the key
    // not open, or the value larger than the buffer. An empty name reads the
    // default value.
    std::u16string ReadString(const std::u16string& valueName) const;
    // The same into `out`, whose buffer is used again.
    void ReadString(const std::u16string& valueName, std::u16string& out) const;

    // Appends the names of at most 1024 subkeys to `list`, in the registry's
    // order; a subkey whose name cannot be read is skipped.
    void EnumSubKeys(std::list<std::u16string>& list) const;

    platform::HKEY hkey;
    std::u16string path;
    bool isOpen = false;

  private:
    std::shared_ptr<const void> handleOwner_;  // closes hkey with the last copy
};

extern const RegistryKey ClassesRoot;
extern const RegistryKey CurrentUser;
extern const RegistryKey LocalMachine;
extern const RegistryKey Users;
extern const RegistryKey PerformanceData;
extern const RegistryKey CurrentConfig;
extern const RegistryKey DynData;

}  // namespace Win32Reg
