// The portable build links libstdc++ and libgcc statically. Built against
// glibc 2.36, they call arc4random (std::random_device; glibc 2.36) and
// _dl_find_object (the exception unwinder; glibc 2.35), which glibc 2.34
// lacks. These definitions take their place; the file is compiled with
// hidden visibility, so only this executable's own references bind to them
// and libraries loaded at run time still get glibc's.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

bool ReadUrandom(void* out, std::size_t size) {
    const int file = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(file, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    close(file);
    return done == size;
}

struct Search {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
};

// The loaded object whose segments hold the address: its extent and its
// PT_GNU_EH_FRAME, which is what the unwinder reads.
int VisitObject(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    bool holds = false;
    void* ehFrame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const std::uintptr_t first = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            const std::uintptr_t last = first + header.p_memsz;
            start = first < start ? first : start;
            end = last > end ? last : end;
            holds = holds || (search->address >= first && search->address < last);
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(first);
        }
    }
    if (!holds) {
        return 0;
    }
    *search->result = dl_find_object{};
    search->result->dlfo_map_start = reinterpret_cast<void*>(start);
    search->result->dlfo_map_end = reinterpret_cast<void*>(end);
    search->result->dlfo_eh_frame = ehFrame;
    search->found = true;
    return 1;
}

}  // namespace

extern "C" {

std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    for (;;) {
        const ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) {
            return value;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // As glibc's own: a process without randomness cannot go on safely.
        if (!ReadUrandom(&value, sizeof value)) {
            std::abort();
        }
        return value;
    }
}

int _dl_find_object(void* address, dl_find_object* result) noexcept {
    Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
    dl_iterate_phdr(VisitObject, &search);
    if (!search.found) {
        return -1;
    }
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0) {
        result->dlfo_link_map = map;
    }
    return 0;
}

}  // extern "C"
