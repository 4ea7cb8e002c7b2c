// Runs inside the crash handler (except PrepareModuleReading): no
// allocation, no locks, no stdio. Module memory is read through a pipe, so
// that a page that cannot be read gives an error instead of a fault.
#include "platform/minidump/modules.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/minidump/sys.h"

namespace platform::minidump {
namespace {

constexpr std::size_t kMaxProgramHeaders = 64;
constexpr std::size_t kNoteCapacity = 4096;
constexpr std::size_t kCopyChunk = 4096;

std::atomic<int> pipeReadEnd{-1};
std::atomic<int> pipeWriteEnd{-1};

// Scratch for one module at a time; only the one thread that dumps uses it.
struct ElfScratch {
    Elf64_Ehdr header;
    Elf64_Phdr programHeaders[kMaxProgramHeaders];
    alignas(4) unsigned char notes[kNoteCapacity];
};
constinit ElfScratch scratch{};

bool SafeCopy(void* to, std::uint64_t from, std::size_t size) {
    const int readEnd = pipeReadEnd.load(std::memory_order_acquire);
    const int writeEnd = pipeWriteEnd.load(std::memory_order_acquire);
    if (readEnd < 0 || writeEnd < 0) {
        return false;
    }
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t done = 0; done < size;) {
        const std::size_t chunk = size - done < kCopyChunk ? size - done : kCopyChunk;
        const long written =
            sys::Write(writeEnd, reinterpret_cast<const void*>(from + done), chunk);
        if (written <= 0) {
            return false;
        }
        for (long got = 0; got < written;) {
            const long n =
                sys::Read(readEnd, out + done + got, static_cast<std::size_t>(written - got));
            if (n <= 0) {
                return false;
            }
            got += n;
        }
        done += static_cast<std::size_t>(written);
        if (static_cast<std::size_t>(written) < chunk) {
            return false;
        }
    }
    return true;
}

std::size_t Align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Finds the NT_GNU_BUILD_ID note among `size` bytes of notes.
bool FindBuildId(const unsigned char* notes, std::size_t size, ModuleInfo& module) {
    for (std::size_t pos = 0; pos + sizeof(Elf64_Nhdr) <= size;) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + pos, sizeof(note));
        const std::size_t name = pos + sizeof(note);
        const std::size_t desc = name + Align4(note.n_namesz);
        const std::size_t next = desc + Align4(note.n_descsz);
        if (next > size || next <= pos) {
            return false;
        }
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0 && note.n_descsz <= sizeof(module.buildId)) {
            std::memcpy(module.buildId, notes + desc, note.n_descsz);
            module.buildIdSize = note.n_descsz;
            return true;
        }
        pos = next;
    }
    return false;
}

// True for an ELF image mapped at `first`; fills in its build id when it has one.
bool ReadElfModule(const Mapping& first, ModuleInfo& module) {
    Elf64_Ehdr& header = scratch.header;
    if (!SafeCopy(&header, first.start, sizeof(header)) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return false;
    }
    const std::size_t count = header.e_phnum;
    const std::uint64_t tableSize = count * sizeof(Elf64_Phdr);
    if (header.e_phentsize != sizeof(Elf64_Phdr) || count > kMaxProgramHeaders ||
        header.e_phoff + tableSize > first.end - first.start ||
        !SafeCopy(scratch.programHeaders, first.start + header.e_phoff, tableSize)) {
        return true;
    }
    // The load bias: where the segment that holds the file's start was put.
    std::uint64_t bias = 0;
    bool haveBias = false;
    for (std::size_t i = 0; i < count && !haveBias; ++i) {
        const Elf64_Phdr& ph = scratch.programHeaders[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
            bias = first.start - ph.p_vaddr;
            haveBias = true;
        }
    }
    for (std::size_t i = 0; i < count && haveBias; ++i) {
        const Elf64_Phdr& ph = scratch.programHeaders[i];
        if (ph.p_type != PT_NOTE) {
            continue;
        }
        const std::size_t size = ph.p_memsz < kNoteCapacity ? ph.p_memsz : kNoteCapacity;
        if (SafeCopy(scratch.notes, bias + ph.p_vaddr, size) &&
            FindBuildId(scratch.notes, size, module)) {
            break;
        }
    }
    return true;
}

}  // namespace

void PrepareModuleReading() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        pipeReadEnd.store(ends[0], std::memory_order_release);
        pipeWriteEnd.store(ends[1], std::memory_order_release);
    }
}

std::size_t FindModules(const MemoryMap& map, ModuleInfo* modules, std::size_t capacity) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < map.Count() && found < capacity;) {
        const Mapping& first = map[i];
        const std::string_view path = map.PathOf(first);
        std::size_t next = i + 1;
        std::uint64_t end = first.end;
        bool executable = first.executable;
        while (next < map.Count() && map[next].inode == first.inode &&
               map.PathOf(map[next]) == path) {
            end = map[next].end;
            executable = executable || map[next].executable;
            ++next;
        }
        // A file mapped only to read it (no code runs from it) is no module.
        ModuleInfo& module = modules[found];
        module = ModuleInfo{};
        if (first.inode != 0 && first.offset == 0 && first.readable && executable &&
            !path.empty() && path[0] == '/' && ReadElfModule(first, module)) {
            module.base = first.start;
            module.end = end;
            module.first = &first;
            ++found;
        }
        i = next;
    }
    return found;
}

}  // namespace platform::minidump
