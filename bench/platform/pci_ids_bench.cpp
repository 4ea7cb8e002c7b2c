// The first PCI device name of a process from this machine's pci.ids: our
// reader (the whole file checked with libpci's rules, then the vendor's lines
// read for the device) beside libpci's own first pci_lookup_name (its load of
// every entry into its hash table), in the same run.
#include <benchmark/benchmark.h>

extern "C" {
#include <pci/pci.h>
}

#include <cstdio>
#include <string>

#include "bench/common/side_by_side.h"
#include "platform/sysfs.h"
#include "platform/sysfs/pci_ids.h"

namespace {

// A device every pci.ids names: Intel's 82540EM, as QEMU shows it.
constexpr std::uint16_t kVendor = 0x8086;
constexpr std::uint16_t kDevice = 0x100e;

std::string& File() {
    static std::string file;
    return file;
}

int Nothing() {
    return 0;
}

void BM_OurFirstName(benchmark::State& state) {
    bench::Timed(state, "ours: check, then the name", Nothing, [](int) {
        const platform::sysfs::PciIds ids(File());
        benchmark::DoNotOptimize(ids.Device(kVendor, kDevice));
    });
}

void BM_LibpciFirstName(benchmark::State& state) {
    bench::Timed(state, "libpci: load, then the name", Nothing, [](int) {
        pci_access* access = pci_alloc();
        pci_set_name_list_path(access, File().data(), 0);
        char buffer[512];
        benchmark::DoNotOptimize(pci_lookup_name(access, buffer, sizeof buffer,
                                                 PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_HWDB, kVendor,
                                                 kDevice));
        pci_cleanup(access);
    });
}

BENCHMARK(BM_OurFirstName)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibpciFirstName)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const auto file = platform::sysfs::FindPciIds("/");
    if (!file) {
        std::fprintf(stderr, "no pci.ids on this machine\n");
        return 1;
    }
    File() = file->string();
    bench::RunInterleaved(argc, argv);
    bench::PrintRatio("ours: check, then the name", "libpci: load, then the name");
    return 0;
}
