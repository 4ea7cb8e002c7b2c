// The program opens as many writing connections to PostgreSQL as
// database-writers asks (4 unless told), beside its others.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collector/sql.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

// The connections a collector started with `arguments` holds to its database.
std::int64_t ConnectionsOf(const TempDir& dir, const std::vector<std::string>& arguments) {
    const std::string database = NewDatabase(Backend::Postgres, dir);
    std::vector<std::string> all = {"--database", database};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const CollectorProcess collector(all);
    std::int64_t open = -1;
    collector::sql::OpenPostgres(database)->Run(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()",
        {}, [&](const collector::sql::Row& row) { open = collector::sql::AsInteger(row[0]); });
    return open;
}

TEST(Writers, ThePostgresqlCollectorOpensTheWritingConnectionsAskedFor) {
    TempDir dir;
    if (NewDatabase(Backend::Postgres, dir).empty()) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
    }
    const std::int64_t withOne = ConnectionsOf(dir, {"--database-writers", "1"});
    ASSERT_GE(withOne, 2);  // a writer and a reader at least
    const std::map<std::int64_t, std::vector<std::string>> cases = {
        {4, {}}, {2, {"--database-writers", "2"}}, {7, {"--database-writers", "7"}}};
    for (const auto& [writers, arguments] : cases) {
        EXPECT_EQ(ConnectionsOf(dir, arguments) - withOne, writers - 1) << writers;
    }
}

}  // namespace
}  // namespace collector_test
