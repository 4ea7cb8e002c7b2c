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
    // ASCII units have the lower classes, as units_ is sorted.
    asciiWidth_ = static_cast<std::size_t>(
        std::lower_bound(units_.begin(), units_.end(), kAsciiEnd) - units_.begin() + 1);
    asciiNext_.assign(edges_.size() * asciiWidth_, 0);
    std::copy_n(root_.begin(), asciiWidth_, asciiNext_.begin());
    // Breadth first, each state after its longest proper suffix that is a
    // state: it takes that suffix's groups, and its transitions where it has
    // no child of its own: the suffix's row of ASCII transitions, and the
    // suffix's other edges, which are all that edges_ keeps from here on.
    std::vector<std::uint32_t> suffix(edges_.size(), 0);
    std::vector<std::uint32_t> queue;
    for (const std::uint32_t child : root_) {
        if (child != 0) {
            queue.push_back(child);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t state = queue[head];
        const std::uint32_t from = suffix[state];
        groups_[state] |= groups_[from];
        const auto row = asciiNext_.begin() + static_cast<std::ptrdiff_t>(state * asciiWidth_);
        std::copy_n(asciiNext_.begin() + static_cast<std::ptrdiff_t>(from * asciiWidth_),
                    asciiWidth_, row);
        std::vector<Edge> others;
        for (const auto& [unitClass, child] : edges_[state]) {
            suffix[child] = Next(from, unitClass);
            queue.push_back(child);
            if (unitClass < asciiWidth_) {
                row[unitClass] = child;
            } else {
                others.push_back({unitClass, child});
            }
        }
        std::vector<Edge> merged;
        std::set_union(others.begin(), others.end(), edges_[from].begin(), edges_[from].end(),
                       std::back_inserter(merged),
                       [](const Edge& a, const Edge& b) { return a.first < b.first; });
        edges_[state] = std::move(merged);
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
    if (unitClass < asciiWidth_) {
        return asciiNext_[state * asciiWidth_ + unitClass];
    }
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
