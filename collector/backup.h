// A consistent copy of the collector's SQLite database, taken while
// collectors go on writing it.
#pragma once

#include <filesystem>

namespace collector {

// Copies the SQLite database `from` into the new file `to` as it stood when
// the copy began: one read transaction, which in WAL mode never holds up a
// writer, copied a few hundred pages at a time. It is written under a
// temporary name beside `to` and renamed once whole and synced, so a failed
// copy leaves nothing; a `to` that exists is refused, never written over.
// Throws std::runtime_error.
void BackUpSqlite(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace collector
