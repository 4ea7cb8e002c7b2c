// The provider for this machine: every query reads the system afresh.
#include <functional>

#include "platform/ascii.h"
#include "platform/sysfs.h"
#include "platform/system_version.h"
#include "platform/wmi.h"
#include "platform/wmi/linux_sources.h"

namespace platform::wmi {
namespace {

namespace sources = linux_sources;

const std::filesystem::path kSysRoot = "/sys";

// When uname fails both texts are empty, and the architecture derived from the empty machine name
// is kArchitectureUnknown.
Uname Kernel() {
    return ReadUname().value_or(Uname{});
}

using ClassReader = std::function<std::vector<Instance>()>;

// The keys must be in lower case, because Query lowers the requested name before it searches. The
// map is built on first use, does not change afterwards and is never freed, so threads can share
// it without a lock, even while the process ends.
const std::map<std::u16string, ClassReader>& ClassReaders() {
    static const auto* readers = new std::map<std::u16string, ClassReader>{
        {u"win32_processor",
         [] {
             const auto architecture = ProcessorArchitectureOfMachine(Kernel().machine);
             // The processor text is the one exception to fresh reading: ProcessorInfo reads
             // /proc/cpuinfo once and keeps it for the process.
             return sources::ProcessorInstances(sysfs::ProcessorInfo(), architecture);
         }},
        {u"win32_computersystem",
         [] {
             return sources::ComputerSystemInstances(sysfs::ReadFile("/proc/meminfo").value_or(""));
         }},
        {u"win32_physicalmemory", [] { return sources::PhysicalMemoryInstances(kSysRoot); }},
        {u"win32_diskdrive", [] { return sources::DiskDriveInstances(kSysRoot); }},
        {u"win32_desktopmonitor",
         [] { return sources::DesktopMonitorInstances(sources::ReadDisplays(kSysRoot)); }},
        {u"win32_displayconfiguration",
         [] { return sources::DisplayConfigurationInstances(sources::ReadDisplays(kSysRoot)); }},
        {u"win32_videocontroller",
         [] { return sources::VideoControllerInstances(kSysRoot, Kernel().release); }},
        {u"win32_sounddevice", [] { return sources::SoundDeviceInstances(kSysRoot); }},
    };
    return *readers;
}

// Holds no data of its own and keeps the inherited Connect, which accepts every connection.
class LinuxSystemProvider : public Provider {
  public:
    HResult Query(std::u16string_view className, std::vector<Instance>& instances) override {
        const auto& readers = ClassReaders();
        const auto reader = readers.find(ascii::Lowered(className));
        if (reader == readers.end()) {
            return kInvalidClass;
        }
        // Replaces whatever the caller's vector held; an unknown class leaves it alone.
        instances = reader->second();
        return kOk;
    }

    std::vector<DisplayMode> DisplayModes() override {
        return sources::CurrentDisplayModes(sources::ReadDisplays(kSysRoot));
    }
};

}  // namespace

std::shared_ptr<Provider> LinuxProvider() {
    // All callers share one provider. The shared_ptr on the heap is never destroyed, so its
    // reference keeps the provider alive until the process is gone.
    static auto* provider = new std::shared_ptr<Provider>(std::make_shared<LinuxSystemProvider>());
    return *provider;
}

}  // namespace platform::wmi
