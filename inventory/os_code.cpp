#include "inventory/os_code.h"

#include <algorithm>
#include <array>

#include "platform/system_version.h"

namespace {

// The code pages of class "0": the Chinese ones.
constexpr std::array<std::uint32_t, 15> kChineseCodePages{
    936,   950,   10002, 10008, 20000, 20002, 20936, 50227,
    50229, 50935, 50936, 51936, 51950, 52936, 54936,
};

std::string BitnessText() {
    const auto architecture = platform::CurrentSystemVersion().processorArchitecture;
    const bool wide =
        architecture == platform::kArchitectureAmd64 || architecture == platform::kArchitectureIa64;
    return wide ? "64" : "32";
}

}  // namespace

bool GetNtVersionNumbers(std::int32_t& major, std::int32_t& minor) {
    const auto facts = platform::CurrentSystemVersion();
    switch (facts.ntVersionAccess) {
        case platform::SystemVersion::NtVersionAccess::LibraryMissing:
            major = 9;
            minor = 9;
            return false;
        case platform::SystemVersion::NtVersionAccess::ExportMissing:
            return false;
        case platform::SystemVersion::NtVersionAccess::Available:
            break;
    }
    major = facts.majorVersion;
    minor = facts.minorVersion;
    return true;
}

bool GetServicePackText(std::string& out) {
    const auto servicePack = platform::CurrentSystemVersion().servicePackMajor;
    out = servicePack ? std::to_string(*servicePack) : "0";
    return servicePack.has_value();
}

void GetCodePageClass(std::string& out) {
    const std::uint32_t codePage = platform::CurrentSystemVersion().ansiCodePage;
    if (std::find(kChineseCodePages.begin(), kChineseCodePages.end(), codePage) !=
        kChineseCodePages.end()) {
        out = "0";
    } else {
        out = codePage == 1252 ? "1" : "2";
    }
}

bool GetOsCode(std::string& out) {
    out.clear();
    const std::string bitness = BitnessText();
    std::string codePageClass;
    GetCodePageClass(codePageClass);
    std::string servicePack;
    GetServicePackText(servicePack);
    std::int32_t major = 0;
    std::int32_t minor = 0;
    const bool versionKnown = GetNtVersionNumbers(major, minor);
    if (!versionKnown) {
        servicePack = "9";
    }
    out = std::to_string(major) + std::to_string(minor) + servicePack + bitness + codePageClass;
    return versionKnown;
}
