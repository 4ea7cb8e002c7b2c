#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <system_error>

namespace platform {
namespace {

struct Search {
    std::uintptr_t address = 0;
    bool found = false;
    bool isExecutable = false;
    std::filesystem::path path;
};

int VisitModule(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (search->address >= start && search->address < start + header.p_memsz) {
            search->found = true;
            // The main program is listed first, with an empty name.
            search->isExecutable = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            if (!search->isExecutable) {
                search->path = info->dlpi_name;
            }
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::filesystem::path ExecutablePath() {
    // One readlink: read_symlink stats the link first.
    char target[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof target) {
        return {};
    }
    return std::filesystem::path(std::string(target, static_cast<std::size_t>(size)));
}

std::optional<std::filesystem::path> ModulePathOf(const void* address) {
    Search search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    dl_iterate_phdr(VisitModule, &search);
    if (!search.found) {
        return std::nullopt;
    }
    if (search.isExecutable) {
        return ExecutablePath();
    }
    std::error_code error;
    auto absolute = std::filesystem::absolute(search.path, error);
    return error ? search.path : absolute;
}

// The library is never closed: a report thread may still be inside it when
// the process ends.
void* LoadLibraryFunction(const char* library, const char* name) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

}  // namespace platform
