// SHA-256, by which the store knows a body it has already stored.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// The digest of `bytes` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace collector
