// The value syntax of skin attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/messages.h"

namespace ui {

// "#AARRGGBB", "#RRGGBB" (opaque) or "0xAARRGGBB".
std::optional<std::uint32_t> ParseColor(std::string_view text);
// Up to four comma-separated integers; missing ones are 0.
RECT ParseRect(std::string_view text);
SIZE ParseSize(std::string_view text);
int ParseInt(std::string_view text);
bool ParseBool(std::string_view text);
// `name="value" name2="value2"`, as a Default element's value holds them.
std::vector<std::pair<std::string, std::string>> ParseAttributeList(std::string_view list);

// An image attribute: a bare file name, or `file='x.png' source='l,t,r,b'
// corner='l,t,r,b' dest='l,t,r,b' fade='0..255'`. `source` picks part of
// the file, `corner` keeps those edges unstretched, `dest` places the image
// inside the control instead of filling it.
struct ImageAttribute {
    std::string file;
    std::optional<RECT> source;
    RECT corner;
    std::optional<RECT> dest;
    std::uint8_t fade = 255;
};
ImageAttribute ParseImage(std::string_view text);

}  // namespace ui
