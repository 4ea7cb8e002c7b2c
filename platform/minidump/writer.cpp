// MiniDumpWriteDump. Runs inside the crash handler: no allocation, no locks,
// no stdio; all storage is static and was set up when the process started or
// at installation (PrepareMiniDumps). The file is written with plain write
// calls, straight from the process's memory where memory goes into the dump.
#include <cpuid.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/minidump.h"
#include "platform/minidump/layout.h"
#include "platform/minidump/modules.h"
#include "platform/minidump/prepare.h"
#include "platform/minidump/proc_maps.h"
#include "platform/minidump/reserve.h"
#include "platform/minidump/sys.h"
#include "platform/minidump/threads.h"

// Where the main thread's stack began (glibc): above it the kernel put the
// program's arguments and its environment, which may carry secrets.
extern "C" void* __libc_stack_end;

namespace platform::minidump {
namespace {

constexpr std::size_t kRedZone = 128;  // below the stack pointer, in use by leaf functions
constexpr std::uint64_t kStackGuardGap = 1024 * 1024;  // the kernel's gap below a stack
constexpr std::size_t kCrashingStackBytes = 256 * 1024;
constexpr std::size_t kOtherStackBytes = 64 * 1024;
constexpr std::size_t kCodeAroundBytes = 256;  // on each side of the crashing instruction
constexpr std::size_t kModuleCapacity = 1024;
constexpr std::size_t kPage = 4096;

enum StreamIndex {
    kSystemInfoIndex,
    kMiscInfoIndex,
    kThreadListIndex,
    kExceptionIndex,
    kMemoryListIndex,
    kModuleListIndex,
    kLinuxMapsIndex,
    kStreamCount
};

// Set up at installation.
struct Prepared {
    SystemInfo systemInfo;
    char csdVersion[4 * 65 + 4] = {};  // the kernel's name, release, version and machine
};
constinit Prepared prepared{};

struct Scratch {
    MemoryMap map;
    ThreadSet threads;
    ModuleInfo modules[kModuleCapacity];
    Module moduleRecords[kModuleCapacity];
    Thread threadRecords[ThreadSet::kCapacity];
    // The threads' stacks and the code around the crash.
    MemoryDescriptor memory[ThreadSet::kCapacity + 1];
    Directory directory[kStreamCount];
    char16_t utf16[8192];
    char buffer[64 * 1024];
};
constinit Scratch scratch{};
constinit const unsigned char zeros[kPage] = {};

std::atomic<bool> written{false};

// The dump file, appended to through a buffer; the records' RVAs are their
// offsets. After a failed write nothing more is written.
class DumpFile {
  public:
    explicit DumpFile(int fd) : fd_(fd) {}

    bool Ok() const { return ok_; }
    std::uint32_t Offset() const { return static_cast<std::uint32_t>(offset_); }

    LocationDescriptor Append(const void* data, std::size_t size) {
        const LocationDescriptor at{static_cast<std::uint32_t>(size), Offset()};
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0 && ok_) {
            if (used_ == sizeof(scratch.buffer)) {
                Flush();
            }
            const std::size_t room = sizeof(scratch.buffer) - used_;
            const std::size_t n = size < room ? size : room;
            std::memcpy(scratch.buffer + used_, bytes, n);
            used_ += n;
            Advance(n);
            bytes += n;
            size -= n;
        }
        return at;
    }

    template <typename T>
    LocationDescriptor Append(const T& record) {
        return Append(&record, sizeof(record));
    }

    // Process memory, written by the kernel from where it lies; a page that
    // cannot be read goes in as zeros.
    MemoryDescriptor AppendMemory(std::uint64_t address, std::size_t size) {
        Align();
        Flush();
        const MemoryDescriptor at{address, {static_cast<std::uint32_t>(size), Offset()}};
        for (std::size_t done = 0; done < size && ok_;) {
            const std::uint64_t from = address + done;
            const long n = sys::Write(fd_, reinterpret_cast<const void*>(from), size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                Advance(static_cast<std::size_t>(n));
                continue;
            }
            if (n != -EFAULT) {
                ok_ = false;
                break;
            }
            const std::size_t toPage = kPage - from % kPage;
            const std::size_t pad = toPage < size - done ? toPage : size - done;
            ok_ = sys::Write(fd_, zeros, pad) == static_cast<long>(pad);
            done += pad;
            Advance(pad);
        }
        return at;
    }

    // MINIDUMP_STRING: the byte length, the UTF-16 text and a terminator.
    std::uint32_t AppendString(std::string_view utf8) {
        const std::size_t units = ToUtf16(utf8);
        const std::uint32_t bytes = static_cast<std::uint32_t>(units * sizeof(char16_t));
        const std::uint32_t at = Append(bytes).rva;
        scratch.utf16[units] = u'\0';
        Append(scratch.utf16, bytes + sizeof(char16_t));
        return at;
    }

    void Align() {
        static constexpr char padding[8] = {};
        if (offset_ % 8 != 0) {
            Append(padding, 8 - offset_ % 8);
        }
    }

    void Flush() {
        for (std::size_t done = 0; done < used_ && ok_;) {
            const long n = sys::Write(fd_, scratch.buffer + done, used_ - done);
            ok_ = n > 0;
            done += ok_ ? static_cast<std::size_t>(n) : 0;
        }
        used_ = 0;
    }

    // Also after a failed write, so that what was written whole stays readable.
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
        Flush();
        const bool wrote = sys::WriteAt(fd_, data, size, offset) == static_cast<long>(size);
        ok_ = ok_ && wrote;
    }

  private:
    void Advance(std::size_t n) {
        offset_ += n;
        // RVAs are 32 bits wide.
        if (offset_ > 0xFFFFFFFFu) {
            ok_ = false;
        }
    }

    // UTF-8 to UTF-16 into scratch.utf16; a byte that starts no valid
    // sequence becomes U+FFFD. Returns the number of units.
    static std::size_t ToUtf16(std::string_view text) {
        const std::size_t capacity = sizeof(scratch.utf16) / sizeof(char16_t) - 1;
        std::size_t units = 0;
        for (std::size_t i = 0; i < text.size() && units + 2 <= capacity;) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            char32_t c = length == 1 ? lead : lead & (0x7F >> length);
            bool valid = (lead < 0x80 || lead >= 0xC2) && lead < 0xF5 && i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                c = (c << 6) | (next & 0x3F);
            }
            valid = valid && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) &&
                    !(length == 3 && c < 0x800) && !(length == 4 && c < 0x10000);
            if (!valid) {
                scratch.utf16[units++] = u'\uFFFD';
                ++i;
                continue;
            }
            if (c >= 0x10000) {
                scratch.utf16[units++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                scratch.utf16[units++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                scratch.utf16[units++] = static_cast<char16_t>(c);
            }
            i += length;
        }
        return units;
    }

    int fd_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;
    bool ok_ = true;
};

// Records stream `index` as written from `start` to here once its bytes are
// in the file; a stream that could not be written whole stays unused.
void EndStream(DumpFile& file, StreamIndex index, std::uint32_t type, std::uint32_t start) {
    file.Flush();
    if (file.Ok()) {
        scratch.directory[index] = {type, {file.Offset() - start, start}};
    }
}

void WriteSystemInfo(DumpFile& file) {
    file.Align();
    SystemInfo info = prepared.systemInfo;
    info.csdVersionRva = file.AppendString(prepared.csdVersion);
    file.Align();
    const std::uint32_t start = file.Offset();
    file.Append(info);
    EndStream(file, kSystemInfoIndex, kSystemInfoStream, start);
}

void WriteMiscInfo(DumpFile& file) {
    file.Align();
    MiscInfo info;
    info.flags1 = kMiscInfoProcessId;
    info.processId = static_cast<std::uint32_t>(sys::GetPid());
    const std::uint32_t start = file.Offset();
    file.Append(info);
    EndStream(file, kMiscInfoIndex, kMiscInfoStream, start);
}

// The stack from just below the stack pointer up to the end of its mapping,
// at most `limit` bytes. After a stack overflow the pointer lies below the
// stack: in the kernel's gap below the main thread's stack, or in the guard
// page that the thread library maps below a thread's. The readable stack
// above then starts the dump. The main thread's stack stops where it began,
// below the arguments and the environment.
MemoryDescriptor WriteStack(DumpFile& file, std::uint64_t stackPointer, std::size_t limit) {
    const Mapping* mapping =
        scratch.map.FindReadableAtOrAbove(stackPointer - kRedZone, kStackGuardGap);
    if (mapping == nullptr) {
        return {stackPointer, {}};
    }
    std::uint64_t start = stackPointer - kRedZone;
    start = start < mapping->start ? mapping->start : start;
    std::uint64_t top = mapping->end;
    const auto mainStackStart = reinterpret_cast<std::uint64_t>(__libc_stack_end);
    if (mainStackStart > start && mainStackStart < top) {
        top = mainStackStart;
    }
    const std::uint64_t end = top - start > limit ? start + limit : top;
    return file.AppendMemory(start, end - start);
}

void WriteThreadList(DumpFile& file) {
    ThreadSet& threads = scratch.threads;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < threads.Count(); ++i) {
        if (!threads.HasContext(i)) {
            continue;
        }
        ThreadSlot& slot = threads[i];
        file.Align();
        slot.contextLocation = file.Append(slot.context);
        slot.stack =
            WriteStack(file, slot.context.rsp, i == 0 ? kCrashingStackBytes : kOtherStackBytes);
        Thread& record = scratch.threadRecords[count++];
        record = Thread{};
        record.threadId = static_cast<std::uint32_t>(slot.threadId.load(std::memory_order_relaxed));
        record.stack = slot.stack;
        record.threadContext = slot.contextLocation;
    }
    file.Align();
    const std::uint32_t start = file.Offset();
    file.Append(count);
    file.Append(scratch.threadRecords, count * sizeof(Thread));
    EndStream(file, kThreadListIndex, kThreadListStream, start);
}

void WriteException(DumpFile& file, const ExceptionPointers& exception) {
    const ThreadSlot& crashing = scratch.threads[0];
    const siginfo_t& signal = *exception.signal;
    ExceptionStream stream;
    stream.threadId = static_cast<std::uint32_t>(exception.threadId);
    stream.exceptionRecord.exceptionCode = static_cast<std::uint32_t>(signal.si_signo);
    stream.exceptionRecord.exceptionFlags = static_cast<std::uint32_t>(signal.si_code);
    // The kernel reports the faulting address for the faults it raises
    // (si_code > 0); for a signal that was sent, such as abort's, the
    // instruction is the best address there is.
    stream.exceptionRecord.exceptionAddress =
        signal.si_code > 0 ? reinterpret_cast<std::uint64_t>(signal.si_addr) : crashing.context.rip;
    stream.threadContext = crashing.contextLocation;
    file.Align();
    const std::uint32_t start = file.Offset();
    file.Append(stream);
    EndStream(file, kExceptionIndex, kExceptionStream, start);
}

void WriteMemoryList(DumpFile& file) {
    std::uint32_t count = 0;
    ThreadSet& threads = scratch.threads;
    for (std::size_t i = 0; i < threads.Count(); ++i) {
        if (threads.HasContext(i) && threads[i].stack.memory.dataSize > 0) {
            scratch.memory[count++] = threads[i].stack;
        }
    }
    // The code around the crashing instruction, for disassembly.
    const std::uint64_t ip = threads[0].context.rip;
    const Mapping* code = scratch.map.Find(ip);
    if (code != nullptr && code->readable) {
        const std::uint64_t start =
            ip - code->start > kCodeAroundBytes ? ip - kCodeAroundBytes : code->start;
        const std::uint64_t end =
            code->end - ip > kCodeAroundBytes ? ip + kCodeAroundBytes : code->end;
        scratch.memory[count++] = file.AppendMemory(start, end - start);
    }
    file.Align();
    const std::uint32_t start = file.Offset();
    file.Append(count);
    file.Append(scratch.memory, count * sizeof(MemoryDescriptor));
    EndStream(file, kMemoryListIndex, kMemoryListStream, start);
}

void WriteModuleList(DumpFile& file) {
    const std::size_t count = FindModules(scratch.map, scratch.modules, kModuleCapacity);
    for (std::size_t i = 0; i < count; ++i) {
        const ModuleInfo& module = scratch.modules[i];
        Module& record = scratch.moduleRecords[i];
        record = Module{};
        record.baseOfImage = module.base;
        record.sizeOfImage = static_cast<std::uint32_t>(module.end - module.base);
        file.Align();
        record.moduleNameRva = file.AppendString(scratch.map.PathOf(*module.first));
        if (module.buildIdSize > 0) {
            file.Align();
            record.cvRecord = file.Append(kCodeViewElfBuildId);
            file.Append(module.buildId, module.buildIdSize);
            record.cvRecord.dataSize += module.buildIdSize;
        }
    }
    file.Align();
    const std::uint32_t start = file.Offset();
    file.Append(static_cast<std::uint32_t>(count));
    file.Append(scratch.moduleRecords, count * sizeof(Module));
    EndStream(file, kModuleListIndex, kModuleListStream, start);
}

void WriteLinuxMaps(DumpFile& file) {
    file.Align();
    const std::uint32_t start = file.Offset();
    const std::string_view text = scratch.map.Text();
    file.Append(text.data(), text.size());
    EndStream(file, kLinuxMapsIndex, kLinuxMapsStream, start);
}

std::uint32_t ParseLeadingNumber(const char*& text) {
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<std::uint32_t>(*text - '0');
    }
    if (*text != '\0') {
        ++text;
    }
    return value;
}

void PrepareSystemInfo() {
    SystemInfo& info = prepared.systemInfo;
    info.processorArchitecture = kProcessorArchitectureAmd64;
    info.platformId = kPlatformLinux;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    info.numberOfProcessors = static_cast<std::uint8_t>(processors > 255 ? 255
                                                        : processors < 1 ? 1
                                                                         : processors);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.versionInformation = eax;
        info.featureInformation = edx;
        const unsigned family = (eax >> 8) & 0xF;
        const unsigned model = (eax >> 4) & 0xF;
        info.processorLevel =
            static_cast<std::uint16_t>(family == 0xF ? family + ((eax >> 20) & 0xFF) : family);
        const unsigned fullModel =
            family == 0xF || family == 0x6 ? model | (((eax >> 16) & 0xF) << 4) : model;
        info.processorRevision = static_cast<std::uint16_t>((fullModel << 8) | (eax & 0xF));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) {
        info.amdExtendedCpuFeatures = edx;
    }
    utsname names{};
    if (uname(&names) != 0) {
        return;
    }
    const char* release = names.release;
    info.majorVersion = ParseLeadingNumber(release);
    info.minorVersion = ParseLeadingNumber(release);
    info.buildNumber = ParseLeadingNumber(release);
    char* out = prepared.csdVersion;
    char* const last = prepared.csdVersion + sizeof(prepared.csdVersion) - 1;
    for (const char* part : {names.sysname, names.release, names.version, names.machine}) {
        for (const char* c = part; *c != '\0' && out < last; ++c) {
            *out++ = *c;
        }
        if (out < last && part != names.machine) {
            *out++ = ' ';
        }
    }
    *out = '\0';
}

}  // namespace

void PrepareMiniDumps() {
    PrepareSystemInfo();
    PrepareModuleReading();
}

}  // namespace platform::minidump

namespace platform {

bool MiniDumpWriteDump(int file, const ExceptionPointers* exception) {
    using namespace minidump;
    if (exception == nullptr || exception->signal == nullptr || exception->context == nullptr ||
        written.exchange(true)) {
        return false;
    }
    // /proc/self/task and /proc/self/maps are opened one after the other.
    ReleaseReserve(Reserve::ProcReading);
    scratch.threads.Collect(exception->threadId, *exception->context);
    scratch.map.Read();

    DumpFile out(file);
    Header header;
    header.numberOfStreams = kStreamCount;
    header.streamDirectoryRva = sizeof(Header);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    header.timeDateStamp = static_cast<std::uint32_t>(now.tv_sec);
    out.Append(header);
    // The directory is written last, when the streams' places are known.
    out.Append(scratch.directory, sizeof(scratch.directory));

    WriteSystemInfo(out);
    WriteMiscInfo(out);
    WriteThreadList(out);
    WriteException(out, *exception);
    WriteMemoryList(out);
    WriteModuleList(out);
    WriteLinuxMaps(out);
    const bool whole = out.Ok();
    out.WriteAt(sizeof(Header), scratch.directory, sizeof(scratch.directory));
    return whole && out.Ok();
}

}  // namespace platform
