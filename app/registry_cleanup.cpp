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

std::uint32_t SubkeysOf(HKEY key) {
    std::uint32_t subkeys = 0;
    RegQueryInfoKeyW(key, &subkeys, nullptr, nullptr, nullptr, nullptr);
    return subkeys;
}

// Deletes the values of the key, then the key itself, which stays when it
// has subkeys. A key that is not there, taken by an earlier run, counts as
// removed.
void RemoveGameKey(const GameKey& game, UninstallLog& log) {
    const std::u16string path = game.parent + game.name;
    const std::string shown = "HKEY_LOCAL_MACHINE\\" + Utf16ToUtf8(path);
    const bool existed = GameKeyExists(game);
    HKEY key{};
    std::uint32_t subkeys = 0;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, path.c_str(), &key) == ERROR_SUCCESS) {
        DeleteAllValues(key);
        subkeys = SubkeysOf(key);
        RegCloseKey(key);
    }
    HKEY parentKey{};
    LSTATUS status = RegCreateKeyW(HKEY_LOCAL_MACHINE, game.parent.c_str(), &parentKey);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteKeyW(parentKey, game.name.c_str());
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

bool GameKeyExists(const GameKey& key) {
    HKEY handle{};
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (key.parent + key.name).c_str(), 0, KEY_READ, &handle) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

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

std::vector<GameKey> UninstallController::GameKeys() const {
    if (config.enName.empty()) {
        return {};
    }
    return {{kUninstallKey, config.enName},
            {u"SoftWare\\" + std::u16string(kVendorName) + u"\\", config.enName}};
}

void UninstallController::RemoveRegistryEntries() {
    for (const auto& key : GameKeys()) {
        RemoveGameKey(key, *log);
    }
}

GameShortcuts UninstallController::Shortcuts() const {
    const std::string game = Utf16ToUtf8(config.chsName);
    const auto programs = SpecialFolderPath(SpecialFolder::CommonPrograms, true);
    const auto desktop = SpecialFolderPath(SpecialFolder::CommonDesktop, false);
    if (!IsPlainName(game) || !programs || !desktop) {
        return {};
    }
    GameShortcuts shortcuts;
    shortcuts.menu = *programs / Utf16ToUtf8(kVendorName) / game;
    for (const auto& shortcut : config.shortcuts) {
        const std::string name = Utf16ToUtf8(shortcut);
        if (IsPlainName(name)) {
            shortcuts.files.push_back(*desktop / name);
            shortcuts.files.push_back(shortcuts.menu / name);
        }
    }
    shortcuts.files.push_back(shortcuts.menu / (game + ".desktop"));
    shortcuts.files.push_back(shortcuts.menu / ("卸载" + game + ".desktop"));
    shortcuts.files.push_back(*desktop / (game + ".desktop"));
    return shortcuts;
}

void UninstallController::RemoveShortcuts() {
    const GameShortcuts shortcuts = Shortcuts();
    for (const auto& file : shortcuts.files) {
        RemoveShortcut(file, *log);
    }
    if (shortcuts.menu.empty()) {
        return;
    }
    if (rmdir(shortcuts.menu.c_str()) == 0) {
        log->Write("removed menu folder " + shortcuts.menu.string());
    } else if (errno != ENOENT) {
        log->Write("could not remove menu folder " + shortcuts.menu.string() + ": " +
                   ReasonOf(errno));
    }
}
