// What the Windows version calls answer here: RtlGetNtVersionNumbers (reached
// through LoadLibraryW of "ntdll.dll"), GetVersionExW, GetNativeSystemInfo and
// GetACP. This machine answers from uname and the locale; tests install facts
// of their own to reach every outcome of those calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// PROCESSOR_ARCHITECTURE_* values.
inline constexpr std::uint16_t kArchitectureIntel = 0;
inline constexpr std::uint16_t kArchitectureMips = 1;
inline constexpr std::uint16_t kArchitectureAlpha = 2;
inline constexpr std::uint16_t kArchitecturePowerPc = 3;
inline constexpr std::uint16_t kArchitectureArm = 5;
inline constexpr std::uint16_t kArchitectureIa64 = 6;
inline constexpr std::uint16_t kArchitectureAmd64 = 9;
inline constexpr std::uint16_t kArchitectureArm64 = 12;
inline constexpr std::uint16_t kArchitectureUnknown = 0xFFFF;

// The architecture of a machine name of uname: "x86_64" gives 9, "i686" 0, "aarch64" 12.
std::uint16_t ProcessorArchitectureOfMachine(std::string_view machine);

struct Uname {
    std::string release;  // "6.1.0-18-amd64"
    std::string machine;  // "x86_64"
};
// Nothing when uname fails.
std::optional<Uname> ReadUname();

struct SystemVersion {
    enum class NtVersionAccess {
        Available,       // the export was called
        LibraryMissing,  // "ntdll.dll" could not be loaded
        ExportMissing,   // the library lacks "RtlGetNtVersionNumbers"
    };
    NtVersionAccess ntVersionAccess = NtVersionAccess::Available;
    std::int32_t majorVersion = 0;
    std::int32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    // wServicePackMajor; nothing when GetVersionExW fails.
    std::optional<std::uint16_t> servicePackMajor;
    // wProcessorArchitecture of GetNativeSystemInfo.
    std::uint16_t processorArchitecture = kArchitectureUnknown;
    // GetACP.
    std::uint32_t ansiCodePage = 1252;
};

// The facts of a kernel: major and minor number of the release, the build
// number after them, service pack 0, the machine's architecture.
SystemVersion SystemVersionOfKernel(const Uname& kernel, std::uint32_t ansiCodePage);

// The installed facts, else this machine's (a failing uname leaves the
// version export and GetVersionExW without an answer).
SystemVersion CurrentSystemVersion();

// Installs the facts that CurrentSystemVersion gives; nothing goes back to this machine.
void SetSystemVersionFixture(std::optional<SystemVersion> facts);

}  // namespace platform
