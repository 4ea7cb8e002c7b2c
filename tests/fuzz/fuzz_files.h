// What the fuzz targets share: a private folder for the files they hand to
// readers that take a path, removed when the fuzzer ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace fuzz {

// A folder of this process, made on first use in /dev/shm when there is one
// (writes there cost no disk), else in the temporary folder.
const std::filesystem::path& Folder();

// Writes `size` bytes at `data` to `name` in Folder() under a new inode, so
// that a reader which watches the file's identity sees a changed file.
std::filesystem::path WriteFile(const char* name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
