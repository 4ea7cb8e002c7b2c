// The compact JSON text that every statistics body is made of.
#pragma once

#include <json/value.h>

#include <string>

// The compact text of `value` followed by "\n"; an object's own braces are
// left out, its members written in JsonCpp's order. Bytes of strings from
// 0x80 up pass unchanged, so text in any ANSI code page survives.
std::string WriteJsonMembers(const Json::Value& value);
