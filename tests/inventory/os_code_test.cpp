/*
 * Checks the code that sums up the operating system as digits: major version, minor version,
 * service pack, bitness and code page class, joined without separators. Each test describes a
 * system with Facts, installs it through ScopedVersion and then calls the whole composition or one
 * of its parts. Failures matter as much as values, because a code is produced even when the
 * version cannot be read. The last test installs nothing and compares the code with what the
 * running kernel reports.
 */
#include "inventory/os_code.h"

#include <gtest/gtest.h>

#include "platform/system_version.h"

namespace {

using Access = platform::SystemVersion::NtVersionAccess;

// Installs the facts for its own lifetime. The end clears them rather than bringing back earlier
// ones, so objects should follow one another and not nest. Copying is barred because the end of a
// copy would clear the facts while the first object still needs them.
class ScopedVersion {
  public:
    explicit ScopedVersion(const platform::SystemVersion& facts) {
        platform::SetSystemVersionFixture(facts);
    }
    ~ScopedVersion() { platform::SetSystemVersionFixture(std::nullopt); }
    ScopedVersion(const ScopedVersion&) = delete;
    ScopedVersion& operator=(const ScopedVersion&) = delete;
};

platform::SystemVersion Facts(Access access, std::int32_t major, std::int32_t minor,
                              std::optional<std::uint16_t> servicePack, std::uint16_t architecture,
                              std::uint32_t codePage) {
    platform::SystemVersion facts;
    facts.ntVersionAccess = access;
    facts.majorVersion = major;
    facts.minorVersion = minor;
    facts.servicePackMajor = servicePack;
    facts.processorArchitecture = architecture;
    facts.ansiCodePage = codePage;
    return facts;
}

// Windows 7 with service pack 1 on AMD64 and code page 936 reads 6, 1, 1, 64, 0, joined as 611640.
// In these cases AMD64 and IA64 give 64 and the other architectures 32. The class is 0 for 936,
// 950 and 54936, 1 for 1252, and 2 for 1250 and 1251.
TEST(OsCode, ComposesVersionServicePackBitnessAndCodePageClass) {
    using namespace platform;
    const struct {
        SystemVersion facts;
        const char* code;
        bool versionKnown;
    } cases[] = {
        {Facts(Access::Available, 6, 1, 1, kArchitectureAmd64, 936), "611640", true},
        {Facts(Access::Available, 5, 1, 3, kArchitectureIntel, 1252), "513321", true},
        {Facts(Access::Available, 10, 0, 0, kArchitectureAmd64, 936), "1000640", true},
        {Facts(Access::Available, 10, 0, 0, kArchitectureArm, 936), "1000320", true},
        {Facts(Access::Available, 10, 0, 0, kArchitectureArm64, 936), "1000320", true},
        {Facts(Access::Available, 5, 2, 2, kArchitectureIa64, 1252), "522641", true},
        {Facts(Access::Available, 6, 1, 1, kArchitectureAmd64, 950), "611640", true},
        {Facts(Access::Available, 6, 1, 1, kArchitectureAmd64, 1251), "611642", true},
        {Facts(Access::Available, 6, 1, 1, kArchitectureAmd64, 54936), "611640", true},
        // GetVersionExW fails while the version numbers are there.
        {Facts(Access::Available, 6, 1, std::nullopt, kArchitectureAmd64, 936), "610640", true},
        // The service pack becomes "9" whenever the numbers are missing.
        {Facts(Access::LibraryMissing, 6, 1, 1, kArchitectureAmd64, 936), "999640", false},
        {Facts(Access::ExportMissing, 6, 1, 1, kArchitectureAmd64, 1252), "009641", false},
        {Facts(Access::ExportMissing, 6, 1, std::nullopt, kArchitectureIntel, 1250), "009322",
         false},
    };
    for (const auto& c : cases) {
        ScopedVersion version(c.facts);
        std::string code = "previous";
        // The return value tells only whether the version numbers were read; the code is complete
        // either way.
        EXPECT_EQ(GetOsCode(code), c.versionKnown) << c.code;
        EXPECT_EQ(code, c.code);
    }
}

TEST(OsCode, VersionNumbersFoldTheFailuresOfTheSystemLibrary) {
    {
        ScopedVersion version(
            Facts(Access::LibraryMissing, 6, 1, 1, platform::kArchitectureAmd64, 936));
        std::int32_t major = 0;
        std::int32_t minor = 0;
        EXPECT_FALSE(GetNtVersionNumbers(major, minor));
        // A missing library overwrites both numbers with 9, whatever the facts say.
        EXPECT_EQ(major, 9);
        EXPECT_EQ(minor, 9);
    }
    {
        ScopedVersion version(
            Facts(Access::ExportMissing, 6, 1, 1, platform::kArchitectureAmd64, 936));
        // Starting values other than 0 and 9 show that a missing export leaves the caller's
        // numbers untouched. That is why the codes above begin with 00 in this case.
        std::int32_t major = 4;
        std::int32_t minor = 7;
        EXPECT_FALSE(GetNtVersionNumbers(major, minor));
        EXPECT_EQ(major, 4);
        EXPECT_EQ(minor, 7);
    }
}

TEST(OsCode, ServicePackTextAndCodePageClass) {
    {
        ScopedVersion version(
            Facts(Access::Available, 6, 1, 65535, platform::kArchitectureAmd64, 20936));
        std::string text = "x";
        EXPECT_TRUE(GetServicePackText(text));
        EXPECT_EQ(text, "65535");
        GetCodePageClass(text);
        EXPECT_EQ(text, "0");
    }
    ScopedVersion version(
        Facts(Access::Available, 6, 1, std::nullopt, platform::kArchitectureAmd64, 65001));
    std::string text = "x";
    EXPECT_FALSE(GetServicePackText(text));
    // The failure still writes a digit, so the composed code keeps its length.
    EXPECT_EQ(text, "0");
    GetCodePageClass(text);
    EXPECT_EQ(text, "2");
}

TEST(OsCode, OnThisMachineItStartsWithTheKernelVersion) {
    const auto kernel = platform::ReadUname();
    ASSERT_TRUE(kernel.has_value());
    const auto facts = platform::SystemVersionOfKernel(*kernel, 1252);
    std::string code;
    EXPECT_TRUE(GetOsCode(code));
    // The service pack is expected to be 0 on a Linux kernel. Version 6.8 would give the prefix
    // 680, followed by two digits of bitness and one of code page class, hence the 3 below.
    const std::string prefix =
        std::to_string(facts.majorVersion) + std::to_string(facts.minorVersion) + "0";
    EXPECT_EQ(code.rfind(prefix, 0), 0u) << code << " for " << kernel->release;
    EXPECT_EQ(code.size(), prefix.size() + 3) << code;
}

}  // namespace
