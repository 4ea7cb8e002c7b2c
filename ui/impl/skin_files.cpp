// The skin's files, from the archive in memory or from the resource folder.
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ui/paint_manager.h"

namespace ui {
namespace {

struct SkinSource {
    std::mutex lock;
    std::filesystem::path folder;
    zip_t* archive = nullptr;
};

SkinSource& Source() {
    static auto* source = new SkinSource;
    return *source;
}

// Skins written on Windows name their files with "\" and in any case.
std::string Normalise(std::string_view name) {
    std::string normal(name);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    return normal;
}

std::optional<std::string> ReadFromArchive(zip_t* archive, const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_NOCASE);
    zip_stat_t stat;
    if (index < 0 || zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        return std::nullopt;
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_fread(file, bytes.data(), stat.size);
    zip_fclose(file);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

void CPaintManagerUI::SetResourcePath(const std::filesystem::path& path) {
    std::lock_guard guard(Source().lock);
    Source().folder = path;
}

const std::filesystem::path& CPaintManagerUI::GetResourcePath() {
    return Source().folder;
}

void CPaintManagerUI::SetResourceZip(const void* data, std::size_t size) {
    SkinSource& source = Source();
    std::lock_guard guard(source.lock);
    if (source.archive != nullptr) {
        zip_discard(source.archive);
        source.archive = nullptr;
    }
    if (data == nullptr || size == 0) {
        return;
    }
    zip_error_t error;
    zip_error_init(&error);
    // The caller keeps the bytes for the life of the process; nothing is copied.
    zip_source_t* buffer = zip_source_buffer_create(data, size, 0, &error);
    if (buffer != nullptr) {
        source.archive = zip_open_from_source(buffer, ZIP_RDONLY, &error);
        if (source.archive == nullptr) {
            zip_source_free(buffer);
        }
    }
    zip_error_fini(&error);
}

std::optional<std::string> CPaintManagerUI::LoadSkinFile(std::string_view name) {
    SkinSource& source = Source();
    std::lock_guard guard(source.lock);
    const std::string normal = Normalise(name);
    if (source.archive != nullptr) {
        return ReadFromArchive(source.archive, normal);
    }
    if (source.folder.empty()) {
        return std::nullopt;
    }
    std::ifstream in(source.folder / normal, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ui
