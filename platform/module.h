// Where the running program and its modules live.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The full path of the running executable (/proc/self/exe).
std::filesystem::path ExecutablePath();

// The full path of the module (executable or shared library) that holds
// `address`; nothing when no loaded module holds it.
std::optional<std::filesystem::path> ModulePathOf(const void* address);

}  // namespace platform
