/*
 * Checks how the machine id is built from the volume serial number and the NetBIOS address, and
 * how the MAC and IP lists are filled from the adapters. A ScopedNetwork supplies the facts for
 * most tests: whatever a test does not set counts as a failed call, and its end removes the facts
 * again. Two tests install no facts and check the shape of the results on the machine that runs
 * them. The tables also fix what is left behind when a source fails.
 */
#include "inventory/machine_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/network.h"
#include "tests/inventory/scoped_network.h"

namespace {

using testing_support::ScopedNetwork;

using Address = std::array<std::uint8_t, 6>;

// The length is given apart from the eight address bytes, so that a test can claim more or fewer
// than the six bytes of a MAC.
platform::AdapterInfo Adapter(std::array<std::uint8_t, 8> address, std::uint32_t length,
                              std::string ip) {
    platform::AdapterInfo adapter;
    adapter.address = address;
    adapter.addressLength = length;
    adapter.ipAddress = std::move(ip);
    return adapter;
}

// The expected ids come from adding bytes, each modulo 256. Serial 0x1234ABCD contributes 34 00 12
// CD 00 34 CD AB; the address is added to the first six. So 2B + 12 gives 3D, and 3C + CD gives
// 109, of which 09 stays with no carry into a neighbour. An unreadable volume counts as serial 0,
// and a missing address as six zero bytes.
TEST(MachineId, MixesTheVolumeSerialWithTheFirstNetBiosAddress) {
    const struct {
        std::optional<std::uint32_t> serial;  // nothing: the volume cannot be read
        std::optional<Address> address;       // nothing: NetBIOS is unavailable
        const char* id;
    } cases[] = {
        {0x1234ABCD, Address{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "341A3D094D92CDAB"},
        {0x1234ABCD, std::nullopt, "340012CD0034CDAB"},
        {0, Address{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "001A2B3C4D5E0000"},
        {std::nullopt, Address{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "001A2B3C4D5E0000"},
        {0xFFFFFFFF, Address{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FEFFFEFEFFFEFFFF"},
        {std::nullopt, std::nullopt, "0000000000000000"},
    };
    for (const auto& c : cases) {
        ScopedNetwork network;
        network.NetBios(c.address);
        if (c.serial) {
            // The serial number alone counts, whether or not the file system has a name.
            network.Volume(platform::VolumeInformation{*c.serial, ""});
        }
        std::string id = "previous content";
        // The result is 0 in every case, even when neither source answers, and the old content is
        // replaced rather than extended.
        EXPECT_EQ(GetMachineId(id), 0);
        EXPECT_EQ(id, c.id);
        Json::Value record(Json::objectValue);
        record["MachId"] = "older";
        EXPECT_EQ(PutMachineId(record), 0);
        EXPECT_EQ(record["MachId"], c.id);
        // The older MachId is overwritten in place, so the record still has one member.
        EXPECT_EQ(record.size(), 1u);
    }
}

TEST(MachineId, OnThisMachineItIsSixteenUppercaseHexDigits) {
    std::string id;
    GetMachineId(id);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
}

TEST(NetBiosAdapterAddress, FillsSixBytesOrLeavesThemAlone) {
    std::array<std::uint8_t, 8> buffer;
    buffer.fill(0xEE);
    {
        ScopedNetwork network;
        network.NetBios(Address{1, 2, 3, 4, 5, 6});
        EXPECT_TRUE(GetNetBiosAdapterAddress(buffer.data()));
        // The buffer is longer than an address, so the two 0xEE bytes at its end show that nothing
        // is written past the sixth.
        EXPECT_EQ(buffer, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
    }
    buffer.fill(0xEE);
    ScopedNetwork network;
    EXPECT_FALSE(GetNetBiosAdapterAddress(buffer.data()));
    EXPECT_EQ(buffer,
              (std::array<std::uint8_t, 8>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(AdapterAddresses, OneMacAndOneIpPerAdapterInTheSameOrder) {
    ScopedNetwork network;
    network.Adapters({
        Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 6, "192.168.1.20"),
        Adapter({0xF0, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x77, 0x88}, 8, "0.0.0.0"),
        Adapter({}, 0, "10.0.0.1"),
    });
    std::list<std::string> macs{"kept"};
    std::list<std::string> ips{"kept"};
    // Entries go behind what the lists already hold. The result is 1 here, and also when the
    // adapter query fails, so it does not tell the two apart.
    EXPECT_EQ(ListAdapterAddresses(macs, ips), 1);
    // Six bytes whatever the address length; an adapter without IPv4 still has its entry.
    EXPECT_EQ(macs, (std::list<std::string>{"kept", "00-1a-2b-3c-4d-5e", "f0-de-ad-be-ef-01",
                                            "00-00-00-00-00-00"}));
    EXPECT_EQ(ips, (std::list<std::string>{"kept", "192.168.1.20", "0.0.0.0", "10.0.0.1"}));
}

TEST(AdapterAddresses, AFailedQueryLeavesTheListsWhileTheIdIsStillComputed) {
    ScopedNetwork network;
    network.Volume(platform::VolumeInformation{0x1234ABCD, "ext4"});
    std::list<std::string> macs;
    std::list<std::string> ips{"kept"};
    EXPECT_EQ(ListAdapterAddresses(macs, ips), 1);
    EXPECT_TRUE(macs.empty());
    EXPECT_EQ(ips, std::list<std::string>{"kept"});
    std::string id;
    GetMachineId(id);
    // The same id as in the table above for this serial without an address.
    EXPECT_EQ(id, "340012CD0034CDAB");
}

TEST(AdapterAddresses, OnThisMachineBothListsHaveOneEntryPerAdapter) {
    std::list<std::string> macs;
    std::list<std::string> ips;
    ListAdapterAddresses(macs, ips);
    const auto adapters = platform::GetAdaptersInfo();
    ASSERT_TRUE(adapters.has_value());
    EXPECT_EQ(macs.size(), adapters->size());
    EXPECT_EQ(ips.size(), adapters->size());
    for (const auto& mac : macs) {
        // Six pairs of digits and five dashes make 17 characters.
        EXPECT_EQ(mac.size(), 17u) << mac;
    }
}

}  // namespace
