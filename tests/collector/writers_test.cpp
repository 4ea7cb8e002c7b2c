// The program opens as many writing connections to PostgreSQL as
// database-writers asks, and one for reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/sql.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

TEST(Writers, ThePostgresqlCollectorOpensTheWritingConnectionsAskedFor) {
    TempDir dir;
    const struct {
        std::vector<std::string> arguments;
        std::int64_t connections;
    } cases[] = {
        {{}, 4 + 1}, {{"--database-writers", "2"}, 2 + 1}, {{"--database-writers", "1"}, 1 + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections));
        const std::string database = NewDatabase(Backend::Postgres, dir);
        if (database.empty()) {
            GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
        }
        std::vector<std::string> arguments = {"--database", database};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CollectorProcess collector(arguments);
        const auto db = collector::sql::OpenPostgres(database);
        std::int64_t open = -1;
        db->Run(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
            "pg_backend_pid()",
            {}, [&](const collector::sql::Row& row) { open = collector::sql::AsInteger(row[0]); });
        EXPECT_EQ(open, c.connections);
    }
}

}  // namespace
}  // namespace collector_test
