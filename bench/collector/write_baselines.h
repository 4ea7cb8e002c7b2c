// The baselines of the collector's storage: what the databases take
// without the collector, from the same reports.
//
// - RawSqliteReports: the rows of a report (its request, retry key and
//   event) inserted straight through SQLite's API into the collector's
//   schema, WAL and synchronous=FULL as the collector has them, a prepared
//   single-row statement each, `perCommit` reports per transaction.
// - PgbenchTps: pgbench, `clients` connections, each transaction a
//   report's request row and its event row, as the collector stores them.
#pragma once

#include <filesystem>
#include <string>

namespace collector_bench {

// Reports per second over `seconds`, into a new file `file`.
double RawSqliteReports(const std::filesystem::path& file, int seconds, int perCommit);

// Transactions per second; 0 when pgbench fails. `address` is the
// database's "postgresql://" address; the script goes into `dir`.
double PgbenchTps(const std::string& address, int clients, int seconds,
                  const std::filesystem::path& dir);

}  // namespace collector_bench
