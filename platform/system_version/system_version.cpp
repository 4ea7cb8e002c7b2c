/*
 * Answers questions about the system's version from facts a test has installed or, when there are
 * none, from uname and the ANSI code page. Installed facts win as a whole and are never mixed with
 * the machine's own. Otherwise the kernel release is cut into numbers from left to right and the
 * machine name is matched against a table of prefixes. Without installed facts the answer is built
 * anew on each call.
 */
#include "platform/system_version.h"

#include <sys/utsname.h>

#include <array>
#include <charconv>

#include "platform/codepage.h"
#include "platform/fixture_slot.h"

namespace platform {
namespace {

// Never destroyed: report threads may still read it while the process ends.
FixtureSlot<std::optional<SystemVersion>>& Slot() {
    static auto* slot = new FixtureSlot<std::optional<SystemVersion>>;
    return *slot;
}

// Reads the number at the front of `text` and steps over it and one "." after it.
std::uint32_t TakeNumber(std::string_view& text) {
    // Stays 0 when the text does not start with a digit; from_chars then consumes nothing.
    // "6.1.0-18-amd64" yields 6, 1 and 0 in three calls and leaves "-18-amd64".
    std::uint32_t number = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    text.remove_prefix(static_cast<std::size_t>(parsed.ptr - text.data()));
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    return number;
}

}  // namespace

std::uint16_t ProcessorArchitectureOfMachine(std::string_view machine) {
    struct Entry {
        std::string_view prefix;
        std::uint16_t architecture;
    };
    static constexpr std::array kEntries{
        Entry{"x86_64", kArchitectureAmd64},  Entry{"amd64", kArchitectureAmd64},
        Entry{"aarch64", kArchitectureArm64}, Entry{"arm64", kArchitectureArm64},
        Entry{"arm", kArchitectureArm},       Entry{"ia64", kArchitectureIa64},
        Entry{"mips", kArchitectureMips},     Entry{"alpha", kArchitectureAlpha},
        Entry{"ppc", kArchitecturePowerPc},   Entry{"powerpc", kArchitecturePowerPc},
    };
    // The first match wins, so "arm64" has to stand before "arm" in the table. "armv7l" passes
    // both 64-bit entries and gives 5.
    for (const auto& entry : kEntries) {
        if (machine.starts_with(entry.prefix)) {
            return entry.architecture;
        }
    }
    // Matches "i386" to "i686" exactly; "i786" or a longer name stays unknown.
    const bool intel32 = machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" &&
                         machine[1] >= '3' && machine[1] <= '6';
    return intel32 ? kArchitectureIntel : kArchitectureUnknown;
}

std::optional<Uname> ReadUname() {
    utsname names{};
    if (uname(&names) != 0) {
        return std::nullopt;
    }
    return Uname{names.release, names.machine};
}

SystemVersion SystemVersionOfKernel(const Uname& kernel, std::uint32_t ansiCodePage) {
    std::string_view release = kernel.release;
    SystemVersion facts;
    // Each call moves `release` forward, so these three statements must keep their order.
    facts.majorVersion = static_cast<std::int32_t>(TakeNumber(release));
    facts.minorVersion = static_cast<std::int32_t>(TakeNumber(release));
    facts.buildNumber = TakeNumber(release);
    facts.servicePackMajor = 0;
    facts.processorArchitecture = ProcessorArchitectureOfMachine(kernel.machine);
    facts.ansiCodePage = ansiCodePage;
    return facts;
}

SystemVersion CurrentSystemVersion() {
    if (auto facts = Slot().Get()) {
        return *facts;
    }
    if (const auto kernel = ReadUname()) {
        return SystemVersionOfKernel(*kernel, AnsiCodePage());
    }
    // The numbers stay 0, the service pack empty and the architecture unknown; the code page does
    // not depend on uname.
    SystemVersion facts;
    facts.ntVersionAccess = SystemVersion::NtVersionAccess::ExportMissing;
    facts.ansiCodePage = AnsiCodePage();
    return facts;
}

void SetSystemVersionFixture(std::optional<SystemVersion> facts) {
    Slot().Exchange(std::move(facts));
}

}  // namespace platform
