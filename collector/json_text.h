// JSON as the collector reads and writes it.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace collector {

// Strict JSON: one value, no comments, no duplicate names, nested less than
// about a thousand deep. Nothing when the text does not parse, and then
// `problem` holds the parser's first line.
std::optional<Json::Value> ParseStrictJson(std::string_view text, std::string& problem);

// One line, UTF-8 kept as it is.
std::string CompactJson(const Json::Value& value);

}  // namespace collector
