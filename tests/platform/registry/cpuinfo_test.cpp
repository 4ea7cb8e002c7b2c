#include "platform/registry/cpuinfo.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/common/temp_dir.h"

namespace {

using platform::registry::CpuInfo;

std::string Fixture(const char* name) {
    return testing_support::ReadFile(std::filesystem::path(UNINST_REGISTRY_FIXTURES) / name);
}

TEST(CpuInfo, EveryProcessorBlockGivesItsNameVendorAndRoundedSpeed) {
    const auto processors = platform::registry::ParseCpuInfo(Fixture("cpuinfo_two_sockets.txt"));
    ASSERT_EQ(processors.size(), 2u);
    // The leading blanks some processors carry in their name stay.
    EXPECT_EQ(processors[0].modelName, "      Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz");
    EXPECT_EQ(processors[1].modelName, processors[0].modelName);
    EXPECT_EQ(processors[0].vendorId, "GenuineIntel");
    EXPECT_EQ(processors[0].mhz, 2700u);
    EXPECT_EQ(processors[1].mhz, 1200u);
}

TEST(CpuInfo, WhatTheKernelDoesNotSayIsLeftOut) {
    const auto processors = platform::registry::ParseCpuInfo(Fixture("cpuinfo_arm64.txt"));
    ASSERT_EQ(processors.size(), 2u);  // the board lines after the blocks are no processor
    for (const CpuInfo& cpu : processors) {
        EXPECT_FALSE(cpu.modelName.has_value());
        EXPECT_FALSE(cpu.vendorId.has_value());
        EXPECT_FALSE(cpu.mhz.has_value());
    }
    EXPECT_TRUE(platform::registry::ParseCpuInfo("").empty());
}

TEST(CpuInfo, HardwareKeyHoldsOneVolatileKeyPerProcessor) {
    using platform::registry::FindKey;
    const auto hardware =
        platform::registry::MakeHardwareKey({{"Name A", "Vendor", 3000}, {std::nullopt, "V", {}}});
    EXPECT_TRUE(hardware.isVolatile);
    const auto* central = FindKey(hardware, {u"description", u"SYSTEM", u"CentralProcessor"});
    ASSERT_NE(central, nullptr);
    ASSERT_EQ(central->subkeys.size(), 2u);
    const auto& first = central->subkeys[0];
    EXPECT_EQ(first.name, u"0");
    EXPECT_TRUE(first.isVolatile);
    ASSERT_EQ(first.values.size(), 3u);
    EXPECT_EQ(first.values[0].name, u"ProcessorNameString");
    EXPECT_EQ(first.values[0].type, platform::REG_SZ);
    EXPECT_EQ(first.values[0].data, platform::registry::TextData(u"Name A"));
    EXPECT_EQ(first.values[2].name, u"~MHz");
    EXPECT_EQ(first.values[2].data, (std::vector<std::uint8_t>{0xB8, 0x0B, 0, 0}));
    ASSERT_EQ(central->subkeys[1].values.size(), 1u);
    EXPECT_EQ(central->subkeys[1].values[0].name, u"VendorIdentifier");
}

}  // namespace
