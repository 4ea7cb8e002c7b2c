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

// The function `name` of the shared library `library` (a name the dynamic
// linker finds, such as "libX11.so.6"), loaded at run time instead of
// linked, so that the program starts where the library is missing; the
// library stays loaded. Null when either cannot be found.
void* LoadLibraryFunction(const char* library, const char* name);

// The same into `function`, typed as the library declares it; false when it
// cannot be found.
template <typename Function>
bool LoadLibraryFunction(const char* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(LoadLibraryFunction(library, name));
    return function != nullptr;
}

}  // namespace platform
