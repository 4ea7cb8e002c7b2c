// The game's registry entries and shortcuts.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/uninstall_controller.h"
#include "platform/codepage.h"
#include "platform/folders.h"

using namespace platform;

namespace {

constexpr char16_t kUninstallKey[] = u"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr std::uint32_t kNameBuffer = 260;

const char* RegistryErrorText(LSTATUS status) {
    switch (status) {
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_BADDB:
            return "the hive cannot be read";
        case ERROR_WRITE_FAULT:
            return "the hive cannot be written";
        default:
            return "registry error";
    }
}

bool KeyExists(const std::u16string& path) {
    HKEY key{};
    const bool exists =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

std::uint32_t SubkeysOf(HKEY key) {
    std::uint32_t subkeys = 0;
    RegQueryInfoKeyW(key, &subkeys, nullptr, nullptr, nullptr, nullptr);
    return subkeys;
}

// Deletes the values of `parent` + `name`, then the key itself, which stays
// when it has subkeys. A key that is not there, taken by an earlier run,
// counts as removed.
void RemoveGameKey(const std::u16string& parent, const std::u16string& name, UninstallLog& log) {
    const std::string shown = "HKEY_LOCAL_MACHINE\\" + Utf16ToUtf8(parent + name);
    const bool existed = KeyExists(parent + name);
    HKEY key{};
    std::uint32_t subkeys = 0;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, (parent + name).c_str(), &key) == ERROR_SUCCESS) {
        DeleteAllValues(key);
        subkeys = SubkeysOf(key);
        RegCloseKey(key);
    }
    HKEY parentKey{};
    LSTATUS status = RegCreateKeyW(HKEY_LOCAL_MACHINE, parent.c_str(), &parentKey);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteKeyW(parentKey, name.c_str());
        RegCloseKey(parentKey);
    }
    if (!existed) {
        log.Write("registry key " + shown + " was not there");
    } else if (status == ERROR_SUCCESS) {
        log.Write("removed registry key " + shown);
    } else if (subkeys > 0) {
        log.Write("could not remove registry key " + shown + ": it has " + std::to_string(subkeys) +
                  " subkeys (its values went)");
    } else {
        log.Write("could not remove registry key " + shown + ": " + RegistryErrorText(status) +
                  " (" + std::to_string(status) + ")");
    }
}

// A name from the configuration that stands for one entry of a folder: it
// must not climb out of the folder or reach into another one.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A shortcut that is not there was never made, or went with an earlier run.
void RemoveShortcut(const std::filesystem::path& path, UninstallLog& log) {
    if (unlink(path.c_str()) == 0) {
        log.Write("removed shortcut " + path.string());
    } else if (errno != ENOENT) {
        log.Write("could not remove shortcut " + path.string() + ": " + ReasonOf(errno));
    }
}

}  // namespace

void DeleteAllValues(HKEY key) {
    std::uint32_t count = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, &count, nullptr, nullptr) != ERROR_SUCCESS ||
        count == 0) {
        return;
    }
    std::vector<std::u16string> names;
    for (std::uint32_t index = 0; index < count; ++index) {
        char16_t name[kNameBuffer] = {};
        std::uint32_t length = kNameBuffer;
        if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            names.emplace_back(name, length);
        }
    }
    for (const auto& name : names) {
        if (const LSTATUS status = RegDeleteValueW(key, name.c_str()); status != ERROR_SUCCESS) {
            std::fprintf(stderr, "%d\n", status);  // the debug output
        }
    }
}

void UninstallController::RemoveRegistryAndShortcuts() {
    RemoveRegistryEntries();
    RemoveShortcuts();
}

void UninstallController::RemoveRegistryEntries() {
    if (config.enName.empty()) {
        return;
    }
    RemoveGameKey(kUninstallKey, config.enName, *log);
    RemoveGameKey(u"SoftWare\\" + std::u16string(kVendorName) + u"\\", config.enName, *log);
}

void UninstallController::RemoveShortcuts() {
    const std::string game = Utf16ToUtf8(config.chsName);
    const auto programs = SpecialFolderPath(SpecialFolder::CommonPrograms, true);
    const auto desktop = SpecialFolderPath(SpecialFolder::CommonDesktop, false);
    if (!IsPlainName(game) || !programs || !desktop) {
        log->Write("shortcuts left alone: the game's name " + game +
                   " is not a file name, or there is no menu or desktop folder");
        return;
    }
    const auto menu = *programs / Utf16ToUtf8(kVendorName) / game;
    for (const auto& shortcut : config.shortcuts) {
        const std::string name = Utf16ToUtf8(shortcut);
        if (IsPlainName(name)) {
            RemoveShortcut(*desktop / name, *log);
            RemoveShortcut(menu / name, *log);
        } else {
            log->Write("shortcut " + name + " left alone: not a file name");
        }
    }
    RemoveShortcut(menu / (game + ".desktop"), *log);
    RemoveShortcut(menu / ("卸载" + game + ".desktop"), *log);
    if (rmdir(menu.c_str()) == 0) {
        log->Write("removed menu folder " + menu.string());
    } else if (errno != ENOENT) {
        log->Write("could not remove menu folder " + menu.string() + ": " + ReasonOf(errno));
    }
    RemoveShortcut(*desktop / (game + ".desktop"), *log);
}
