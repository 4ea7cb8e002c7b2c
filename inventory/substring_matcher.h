// Which of several texts occur inside a name, found in one pass over the
// name's UTF-16 units: an Aho–Corasick automaton with a full transition table
// over the units the texts use, so each unit of a name costs one lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
    std::uint32_t ClassOf(char16_t unit) const;

    std::vector<char16_t> units_;           // the units of the texts, sorted
    std::vector<std::uint8_t> asciiClass_;  // ClassOf for units below 0x80
    std::size_t width_ = 1;                 // classes: 0 for units of no text
    std::vector<std::uint32_t> next_;       // state * width_ + class
    std::vector<std::uint32_t> groups_;     // per state, the groups ending there
};
