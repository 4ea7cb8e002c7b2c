#include "inventory/substring_matcher.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr char16_t kAsciiEnd = 0x80;

bool ByClass(const std::pair<std::uint32_t, std::uint32_t>& edge, std::uint32_t unitClass) {
    return edge.first < unitClass;
}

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
    for (std::size_t i = 0; i < units_.size() && units_[i] < kAsciiEnd; ++i) {
        asciiClass_[units_[i]] = static_cast<std::uint8_t>(i + 1);
    }
    // The trie of the texts, state 0 its root; edges_ holds the children.
    edges_.resize(1);
    groups_.assign(1, 0);
    for (std::size_t group = 0; group < groups.size(); ++group) {
        for (const auto& text : groups[group]) {
            std::uint32_t state = 0;
            for (const char16_t unit : text) {
                const std::uint32_t unitClass = ClassOf(unit);
                auto& children = edges_[state];
                auto child = std::lower_bound(children.begin(), children.end(), unitClass, ByClass);
                if (child == children.end() || child->first != unitClass) {
                    const auto added = static_cast<std::uint32_t>(edges_.size());
                    children.insert(child, {unitClass, added});
                    edges_.emplace_back();
                    groups_.push_back(0);
                    state = added;
                } else {
                    state = child->second;
                }
            }
            if (!text.empty()) {
                groups_[state] |= std::uint32_t{1} << group;
            }
        }
    }
    root_.assign(units_.size() + 1, 0);
    for (const auto& [unitClass, child] : edges_[0]) {
        root_[unitClass] = child;
    }
    edges_[0].clear();
    // Breadth first, each state after its longest proper suffix that is a
    // state: it takes that suffix's groups, and its transitions where it has
    // no child of its own.
    std::vector<std::uint32_t> suffix(edges_.size(), 0);
    std::vector<std::uint32_t> queue;
    for (const std::uint32_t child : root_) {
        if (child != 0) {
            queue.push_back(child);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t state = queue[head];
        groups_[state] |= groups_[suffix[state]];
        const std::vector<Edge> children = edges_[state];
        for (const auto& [unitClass, child] : children) {
            suffix[child] = Next(suffix[state], unitClass);
            queue.push_back(child);
        }
        std::vector<Edge> merged;
        std::set_union(children.begin(), children.end(), edges_[suffix[state]].begin(),
                       edges_[suffix[state]].end(), std::back_inserter(merged),
                       [](const Edge& a, const Edge& b) { return a.first < b.first; });
        edges_[state] = std::move(merged);
    }
    asciiWidth_ = static_cast<std::size_t>(
        std::lower_bound(units_.begin(), units_.end(), kAsciiEnd) - units_.begin() + 1);
    asciiNext_.resize(edges_.size() * asciiWidth_);
    for (std::size_t state = 0; state < edges_.size(); ++state) {
        for (std::size_t unitClass = 0; unitClass < asciiWidth_; ++unitClass) {
            asciiNext_[state * asciiWidth_ + unitClass] =
                Next(static_cast<std::uint32_t>(state), static_cast<std::uint32_t>(unitClass));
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

std::uint32_t SubstringMatcher::Next(std::uint32_t state, std::uint32_t unitClass) const {
    const auto& edges = edges_[state];
    const auto edge = std::lower_bound(edges.begin(), edges.end(), unitClass, ByClass);
    return edge != edges.end() && edge->first == unitClass ? edge->second : root_[unitClass];
}

std::uint32_t SubstringMatcher::GroupsIn(std::u16string_view name) const {
    std::uint32_t state = 0;
    std::uint32_t found = 0;
    for (const char16_t unit : name) {
        state = unit < kAsciiEnd ? asciiNext_[state * asciiWidth_ + asciiClass_[unit]]
                                 : Next(state, ClassOf(unit));
        found |= groups_[state];
    }
    return found;
}
