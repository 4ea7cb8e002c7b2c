// The compact JSON text that every statistics body is made of.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

// The compact text of `value` followed by "\n"; an object's own braces are
// left out, its members written in JsonCpp's order. Bytes of strings from
// 0x80 up pass unchanged, so text in any ANSI code page survives.
std::string WriteJsonMembers(const Json::Value& value);

// `text` as a quoted JSON string, appended to `out`; bytes from 0x80 up pass
// unchanged, so UTF-8 and ANSI text both stay as they are.
void AppendJsonString(std::string& out, std::string_view text);
