// The collector's body decoder on any bytes, for each of its endpoints; the
// first byte chooses the endpoint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/submission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const collector::KeyWords keyWords =
        collector::ReadKeyWords(collector::ShippedServerList());
    if (size == 0) {
        return 0;
    }
    const collector::Endpoint endpoints[] = {
        collector::Endpoint::Event, collector::Endpoint::Device, collector::Endpoint::Batch};
    collector::Decode(endpoints[data[0] % 3], {reinterpret_cast<const char*>(data) + 1, size - 1},
                      keyWords);
    return 0;
}
