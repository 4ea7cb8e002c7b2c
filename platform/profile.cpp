#include "platform/profile.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/ascii.h"
#include "platform/codepage.h"

namespace platform {
namespace {

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A byte-order mark decides; without one, valid UTF-8 is UTF-8 and anything
// else is in the ANSI code page.
std::u16string DecodeProfile(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) {
        return DecodeToUtf16(kCodePageUtf16Le, bytes.substr(2)).value_or(std::u16string());
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return DecodeToUtf16(kCodePageUtf16Be, bytes.substr(2)).value_or(std::u16string());
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    } else if (!IsValidUtf8(bytes)) {
        return DecodeToUtf16(kCodePageAnsi, bytes).value_or(std::u16string());
    }
    return Utf8ToUtf16(bytes);
}

// ASCII white space and 0x1A, the end-of-file mark of old editors.
bool IsBlank(char16_t c) {
    return ascii::IsBlank(c) || c == u'\v' || c == u'\f' || c == 0x1A;
}

std::u16string_view TrimEnd(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    return TrimEnd(text);
}

std::u16string_view Unquote(std::u16string_view value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// The next line of `text`, which loses it; CR, LF and CR LF end a line.
std::u16string_view TakeLine(std::u16string_view& text) {
    const std::size_t end = std::min(text.find_first_of(u"\r\n"), text.size());
    const std::u16string_view line = text.substr(0, end);
    text.remove_prefix(
        std::min(end + (text.substr(end).starts_with(u"\r\n") ? 2 : 1), text.size()));
    return line;
}

// Calls `visit(name, value)` for each entry of the first section named
// `section` until it returns true; "" is the part before the first header.
// Names and values end at a NUL, as C strings do in Windows' reader; names
// are trimmed, values trimmed and unquoted, and missing for a line without
// "=". Lines that start with ";" are comments.
template <typename Visit>
void ScanSection(std::u16string_view text, std::u16string_view section, Visit visit) {
    bool inSection = section.empty();
    while (!text.empty()) {
        const std::u16string_view line = Trim(TakeLine(text));
        if (line.empty() || line.front() == u';') {
            continue;
        }
        const std::size_t close = line.front() == u'[' ? line.rfind(u']') : line.npos;
        if (close != line.npos) {
            if (inSection) {
                return;  // a later section of the same name is not searched
            }
            inSection = ascii::EqualNoCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) {
            continue;
        }
        const std::size_t equals = line.find(u'=');
        std::optional<std::u16string_view> value;
        if (equals != line.npos) {
            const std::u16string_view rest = line.substr(equals + 1);
            value = Unquote(Trim(rest.substr(0, rest.find(u'\0'))));
        }
        const std::u16string_view name = line.substr(0, equals);
        if (visit(Trim(name.substr(0, name.find(u'\0'))), value)) {
            return;
        }
    }
}

std::u16string ReadProfile(const std::filesystem::path& file) {
    const auto bytes = ReadWholeFile(file);
    return bytes ? DecodeProfile(*bytes) : std::u16string();
}

// The value of `key` in the decoded text, with the reader's rules.
std::u16string FindValue(std::u16string_view text, std::u16string_view section,
                         std::u16string_view key, std::u16string_view defaultValue,
                         std::size_t bufferSize) {
    // As Windows documents it, a default loses its trailing blanks.
    std::u16string value(TrimEnd(defaultValue));
    key = Trim(key);
    ScanSection(text, Trim(section),
                [&](std::u16string_view name, std::optional<std::u16string_view> found) {
                    if (!ascii::EqualNoCase(name, key)) {
                        return false;
                    }
                    if (found) {
                        value = *found;
                    }
                    return true;
                });
    value.resize(std::min(value.size(), bufferSize == 0 ? 0 : bufferSize - 1));
    return value;
}

}  // namespace

std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t bufferSize,
                                       const std::filesystem::path& file) {
    return ProfileText(file).GetString(section, key, defaultValue, bufferSize);
}

ProfileText::ProfileText(const std::filesystem::path& file) : text_(ReadProfile(file)) {}

std::u16string ProfileText::GetString(std::u16string_view section, std::u16string_view key,
                                      std::u16string_view defaultValue,
                                      std::size_t bufferSize) const {
    return FindValue(text_, section, key, defaultValue, bufferSize);
}

std::u16string GetProfileStringFromBytes(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view defaultValue, std::size_t bufferSize,
                                         std::string_view bytes) {
    return FindValue(DecodeProfile(bytes), section, key, defaultValue, bufferSize);
}

std::vector<std::u16string> GetPrivateProfileKeyNames(std::u16string_view section,
                                                      const std::filesystem::path& file) {
    std::vector<std::u16string> names;
    ScanSection(ReadProfile(file), Trim(section),
                [&](std::u16string_view name, std::optional<std::u16string_view>) {
                    names.emplace_back(name);
                    return false;
                });
    return names;
}

}  // namespace platform
