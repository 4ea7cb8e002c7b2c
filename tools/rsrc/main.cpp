// uninst-rsrc <file>: lists the resources and the version record that an
// executable of ours carries.
#include <cstdio>

#include "platform/resources.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: uninst-rsrc <executable>\n");
        return 2;
    }
    const auto resources = platform::ListResources(argv[1]);
    const auto version = platform::ReadVersionRecord(argv[1]);
    if (!resources && !version) {
        std::fprintf(stderr, "uninst-rsrc: %s carries no resources and no version record\n",
                     argv[1]);
        return 1;
    }
    for (const auto& resource : resources.value_or(std::vector<platform::ResourceInfo>{})) {
        std::printf("%-12s %5u %10llu bytes\n", resource.type.c_str(), resource.id,
                    static_cast<unsigned long long>(resource.size));
    }
    if (version) {
        std::printf("file version    %s\nproduct version %s\n",
                    platform::FormatVersion(version->fileVersion).c_str(),
                    platform::FormatVersion(version->productVersion).c_str());
    }
    return 0;
}
