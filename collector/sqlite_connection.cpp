// The SQLite side of the store's connection interface.
#include "collector/sql.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace collector::sql {
namespace {

constexpr Dialect kSqlite{"INTEGER PRIMARY KEY AUTOINCREMENT", "BLOB", "BEGIN IMMEDIATE",
                          "BEGIN", "", ""};

// Another process (a "forget" run) may hold the write lock for a moment.
constexpr int kBusyMilliseconds = 10000;
// The write-ahead log is copied into the database once it holds this many pages.
constexpr int kCheckpointPages = 1000;
// Past this many the writer copies and cuts the log itself, so that a
// checkpointer that falls behind cannot let it grow without end.
constexpr int kMaxLogPages = 4 * kCheckpointPages;

// Copies the write-ahead log into the database on a thread and connection
// of its own, so that the commits on the writer seldom wait for it (SQLite
// would otherwise copy it all inside the commit that crosses the
// threshold). Once the thread has copied, the writer copies what came since
// and cuts the log to nothing, between two of its transactions: the thread
// could not, since the writer hardly ever lets go of the log while
// commits keep coming, and a log that is only copied grows all that time.
class Checkpointer {
  public:
    explicit Checkpointer(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw Error("cannot open " + file.string() + " for checkpoints");
        }
        sqlite3_busy_timeout(db_, kBusyMilliseconds);
        // A connection learns that the file is in WAL mode only when it first
        // reads it; until then its checkpoints succeed and copy nothing.
        if (sqlite3_exec(db_, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw Error("cannot read " + file.string() + " for checkpoints: " + message);
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~Checkpointer() {
        {
            const std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        sqlite3_close(db_);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // A commit of `writer` left the log with `pages` pages.
    static int Committed(void* self, sqlite3* writer, const char*, int pages) {
        if (pages >= kCheckpointPages) {
            static_cast<Checkpointer*>(self)->Grown(writer, pages);
        }
        return SQLITE_OK;
    }

  private:
    void Grown(sqlite3* writer, int pages) {
        bool copied = false;
        {
            const std::lock_guard guard(lock_);
            copied = copied_;
            copied_ = false;
            pending_ = !copied;
        }
        if (!copied) {
            wake_.notify_one();
            if (pages < kMaxLogPages) {
                return;
            }
        }
        // Without waiting: a reader that still holds the log keeps it until
        // the next turn, and the writer goes on.
        sqlite3_busy_timeout(writer, 0);
        sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(writer, kBusyMilliseconds);
    }

    void Loop() {
        for (;;) {
            {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [this] { return pending_ || stopping_; });
                if (stopping_) {
                    return;
                }
                pending_ = false;
            }
            // Passive: it copies what no reader still needs and never blocks a writer.
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            const std::lock_guard guard(lock_);
            copied_ = true;
        }
    }

    sqlite3* db_ = nullptr;
    std::mutex lock_;  // guards pending_, copied_ and stopping_
    std::condition_variable wake_;
    bool pending_ = false;
    bool copied_ = false;  // the thread has copied since the writer last cut the log
    bool stopping_ = false;
    std::thread thread_;
};

constexpr char kOpeningPragmas[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";

class SqliteConnection final : public Connection {
  public:
    SqliteConnection(const std::filesystem::path& file, Role role) {
        // What players sent is for the collector's user alone; SQLite gives
        // its log files the mode of the database file.
        if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            fd >= 0) {
            ::close(fd);
        }
        const int opened = sqlite3_open_v2(
            file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (opened != SQLITE_OK) {
            const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw Error("cannot open " + file.string() + ": " + message);
        }
        sqlite3_busy_timeout(db_, kBusyMilliseconds);
        // Switching a new file to the write-ahead log needs it alone, and SQLite
        // answers "busy" at once, without its busy handler, while another
        // collector is doing the same: try again for as long as the handler would.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMilliseconds);
        int result = SQLITE_BUSY;
        while ((result = sqlite3_exec(db_, kOpeningPragmas, nullptr, nullptr, nullptr)) ==
                   SQLITE_BUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (result != SQLITE_OK) {
            Fail(kOpeningPragmas);
        }
        if (role == Role::Writes) {
            checkpointer_ = std::make_unique<Checkpointer>(file);
            sqlite3_wal_hook(db_, Checkpointer::Committed, checkpointer_.get());
        }
    }
    ~SqliteConnection() override {
        for (const auto& [text, statement] : prepared_) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(db_);
        checkpointer_.reset();
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void Run(std::string_view statement, const std::vector<Value>& parameters,
             const RowHandler& onRow) override {
        sqlite3_stmt* prepared = Prepared(statement);
        // Ready for the next run however this one ends.
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> reset(prepared, [](auto* p) {
            sqlite3_clear_bindings(p);
            return sqlite3_reset(p);
        });
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            Bind(prepared, static_cast<int>(i + 1), parameters[i]);
        }
        for (;;) {
            const int step = sqlite3_step(prepared);
            if (step == SQLITE_DONE) {
                return;
            }
            if (step != SQLITE_ROW) {
                Fail(statement);
            }
            if (onRow) {
                onRow(ReadRow(prepared));
            }
        }
    }

    void Script(std::string_view statements) override {
        const std::string text(statements);
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail(statements);
        }
    }

    const Dialect& dialect() const override { return kSqlite; }

  private:
    // The store runs the same few statements over and over: each is
    // compiled once per connection.
    sqlite3_stmt* Prepared(std::string_view statement) {
        auto found = prepared_.find(statement);
        if (found == prepared_.end()) {
            sqlite3_stmt* compiled = nullptr;
            if (sqlite3_prepare_v3(db_, statement.data(), static_cast<int>(statement.size()),
                                   SQLITE_PREPARE_PERSISTENT, &compiled, nullptr) != SQLITE_OK) {
                Fail(statement);
            }
            found = prepared_.emplace(std::string(statement), compiled).first;
        }
        return found->second;
    }

    [[noreturn]] void Fail(std::string_view statement) const {
        throw Error(std::string(sqlite3_errmsg(db_)) + " in " +
                    std::string(statement.substr(0, 80)));
    }

    void Bind(sqlite3_stmt* prepared, int index, const Value& value) const {
        // Without a copy: the parameters outlive the statement's run, and
        // Run clears the bindings before it returns.
        // A null pointer would bind NULL, which an empty view may carry.
        const auto text = [&](std::string_view bytes) {
            return sqlite3_bind_text64(prepared, index, bytes.empty() ? "" : bytes.data(),
                                       bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
        };
        const auto blob = [&](std::string_view bytes) {
            return sqlite3_bind_blob64(prepared, index, bytes.empty() ? "" : bytes.data(),
                                       bytes.size(), SQLITE_STATIC);
        };
        int bound = SQLITE_OK;
        if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            bound = sqlite3_bind_int64(prepared, index, *integer);
        } else if (const auto* owned = std::get_if<std::string>(&value)) {
            bound = text(*owned);
        } else if (const auto* view = std::get_if<TextView>(&value)) {
            bound = text(view->text);
        } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
            bound = blob(bytes->data);
        } else if (const auto* bytesView = std::get_if<BytesView>(&value)) {
            bound = blob(bytesView->data);
        } else {
            bound = sqlite3_bind_null(prepared, index);
        }
        if (bound != SQLITE_OK) {
            Fail("binding a parameter");
        }
    }

    static Row ReadRow(sqlite3_stmt* prepared) {
        Row row;
        const int columns = sqlite3_column_count(prepared);
        for (int i = 0; i < columns; ++i) {
            switch (sqlite3_column_type(prepared, i)) {
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(prepared, i)));
                    break;
                case SQLITE_NULL:
                    row.emplace_back(nullptr);
                    break;
                case SQLITE_BLOB: {
                    const auto* data = static_cast<const char*>(sqlite3_column_blob(prepared, i));
                    row.emplace_back(Bytes{std::string(
                        data, static_cast<std::size_t>(sqlite3_column_bytes(prepared, i)))});
                    break;
                }
                default: {
                    const auto* text =
                        reinterpret_cast<const char*>(sqlite3_column_text(prepared, i));
                    row.emplace_back(std::string(
                        text, static_cast<std::size_t>(sqlite3_column_bytes(prepared, i))));
                    break;
                }
            }
        }
        return row;
    }

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> prepared_;
    std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const std::filesystem::path& file, Role role) {
    return std::make_unique<SqliteConnection>(file, role);
}

}  // namespace collector::sql
