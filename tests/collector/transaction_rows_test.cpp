// The rows of many reports written in one transaction, with multi-row
// inserts, against the same reports written one transaction each: the
// tables must come out the same, ids and retry keys included.
#include "collector/transaction_rows.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "collector/json_text.h"
#include "collector/schema.h"
#include "collector/sql.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"
#include "tests/common/temp_dir.h"

namespace {

using collector_test::Backend;
using testing_support::TempDir;

std::string Machine(int n) {
    char id[17];
    std::snprintf(id, sizeof id, "%016X", 0xA000 + n);
    return id;
}

std::string Info(int n, const std::string& more = "") {
    return "{\"Mac\":\"m\",\"MachId\":\"" + Machine(n) + "\",\"OS\":\"1\",\"Sessionid\":\"S" +
           std::to_string(n) +
           "\",\"DVersion\":\"1.8\",\"GameID\":\"1001\",\"GVersion\":\"1\",\"AppVersion\":\"1\"" +
           more + "}";
}

std::string EventBody(int n) {
    return "code=12060000&info=" +
           UrlEncode(Info(n,
                          ",\"survey\":\"00001000000000000000\",\"surveyid\":\"7\","
                          "\"KeepSaves\":\"" +
                              std::to_string(n % 2) + "\""));
}

std::string BatchBody(int n, int items) {
    Json::Value array(Json::arrayValue);
    for (int i = 0; i < items; ++i) {
        Json::Value item;
        item["code"] = "12990201";
        item["info"] = Info(n * 100 + i, ",\"Sequence\":" + std::to_string(i));
        array.append(item);
    }
    // The reporting side's placeholder for an entry that failed its test.
    array.append(0);
    return "data=" + UrlEncode(collector::CompactJson(array));
}

std::string DeviceBody(int n) {
    return "info=" + UrlEncode(
                         "{\"Mac_Address\":\"00-1a\",\"IP\":\"10.0.0.2\",\"Data_Date\":"
                         "\"2026-12-10\",\"Game_ID\":\"1001\",\"Game_Version\":\"1.0\",\"Client_"
                         "Info\":[{\"Module\":"
                         "\"pt_hardware\",\"MachId\":\"" +
                         Machine(n) +
                         "\",\"CPU\":[{\"CPU_Name\":\"cpu\"}]},{\"Module\":\"pt_software\"},"
                         "{\"Module\":\"pt_os\",\"Windows_Code\":\"" +
                         std::to_string(n) + "\"}]}");
}

// One request as the store receives it: decoded into rows, or refused.
struct Received {
    collector::Endpoint endpoint;
    std::string body;
    std::string receivedAt;
};

using Rows = std::variant<collector::ReportRows, collector::RefusalRow>;

Rows RowsOf(const Received& received) {
    static const auto keyWords = collector::ReadKeyWords(collector::ShippedServerList());
    auto decoded = collector::Decode(received.endpoint, received.body, keyWords);
    if (auto* refused = std::get_if<collector::Refusal>(&decoded)) {
        return collector::RefusalRow(received.endpoint, received.receivedAt, *refused,
                                     received.body,
                                     static_cast<std::int64_t>(received.body.size()));
    }
    return collector::ReportRows(std::move(std::get<collector::Submission>(decoded)),
                                 received.receivedAt, received.body);
}

// Writes the requests of each group in one transaction, a group after the other.
void WriteInGroups(collector::sql::Connection& db,
                   const std::vector<std::vector<Received>>& groups) {
    collector::TransactionRows transaction;
    for (const auto& group : groups) {
        std::vector<Rows> rows;
        for (const auto& received : group) {
            rows.push_back(RowsOf(received));
        }
        db.Script(db.dialect().beginWrite);
        for (const auto& row : rows) {
            std::visit([&](const auto& r) { transaction.Add(r); }, row);
        }
        transaction.Write(db);
        db.Script("COMMIT");
    }
}

// Every row of every table that a report fills, as text, in a fixed order.
std::vector<std::string> Dump(collector::sql::Connection& db) {
    std::vector<std::string> dump;
    for (const char* query :
         {"SELECT * FROM requests ORDER BY id", "SELECT * FROM events ORDER BY id",
          "SELECT * FROM devices ORDER BY id", "SELECT * FROM rejects ORDER BY id",
          "SELECT * FROM retry_keys ORDER BY digest"}) {
        dump.push_back(query);
        db.Run(query, {}, [&](const collector::sql::Row& row) {
            std::string line;
            for (const auto& value : row) {
                line += std::holds_alternative<std::nullptr_t>(value)
                            ? "NULL|"
                            : collector::sql::AsText(value) + "|";
            }
            dump.push_back(line);
        });
    }
    return dump;
}

std::int64_t Count(collector::sql::Connection& db, const std::string& table) {
    std::int64_t count = -1;
    db.Run("SELECT COUNT(*) FROM " + table, {},
           [&](const collector::sql::Row& row) { count = collector::sql::AsInteger(row[0]); });
    return count;
}

class TransactionRowsTest : public testing::TestWithParam<Backend> {
  protected:
    std::unique_ptr<collector::sql::Connection> Open() {
        const std::string address = collector_test::NewDatabase(GetParam(), dir_);
        if (address.empty()) {
            return nullptr;
        }
        auto db = collector::sql::IsPostgresAddress(address) ? collector::sql::OpenPostgres(address)
                                                             : collector::sql::OpenSqlite(address);
        collector::Migrate(*db, "2027-01-02T09:00:00.000Z");
        return db;
    }

    TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Backends, TransactionRowsTest,
                         testing::Values(Backend::Sqlite, Backend::Postgres),
                         collector_test::BackendName);

// Hundreds of events, batches, device reports and refusals in one
// transaction, among them a retry of a body of that transaction, a retry
// of one stored just before, and a body stored again after its window.
TEST_P(TransactionRowsTest, OneTransactionStoresWhatSingleWritesStore) {
    auto together = Open();
    if (!together) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << collector_test::PostgresProblem();
    }
    auto alone = Open();
    using collector::Endpoint;
    const std::string at = "2027-01-02T10:00:30.000Z";
    const std::vector<Received> before = {
        {Endpoint::Event, EventBody(1), "2027-01-02T10:00:00.000Z"},
        {Endpoint::Event, EventBody(2), "2027-01-02T09:58:00.000Z"},
    };
    std::vector<Received> batch;
    for (int n = 0; n < 300; ++n) {
        switch (n % 10) {
            case 0:
                batch.push_back({Endpoint::Batch, BatchBody(n, 5 + n % 7), at});
                break;
            case 1:
                batch.push_back({Endpoint::Device, DeviceBody(n), at});
                break;
            case 2:
                batch.push_back({Endpoint::Event, "code=1&info=%7B", at});  // not JSON
                break;
            case 3:
                batch.push_back({Endpoint::Device, "info=%7B%7D", at});  // no key words
                break;
            default:
                batch.push_back({Endpoint::Event, EventBody(n + 10), at});
        }
    }
    // The same batch and device report again in this transaction; a retry
    // of the first report before it; the second's body, stored over 60 s
    // before, is a report of its own.
    batch.insert(batch.begin() + 150, batch[10]);
    batch.push_back(batch[11]);
    batch.push_back({Endpoint::Event, EventBody(1), at});
    batch.push_back({Endpoint::Event, EventBody(2), at});

    WriteInGroups(*together, {before, batch});
    std::vector<std::vector<Received>> singles;
    for (const auto& group : {before, batch}) {
        for (const auto& received : group) {
            singles.push_back({received});
        }
    }
    WriteInGroups(*alone, singles);

    EXPECT_EQ(Dump(*together), Dump(*alone));
    // 240 accepted in the batch, 3 of them repeats, and the two before it.
    EXPECT_EQ(Count(*together, "requests"), 2 + 240 + 1);
    EXPECT_EQ(Count(*together, "retry_keys"), 2 + 240);
    EXPECT_EQ(Count(*together, "devices"), 30);
    EXPECT_EQ(Count(*together, "rejects"), 60);
    std::int64_t items = 0;
    for (int n = 0; n < 300; n += 10) {
        items += 5 + n % 7;
    }
    EXPECT_EQ(Count(*together, "events"), 2 + 180 + items + 1);
}

// The statement once per parameter list, as one Run each: each list's rows
// come with its index, and a failing one fails the whole as Run would,
// leaving the connection to roll back and go on.
TEST_P(TransactionRowsTest, RunEachRunsTheStatementOncePerListInOrder) {
    auto db = Open();
    if (!db) {
        GTEST_SKIP() << "PostgreSQL cannot start here: " << collector_test::PostgresProblem();
    }
    using collector::sql::Value;
    const std::string insert =
        "INSERT INTO retry_keys (digest, received_at, request_id) VALUES (?, ?, ?) "
        "ON CONFLICT (digest) DO NOTHING RETURNING request_id";
    db->Script(db->dialect().beginWrite);
    db->Run(
        "INSERT INTO requests (received_at, endpoint, machine, raw_body) VALUES "
        "('t', 'event', '', ?)",
        {collector::sql::Bytes{"b"}});
    const std::int64_t request = Count(*db, "requests");
    std::vector<std::pair<std::size_t, std::int64_t>> rows;
    db->RunEach(insert,
                {{std::string("a"), std::string("t"), request},
                 {std::string("b"), std::string("t"), request},
                 {std::string("a"), std::string("t"), request}},
                [&](std::size_t i, const collector::sql::Row& row) {
                    rows.emplace_back(i, collector::sql::AsInteger(row[0]));
                });
    // The third repeats the first's digest, which its own run took.
    EXPECT_EQ(rows,
              (std::vector<std::pair<std::size_t, std::int64_t>>{{0, request}, {1, request}}));
    EXPECT_THROW(db->RunEach(insert,
                             {{std::string("c"), std::string("t"), request},
                              {std::string("d"), nullptr, request},
                              {std::string("e"), std::string("t"), request}},
                             [](std::size_t, const collector::sql::Row&) {}),
                 collector::sql::Error);
    db->Script("ROLLBACK");
    EXPECT_EQ(Count(*db, "retry_keys"), 0);
    db->Script(db->dialect().beginWrite);
    db->Run(
        "INSERT INTO requests (received_at, endpoint, machine, raw_body) VALUES "
        "('t', 'event', '', ?)",
        {collector::sql::Bytes{"b"}});
    db->Script("COMMIT");
    EXPECT_EQ(Count(*db, "requests"), 1);
}

}  // namespace
