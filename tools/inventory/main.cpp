// Prints what the statistics reports would say about this machine: the
// hardware groups of the probes, the machine identifier, the adapter
// addresses and the operating-system code, as one JSON document.
#include <json/value.h>
#include <json/writer.h>

#include <iostream>
#include <list>
#include <memory>
#include <string>

#include "inventory/hardware_probes.h"
#include "inventory/machine_id.h"
#include "inventory/os_code.h"

namespace {

Json::Value ArrayOf(const std::list<std::string>& texts) {
    Json::Value array(Json::arrayValue);
    for (const auto& text : texts) {
        array.append(text);
    }
    return array;
}

// A connection as a statistics operation makes it; `services` stays null
// when a step fails, and the probes then report nothing.
void Connect(WmiConnection& wmi) {
    using namespace platform::wmi;
    wmi.initResult = CoInitialize();
    if (wmi.initResult < 0 || CreateLocator(wmi.locator) != kOk ||
        wmi.locator->ConnectServer(u"root\\CIMV2", wmi.services) != kOk) {
        std::cerr << "uninst-inventory: no WMI connection\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::cerr << "usage: " << argv[0] << "\n"
                  << "Prints the inventory of this machine as JSON.\n";
        return 2;
    }
    WmiConnection wmi;
    Connect(wmi);

    Json::Value hardware(Json::objectValue);
    ProbeCpu(wmi, hardware);
    ProbeDisks(wmi, hardware);
    ProbeMemory(wmi, hardware);
    ProbeMonitors(wmi, hardware);
    ProbeVideoCards(wmi, hardware);
    ProbeNetworkAdapters(hardware);
    ProbeSoundDevices(wmi, hardware);
    PutMachineId(hardware);

    std::list<std::string> macs;
    std::list<std::string> ips;
    ListAdapterAddresses(macs, ips);
    std::string osCode;
    GetOsCode(osCode);

    Json::Value report(Json::objectValue);
    report["Hardware"] = hardware;
    report["Mac"] = ArrayOf(macs);
    report["IP"] = ArrayOf(ips);
    report["OS"] = osCode;

    wmi.services.reset();
    wmi.locator.reset();
    if (wmi.initResult == platform::wmi::kOk) {
        platform::wmi::CoUninitialize();
    }

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    std::cout << Json::writeString(writer, report) << "\n";
    return 0;
}
