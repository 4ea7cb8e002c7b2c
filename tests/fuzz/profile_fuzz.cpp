// The INI reader: GetPrivateProfileString and GetPrivateProfileKeyNames on a
// file of any bytes, for the sections it names and for fixed ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

// The names between "[" and "]" at the starts of lines, as Latin-1, at most a few.
std::vector<std::u16string> BracketedNames(std::string_view text) {
    std::vector<std::u16string> names;
    for (std::size_t at = 0; at < text.size() && names.size() < 4;) {
        const std::size_t close = text.find(']', at);
        const std::size_t end = text.find('\n', at);
        if (text[at] == '[' && close != std::string_view::npos && close < end) {
            const std::string_view name = text.substr(at + 1, close - at - 1);
            names.emplace_back(name.begin(), name.end());
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz::WriteFile("profile.ini", data, size);
    auto sections = BracketedNames({reinterpret_cast<const char*>(data), size});
    sections.insert(sections.end(), {u"SubmitDeviceInfo", u"Setup", u""});
    for (const std::u16string& section : sections) {
        const auto keys = platform::GetPrivateProfileKeyNames(section, file);
        // Each read goes through the whole file again: a few keys are enough.
        for (std::size_t k = 0; k < keys.size() && k < 8; ++k) {
            const std::u16string& key = keys[k];
            for (const std::size_t bufferSize :
                 {std::size_t{1}, std::size_t{8}, std::size_t{4096}}) {
                platform::GetPrivateProfileString(section, key, u"default", bufferSize, file);
            }
        }
        platform::GetPrivateProfileString(section, u"SubmitUrl", u"", 260, file);
    }
    return 0;
}
