#include "platform/fonts.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct Registry {
    std::mutex lock;
    FontResource next = 1;
    std::vector<std::pair<FontResource, std::span<const std::byte>>> fonts;
};

// The toolkit may look fonts up from any thread until the process ends.
Registry& TheRegistry() {
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace

std::optional<FontResource> AddFontMemResource(std::span<const std::byte> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    auto& registry = TheRegistry();
    const std::lock_guard hold(registry.lock);
    registry.fonts.emplace_back(registry.next, bytes);
    return registry.next++;
}

void RemoveFontMemResource(FontResource font) {
    auto& registry = TheRegistry();
    const std::lock_guard hold(registry.lock);
    std::erase_if(registry.fonts, [font](const auto& entry) { return entry.first == font; });
}

std::vector<std::span<const std::byte>> PrivateFonts() {
    auto& registry = TheRegistry();
    const std::lock_guard hold(registry.lock);
    std::vector<std::span<const std::byte>> fonts;
    for (const auto& entry : registry.fonts) {
        fonts.push_back(entry.second);
    }
    return fonts;
}

}  // namespace platform
