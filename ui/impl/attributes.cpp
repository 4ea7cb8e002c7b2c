#include "ui/impl/attributes.h"

#include <algorithm>
#include <charconv>

namespace ui {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::vector<int> ParseInts(std::string_view text) {
    std::vector<int> values;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        values.push_back(ParseInt(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return values;
}

// `name='value'` pairs separated by blanks; values may hold blanks.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view text, char quote) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t equals = text.find('=', at);
        if (equals == std::string_view::npos || equals + 1 >= text.size() ||
            text[equals + 1] != quote) {
            break;
        }
        const std::size_t close = text.find(quote, equals + 2);
        if (close == std::string_view::npos) {
            break;
        }
        pairs.emplace_back(std::string(Trim(text.substr(at, equals - at))),
                           std::string(text.substr(equals + 2, close - equals - 2)));
        at = close + 1;
    }
    return pairs;
}

}  // namespace

std::optional<std::uint32_t> ParseColor(std::string_view text) {
    text = Trim(text);
    if (text.starts_with('#')) {
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    } else {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() ||
        (text.size() != 6 && text.size() != 8)) {
        return std::nullopt;
    }
    return text.size() == 6 ? value | 0xFF000000u : value;
}

int ParseInt(std::string_view text) {
    text = Trim(text);
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

RECT ParseRect(std::string_view text) {
    const std::vector<int> v = ParseInts(text);
    const auto at = [&](std::size_t i) { return i < v.size() ? v[i] : 0; };
    return {at(0), at(1), at(2), at(3)};
}

SIZE ParseSize(std::string_view text) {
    const RECT r = ParseRect(text);
    return {r.left, r.top};
}

bool ParseBool(std::string_view text) {
    return Trim(text) == "true";
}

std::vector<std::pair<std::string, std::string>> ParseAttributeList(std::string_view list) {
    return ParsePairs(list, '"');
}

ImageAttribute ParseImage(std::string_view text) {
    ImageAttribute picture;
    if (text.find('=') == std::string_view::npos) {
        picture.file = Trim(text);
        return picture;
    }
    for (const auto& [name, value] : ParsePairs(text, '\'')) {
        if (name == "file") {
            picture.file = value;
        } else if (name == "source") {
            picture.source = ParseRect(value);
        } else if (name == "corner") {
            picture.corner = ParseRect(value);
        } else if (name == "dest") {
            picture.dest = ParseRect(value);
        } else if (name == "fade") {
            picture.fade = static_cast<std::uint8_t>(std::clamp(ParseInt(value), 0, 255));
        }
    }
    return picture;
}

}  // namespace ui
