#include "tests/fuzz/fuzz_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace fuzz {
namespace {

std::filesystem::path MakeFolder() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shm, error) ? shm : std::filesystem::temp_directory_path();
    std::string pattern = (base / "uninst-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// libFuzzer ends with exit(), so static destructors run.
struct OwnedFolder {
    std::filesystem::path path = MakeFolder();
    ~OwnedFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& Folder() {
    static const OwnedFolder folder;
    return folder.path;
}

std::filesystem::path WriteFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path target = Folder() / name;
    const std::filesystem::path next = Folder() / (std::string(name) + ".next");
    const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (rename(next.c_str(), target.c_str()) != 0) {
        std::abort();
    }
    return target;
}

}  // namespace fuzz
