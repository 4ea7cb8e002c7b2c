// Which of several texts occur inside a name, found in one pass over the
// name's UTF-16 units: an Aho–Corasick automaton with a full table for the
// ASCII units (one lookup per unit of most names), whose states keep only
// the other transitions that differ from the root's, so that it stays small
// for texts of many distinct characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SubstringMatcher {
  public:
    static constexpr std::size_t kMaxGroups = 32;

    // Group i holds the texts of `groups[i]`; an empty text matches nothing.
    // Units are compared as they are: the caller folds texts and names alike.
    explicit SubstringMatcher(std::span<const std::vector<std::u16string>> groups);

    // One bit per group with a text that occurs in `name`.
    std::uint32_t GroupsIn(std::u16string_view name) const;

  private:
    using Edge = std::pair<std::uint32_t, std::uint32_t>;  // class, next state

    std::uint32_t ClassOf(char16_t unit) const;
    std::uint32_t Next(std::uint32_t state, std::uint32_t unitClass) const;

    std::vector<char16_t> units_;           // the units of the texts, sorted
    std::vector<std::uint8_t> asciiClass_;  // ClassOf for units below 0x80
    std::vector<std::uint32_t> root_;       // the root's transition per class; 0 for other units
    std::size_t asciiWidth_ = 1;            // the classes of ASCII units, and 0
    std::vector<std::uint32_t> asciiNext_;  // state * asciiWidth_ + class
    // Per state, by class: the transitions of the classes beyond ASCII where
    // they differ from the root's.
    std::vector<std::vector<Edge>> edges_;
    std::vector<std::uint32_t> groups_;  // per state, the groups of the texts ending there
};
