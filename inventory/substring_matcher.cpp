#include "inventory/substring_matcher.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr char16_t kAsciiEnd = 0x80;

}  // namespace

SubstringMatcher::SubstringMatcher(std::span<const std::vector<std::u16string>> groups)
    : asciiClass_(kAsciiEnd, 0) {
    if (groups.size() > kMaxGroups) {
        throw std::length_error("too many groups of texts");
    }
    for (const auto& texts : groups) {
        for (const auto& text : texts) {
            units_.insert(units_.end(), text.begin(), text.end());
        }
    }
    std::sort(units_.begin(), units_.end());
    units_.erase(std::unique(units_.begin(), units_.end()), units_.end());
    if (units_.size() >= kNone) {
        throw std::length_error("too many distinct units");
    }
    for (std::size_t i = 0; i < units_.size() && units_[i] < kAsciiEnd; ++i) {
        asciiClass_[units_[i]] = static_cast<std::uint8_t>(i + 1);
    }
    width_ = units_.size() + 1;
    // The trie of the texts; state 0 is the root.
    next_.assign(width_, kNone);
    groups_.assign(1, 0);
    for (std::size_t group = 0; group < groups.size(); ++group) {
        for (const auto& text : groups[group]) {
            if (text.empty()) {
                continue;
            }
            std::uint32_t state = 0;
            for (const char16_t unit : text) {
                std::uint32_t& child = next_[state * width_ + ClassOf(unit)];
                if (child == kNone) {
                    child = static_cast<std::uint32_t>(groups_.size());
                    groups_.push_back(0);
                    next_.resize(next_.size() + width_, kNone);
                }
                state = next_[state * width_ + ClassOf(unit)];
            }
            groups_[state] |= std::uint32_t{1} << group;
        }
    }
    // Breadth first: each state takes the groups of its longest proper suffix
    // that is a state, and its missing transitions from that suffix's.
    std::vector<std::uint32_t> suffix(groups_.size(), 0);
    std::vector<std::uint32_t> queue;
    for (std::size_t k = 0; k < width_; ++k) {
        if (next_[k] == kNone) {
            next_[k] = 0;
        } else {
            queue.push_back(next_[k]);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t state = queue[head];
        groups_[state] |= groups_[suffix[state]];
        for (std::size_t k = 0; k < width_; ++k) {
            std::uint32_t& child = next_[state * width_ + k];
            const std::uint32_t fallback = next_[suffix[state] * width_ + k];
            if (child == kNone) {
                child = fallback;
            } else {
                suffix[child] = fallback;
                queue.push_back(child);
            }
        }
    }
}

std::uint32_t SubstringMatcher::ClassOf(char16_t unit) const {
    if (unit < kAsciiEnd) {
        return asciiClass_[unit];
    }
    const auto found = std::lower_bound(units_.begin(), units_.end(), unit);
    return found != units_.end() && *found == unit
               ? static_cast<std::uint32_t>(found - units_.begin() + 1)
               : 0;
}

std::uint32_t SubstringMatcher::GroupsIn(std::u16string_view name) const {
    std::uint32_t state = 0;
    std::uint32_t found = 0;
    for (const char16_t unit : name) {
        state = next_[state * width_ + ClassOf(unit)];
        found |= groups_[state];
    }
    return found;
}
