// uninst-reg: imports .reg files into the registry and shows its keys.
//
//   uninst-reg import <file.reg>
//   uninst-reg export [--utf8] <key> [<file.reg>]
//   uninst-reg query <key> [<value>]     ("" is the default value)
//
// Export writes what regedit writes and reads, UTF-16LE with a byte-order
// mark and CR LF; --utf8 writes UTF-8 with LF, as the hive files hold it.
//
// A key is a root (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU,
// HKEY_CLASSES_ROOT or HKCR, HKEY_USERS or HKU, HKEY_CURRENT_CONFIG or HKCC)
// and a path below it, joined with "\". UNINST_REGISTRY_DIR chooses the hives.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

using platform::HKEY;

constexpr const char* kUsage =
    "usage: uninst-reg import <file.reg>\n"
    "       uninst-reg export [--utf8] <key> [<file.reg>]\n"
    "       uninst-reg query <key> [<value>]\n";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

struct Root {
    std::string_view name;
    std::string_view shortName;
    HKEY key;
};

constexpr Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", platform::HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", platform::HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", platform::HKEY_CLASSES_ROOT},
    {"HKEY_USERS", "HKU", platform::HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", platform::HKEY_CURRENT_CONFIG},
    {"HKEY_PERFORMANCE_DATA", "", platform::HKEY_PERFORMANCE_DATA},
    {"HKEY_DYN_DATA", "", platform::HKEY_DYN_DATA},
};

int NotFound() {
    std::fputs(kNotFound, stderr);
    return 1;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "uninst-reg: %s\n", message.c_str());
    return 1;
}

// Opens "ROOT\path"; the key's printable name goes to `name`.
std::optional<HKEY> OpenKey(std::string_view text, std::string& name) {
    const std::size_t cut = std::min(text.find('\\'), text.size());
    for (const Root& root : kRoots) {
        const std::string_view rootText = text.substr(0, cut);
        if (!platform::ascii::EqualNoCase(rootText, root.name) &&
            (root.shortName.empty() || !platform::ascii::EqualNoCase(rootText, root.shortName))) {
            continue;
        }
        const std::u16string path =
            platform::Utf8ToUtf16(text.substr(std::min(cut + 1, text.size())));
        HKEY key{};
        if (platform::RegOpenKeyExW(root.key, path.c_str(), 0, platform::KEY_READ, &key) !=
            platform::ERROR_SUCCESS) {
            return std::nullopt;
        }
        name = std::string(root.name) + (path.empty() ? "" : "\\" + platform::Utf16ToUtf8(path));
        return key;
    }
    return std::nullopt;
}

std::string TypeName(std::uint32_t type) {
    switch (type) {
        case platform::REG_NONE:
            return "REG_NONE";
        case platform::REG_SZ:
            return "REG_SZ";
        case platform::REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case platform::REG_BINARY:
            return "REG_BINARY";
        case platform::REG_DWORD:
            return "REG_DWORD";
        case platform::REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case platform::REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_TYPE_" + std::to_string(type);
    }
}

std::u16string Units(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
    return units;
}

// The data as reg.exe shows it.
std::string ShowData(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    char number[24];
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) {
        const std::u16string units = Units(data);
        return platform::Utf16ToUtf8(units.substr(0, units.find(u'\0')));
    }
    if (type == platform::REG_MULTI_SZ) {
        std::u16string units = Units(data);
        while (!units.empty() && units.back() == u'\0') {
            units.pop_back();
        }
        std::string shown;
        for (char16_t unit : units) {
            shown += unit == u'\0' ? std::string("\\0") : platform::Utf16ToUtf8({&unit, 1});
        }
        return shown;
    }
    if ((type == platform::REG_DWORD && data.size() == 4) ||
        (type == platform::REG_QWORD && data.size() == 8)) {
        std::uint64_t value = 0;
        for (std::size_t i = data.size(); i-- > 0;) {
            value = value << 8 | data[i];
        }
        std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(value));
        return number;
    }
    std::string shown;
    for (std::uint8_t byte : data) {
        std::snprintf(number, sizeof number, "%02X", byte);
        shown += number;
    }
    return shown;
}

std::string ValueLine(std::u16string_view name, std::uint32_t type,
                      const std::vector<std::uint8_t>& data) {
    return "    " + (name.empty() ? std::string("(Default)") : platform::Utf16ToUtf8(name)) +
           "    " + TypeName(type) + "    " + ShowData(type, data) + "\n";
}

int Query(HKEY key, const std::string& keyName, const std::optional<std::string>& valueName) {
    std::uint32_t subKeys = 0, longestKey = 0, values = 0, longestName = 0, largest = 0;
    if (platform::RegQueryInfoKeyW(key, &subKeys, &longestKey, &values, &longestName, &largest) !=
        platform::ERROR_SUCCESS) {
        return NotFound();
    }
    std::vector<std::uint8_t> data(largest);
    std::uint32_t type = 0;
    if (valueName) {
        const std::u16string name = platform::Utf8ToUtf16(*valueName);
        std::uint32_t size = largest;
        if (platform::RegQueryValueExW(key, name.c_str(), &type, data.data(), &size) !=
            platform::ERROR_SUCCESS) {
            return NotFound();
        }
        data.resize(size);
        std::printf("\n%s\n%s", keyName.c_str(), ValueLine(name, type, data).c_str());
        return 0;
    }
    std::string out = "\n" + keyName + "\n";
    std::vector<char16_t> name(std::max(longestName, longestKey) + 1);
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t length = static_cast<std::uint32_t>(name.size());
        std::uint32_t size = largest;
        data.resize(largest);
        if (platform::RegEnumValueW(key, i, name.data(), &length, &type, data.data(), &size) !=
            platform::ERROR_SUCCESS) {
            break;
        }
        data.resize(size);
        out += ValueLine({name.data(), length}, type, data);
    }
    out += "\n";
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t length = static_cast<std::uint32_t>(name.size());
        if (platform::RegEnumKeyExW(key, i, name.data(), &length) != platform::ERROR_SUCCESS) {
            break;
        }
        out += keyName + "\\" + platform::Utf16ToUtf8({name.data(), length}) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

int Import(const char* file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return Fail(std::string(file) + ": cannot be read");
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string message;
    if (platform::RegImportText(text, message) != platform::ERROR_SUCCESS) {
        return Fail(std::string(file) + ": " + message);
    }
    return 0;
}

int Export(HKEY key, const char* file, platform::RegFileEncoding encoding) {
    std::string text;
    if (platform::RegExportKey(key, text, encoding) != platform::ERROR_SUCCESS) {
        return NotFound();
    }
    if (file == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return out ? 0 : Fail(std::string(file) + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const std::string command = args.empty() ? "" : args[0];
    if (command == "import" && args.size() == 2) {
        return Import(args[1].c_str());
    }
    const bool utf8 = command == "export" && args.size() > 1 && args[1] == "--utf8";
    if (utf8) {
        args.erase(args.begin() + 1);
    }
    if ((command == "export" || command == "query") && (args.size() == 2 || args.size() == 3)) {
        std::string name;
        const std::optional<HKEY> key = OpenKey(args[1], name);
        if (!key) {
            return NotFound();
        }
        const std::optional<std::string> extra =
            args.size() == 3 ? std::optional(args[2]) : std::nullopt;
        const int result = command == "export" ? Export(*key, extra ? extra->c_str() : nullptr,
                                                        utf8 ? platform::RegFileEncoding::Utf8
                                                             : platform::RegFileEncoding::Utf16)
                                               : Query(*key, name, extra);
        platform::RegCloseKey(*key);
        return result;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
