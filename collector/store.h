// Where the collector keeps what it received: every accepted request whole
// with its parsed rows, and every refused one with its reason. The same
// schema lives in an SQLite file or in a PostgreSQL database. Writes go
// through a writer thread (SQLite has one; PostgreSQL several, each with a
// connection of its own) that commits the waiting ones in one transaction,
// and a write is reported done only once its transaction is durable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector/metrics.h"
#include "collector/submission.h"

namespace collector {

namespace sql {
class Connection;
}

// A cell of a listing: NULL, a number, or a text (raw bodies included, as
// the bytes they were).
using Cell = std::variant<std::nullptr_t, std::int64_t, std::string>;

struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

enum class Listing { Requests, Events, Devices, Rejects };

// Which events the figures and the export take: each field left empty (or
// without a day) takes every value. Events match by their own received day
// (UTC, both days included), game id, game version and code. With any field
// set, a device report counts when its machine sent a matching event, a
// request when it holds a counted event or device report, and a refused
// request by its day alone, since what it was for is not known.
struct Filter {
    std::string game, version, code;
    std::optional<std::chrono::sys_days> from, to;

    bool Any() const { return !game.empty() || !version.empty() || !code.empty() || from || to; }
};

enum class Saved {
    Stored,  // durably committed
    Failed,  // the database refused or failed
    Busy,    // too many writes wait already
};

// While one transaction waits for the server's flush of its commit, the
// others are filled and sent, and the server flushes the commits that
// come together at once: a few writers keep it busy.
inline constexpr std::size_t kPostgresWriters = 4;

class ReportStore {
  public:
    // `address` is a file path for SQLite or a "postgresql://" address;
    // `password`, for PostgreSQL only, wins over the address's. PostgreSQL
    // writes through `postgresWriters` connections, SQLite through one.
    // Brings the schema up to date; throws std::runtime_error (with any
    // password left out) when the database cannot be opened or is newer
    // than this program.
    explicit ReportStore(const std::string& address, const std::string& password = {},
                         std::size_t postgresWriters = kPostgresWriters);
    // Writes what is still queued, then closes.
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Failed also when the write is not committed within 2.5 s; it is then
    // left out, unless its transaction had begun.
    Saved Save(Submission submission, std::string_view receivedAt, std::string_view rawBody);
    // `rawBody` is what was kept of the body; `bodySize` its full length.
    Saved SaveRefusal(Endpoint endpoint, std::string_view receivedAt, const Refusal& refusal,
                      std::string_view rawBody, std::int64_t bodySize);

    // The same without waiting: `done` gets the outcome once, on a thread
    // of the store's (the one that answers once the transaction is durable,
    // or the one that keeps the deadlines) or on the caller's when busy. It must
    // not wait.
    using Done = std::function<void(Saved)>;
    void Save(Submission submission, std::string_view receivedAt, std::string_view rawBody,
              Done done);
    void SaveRefusal(Endpoint endpoint, std::string_view receivedAt, const Refusal& refusal,
                     std::string_view rawBody, std::int64_t bodySize, Done done);

    // Whether a small write of its own commits through the writers within
    // a second; false when the database refuses it, stalls or is gone.
    bool TakesWrites();
    std::size_t QueuedWrites();
    // How long each stored write took from its queueing to its commit.
    Histogram::Counts CommitTimes();

    struct Forgotten {
        std::int64_t requests = 0;
        std::int64_t rejects = 0;
    };
    // Deletes every request that names the machine (16 digits, or the
    // "0x…, 0x…" form), with its rows, and every refused body that holds
    // its identifier. Throws std::runtime_error when the database fails.
    Forgotten Forget(std::string_view machineId);

    // Every row stored of the machine (as Forget takes them), by table:
    // "requests", "events", "devices", "rejects". A request that also holds
    // another machine's batch items comes without its raw body ("raw_body"
    // NULL, "shared" 1), and only the machine's items of it.
    std::map<std::string, Table> MachineRows(std::string_view machineId);

    // Runs `write` in a transaction through the writers, as the reports go
    // (SQLite has one writing connection), and waits for its commit however
    // long that takes. For the store's own upkeep, in short transactions.
    Saved Maintain(std::function<void(sql::Connection&)> write);

    // Rows whose id is above `afterId`, in id order, at most `limit`, of
    // those that `filter` takes.
    Table List(Listing listing, std::int64_t afterId, std::int64_t limit,
               const Filter& filter = {});

    // What the page shows of the rows that `filter` takes, by name:
    // "totals", "days", "surveys", "free_texts", "saves", "resisted_files",
    // "os_codes", "cpus", "memory", "games". The sections whose rows
    // reporters can multiply ("surveys", "saves", "resisted_files",
    // "os_codes", "cpus", "memory", "games") give only their largest rows;
    // "rest" has a row for each of them: "section", "rows" (how many were
    // left out) and "total" (the sum of their counts).
    std::map<std::string, Table> Summary(const Filter& filter = {});
    // One of those sections: `limit` (at least 1) rows from `offset` of its
    // ranking, largest first ("memory" gives a page's rows by size), with
    // its row of "rest" for what follows them; nothing for another name.
    std::optional<std::map<std::string, Table>> SummarySection(std::string_view name,
                                                               std::int64_t offset,
                                                               std::int64_t limit,
                                                               const Filter& filter = {});

    int SchemaVersion();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The number of the newest schema this program knows.
int LatestSchemaVersion();

// The time as the store keeps it: UTC, "2026-12-21T03:07:55.123Z".
std::string UtcNow();
std::string UtcTime(std::chrono::system_clock::time_point at);

}  // namespace collector
