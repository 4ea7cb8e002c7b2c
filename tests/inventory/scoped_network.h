// Network and volume facts of a test, installed for the life of the object.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "platform/network.h"

namespace testing_support {

// Every network call fails until the test gives its answer.
class ScopedNetwork {
  public:
    ScopedNetwork() { platform::SetNetworkFixture(fixture_); }
    ~ScopedNetwork() { platform::SetNetworkFixture(std::nullopt); }
    ScopedNetwork(const ScopedNetwork&) = delete;
    ScopedNetwork& operator=(const ScopedNetwork&) = delete;

    void NetBios(std::optional<std::array<std::uint8_t, 6>> address) {
        fixture_.netBiosAddress = address;
        platform::SetNetworkFixture(fixture_);
    }
    void Adapters(std::vector<platform::AdapterInfo> adapters) {
        fixture_.adapters = std::move(adapters);
        platform::SetNetworkFixture(fixture_);
    }
    void Interfaces(std::vector<platform::InterfaceRow> rows) {
        fixture_.interfaces = std::move(rows);
        platform::SetNetworkFixture(fixture_);
    }
    void Volume(std::optional<platform::VolumeInformation> volume) {
        fixture_.rootVolume = std::move(volume);
        platform::SetNetworkFixture(fixture_);
    }

  private:
    platform::NetworkFixture fixture_;
};

}  // namespace testing_support
