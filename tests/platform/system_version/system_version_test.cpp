#include "platform/system_version.h"

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace {

TEST(SystemVersion, KernelReleaseAndMachineGiveTheVersionFacts) {
    const struct {
        const char* release;
        const char* machine;
        std::int32_t major;
        std::int32_t minor;
        std::uint32_t build;
        std::uint16_t architecture;
    } cases[] = {
        {"6.1.0-18-amd64", "x86_64", 6, 1, 0, platform::kArchitectureAmd64},
        {"6.18.44-fc-v3296", "x86_64", 6, 18, 44, platform::kArchitectureAmd64},
        {"5.10.110-rockchip", "aarch64", 5, 10, 110, platform::kArchitectureArm64},
        {"4.19.0", "armv7l", 4, 19, 0, platform::kArchitectureArm},
        {"3.2", "i686", 3, 2, 0, platform::kArchitectureIntel},
        {"2.6.32", "i386", 2, 6, 32, platform::kArchitectureIntel},
        {"5.4.0", "ppc64le", 5, 4, 0, platform::kArchitecturePowerPc},
        {"5.4.0", "mips64", 5, 4, 0, platform::kArchitectureMips},
        {"6.6.0", "riscv64", 6, 6, 0, platform::kArchitectureUnknown},
        {"", "", 0, 0, 0, platform::kArchitectureUnknown},
    };
    for (const auto& c : cases) {
        const auto facts = platform::SystemVersionOfKernel({c.release, c.machine}, 936);
        EXPECT_EQ(facts.ntVersionAccess, platform::SystemVersion::NtVersionAccess::Available);
        EXPECT_EQ(facts.majorVersion, c.major) << c.release;
        EXPECT_EQ(facts.minorVersion, c.minor) << c.release;
        EXPECT_EQ(facts.buildNumber, c.build) << c.release;
        EXPECT_EQ(facts.servicePackMajor, 0);
        EXPECT_EQ(facts.processorArchitecture, c.architecture) << c.machine;
        EXPECT_EQ(facts.ansiCodePage, 936u);
    }
}

TEST(SystemVersion, ThisMachineFollowsTheLocaleUntilAFixtureIsInstalled) {
    testing_support::ScopedEnv locale("LC_ALL", "zh_TW.UTF-8");
    EXPECT_EQ(platform::CurrentSystemVersion().ansiCodePage, 950u);

    platform::SystemVersion facts;
    facts.ntVersionAccess = platform::SystemVersion::NtVersionAccess::LibraryMissing;
    facts.ansiCodePage = 1251;
    platform::SetSystemVersionFixture(facts);
    EXPECT_EQ(platform::CurrentSystemVersion().ntVersionAccess,
              platform::SystemVersion::NtVersionAccess::LibraryMissing);
    EXPECT_EQ(platform::CurrentSystemVersion().ansiCodePage, 1251u);
    platform::SetSystemVersionFixture(std::nullopt);
    EXPECT_EQ(platform::CurrentSystemVersion().ntVersionAccess,
              platform::SystemVersion::NtVersionAccess::Available);
}

}  // namespace
