// The page's files, built into the program from collector/page/.
#pragma once

#include <string_view>

namespace collector {

std::string_view PageHtml();
std::string_view PageScript();
std::string_view PageStyle();
std::string_view LoginHtml();
std::string_view LoginScript();

}  // namespace collector
