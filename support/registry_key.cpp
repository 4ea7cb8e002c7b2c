#include "support/registry_key.h"

#include <algorithm>
#include <array>

namespace Win32Reg {
namespace {

constexpr std::uint32_t kValueBufferSize = 4096;
constexpr std::uint32_t kNameBufferLength = 256;
constexpr std::uint32_t kMaxSubKeys = 1024;

}  // namespace

RegistryKey::~RegistryKey() = default;

RegistryKey RegistryKey::OpenSubKey(const std::u16string& subKeyPath) const {
    platform::HKEY opened{};
    if (platform::RegOpenKeyExW(hkey, subKeyPath.c_str(), 0, platform::KEY_READ, &opened) !=
        platform::ERROR_SUCCESS) {
        return RegistryKey(std::u16string(), platform::HKEY{});
    }
    std::u16string keyPath;
    keyPath.reserve(path.size() + 1 + subKeyPath.size());
    if (!path.empty()) {
        keyPath.append(path).push_back(u'\\');
    }
    keyPath.append(subKeyPath);
    RegistryKey key(std::move(keyPath), opened);
    key.isOpen = true;
    key.handleOwner_ = std::shared_ptr<const void>(
        nullptr, [opened](const void*) { platform::RegCloseKey(opened); });
    return key;
}

std::u16string RegistryKey::ReadString(const std::u16string& valueName) const {
    std::u16string text;
    ReadString(valueName, text);
    return text;
}

void RegistryKey::ReadString(const std::u16string& valueName, std::u16string& out) const {
    // As from a zero-filled buffer: only the bytes the value filled are read,
    // and an odd last byte is a unit whose high byte is zero.
    std::array<char16_t, kValueBufferSize / 2> buffer;
    std::uint32_t size = kValueBufferSize;
    if (platform::RegQueryValueExW(hkey, valueName.c_str(), nullptr,
                                   reinterpret_cast<std::uint8_t*>(buffer.data()),
                                   &size) != platform::ERROR_SUCCESS) {
        out.clear();
        return;
    }
    if (size % 2 != 0) {
        reinterpret_cast<std::uint8_t*>(buffer.data())[size] = 0;
    }
    const auto end = buffer.begin() + (size + 1) / 2;
    out.assign(buffer.begin(), std::find(buffer.begin(), end, u'\0'));
}

void RegistryKey::EnumSubKeys(std::list<std::u16string>& list) const {
    for (std::uint32_t index = 0; index < kMaxSubKeys; ++index) {
        std::array<char16_t, kNameBufferLength> name{};
        std::uint32_t length = kNameBufferLength;
        const platform::LSTATUS status = platform::RegEnumKeyExW(hkey, index, name.data(), &length);
        if (status == platform::ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status == platform::ERROR_SUCCESS) {
            list.emplace_back(name.data(), length);
        }
    }
}

// Read only once main has begun: no static initialiser elsewhere uses them.
const RegistryKey ClassesRoot(std::u16string(), platform::HKEY_CLASSES_ROOT);
const RegistryKey CurrentUser(std::u16string(), platform::HKEY_CURRENT_USER);
const RegistryKey LocalMachine(std::u16string(), platform::HKEY_LOCAL_MACHINE);
const RegistryKey Users(std::u16string(), platform::HKEY_USERS);
const RegistryKey PerformanceData(std::u16string(), platform::HKEY_PERFORMANCE_DATA);
const RegistryKey CurrentConfig(std::u16string(), platform::HKEY_CURRENT_CONFIG);
const RegistryKey DynData(std::u16string(), platform::HKEY_DYN_DATA);

}  // namespace Win32Reg
