// The records of the minidump file format as Microsoft publishes them
// (MINIDUMP_*, packed to four bytes, little-endian), and the stream types of
// the Linux conventions that debuggers read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::minidump {

inline constexpr std::uint32_t kSignature = 0x504D444D;  // "MDMP"
inline constexpr std::uint32_t kVersion = 0xA793;

enum StreamType : std::uint32_t {
    kUnusedStream = 0,
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
    kMiscInfoStream = 15,
    kLinuxMapsStream = 0x47670009,  // the text of /proc/self/maps
};

inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;
inline constexpr std::uint32_t kMiscInfoProcessId = 1;            // MINIDUMP_MISC1_PROCESS_ID
inline constexpr std::uint32_t kCodeViewElfBuildId = 0x4270454C;  // "BpEL"

#pragma pack(push, 4)

struct LocationDescriptor {
    std::uint32_t dataSize = 0;
    std::uint32_t rva = 0;
};

struct MemoryDescriptor {
    std::uint64_t startOfMemoryRange = 0;
    LocationDescriptor memory;
};

struct Header {
    std::uint32_t signature = kSignature;
    std::uint32_t version = kVersion;
    std::uint32_t numberOfStreams = 0;
    std::uint32_t streamDirectoryRva = 0;
    std::uint32_t checkSum = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint64_t flags = 0;  // MiniDumpNormal
};

struct Directory {
    std::uint32_t streamType = kUnusedStream;
    LocationDescriptor location;
};

struct SystemInfo {
    std::uint16_t processorArchitecture = 0;
    std::uint16_t processorLevel = 0;
    std::uint16_t processorRevision = 0;
    std::uint8_t numberOfProcessors = 0;
    std::uint8_t productType = 0;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::uint32_t platformId = 0;
    std::uint32_t csdVersionRva = 0;
    std::uint16_t suiteMask = 0;
    std::uint16_t reserved2 = 0;
    // CPU_INFORMATION, the x86 variant.
    std::uint32_t vendorId[3] = {};
    std::uint32_t versionInformation = 0;
    std::uint32_t featureInformation = 0;
    std::uint32_t amdExtendedCpuFeatures = 0;
};

struct MiscInfo {
    std::uint32_t sizeOfInfo = sizeof(MiscInfo);
    std::uint32_t flags1 = 0;
    std::uint32_t processId = 0;
    std::uint32_t processCreateTime = 0;
    std::uint32_t processUserTime = 0;
    std::uint32_t processKernelTime = 0;
};

struct Thread {
    std::uint32_t threadId = 0;
    std::uint32_t suspendCount = 0;
    std::uint32_t priorityClass = 0;
    std::uint32_t priority = 0;
    std::uint64_t teb = 0;
    MemoryDescriptor stack;
    LocationDescriptor threadContext;
};

struct ExceptionRecord {
    std::uint32_t exceptionCode = 0;   // the signal number
    std::uint32_t exceptionFlags = 0;  // its si_code
    std::uint64_t exceptionRecord = 0;
    std::uint64_t exceptionAddress = 0;
    std::uint32_t numberParameters = 0;
    std::uint32_t unusedAlignment = 0;
    std::uint64_t exceptionInformation[15] = {};
};

struct ExceptionStream {
    std::uint32_t threadId = 0;
    std::uint32_t alignment = 0;
    ExceptionRecord exceptionRecord;
    LocationDescriptor threadContext;
};

struct FixedFileInfo {
    std::uint32_t fields[13] = {};
};

struct Module {
    std::uint64_t baseOfImage = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t checkSum = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint32_t moduleNameRva = 0;
    FixedFileInfo versionInfo;
    LocationDescriptor cvRecord;
    LocationDescriptor miscRecord;
    std::uint64_t reserved0 = 0;
    std::uint64_t reserved1 = 0;
};

// CONTEXT of AMD64.
inline constexpr std::uint32_t kContextAmd64 = 0x00100000;
inline constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
inline constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
inline constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
inline constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

struct ContextAmd64 {
    std::uint64_t parameterHome[6] = {};
    std::uint32_t contextFlags = 0;
    std::uint32_t mxCsr = 0;
    std::uint16_t cs = 0;
    std::uint16_t ds = 0;
    std::uint16_t es = 0;
    std::uint16_t fs = 0;
    std::uint16_t gs = 0;
    std::uint16_t ss = 0;
    std::uint32_t eflags = 0;
    std::uint64_t dr[6] = {};  // dr0 to dr3, dr6, dr7
    std::uint64_t rax = 0, rcx = 0, rdx = 0, rbx = 0, rsp = 0, rbp = 0, rsi = 0, rdi = 0;
    std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    std::uint64_t rip = 0;
    std::uint8_t floatSave[512] = {};  // the FXSAVE area
    std::uint8_t vectorRegister[26 * 16] = {};
    std::uint64_t vectorControl = 0;
    std::uint64_t debugControl = 0;
    std::uint64_t lastBranchToRip = 0;
    std::uint64_t lastBranchFromRip = 0;
    std::uint64_t lastExceptionToRip = 0;
    std::uint64_t lastExceptionFromRip = 0;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, contextFlags) == 48);
static_assert(offsetof(ContextAmd64, rax) == 120);
static_assert(offsetof(ContextAmd64, rip) == 248);
static_assert(offsetof(ContextAmd64, floatSave) == 256);

}  // namespace platform::minidump
