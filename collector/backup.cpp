#include "collector/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace collector {
namespace {

// Pages per step, and the pause after each: the copy shares the disk with
// the collector's commits.
constexpr int kPagesPerStep = 256;
constexpr int kPauseMilliseconds = 2;
// A checkpoint of the collector may hold the file for a moment.
constexpr int kBusyMilliseconds = 10000;

using Database = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

[[noreturn]] void Fail(const std::string& what, sqlite3* db) {
    throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Database Open(const std::filesystem::path& file, int flags) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Database owned(db, sqlite3_close);
    if (opened != SQLITE_OK) {
        Fail("cannot open " + file.string(), db);
    }
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    return owned;
}

void Exec(sqlite3* db, const char* statement, const std::string& what) {
    if (sqlite3_exec(db, statement, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(what, db);
    }
}

void Sync(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!synced) {
        throw std::runtime_error("cannot sync " + path.string() + ": " + std::strerror(error));
    }
}

// The pages of `source`'s read transaction into `copy`.
void CopyPages(sqlite3* source, sqlite3* copy) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (backup == nullptr) {
        Fail("cannot start the copy", copy);
    }
    int step = SQLITE_OK;
    while ((step = sqlite3_backup_step(backup, kPagesPerStep)) == SQLITE_OK ||
           step == SQLITE_BUSY || step == SQLITE_LOCKED) {
        sqlite3_sleep(kPauseMilliseconds);
    }
    if (sqlite3_backup_finish(backup) != SQLITE_OK || step != SQLITE_DONE) {
        Fail("the copy failed", copy);
    }
}

// Copies into the temporary file `partial`, which exists and is empty.
void CopyInto(const std::filesystem::path& from, const std::filesystem::path& partial) {
    const Database source = Open(from, SQLITE_OPEN_READWRITE);
    // The read transaction fixes what the copy holds: the collector's
    // commits after it are not in it, and do not make the copy start over.
    Exec(source.get(), "BEGIN", "cannot read " + from.string());
    Exec(source.get(), "SELECT COUNT(*) FROM schema_migrations",
         from.string() + " is not a collector's database");
    Database copy = Open(partial, SQLITE_OPEN_READWRITE);
    CopyPages(source.get(), copy.get());
    Exec(source.get(), "COMMIT", "cannot end the read of " + from.string());
    if (sqlite3_close(copy.release()) != SQLITE_OK) {
        throw std::runtime_error("cannot close " + partial.string());
    }
}

}  // namespace

void BackUpSqlite(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::filesystem::exists(std::filesystem::symlink_status(to))) {
        throw std::runtime_error(to.string() + " exists; a backup never writes over a file");
    }
    std::string name = to.string() + ".partial-XXXXXX";
    // What players sent stays the collector's user's alone: mkstemp gives 0600.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
    }
    ::close(fd);
    const std::filesystem::path partial = name;
    try {
        CopyInto(from, partial);
        Sync(partial, O_RDONLY);
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            throw std::runtime_error("cannot name the copy " + to.string() + ": " +
                                     std::strerror(errno));
        }
    } catch (...) {
        std::error_code ignored;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::remove(partial.string() + suffix, ignored);
        }
        throw;
    }
    Sync(to.parent_path().empty() ? "." : to.parent_path(), O_RDONLY | O_DIRECTORY);
}

}  // namespace collector
