// The rows of the reports and refused bodies that one of the store's
// transactions holds, written with a few multi-row statements per table
// instead of a few statements per report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/sql.h"
#include "collector/store.h"
#include "collector/submission.h"

namespace collector {

// A table's columns, the id first: a listing shows them all, an insert
// gives all but the id.
struct ListingColumns {
    const char* table;
    std::vector<const char*> columns;
};
const ListingColumns& ColumnsOf(Listing listing);

// "a, b, c"
std::string Joined(const std::vector<const char*>& names);

// The time as the store writes it: `seconds` to the second, then `fraction` (".mmmZ").
std::string UtcText(std::time_t seconds, std::string_view fraction);

// An accepted request made ready to bind, by the thread that received it,
// so that the writer only binds and steps.
struct ReportRows {
    ReportRows(Submission submission, std::string_view receivedAt, std::string_view rawBody);

    std::vector<sql::Value> request;  // the columns of requests but the id
    // The retry key: the digest of the endpoint and the body, and the
    // oldest received time that a body it repeats may have.
    std::string digest, receivedAt, windowStart;
    // The columns of events and devices but the id and the request's id.
    std::vector<std::vector<sql::Value>> events, devices;
};

// A refused request: the columns of rejects but the id.
struct RefusalRow {
    RefusalRow(Endpoint endpoint, std::string_view receivedAt, const Refusal& refusal,
               std::string_view rawBody, std::int64_t bodySize);

    std::vector<sql::Value> row;
};

// Rows of one transaction, kept by address until Write: they must outlive
// it. Stores exactly what writing each report alone, in the same order,
// would store, ids included.
class TransactionRows {
  public:
    void Add(const ReportRows& report) { reports_.push_back(&report); }
    void Add(const RefusalRow& refusal) { refusals_.push_back(&refusal); }
    bool empty() const { return reports_.empty() && refusals_.empty(); }

    // Inside the caller's transaction; throws sql::Error when a statement
    // fails, here or, for rows sent ahead (sql::Connection::Send), at the
    // connection's next statement or commit. What was added is forgotten
    // either way; it must live until the transaction ends.
    void Write(sql::Connection& db);

  private:
    // With the requests' ids read back, where the dialect cannot name the
    // last one in SQL.
    void WriteReports(sql::Connection& db);
    void SendReports(sql::Connection& db);
    static void BorrowRow(std::vector<sql::Value>& into, Listing listing, const ReportRows& owner,
                          std::size_t row);
    // Runs the insert of `listing` over the rows that `rowCount` and `fill`
    // give (fill(into, i) appends row i's values), a statement per chunk;
    // `requestId`, when given, is the SQL of the rows' request id.
    template <typename Fill>
    void Insert(sql::Connection& db, Listing listing, std::size_t rowCount, Fill&& fill,
                std::string_view requestId = {});
    const std::string& Statement(Listing listing, std::size_t rows,
                                 std::string_view requestId = {});

    std::vector<const ReportRows*> reports_;
    std::vector<const RefusalRow*> refusals_;
    // Kept from one transaction to the next, so that the writer seldom
    // allocates and frees.
    std::vector<std::int64_t> ids_;
    std::vector<std::vector<sql::Value>> keys_;  // the retry key's parameters, a report each
    std::vector<std::int64_t> kept_;  // the request id of each report, 0 when it repeats one
    std::vector<std::pair<std::size_t, std::size_t>> rows_;  // (report, row) of one table
    std::map<std::tuple<Listing, std::size_t, bool>, std::string> statements_;
    std::string requestAndKey_, dropRetry_;  // SendReports' own statements
};

}  // namespace collector
