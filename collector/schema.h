// The numbered migrations of the store's schema.
#pragma once

#include <string_view>

#include "collector/sql.h"

namespace collector {

// Applies every migration the database lacks, in one transaction that
// other collector processes wait for; throws sql::Error when the database
// is newer than this program.
void Migrate(sql::Connection& db, std::string_view now);

int CurrentSchemaVersion(sql::Connection& db);

}  // namespace collector
