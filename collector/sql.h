// The one interface the store needs of a database: run a statement with
// bound parameters and read its rows. SQLite and PostgreSQL stand behind it;
// the store's SQL is written once, with "?" placeholders and the few words
// of the dialect below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace collector::sql {

// Raw bytes, bound and read as a BLOB or BYTEA.
struct Bytes {
    std::string data;
};

// Text and bytes that a statement binds without copying them: they must
// outlive the Run that binds them. Parameters only. Types of their own, so
// that a "literal" still makes a std::string.
struct TextView {
    std::string_view text;
};
struct BytesView {
    std::string_view data;
};

using Value = std::variant<std::nullptr_t, std::int64_t, std::string, Bytes, TextView, BytesView>;
using Row = std::vector<Value>;
using RowHandler = std::function<void(const Row&)>;
// A row of the statement run with the parameter list of this index.
using IndexedRowHandler = std::function<void(std::size_t, const Row&)>;

// A failed statement or connection; the message never holds a password.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Dialect {
    std::string_view idColumn;       // an ever-growing integer primary key
    std::string_view bytesType;      // BLOB or BYTEA
    std::string_view beginWrite;     // starts a transaction that writes
    std::string_view beginSnapshot;  // starts one that reads a single moment
    std::string_view migrationLock;  // serialises schema changes between processes; may be empty
    // The id of the request this connection inserted last, as SQL; empty
    // where the writer must read the ids back.
    std::string_view lastRequestId;
};

class Connection {
  public:
    virtual ~Connection() = default;
    // One statement; "?" marks each parameter. Rows go to `onRow` when given.
    virtual void Run(std::string_view statement, const std::vector<Value>& parameters = {},
                     const RowHandler& onRow = nullptr) = 0;
    // The statement once with each parameter list, in their order, as Run
    // for each would; PostgreSQL sends them all before it reads an answer,
    // so do not give more than a few hundred at once.
    void RunEach(std::string_view statement, const std::vector<std::vector<Value>>& parameterLists,
                 const IndexedRowHandler& onRow);
    // The statements in their order, as Run for each would, in one round
    // trip on PostgreSQL as RunEach; rows of steps[i] come with index i.
    struct Step {
        std::string_view statement;  // must outlive the step
        std::vector<Value> parameters;
    };
    virtual void RunAll(const std::vector<Step>& steps, const IndexedRowHandler& onRow);

    // A write transaction as the store runs it. PostgreSQL sends the BEGIN
    // with the transaction's first statement, and the statements given to
    // Send with the next one that answers or with the COMMIT, so that a
    // transaction takes as few round trips as its answers allow.
    virtual void Begin();
    // A statement without rows, run before any statement after it; a
    // failure may be thrown by the next call instead of this one. What its
    // parameters refer to must live until the transaction ends.
    virtual void Send(std::string_view statement, std::vector<Value> parameters);
    // Returns once the transaction is durable.
    virtual void Commit();
    // Forgets what was not sent yet, and rolls back what was.
    virtual void Rollback();
    // Several statements without parameters.
    virtual void Script(std::string_view statements) = 0;
    virtual const Dialect& dialect() const = 0;
};

// An SQLite file in WAL mode, each commit synced to disk. A connection
// that writes copies the write-ahead log into the database, mostly on a
// thread of its own, and cuts it to nothing when no reader holds it.
enum class Role { Writes, ReadsOnly };
std::unique_ptr<Connection> OpenSqlite(const std::filesystem::path& file, Role role = Role::Writes);

// A PostgreSQL connection string ("postgresql://…"). A statement outside a
// transaction that finds the connection dropped (the server restarted) is
// sent once more on a new one. `password`, when given, wins over the
// address's.
std::unique_ptr<Connection> OpenPostgres(const std::string& address,
                                         const std::string& password = {});

bool IsPostgresAddress(std::string_view address);

// The address with any password replaced by "***", for messages.
std::string RedactAddress(std::string_view address);

// A value that refers to the text or bytes of `value` instead of holding a copy.
Value Borrowed(const Value& value);

std::int64_t AsInteger(const Value& value);  // 0 for NULL
std::string AsText(const Value& value);      // "" for NULL

}  // namespace collector::sql
