// The game's registry entries and shortcuts.
#include <unistd.h>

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

// Deletes the values of `parent` + `name`, then the key itself, which stays
// when it has subkeys.
void RemoveGameKey(const std::u16string& parent, const std::u16string& name) {
    HKEY key{};
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, (parent + name).c_str(), &key) == ERROR_SUCCESS) {
        DeleteAllValues(key);
        RegCloseKey(key);
    }
    HKEY parentKey{};
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, parent.c_str(), &parentKey) == ERROR_SUCCESS) {
        RegDeleteKeyW(parentKey, name.c_str());
        RegCloseKey(parentKey);
    }
}

// A name from the configuration that stands for one entry of a folder: it
// must not climb out of the folder or reach into another one.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void DeleteFile(const std::filesystem::path& path) {
    unlink(path.c_str());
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

std::vector<GameKey> UninstallController::GameKeys() const {
    if (config.enName.empty()) {
        return {};
    }
    return {{kUninstallKey, config.enName},
            {u"SoftWare\\" + std::u16string(kVendorName) + u"\\", config.enName}};
}

void UninstallController::RemoveRegistryEntries() {
    for (const auto& key : GameKeys()) {
        RemoveGameKey(key.parent, key.name);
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
        DeleteFile(file);
    }
    if (!shortcuts.menu.empty()) {
        rmdir(shortcuts.menu.c_str());
    }
}
