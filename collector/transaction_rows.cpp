#include "collector/transaction_rows.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>

#include "collector/digest.h"

namespace collector {
namespace {

// The same body again within this time is the client's retry of a report
// whose answer it lost: the reporting side tries each of its servers once,
// three seconds each. Honest reports differ within it: each report of the
// uninstaller comes from a statistics instance of its own, whose session id
// is new, and batch items carry a running sequence number.
constexpr std::chrono::seconds kRetryWindow{60};

// Rows per statement at most: 256 rows of the widest table bind 6 400
// values, well under SQLite's limit of 32 766. Chunks are powers of two, so
// that a connection compiles a few statements per table and keeps them.
constexpr std::size_t kMaxRowsPerStatement = 256;

template <typename T>
sql::Value Optional(std::optional<T>& value) {
    if (!value) {
        return nullptr;
    }
    return sql::Value(std::move(*value));
}

constexpr const char* kSecondsFormat = "%Y-%m-%dT%H:%M:%S";

// The received time of the oldest body that a body received at `receivedAt`
// can be a retry of.
std::string RetryWindowStart(std::string_view receivedAt) {
    const std::string text(receivedAt);
    tm utc{};
    const char* fraction = strptime(text.c_str(), kSecondsFormat, &utc);
    if (fraction == nullptr) {
        return text;
    }
    return UtcText(timegm(&utc) - kRetryWindow.count(), fraction);
}

std::vector<sql::Value> EventValues(EventRecord& event) {
    std::vector<sql::Value> values;
    values.reserve(24);
    values.emplace_back(Optional(event.itemIndex));
    values.emplace_back(Optional(event.sequence));
    values.emplace_back(nullptr);  // received_at, the request's, bound by the writer
    values.emplace_back(std::move(event.code));
    values.emplace_back(event.machId);
    values.emplace_back(std::move(event.machId));
    values.emplace_back(std::move(event.mac));
    values.emplace_back(std::move(event.os));
    values.emplace_back(std::move(event.sessionId));
    for (auto* text : {&event.cpu, &event.memory}) {
        values.emplace_back(Optional(*text));
    }
    values.emplace_back(Optional(event.memoryTotal));
    for (auto* text :
         {&event.videoCard, &event.cpuName, &event.dVersion, &event.fragmentMachId,
          &event.appVersion, &event.gameId, &event.gVersion, &event.errorMsg, &event.survey}) {
        values.emplace_back(Optional(*text));
    }
    values.emplace_back(Optional(event.surveyId));
    values.emplace_back(Optional(event.keepSaves));
    values.emplace_back(std::move(event.info));
    return values;
}

std::vector<sql::Value> DeviceValues(const std::string& machine, DeviceRecord& device) {
    std::vector<sql::Value> values;
    values.reserve(15);
    values.emplace_back(nullptr);  // received_at, as for events
    values.emplace_back(machine);
    for (auto* text : {&device.machId, &device.macAddress, &device.ip, &device.dataDate}) {
        values.emplace_back(std::move(*text));
    }
    for (auto* text : {&device.extraErrMsg, &device.gameId, &device.gameVersion, &device.osCode,
                       &device.cpuName}) {
        values.emplace_back(Optional(*text));
    }
    values.emplace_back(Optional(device.memoryTotal));
    for (auto* text : {&device.hardware, &device.software, &device.info}) {
        values.emplace_back(std::move(*text));
    }
    return values;
}

// Appends `values` as parameters that refer to them, without copies.
void Borrow(std::vector<sql::Value>& parameters, const std::vector<sql::Value>& values) {
    for (const auto& value : values) {
        parameters.push_back(sql::Borrowed(value));
    }
}

// The retry key's statement: records the body's digest for the request,
// unless a request within the window has it (it gives no row then: this
// request is a retry of that one). A digest older than the window is taken
// over. The key is unique, so a retry written on another connection while
// the first is not yet committed waits for it.
constexpr std::string_view kRetryKeyConflict =
    " ON CONFLICT (digest) DO UPDATE SET received_at = excluded.received_at, "
    "request_id = excluded.request_id WHERE retry_keys.received_at < ?";
const std::string kTakeRetryKey =
    "INSERT INTO retry_keys (digest, received_at, request_id) VALUES (?, ?, ?)" +
    std::string(kRetryKeyConflict) + " RETURNING request_id";
// The same after the insert of the request as `request`, by the id it gave.
const std::string kTakeRetryKeyOfRequest =
    " INSERT INTO retry_keys (digest, received_at, request_id) SELECT ?, ?, id FROM request" +
    std::string(kRetryKeyConflict);

}  // namespace

const ListingColumns& ColumnsOf(Listing listing) {
    static const ListingColumns kRequests{"requests",
                                          {"id", "received_at", "endpoint", "machine", "raw_body"}};
    static const ListingColumns kEvents{
        "events",
        {"id",          "request_id",   "item_index", "sequence",  "received_at", "code",
         "machine",     "mach_id",      "mac",        "os",        "session_id",  "cpu",
         "memory",      "memory_total", "video_card", "cpu_name",  "dversion",    "fragment_machid",
         "app_version", "game_id",      "gversion",   "error_msg", "survey",      "survey_id",
         "keep_saves",  "info"}};
    static const ListingColumns kDevices{
        "devices",
        {"id", "request_id", "received_at", "machine", "mach_id", "mac_address", "ip", "data_date",
         "extra_err_msg", "game_id", "game_version", "os_code", "cpu_name", "memory_total",
         "hardware", "software", "info"}};
    static const ListingColumns kRejects{
        "rejects", {"id", "received_at", "endpoint", "error", "reason", "body_size", "raw_body"}};
    switch (listing) {
        case Listing::Requests:
            return kRequests;
        case Listing::Events:
            return kEvents;
        case Listing::Devices:
            return kDevices;
        case Listing::Rejects:
            return kRejects;
    }
    return kRequests;
}

std::string Joined(const std::vector<const char*>& names) {
    std::string text;
    for (const char* name : names) {
        text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
}

std::string UtcText(std::time_t seconds, std::string_view fraction) {
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, kSecondsFormat, &utc);
    return std::string(text, length) + std::string(fraction);
}

ReportRows::ReportRows(Submission submission, std::string_view at, std::string_view rawBody)
    : digest(
          Sha256Hex(std::string(EndpointName(submission.endpoint)) + '\n' + std::string(rawBody))),
      receivedAt(at),
      windowStart(RetryWindowStart(at)) {
    request = {std::string(at), std::string(EndpointName(submission.endpoint)), submission.machine,
               sql::Bytes{std::string(rawBody)}};
    events.reserve(submission.events.size());
    for (auto& event : submission.events) {
        events.push_back(EventValues(event));
    }
    if (submission.device) {
        devices.push_back(DeviceValues(submission.machine, *submission.device));
    }
}

RefusalRow::RefusalRow(Endpoint endpoint, std::string_view receivedAt, const Refusal& refusal,
                       std::string_view rawBody, std::int64_t bodySize)
    : row{std::string(receivedAt),
          std::string(EndpointName(endpoint)),
          std::int64_t{refusal.error},
          refusal.reason,
          bodySize,
          sql::Bytes{std::string(rawBody)}} {}

void TransactionRows::Write(sql::Connection& db) {
    struct Forget {
        TransactionRows& rows;
        ~Forget() {
            rows.reports_.clear();
            rows.refusals_.clear();
        }
    } forget{*this};
    if (db.dialect().lastRequestId.empty()) {
        WriteReports(db);
    } else {
        SendReports(db);
    }
    Insert(db, Listing::Rejects, refusals_.size(),
           [&](auto& into, std::size_t i) { Borrow(into, refusals_[i]->row); });
}

void TransactionRows::WriteReports(sql::Connection& db) {
    ids_.clear();
    Insert(db, Listing::Requests, reports_.size(),
           [&](auto& into, std::size_t i) { Borrow(into, reports_[i]->request); });
    // Ids grow in the order the rows were inserted, in one statement as in
    // several, whatever order RETURNING gives them in.
    std::sort(ids_.begin(), ids_.end());
    if (ids_.size() != reports_.size()) {
        throw sql::Error("the requests' insert gave " + std::to_string(ids_.size()) + " ids for " +
                         std::to_string(reports_.size()) + " rows");
    }
    // A retry of a body stored within the window stores nothing, and counts
    // as stored: its first sending was. The keys are taken in the order the
    // requests came, so that a retry in the same transaction finds its
    // first sending's; their statements go together (one round trip on
    // PostgreSQL), and the retries' request rows are deleted after them.
    keys_.resize(reports_.size());
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        const ReportRows& report = *reports_[i];
        keys_[i] = {sql::TextView{report.digest}, sql::TextView{report.receivedAt}, ids_[i],
                    sql::TextView{report.windowStart}};
    }
    kept_.assign(reports_.size(), 0);
    db.RunEach(kTakeRetryKey, keys_, [&](std::size_t i, const sql::Row&) { kept_[i] = ids_[i]; });
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        if (kept_[i] == 0) {
            db.Send("DELETE FROM requests WHERE id = ?", {ids_[i]});
        }
    }
    // The rows of each table, report after report.
    for (const auto listing : {Listing::Events, Listing::Devices}) {
        rows_.clear();
        for (std::size_t i = 0; i < reports_.size(); ++i) {
            const auto& own =
                listing == Listing::Events ? reports_[i]->events : reports_[i]->devices;
            for (std::size_t row = 0; kept_[i] != 0 && row < own.size(); ++row) {
                rows_.emplace_back(i, row);
            }
        }
        Insert(db, listing, rows_.size(), [&](std::vector<sql::Value>& into, std::size_t n) {
            const auto [report, row] = rows_[n];
            into.emplace_back(kept_[report]);
            BorrowRow(into, listing, *reports_[report], row);
        });
    }
}

// Each report's statements in its turn, none waited for, so that the
// transaction takes one round trip with its COMMIT: the request and its
// retry key in one statement, the report's rows by the request's id as the
// server knows it, and then the request taken out again, its rows with
// it, when the key stayed another's. The ids given are WriteReports',
// but that a retry's rows take ids too, which stay unused as its
// request's do.
void TransactionRows::SendReports(sql::Connection& db) {
    const std::string_view id = db.dialect().lastRequestId;
    if (requestAndKey_.empty()) {
        requestAndKey_ =
            "WITH request AS (" + Statement(Listing::Requests, 1) + ")" + kTakeRetryKeyOfRequest;
        dropRetry_ =
            "DELETE FROM requests WHERE id = " + std::string(id) +
            " AND NOT EXISTS (SELECT 1 FROM retry_keys WHERE digest = ? AND request_id = " +
            std::string(id) + ")";
    }
    for (const ReportRows* report : reports_) {
        std::vector<sql::Value> requestAndKey;
        Borrow(requestAndKey, report->request);
        Borrow(requestAndKey, {sql::TextView{report->digest}, sql::TextView{report->receivedAt},
                               sql::TextView{report->windowStart}});
        db.Send(requestAndKey_, std::move(requestAndKey));
        for (const auto listing : {Listing::Events, Listing::Devices}) {
            const auto& own = listing == Listing::Events ? report->events : report->devices;
            Insert(
                db, listing, own.size(),
                [&](std::vector<sql::Value>& into, std::size_t row) {
                    BorrowRow(into, listing, *report, row);
                },
                id);
        }
        db.Send(dropRetry_, {sql::TextView{report->digest}});
    }
}

// Row `row` of the listing's rows of `owner`, but its request's id.
void TransactionRows::BorrowRow(std::vector<sql::Value>& into, Listing listing,
                                const ReportRows& owner, std::size_t row) {
    const auto& values = listing == Listing::Events ? owner.events[row] : owner.devices[row];
    const std::size_t first = into.size();
    Borrow(into, values);
    // The received time is the request's, kept once.
    const std::size_t receivedAt = listing == Listing::Events ? 2 : 0;
    into[first + receivedAt] = sql::Borrowed(owner.request[0]);
}

template <typename Fill>
void TransactionRows::Insert(sql::Connection& db, Listing listing, std::size_t rowCount,
                             Fill&& fill, std::string_view requestId) {
    // Only the requests' ids are waited for, all chunks in one round trip
    // on PostgreSQL; the other rows go with the next statement that answers.
    const bool returning = listing == Listing::Requests;
    std::vector<sql::Connection::Step> chunks;
    for (std::size_t done = 0; done < rowCount;) {
        const std::size_t chunk = std::min(kMaxRowsPerStatement, std::bit_floor(rowCount - done));
        std::vector<sql::Value> parameters;
        parameters.reserve(chunk * (ColumnsOf(listing).columns.size() - 1));
        for (std::size_t i = done; i < done + chunk; ++i) {
            fill(parameters, i);
        }
        if (returning) {
            chunks.push_back({Statement(listing, chunk), std::move(parameters)});
        } else {
            db.Send(Statement(listing, chunk, requestId), std::move(parameters));
        }
        done += chunk;
    }
    if (returning) {
        db.RunAll(chunks, [&](std::size_t, const sql::Row& row) {
            ids_.push_back(sql::AsInteger(row[0]));
        });
    }
}

// One INSERT of `rows` rows into the listing's table, with a placeholder
// for each of its columns but the id, which the database gives, and but
// the request's id when `requestId` gives it; the requests' gives their
// ids back.
const std::string& TransactionRows::Statement(Listing listing, std::size_t rows,
                                              std::string_view requestId) {
    auto& statement = statements_[{listing, rows, !requestId.empty()}];
    if (statement.empty()) {
        const ListingColumns& listed = ColumnsOf(listing);
        const std::vector<const char*> columns(listed.columns.begin() + 1, listed.columns.end());
        std::string row = "(" + (requestId.empty() ? std::string("?") : std::string(requestId));
        for (std::size_t i = 1; i < columns.size(); ++i) {
            row += ", ?";
        }
        row += ")";
        statement =
            std::string("INSERT INTO ") + listed.table + " (" + Joined(columns) + ") VALUES " + row;
        for (std::size_t i = 1; i < rows; ++i) {
            statement += ", " + row;
        }
        if (listing == Listing::Requests) {
            statement += " RETURNING id";
        }
    }
    return statement;
}

}  // namespace collector
