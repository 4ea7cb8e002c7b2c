// The fonts installed on the machine, found with fontconfig. The library is
// loaded when first needed, never linked: a machine without it, without its
// configuration or without fonts simply has no system fonts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/fonts.h"

namespace ui {

// The first face in fontconfig's order for `pattern` (its text form, such as
// "sans-serif:bold:lang=zh-cn") that has a glyph for each of `chars`.
std::optional<FontFile> FindSystemFace(const std::string& pattern, std::u32string_view chars);

}  // namespace ui
