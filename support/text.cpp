#include "support/text.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"
#include "platform/guid.h"
#include "platform/module.h"

namespace {

// The converted text up to its first NUL, as a zero-filled buffer would hold it.
template <typename String>
String UpToFirstNul(String text) {
    const auto nul = text.find(typename String::value_type{});
    if (nul != String::npos) {
        text.resize(nul);
    }
    return text;
}

}  // namespace

std::string WideToMultiByte(std::uint32_t codePage, std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    return UpToFirstNul(platform::EncodeFromUtf16(codePage, text).value_or(std::string()));
}

std::string WideToMultiByte(std::uint32_t codePage, const char16_t* text) {
    return text == nullptr ? std::string() : WideToMultiByte(codePage, std::u16string_view(text));
}

std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view text) {
    if (text.empty()) {
        return {};
    }
    return UpToFirstNul(platform::DecodeToUtf16(codePage, text).value_or(std::u16string()));
}

std::u16string MultiByteToWide(std::uint32_t codePage, const char* text) {
    return text == nullptr ? std::u16string() : MultiByteToWide(codePage, std::string_view(text));
}

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9');
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

bool NewShortGuid(std::string& out) {
    const auto guid = platform::CreateGuid();
    if (!guid) {
        return false;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(guid->data1));
    out = text;
    return true;
}

std::string GetLocalTimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        return {};
    }
    char text[128];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

bool GetModuleDirectory(std::filesystem::path& out) {
    const auto module = platform::ModulePathOf(reinterpret_cast<const void*>(&GetModuleDirectory));
    std::string directory;
    if (!module || !GetDirectoryOfPath(module->native(), directory)) {
        return false;
    }
    out = directory;
    return !out.empty();
}

bool GetDirectoryOfPath(std::string_view path, std::string& out) {
    if (path.empty()) {
        return false;
    }
    std::string copy(path);
    for (char& c : copy) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::size_t last = copy.rfind('/');
    out = last == std::string::npos ? std::string("./") : copy.substr(0, last + 1);
    return !out.empty();
}

bool SplitBySemicolon(const char* text, std::size_t length, std::list<std::string>& list) {
    if (text == nullptr || length == 0) {
        return false;
    }
    // The bytes up to the first NUL, as the tokenizer on a zero-filled copy sees them.
    std::string_view rest(text, strnlen(text, length));
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(';');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(';'), rest.size());
        list.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return !list.empty();
}

void DecimalTextToInt64(const char16_t* text, std::size_t length, std::int64_t& value) {
    auto accumulated = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < length; ++i) {
        accumulated = accumulated * 10 + (static_cast<std::uint64_t>(text[i]) - 48);
    }
    value = static_cast<std::int64_t>(accumulated);
}
