/*
 * Measures how fast a report's rows can be written without the collector's store: through the bare
 * SQLite C API on one connection, and through pgbench against PostgreSQL. Both migrate the schema
 * first, then insert the rows of one decoded sample report over and over. The SQLite run writes a
 * request, a retry key and an event per report; the pgbench script writes the request and the
 * event only.
 */
#include "bench/collector/write_baselines.h"

#include <sqlite3.h>
#include <stdio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench/collector/report_body.h"
#include "collector/schema.h"
#include "collector/sql.h"
#include "collector/transaction_rows.h"

namespace collector_bench {
namespace {

using collector::sql::Value;

// The rows of the load's report, as the collector binds them.
collector::ReportRows SampleReport(std::uint32_t session) {
    const std::string body = ReportBody(0x341A3D094D92CDABULL, session);
    auto decoded = collector::Decode(collector::Endpoint::Event, body,
                                     collector::ReadKeyWords(collector::ShippedServerList()));
    // std::get throws std::bad_variant_access if the body did not decode to a submission, so a
    // measurement cannot go on without rows.
    return collector::ReportRows(std::get<collector::Submission>(std::move(decoded)),
                                 collector::UtcNow(), body);
}

void Check(sqlite3* db, int result) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

void Bind(sqlite3* db, sqlite3_stmt* statement, int index, const Value& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        Check(db, sqlite3_bind_int64(statement, index, *integer));
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        Check(db, sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC,
                                      SQLITE_UTF8));
    } else if (const auto* bytes = std::get_if<collector::sql::Bytes>(&value)) {
        Check(db, sqlite3_bind_blob64(statement, index, bytes->data.data(), bytes->data.size(),
                                      SQLITE_STATIC));
    } else {
        Check(db, sqlite3_bind_null(statement, index));
    }
}

// Binds `values` from parameter `first` on.
void BindAll(sqlite3* db, sqlite3_stmt* statement, int first, const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        Bind(db, statement, first + static_cast<int>(i), values[i]);
    }
}

// An INSERT without RETURNING finishes in one step. The reset readies the statement for its next
// run but keeps the old bindings, so each run binds its parameters anew.
void Step(sqlite3* db, sqlite3_stmt* statement) {
    Check(db, sqlite3_step(statement));
    Check(db, sqlite3_reset(statement));
}

std::string Marks(std::size_t count) {
    std::string marks = "?";
    for (std::size_t i = 1; i < count; ++i) {
        marks += ", ?";
    }
    return marks;
}

// Leaves out the first listed column, so the database assigns it; the values must be bound in the
// order of the listing.
std::string InsertAllButId(collector::Listing listing) {
    const auto& listed = collector::ColumnsOf(listing);
    const std::vector<const char*> columns(listed.columns.begin() + 1, listed.columns.end());
    return std::string("INSERT INTO ") + listed.table + " (" + collector::Joined(columns) +
           ") VALUES (" + Marks(columns.size()) + ")";
}

}  // namespace

double RawSqliteReports(const std::filesystem::path& file, int seconds, int perCommit) {
    collector::Migrate(*collector::sql::OpenSqlite(file), collector::UtcNow());
    sqlite3* db = nullptr;
    Check(db, sqlite3_open(file.c_str(), &db));
    // synchronous and foreign_keys are settings of a connection, so they have to be made on this
    // one. With FULL, each commit in WAL mode syncs the log, a cost that perCommit spreads over
    // several reports.
    Check(db, sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                           "PRAGMA foreign_keys=ON;",
                           nullptr, nullptr, nullptr));
    std::vector<sqlite3_stmt*> statements;
    for (const std::string& text :
         {InsertAllButId(collector::Listing::Requests),
          std::string("INSERT INTO retry_keys (digest, received_at, request_id) VALUES (?, ?, ?)"),
          InsertAllButId(collector::Listing::Events)}) {
        sqlite3_stmt* statement = nullptr;
        Check(db, sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr));
        statements.push_back(statement);
    }
    const collector::ReportRows report = SampleReport(1);
    std::vector<Value> event = report.events.at(0);
    // The event's values start after the request id, so index 2 here is bound as parameter 4.
    event[2] = report.receivedAt;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::int64_t reports = 0;
    // The time is checked between transactions only: the last one may end past the deadline, and
    // the rate divides by the time really taken.
    while (std::chrono::steady_clock::now() < end) {
        Check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        for (int i = 0; i < perCommit; ++i, ++reports) {
            BindAll(db, statements[0], 1, report.request);
            Step(db, statements[0]);
            // Read before the next insert, which may change the connection's last rowid; the retry
            // key and the event both refer to the request by it.
            const std::int64_t id = sqlite3_last_insert_rowid(db);
            char digest[65];
            // Padded with zeros to 64 characters, the 65th byte being the terminator. The counter
            // makes it differ for each report of a call, but another call starts again from 0.
            std::snprintf(digest, sizeof digest, "%064lld", static_cast<long long>(reports));
            BindAll(db, statements[1], 1, {std::string(digest), report.receivedAt, id});
            Step(db, statements[1]);
            Bind(db, statements[2], 1, id);
            BindAll(db, statements[2], 2, event);
            Step(db, statements[2]);
        }
        Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain.
    for (auto* statement : statements) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return static_cast<double>(reports) / took;
}

namespace {

// A literal of the SQL text for `text`.
std::string Literal(const std::string& text) {
    // Doubling a quote keeps it inside the literal: it's becomes 'it''s'.
    std::string literal = "'";
    for (const char c : text) {
        literal += c == '\'' ? "''" : std::string(1, c);
    }
    return literal + "'";
}

std::string LiteralOf(const Value& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
        return "NULL";
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*integer);
    }
    return Literal(collector::sql::AsText(value));
}

// One transaction of pgbench: the request, and its event by the request's id.
std::string PgbenchScript() {
    const collector::ReportRows report = SampleReport(1);
    const auto& requests = collector::ColumnsOf(collector::Listing::Requests);
    const auto& events = collector::ColumnsOf(collector::Listing::Events);
    std::string requestValues, eventValues;
    for (const auto& value : report.request) {
        const bool bytes = std::holds_alternative<collector::sql::Bytes>(value);
        // A quoted literal is text, so a value held as bytes goes through convert_to, which yields
        // bytea.
        requestValues +=
            (requestValues.empty() ? "" : ", ") +
            (bytes ? "convert_to(" + LiteralOf(value) + ", 'UTF8')" : LiteralOf(value));
    }
    std::vector<Value> event = report.events.at(0);
    event[2] = report.receivedAt;
    for (const auto& value : event) {
        eventValues += ", " + LiteralOf(value);
    }
    // pgbench reads a command to its line's end: each statement on one line.
    for (char& c : eventValues) {
        c = c == '\n' ? ' ' : c;
    }
    // \gset ends the first INSERT in place of a semicolon and stores the returned id in a pgbench
    // variable, which :id reads in the second.
    return "BEGIN;\nINSERT INTO requests (" +
           collector::Joined({requests.columns.begin() + 1, requests.columns.end()}) +
           ") VALUES (" + requestValues + ") RETURNING id \\gset\nINSERT INTO events (" +
           collector::Joined({events.columns.begin() + 1, events.columns.end()}) + ") VALUES (:id" +
           eventValues + ");\nEND;\n";
}

}  // namespace

double PgbenchTps(const std::string& address, int clients, int seconds,
                  const std::filesystem::path& dir) {
    collector::Migrate(*collector::sql::OpenPostgres(address), collector::UtcNow());
    const auto script = dir / "pgbench.sql";
    // The temporary stream is closed at the end of this statement, so the script is written out
    // before pgbench opens it.
    std::ofstream(script) << PgbenchScript();
    // -n skips vacuuming pgbench's standard tables, which a custom script does not need; 2>&1
    // sends its complaints down the pipe read below.
    const std::string command = "pgbench -n -c " + std::to_string(clients) + " -j 8 -T " +
                                std::to_string(seconds) + " -f " + script.string() + " '" +
                                address + "' 2>&1";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) {
        return 0;
    }
    double tps = 0;
    char line[512];
    // The rate is taken from a line that begins with it: "tps = 1234.5 (...)" gives 1234.5. A
    // later such line would replace it, and without one the result stays 0.
    while (std::fgets(line, sizeof line, output) != nullptr) {
        // Its complaints, if any, are the reason for a 0.
        if (std::sscanf(line, "tps = %lf", &tps) != 1 && std::strstr(line, "pgbench:") != nullptr) {
            std::fputs(line, stderr);
        }
    }
    pclose(output);
    return tps;
}

}  // namespace collector_bench
