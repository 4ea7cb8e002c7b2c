#include "platform/profile.h"

#include <fstream>
#include <iterator>
#include <optional>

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

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && ascii::IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && ascii::IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::u16string_view Unquote(std::u16string_view value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::optional<std::u16string> FindValue(std::u16string_view text, std::u16string_view section,
                                        std::u16string_view key) {
    bool inSection = false;
    while (!text.empty()) {
        const std::size_t end = text.find(u'\n');
        const std::u16string_view line =
            Trim(text.substr(0, end == std::u16string_view::npos ? text.size() : end));
        text.remove_prefix(end == std::u16string_view::npos ? text.size() : end + 1);
        if (line.starts_with(u'[')) {
            const std::size_t close = line.find(u']');
            inSection = close != std::u16string_view::npos &&
                        ascii::EqualNoCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        const std::size_t equals = line.find(u'=');
        if (!inSection || equals == std::u16string_view::npos) {
            continue;
        }
        if (ascii::EqualNoCase(Trim(line.substr(0, equals)), key)) {
            return std::u16string(Unquote(Trim(line.substr(equals + 1))));
        }
    }
    return std::nullopt;
}

// What a caller's buffer of `bufferSize` units keeps, terminator included.
std::u16string CutToBuffer(std::u16string value, std::size_t bufferSize) {
    value.resize(std::min(value.size(), bufferSize == 0 ? 0 : bufferSize - 1));
    return value;
}

}  // namespace

std::u16string GetProfileStringFromBytes(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view defaultValue, std::size_t bufferSize,
                                         std::string_view bytes) {
    return CutToBuffer(
        FindValue(DecodeProfile(bytes), section, key).value_or(std::u16string(defaultValue)),
        bufferSize);
}

std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t bufferSize,
                                       const std::filesystem::path& file) {
    const auto bytes = ReadWholeFile(file);
    return bytes ? GetProfileStringFromBytes(section, key, defaultValue, bufferSize, *bytes)
                 : CutToBuffer(std::u16string(defaultValue), bufferSize);
}

}  // namespace platform
