#include "collector/store.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "collector/schema.h"
#include "collector/sql.h"
#include "collector/transaction_rows.h"

namespace collector {
namespace {

// One transaction takes at most this many writes; more wait for the next.
constexpr std::size_t kMaxBatch = 512;
// Writes beyond this many waiting, or beyond this many bytes held for them,
// are refused as busy, so that a flood cannot hold ever more memory and
// answers stay within the reporting side's three seconds.
constexpr std::size_t kMaxQueued = 8192;
constexpr std::size_t kMaxHeldBytes = std::size_t{128} << 20;
// A report not committed by then is answered as not stored, within the
// reporting side's three seconds, however long the database stalls.
constexpr auto kCommitDeadline = std::chrono::milliseconds(2500);
// A health check answers well within a load balancer's usual timeout.
constexpr auto kProbeDeadline = std::chrono::milliseconds(1000);

// What a write holds until it is done: its body, and the decoded report,
// which is no larger than twice the body.
std::size_t HeldBytes(std::string_view rawBody) {
    return 3 * rawBody.size() + 4096;
}

// The requests that hold a row of the machine, whose canonical identifier
// each "?" stands for.
constexpr char kRequestsOfMachine[] =
    "(machine = ? OR id IN (SELECT request_id FROM events WHERE machine = ?) OR id IN (SELECT "
    "request_id FROM devices WHERE machine = ?))";
// Of those, the batches that hold another machine's items too.
constexpr char kHoldsOtherMachines[] =
    "EXISTS (SELECT 1 FROM events WHERE events.request_id = requests.id AND events.machine <> ?)";

std::string MachineNamed(std::string_view machineId) {
    const auto canonical = CanonicalMachineId(machineId);
    if (!canonical) {
        throw std::runtime_error("not a machine identifier: " + std::string(machineId));
    }
    return *canonical;
}

// The refused bodies that name the machine, read a few at a time: each may
// be 1 MiB.
std::vector<std::int64_t> RejectsNaming(sql::Connection& db, const std::string& machine) {
    std::vector<std::int64_t> named;
    for (std::int64_t after = 0, read = 1; read > 0;) {
        read = 0;
        db.Run("SELECT id, raw_body FROM rejects WHERE id > ? ORDER BY id LIMIT 64", {after},
               [&](const sql::Row& row) {
                   ++read;
                   after = sql::AsInteger(row[0]);
                   if (BodyNamesMachine(sql::AsText(row[1]), machine)) {
                       named.push_back(after);
                   }
               });
    }
    return named;
}

Cell ToCell(const sql::Value& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (std::holds_alternative<std::nullptr_t>(value)) {
        return nullptr;
    }
    return sql::AsText(value);
}

Table Query(sql::Connection& db, std::vector<std::string> columns, std::string_view statement,
            const std::vector<sql::Value>& parameters) {
    Table table;
    table.columns = std::move(columns);
    db.Run(statement, parameters, [&](const sql::Row& row) {
        std::vector<Cell> cells;
        for (const auto& value : row) {
            cells.push_back(ToCell(value));
        }
        table.rows.push_back(std::move(cells));
    });
    return table;
}

std::string DayText(std::chrono::sys_days day) {
    const std::chrono::year_month_day date(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// The condition on received times that `filter` sets; "to" takes its whole
// day. Stored times are "YYYY-MM-DDT…", so they compare as text.
std::string DayCondition(const Filter& filter, std::vector<sql::Value>& parameters) {
    std::string condition = "1 = 1";
    if (filter.from) {
        condition += " AND received_at >= ?";
        parameters.emplace_back(DayText(*filter.from));
    }
    // No day of four digits follows the last: it bounds nothing.
    const std::chrono::sys_days last = std::chrono::year(9999) / 12 / 31;
    if (filter.to && *filter.to < last) {
        condition += " AND received_at < ?";
        parameters.emplace_back(DayText(*filter.to + std::chrono::days(1)));
    }
    return condition;
}

std::string EventCondition(const Filter& filter, std::vector<sql::Value>& parameters) {
    std::string condition = DayCondition(filter, parameters);
    for (const auto& [column, value] : {std::pair{"game_id", &filter.game},
                                        {"gversion", &filter.version},
                                        {"code", &filter.code}}) {
        if (!value->empty()) {
            condition += std::string(" AND ") + column + " = ?";
            parameters.emplace_back(*value);
        }
    }
    return condition;
}

// The rows of `table` that the filter takes, under the table's own name.
std::string Narrowed(std::string_view table, const Filter& filter,
                     std::vector<sql::Value>& parameters) {
    std::string rows;
    if (table == "events") {
        rows = "SELECT * FROM events WHERE " + EventCondition(filter, parameters);
    } else if (table == "devices") {
        rows = "SELECT * FROM devices WHERE machine IN (SELECT machine FROM events WHERE " +
               EventCondition(filter, parameters) + ")";
    } else if (table == "requests") {
        rows = "SELECT * FROM requests WHERE id IN (SELECT request_id FROM events WHERE " +
               EventCondition(filter, parameters) + ") OR id IN (SELECT request_id FROM " +
               Narrowed("devices", filter, parameters) + ")";
    } else {
        rows = "SELECT * FROM rejects WHERE " + DayCondition(filter, parameters);
    }
    return "(" + rows + ") AS " + std::string(table);
}

// `statement` with each "{table}" read as the rows of that table that the
// filter takes (the whole table when it sets nothing), and the parameters
// those need, in their order, before `parameters`.
Table FilteredQuery(sql::Connection& db, std::vector<std::string> columns,
                    std::string_view statement, const Filter& filter,
                    const std::vector<sql::Value>& parameters = {}) {
    std::string text;
    std::vector<sql::Value> bound;
    for (std::size_t open; (open = statement.find('{')) != std::string_view::npos;) {
        const std::size_t close = statement.find('}', open);
        const std::string_view table = statement.substr(open + 1, close - open - 1);
        text += statement.substr(0, open);
        text += filter.Any() ? Narrowed(table, filter, bound) : std::string(table);
        statement.remove_prefix(close + 1);
    }
    text += statement;
    bound.insert(bound.end(), parameters.begin(), parameters.end());
    return Query(db, std::move(columns), text, bound);
}

// Machines seen in events and device reports, with one more column.
std::string MachinesWith(const char* eventColumn, const char* deviceColumn) {
    return std::string("SELECT machine, ") + eventColumn +
           " AS value FROM {events} UNION SELECT machine, " + deviceColumn +
           " AS value FROM {devices}";
}

// Counts per option of the twenty-character survey text: options 1-1 to
// 4-4 are its characters 5 to 20.
std::string SurveyStatement() {
    std::string statement = "SELECT game_id, survey_id, COUNT(*) AS answers";
    for (int position = 5; position <= 20; ++position) {
        statement += ", SUM(CASE WHEN substr(survey, " + std::to_string(position) +
                     ", 1) = '1' THEN 1 ELSE 0 END) AS option" + std::to_string(position);
    }
    return statement +
           " FROM {events} WHERE code = '12060000' AND length(survey) = 20 GROUP BY 1, 2";
}

std::vector<std::string> SurveyColumns() {
    std::vector<std::string> columns = {"game_id", "survey_id", "answers"};
    for (int question = 1; question <= 4; ++question) {
        for (int option = 1; option <= 4; ++option) {
            columns.push_back(std::to_string(question) + "-" + std::to_string(option));
        }
    }
    return columns;
}

// A section whose rows reporters can multiply at will (a game id, a file
// name, a CPU name each make a row): the summary gives only its largest
// rows, the rest a page at a time, so that one reporter cannot make the
// page unusable.
struct RankedSection {
    std::vector<std::string> columns;
    std::string grouped;  // the section's rows; `measure` names their count
    const char* measure;
    const char* rank;   // largest first, a total order so that pages do not overlap
    const char* shown;  // the order of a page as given
    std::int64_t cap;   // rows in the summary
};

const std::map<std::string, RankedSection, std::less<>>& RankedSections() {
    // Machines per value, the most first.
    const auto perMachine = [](const char* eventColumn, const char* deviceColumn,
                               const char* shown) {
        return RankedSection{{"value", "machines"},
                             "SELECT value, COUNT(DISTINCT machine) AS machines FROM (" +
                                 MachinesWith(eventColumn, deviceColumn) +
                                 ") AS seen WHERE value IS NOT NULL AND machine <> '' GROUP BY 1",
                             "machines",
                             "machines DESC, value",
                             shown,
                             30};
    };
    // Whole GiB, rounded.
    const char* gib = "(memory_total + 536870912) / 1073741824";
    const char* bySurvey = "answers DESC, game_id, survey_id";
    const char* byFile = "files DESC, file";
    static const std::map<std::string, RankedSection, std::less<>> kSections = {
        {"surveys", {SurveyColumns(), SurveyStatement(), "answers", bySurvey, bySurvey, 20}},
        {"resisted_files",
         {{"file", "count"},
          "SELECT error_msg AS file, COUNT(*) AS files FROM {events} WHERE code = '12990201' AND "
          "error_msg IS NOT NULL GROUP BY 1",
          "files",
          byFile,
          byFile,
          20}},
        // Finishes per game, whose players were asked about their saves.
        {"saves",
         {{"game_id", "kept", "removed"},
          "SELECT game_id, SUM(CASE WHEN keep_saves = 1 THEN 1 ELSE 0 END) AS kept, "
          "SUM(CASE WHEN keep_saves = 0 THEN 1 ELSE 0 END) AS removed FROM {events} "
          "WHERE code = '12060000' AND keep_saves IS NOT NULL GROUP BY 1",
          "kept + removed",
          "kept + removed DESC, game_id",
          "game_id",
          20}},
        {"os_codes", perMachine("os", "os_code", "machines DESC, value")},
        {"cpus", perMachine("cpu_name", "cpu_name", "machines DESC, value")},
        {"memory", perMachine(gib, gib, "value")},
        // The games and versions there are events of, for choosing a filter.
        {"games",
         {{"game_id", "version", "events"},
          "SELECT game_id, COALESCE(gversion, '') AS version, COUNT(*) AS reported FROM {events} "
          "WHERE game_id IS NOT NULL GROUP BY 1, 2",
          "reported",
          "reported DESC, game_id, version",
          "reported DESC, game_id, version",
          50}},
    };
    return kSections;
}

// `limit` rows of the section from `offset` under its own name, and under
// "rest" how many rows come after them and the sum of their counts.
void AddRankedSection(sql::Connection& db, std::map<std::string, Table>& summary,
                      const std::string& name, const RankedSection& section, const Filter& filter,
                      std::int64_t offset, std::int64_t limit) {
    const std::string measure(section.measure);
    // Every row carries the section's row count, its total and the total up
    // to itself, so that one statement tells what is left.
    const std::string statement =
        "SELECT * FROM (SELECT ranked.*, COUNT(*) OVER () AS section_rows, CAST(SUM(" + measure +
        ") OVER () AS BIGINT) AS section_total, CAST(SUM(" + measure + ") OVER (ORDER BY " +
        section.rank + " ROWS UNBOUNDED PRECEDING) AS BIGINT) AS up_to FROM (" + section.grouped +
        ") AS ranked ORDER BY " + section.rank + " LIMIT ? OFFSET ?) AS page ORDER BY " +
        section.shown;
    Table rows = FilteredQuery(db, section.columns, statement, filter, {limit, offset});
    std::int64_t count = 0, total = 0, upTo = 0;
    for (auto& cells : rows.rows) {
        count = std::get<std::int64_t>(cells[cells.size() - 3]);
        total = std::get<std::int64_t>(cells[cells.size() - 2]);
        upTo = std::max(upTo, std::get<std::int64_t>(cells.back()));
        cells.resize(cells.size() - 3);
    }
    const auto rowsAfter = std::max<std::int64_t>(0, count - offset - std::ssize(rows.rows));
    summary[name] = std::move(rows);
    Table& rest = summary["rest"];
    rest.columns = {"section", "rows", "total"};
    rest.rows.push_back({name, rowsAfter, total - upTo});
}

}  // namespace

std::string UtcTime(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(at) - seconds;
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis.count()));
    return UtcText(std::chrono::system_clock::to_time_t(seconds), fraction);
}

std::string UtcNow() {
    return UtcTime(std::chrono::system_clock::now());
}

// The bodies and rows of every report are allocated on the threads that
// receive it and freed by the writers, some 10 KiB a report. glibc hands
// freed memory back to the system as soon as 128 KiB lie free at the top
// of a heap, and maps blocks over 128 KiB of their own, so under load the
// writers spent a tenth of their time in madvise and munmap (and the
// machine in the TLB shootdowns they cause). Free memory is kept up to
// 32 MiB a heap instead, and bodies of up to 1 MiB come from the heaps;
// the writes waiting never hold more than 128 MiB.
static void KeepFreedMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_TRIM_THRESHOLD, 32 << 20);
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
    });
}

struct ReportStore::Impl {
    using Clock = std::chrono::steady_clock;

    struct Job {
        enum State { Waiting, Writing, Abandoned };

        // A report or a refused body joins the multi-row inserts of its
        // transaction; anything else runs by itself, in its turn.
        using Write = std::variant<ReportRows, RefusalRow, std::function<void(sql::Connection&)>>;
        explicit Job(Write w) : write(std::move(w)) {}

        Write write;
        std::size_t bytes = 0;
        Clock::time_point queuedAt = Clock::now();
        Done done;
        std::atomic<bool> answered{false};
        std::atomic<State> state{Waiting};
        // Its place among the deadlines, while it has one and waits for it.
        std::optional<std::multimap<Clock::time_point, std::shared_ptr<Job>>::iterator> timed;

        // The first answer counts: the writer's, or the deadline's.
        void Answer(Saved saved) {
            if (!answered.exchange(true)) {
                done(saved);
            }
        }

        // The writer takes the job into its transaction, unless its client
        // has given up on it.
        bool Take() {
            State expected = Waiting;
            return state.compare_exchange_strong(expected, Writing) || expected == Writing;
        }
        bool Abandon() {
            State expected = Waiting;
            return state.compare_exchange_strong(expected, Abandoned);
        }
    };
    using JobPointer = std::shared_ptr<Job>;

    std::vector<std::unique_ptr<sql::Connection>> writers;
    std::mutex readLock;  // guards reader
    std::unique_ptr<sql::Connection> reader;

    std::mutex queueLock;  // guards queue, heldBytes, deadlines, the jobs' timed and stopping
    std::condition_variable queued;
    std::deque<JobPointer> queue;
    std::size_t heldBytes = 0;  // of the jobs queued or being written
    // The jobs with a deadline that are not answered yet, by deadline.
    std::multimap<Clock::time_point, JobPointer> deadlines;
    std::condition_variable deadlinesChanged;
    bool stopping = false;
    bool writersDone = false;
    std::vector<std::thread> threads;
    std::thread deadlineThread;
    Histogram commitTimes;

    Impl(const std::string& address, const std::string& password, std::size_t postgresWriters) {
        KeepFreedMemory();
        const auto open = [&](sql::Role role = sql::Role::Writes) {
            return sql::IsPostgresAddress(address) ? sql::OpenPostgres(address, password)
                                                   : sql::OpenSqlite(address, role);
        };
        writers.push_back(open());
        Migrate(*writers.front(), UtcNow());
        // SQLite lets one connection write at a time.
        const std::size_t writing =
            sql::IsPostgresAddress(address) ? std::max<std::size_t>(1, postgresWriters) : 1;
        while (writers.size() < writing) {
            writers.push_back(open());
        }
        reader = open(sql::Role::ReadsOnly);
        for (auto& writer : writers) {
            threads.emplace_back([this, &writer] { WriteLoop(*writer); });
        }
        deadlineThread = std::thread([this] { KeepDeadlines(); });
    }

    ~Impl() {
        {
            const std::lock_guard guard(queueLock);
            stopping = true;
        }
        queued.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        {
            const std::lock_guard guard(queueLock);
            writersDone = true;
        }
        deadlinesChanged.notify_one();
        deadlineThread.join();
    }

    // `write` owns what it writes: after a deadline it may still run once
    // its caller has gone. `done` is called once, on a writer's thread, on
    // the deadlines' or on this one (when busy); without a deadline, only
    // once the write is done.
    template <typename What>
    void Write(What write, std::size_t bytes, std::optional<std::chrono::milliseconds> deadline,
               Done done) {
        auto job = std::make_shared<Job>(std::move(write));
        job->bytes = bytes;
        job->done = std::move(done);
        bool busy = false, earliest = false;
        {
            const std::lock_guard guard(queueLock);
            busy = queue.size() >= kMaxQueued || heldBytes + bytes > kMaxHeldBytes;
            if (!busy) {
                queue.push_back(job);
                heldBytes += bytes;
                if (deadline) {
                    job->timed = deadlines.emplace(job->queuedAt + *deadline, job);
                    earliest = *job->timed == deadlines.begin();
                }
            }
        }
        if (busy) {
            return job->Answer(Saved::Busy);
        }
        queued.notify_one();
        if (earliest) {
            deadlinesChanged.notify_one();
        }
    }

    // Waits for the write's outcome.
    template <typename What>
    Saved WriteAndWait(What write, std::size_t bytes,
                       std::optional<std::chrono::milliseconds> deadline) {
        auto outcome = std::make_shared<std::promise<Saved>>();
        auto future = outcome->get_future();
        Write(std::move(write), bytes, deadline,
              [outcome](Saved saved) { outcome->set_value(saved); });
        return future.get();
    }

    // Answers each job whose deadline has come as failed. One still queued
    // is taken out, one that a writer holds is left out of its transaction;
    // one already being written may still be committed.
    void KeepDeadlines() {
        std::unique_lock lock(queueLock);
        while (!writersDone) {
            if (deadlines.empty()) {
                deadlinesChanged.wait(lock);
                continue;
            }
            const auto first = deadlines.begin();
            // A copy: the entry may go while this waits.
            if (const Clock::time_point due = first->first; Clock::now() < due) {
                deadlinesChanged.wait_until(lock, due);
                continue;
            }
            const JobPointer job = first->second;
            deadlines.erase(first);
            job->timed.reset();
            if (const auto found = std::find(queue.begin(), queue.end(), job);
                found != queue.end()) {
                queue.erase(found);
                heldBytes -= job->bytes;
            } else {
                job->Abandon();
            }
            lock.unlock();
            job->Answer(Saved::Failed);
            lock.lock();
        }
    }

    void WriteLoop(sql::Connection& writer) {
        // So that a profile or top tells the writers from the workers.
        pthread_setname_np(pthread_self(), "uninst-writer");
        TransactionRows rows;
        for (;;) {
            std::vector<JobPointer> batch;
            {
                std::unique_lock lock(queueLock);
                queued.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                while (!queue.empty() && batch.size() < kMaxBatch) {
                    batch.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
            }
            Commit(writer, rows, batch);
            const std::lock_guard guard(queueLock);
            for (const auto& job : batch) {
                heldBytes -= job->bytes;
                if (job->timed) {
                    deadlines.erase(*job->timed);
                    job->timed.reset();
                }
            }
        }
    }

    // All writes in one transaction; when it fails, each alone, so that one
    // bad write fails by itself.
    void Commit(sql::Connection& writer, TransactionRows& rows,
                const std::vector<JobPointer>& batch) {
        try {
            writer.Begin();
            for (const auto& job : batch) {
                if (job->Take()) {
                    Add(writer, rows, job->write);
                }
            }
            rows.Write(writer);
            writer.Commit();
            const auto now = std::chrono::steady_clock::now();
            for (const auto& job : batch) {
                if (job->state == Job::Writing) {
                    commitTimes.Observe(std::chrono::duration<double>(now - job->queuedAt).count());
                }
                job->Answer(Saved::Stored);
            }
            return;
        } catch (const std::exception& error) {
            RollBack(writer);
            if (batch.size() == 1) {
                std::fprintf(stderr, "uninst-collector: a write failed: %s\n", error.what());
                batch[0]->Answer(Saved::Failed);
                return;
            }
        }
        for (const auto& job : batch) {
            Commit(writer, rows, {job});
        }
    }

    // A write that is not rows runs after the rows queued before it.
    static void Add(sql::Connection& writer, TransactionRows& rows, const Job::Write& write) {
        if (const auto* report = std::get_if<ReportRows>(&write)) {
            rows.Add(*report);
        } else if (const auto* refusal = std::get_if<RefusalRow>(&write)) {
            rows.Add(*refusal);
        } else {
            rows.Write(writer);
            std::get<std::function<void(sql::Connection&)>>(write)(writer);
        }
    }

    static void RollBack(sql::Connection& writer) {
        try {
            writer.Rollback();
        } catch (const std::exception&) {
            // No transaction was open, or the connection is gone.
        }
    }

    template <typename F>
    auto Read(F&& read) {
        const std::lock_guard guard(readLock);
        return read(*reader);
    }
};

ReportStore::ReportStore(const std::string& address, const std::string& password,
                         std::size_t postgresWriters)
    : impl_(std::make_unique<Impl>(address, password, postgresWriters)) {}

ReportStore::~ReportStore() = default;

Saved ReportStore::Save(Submission submission, std::string_view receivedAt,
                        std::string_view rawBody) {
    return impl_->WriteAndWait(ReportRows(std::move(submission), receivedAt, rawBody),
                               HeldBytes(rawBody), kCommitDeadline);
}

void ReportStore::Save(Submission submission, std::string_view receivedAt, std::string_view rawBody,
                       Done done) {
    impl_->Write(ReportRows(std::move(submission), receivedAt, rawBody), HeldBytes(rawBody),
                 kCommitDeadline, std::move(done));
}

Saved ReportStore::SaveRefusal(Endpoint endpoint, std::string_view receivedAt,
                               const Refusal& refusal, std::string_view rawBody,
                               std::int64_t bodySize) {
    return impl_->WriteAndWait(RefusalRow(endpoint, receivedAt, refusal, rawBody, bodySize),
                               HeldBytes(rawBody), kCommitDeadline);
}

void ReportStore::SaveRefusal(Endpoint endpoint, std::string_view receivedAt,
                              const Refusal& refusal, std::string_view rawBody,
                              std::int64_t bodySize, Done done) {
    impl_->Write(RefusalRow(endpoint, receivedAt, refusal, rawBody, bodySize), HeldBytes(rawBody),
                 kCommitDeadline, std::move(done));
}

bool ReportStore::TakesWrites() {
    return impl_->WriteAndWait(
               std::function<void(sql::Connection&)>([at = UtcNow()](sql::Connection& db) {
                   db.Run("UPDATE health_probe SET written_at = ?", {at});
               }),
               0, kProbeDeadline) == Saved::Stored;
}

std::size_t ReportStore::QueuedWrites() {
    const std::lock_guard guard(impl_->queueLock);
    return impl_->queue.size();
}

Histogram::Counts ReportStore::CommitTimes() {
    return impl_->commitTimes.Read();
}

ReportStore::Forgotten ReportStore::Forget(std::string_view machineId) {
    const std::string id = MachineNamed(machineId);
    Forgotten forgotten;
    const auto count = [](std::int64_t& counter) {
        return [&counter](const sql::Row&) { ++counter; };
    };
    const Saved saved = impl_->WriteAndWait(
        std::function<void(sql::Connection&)>([&](sql::Connection& db) {
            forgotten = {};
            // A request that holds nothing of another machine goes whole,
            // with its rows.
            db.Run(std::string("DELETE FROM requests WHERE ") + kRequestsOfMachine + " AND NOT " +
                       kHoldsOtherMachines + " RETURNING id",
                   {id, id, id, id}, count(forgotten.requests));
            // A batch that holds other machines' items as well keeps theirs;
            // its raw body, which holds the machine's items too, is emptied.
            db.Run(
                "UPDATE requests SET raw_body = ?, machine = (SELECT machine FROM events WHERE "
                "events.request_id = requests.id AND events.machine <> ? ORDER BY id LIMIT 1) "
                "WHERE id IN (SELECT request_id FROM events WHERE machine = ?) RETURNING id",
                {sql::Bytes{}, id, id}, count(forgotten.requests));
            db.Run("DELETE FROM events WHERE machine = ?", {id});
            const auto named = RejectsNaming(db, id);
            for (const std::int64_t reject : named) {
                db.Run("DELETE FROM rejects WHERE id = ?", {reject});
            }
            forgotten.rejects = static_cast<std::int64_t>(named.size());
        }),
        0, std::nullopt);
    if (saved != Saved::Stored) {
        throw std::runtime_error("the database could not delete the machine's rows");
    }
    return forgotten;
}

namespace {

// Reads that see one moment of the database, so that a report committed
// meanwhile is in them whole or not at all.
template <typename Reading>
auto InOneSnapshot(sql::Connection& db, const Reading& read) {
    db.Script(db.dialect().beginSnapshot);
    try {
        auto result = read();
        db.Script("COMMIT");
        return result;
    } catch (...) {
        try {
            db.Script("ROLLBACK");
        } catch (const sql::Error&) {
            // The connection is gone; the reading's own error says more.
        }
        throw;
    }
}

std::map<std::string, Table> MachineRowsIn(sql::Connection& db, const std::string& id) {
    std::map<std::string, Table> rows;
    // A shared batch's body and its machine column may be another's.
    const std::string shared = std::string("CASE WHEN ") + kHoldsOtherMachines;
    rows["requests"] = Query(
        db, {"id", "received_at", "endpoint", "machine", "raw_body", "shared"},
        "SELECT id, received_at, endpoint, CASE WHEN machine = ? THEN machine END, " + shared +
            " THEN NULL ELSE raw_body END, " + shared +
            " THEN 1 ELSE 0 END FROM requests WHERE " + kRequestsOfMachine + " ORDER BY id",
        {id, id, id, id, id, id});
    for (const Listing listing : {Listing::Events, Listing::Devices}) {
        const ListingColumns& listed = ColumnsOf(listing);
        rows[listed.table] = Query(db, {listed.columns.begin(), listed.columns.end()},
                                   "SELECT " + Joined(listed.columns) + " FROM " +
                                       listed.table + " WHERE machine = ? ORDER BY id",
                                   {id});
    }
    const ListingColumns& rejects = ColumnsOf(Listing::Rejects);
    Table& named = rows["rejects"];
    named.columns = {rejects.columns.begin(), rejects.columns.end()};
    for (const std::int64_t reject : RejectsNaming(db, id)) {
        Table one =
            Query(db, named.columns,
                  "SELECT " + Joined(rejects.columns) + " FROM rejects WHERE id = ?", {reject});
        std::move(one.rows.begin(), one.rows.end(), std::back_inserter(named.rows));
    }
    return rows;
}

}  // namespace

std::map<std::string, Table> ReportStore::MachineRows(std::string_view machineId) {
    const std::string id = MachineNamed(machineId);
    return impl_->Read([&](sql::Connection& db) {
        return InOneSnapshot(db, [&] { return MachineRowsIn(db, id); });
    });
}

Saved ReportStore::Maintain(std::function<void(sql::Connection&)> write) {
    return impl_->WriteAndWait(std::move(write), 0, std::nullopt);
}

Table ReportStore::List(Listing listing, std::int64_t afterId, std::int64_t limit,
                        const Filter& filter) {
    const ListingColumns& listed = ColumnsOf(listing);
    const std::string statement = "SELECT " + Joined(listed.columns) + " FROM {" + listed.table +
                                  "} WHERE id > ? ORDER BY id LIMIT ?";
    return impl_->Read([&](sql::Connection& db) {
        return FilteredQuery(db, {listed.columns.begin(), listed.columns.end()}, statement, filter,
                             {afterId, limit});
    });
}

std::map<std::string, Table> ReportStore::Summary(const Filter& filter) {
    return impl_->Read([&](sql::Connection& db) {
        std::map<std::string, Table> summary;
        summary["totals"] = FilteredQuery(
            db, {"requests", "events", "devices", "rejects", "machines"},
            "SELECT (SELECT COUNT(*) FROM {requests}), (SELECT COUNT(*) FROM {events}), "
            "(SELECT COUNT(*) FROM {devices}), (SELECT COUNT(*) FROM {rejects}), "
            "(SELECT COUNT(DISTINCT machine) FROM (SELECT machine FROM {events} UNION SELECT "
            "machine FROM {devices}) AS seen WHERE machine <> '')",
            filter);
        summary["days"] = FilteredQuery(
            db, {"day", "code", "count"},
            "SELECT substr(received_at, 1, 10), code, COUNT(*) FROM {events} "
            "WHERE code IN ('12040000', '12050000', '12060000') GROUP BY 1, 2 ORDER BY 1, 2",
            filter);
        summary["free_texts"] = FilteredQuery(
            db, {"game_id", "survey_id", "text", "received_at"},
            "SELECT game_id, survey_id, error_msg, received_at FROM {events} WHERE code = "
            "'12060000' AND error_msg <> '' ORDER BY id DESC LIMIT 200",
            filter);
        for (const auto& [name, section] : RankedSections()) {
            AddRankedSection(db, summary, name, section, filter, 0, section.cap);
        }
        return summary;
    });
}

std::optional<std::map<std::string, Table>> ReportStore::SummarySection(std::string_view name,
                                                                        std::int64_t offset,
                                                                        std::int64_t limit,
                                                                        const Filter& filter) {
    const auto found = RankedSections().find(name);
    if (found == RankedSections().end()) {
        return std::nullopt;
    }
    return impl_->Read([&](sql::Connection& db) {
        std::map<std::string, Table> summary;
        AddRankedSection(db, summary, found->first, found->second, filter, offset, limit);
        return summary;
    });
}

int ReportStore::SchemaVersion() {
    return impl_->Read([](sql::Connection& db) { return CurrentSchemaVersion(db); });
}

}  // namespace collector
