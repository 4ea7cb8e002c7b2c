/*
 * Bulk-fills the requests, events and retry_keys tables through plain SQL, one transaction per
 * chunk, and counts the requests older than a given age. Each function opens its own connection to
 * the address, and the tables must exist beforehand, as nothing here creates them.
 */
#include "bench/collector/seed_requests.h"

#include <chrono>
#include <memory>

#include "collector/sql.h"
#include "collector/store.h"

namespace collector_bench {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<collector::sql::Connection> Open(const std::string& address) {
    return collector::sql::IsPostgresAddress(address) ? collector::sql::OpenPostgres(address)
                                                      : collector::sql::OpenSqlite(address);
}

}  // namespace

void SeedRequests(const std::string& address, std::int64_t requests) {
    const auto db = Open(address);
    const collector::sql::Bytes body{std::string(300, 'b')};
    const std::string info(400, 'i');
    const auto now = std::chrono::system_clock::now();
    // A total that is not a whole number of chunks is rounded up: 120000 writes 150000 requests.
    // All rows of a chunk share one time, chosen by where the chunk starts, so here the chunks at
    // 0 and 50000 are old and the one at 100000 is recent.
    for (std::int64_t done = 0; done < requests; done += kSeedChunk) {
        const std::string at =
            collector::UtcTime(done < requests / 2 ? now - 400 * 24h + done * 1ms : now - 1h);
        // The highest id before the insert: the ids above it are this chunk's, which is how the
        // next two inserts find its rows. That holds only while nobody else adds requests.
        std::int64_t first = 0;
        db->Script(db->dialect().beginWrite);
        db->Run("SELECT COALESCE(MAX(id), 0) FROM requests", {},
                [&](const collector::sql::Row& row) { first = collector::sql::AsInteger(row[0]); });
        db->Run(
            "INSERT INTO requests (received_at, endpoint, machine, raw_body) WITH RECURSIVE "
            "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) SELECT ?, 'event', "
            "'M' || CAST(i AS TEXT), ? FROM n",
            {kSeedChunk, at, body});
        db->Run(
            "INSERT INTO events (request_id, received_at, code, machine, info) SELECT id, "
            "received_at, '12040000', machine, ? FROM requests WHERE id > ?",
            {info, first});
        db->Run(
            "INSERT INTO retry_keys (digest, received_at, request_id) SELECT 'd' || CAST(id AS "
            "TEXT), received_at, id FROM requests WHERE id > ?",
            {first});
        db->Script("COMMIT");
    }
    if (collector::sql::IsPostgresAddress(address)) {
        // VACUUM cannot run inside a transaction block, so it comes after the last COMMIT.
        db->Script("VACUUM ANALYZE");
    }
}


std::int64_t CountOlderThan(const std::string& address, int days) {
    const auto db = Open(address);
    std::int64_t count = 0;
    db->Run("SELECT COUNT(*) FROM requests WHERE received_at < ?",
            {collector::UtcTime(std::chrono::system_clock::now() - days * 24h)},
            [&](const collector::sql::Row& row) { count = collector::sql::AsInteger(row[0]); });
    return count;
}

}  // namespace collector_bench
