// The PostgreSQL side of the store's connection interface, through libpq.
#include "collector/sql.h"

#include <libpq-fe.h>

#include <map>
#include <memory>

namespace collector::sql {
namespace {

constexpr Dialect kPostgres{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "BYTEA", "BEGIN",
                            "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                            "SELECT pg_advisory_xact_lock(120120)"};

// Type numbers of pg_type that come back as integers or bytes.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kBytea = 17;

using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// "?" becomes "$1", "$2" …; the store's statements hold no "?" in literals.
std::string Numbered(std::string_view statement) {
    std::string numbered;
    int next = 1;
    for (const char c : statement) {
        if (c == '?') {
            numbered += "$" + std::to_string(next++);
        } else {
            numbered += c;
        }
    }
    return numbered;
}

class PostgresConnection final : public Connection {
  public:
    PostgresConnection(const std::string& address, const std::string& password)
        : db_(Connect(address, password)) {
        if (db_ == nullptr || PQstatus(db_) != CONNECTION_OK) {
            const std::string message = db_ != nullptr ? PQerrorMessage(db_) : "out of memory";
            PQfinish(db_);
            throw Error("cannot connect to " + RedactAddress(address) + ": " + message);
        }
        // "already exists, skipping" and the like are not for the log.
        PQsetNoticeProcessor(
            db_, [](void*, const char*) {}, nullptr);
    }
    ~PostgresConnection() override { PQfinish(db_); }

    // A password given apart from the address comes after it, so that it
    // wins over one the address holds; libpq still reads ~/.pgpass when
    // neither has one.
    static PGconn* Connect(const std::string& address, const std::string& password) {
        const char* keywords[] = {"dbname", password.empty() ? nullptr : "password", nullptr};
        const char* values[] = {address.c_str(), password.c_str(), nullptr};
        return PQconnectdbParams(keywords, values, 1);
    }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    void Run(std::string_view statement, const std::vector<Value>& parameters,
             const RowHandler& onRow) override {
        Retrying([&] { RunOnce(statement, parameters, onRow); });
    }

    void Script(std::string_view statements) override {
        Retrying([&] {
            const std::string text(statements);
            Result result(PQexec(db_, text.c_str()), PQclear);
            Check(result.get(), statements);
        });
    }

    // In one round trip: all are sent, then all answers read. Only inside
    // a transaction (the store's writes), so a dropped connection is not
    // retried; the answers to a few hundred small statements fit the
    // sockets' buffers, so neither side waits on the other while sending.
    void RunEach(std::string_view statement, const std::vector<std::vector<Value>>& parameterLists,
                 const IndexedRowHandler& onRow) override {
        if (parameterLists.empty()) {
            return;
        }
        Reconnect();
        const std::string& name = Prepared(statement, Bound(parameterLists.front()).count());
        if (PQenterPipelineMode(db_) != 1) {
            throw Error(std::string(PQerrorMessage(db_)) + " entering the pipeline mode");
        }
        std::size_t sent = 0;
        for (const auto& parameters : parameterLists) {
            const Bound bound(parameters);
            if (PQsendQueryPrepared(db_, name.c_str(), bound.count(), bound.values.data(),
                                    bound.lengths.data(), bound.formats.data(), 0) != 1) {
                break;
            }
            ++sent;
        }
        std::string failure =
            sent < parameterLists.size() ? std::string(PQerrorMessage(db_)) : std::string();
        PQpipelineSync(db_);
        // Each statement's results end with a null; after a failure the
        // statements behind it come back aborted. The sync's result is last.
        for (std::size_t i = 0; i < sent; ++i) {
            for (PGresult* next; (next = PQgetResult(db_)) != nullptr;) {
                const Result result(next, PQclear);
                const ExecStatusType status = PQresultStatus(next);
                if (status == PGRES_TUPLES_OK && failure.empty()) {
                    for (int row = 0; row < PQntuples(next); ++row) {
                        onRow(i, ReadRow(next, row));
                    }
                } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                           failure.empty()) {
                    failure = std::string(PQerrorMessage(db_)) + " in " +
                              std::string(statement.substr(0, 80));
                }
            }
        }
        PQclear(PQgetResult(db_));
        if (PQexitPipelineMode(db_) != 1 && failure.empty()) {
            failure = std::string(PQerrorMessage(db_)) + " leaving the pipeline mode";
        }
        if (!failure.empty()) {
            throw Error(failure);
        }
    }

    const Dialect& dialect() const override { return kPostgres; }

  private:
    // A server that restarted has dropped the connection, which is found
    // only when a statement fails. Outside a transaction (a BEGIN, or a
    // read: the store writes only inside transactions) the statement is
    // sent once more on a new connection; inside one, what it did is lost
    // with the connection, and the failure is the caller's to answer.
    template <typename F>
    void Retrying(F&& attempt) {
        Reconnect();
        const bool outside = PQtransactionStatus(db_) == PQTRANS_IDLE;
        try {
            attempt();
        } catch (const Error&) {
            if (!outside || PQstatus(db_) != CONNECTION_BAD) {
                throw;
            }
            Reconnect();
            attempt();
        }
    }

    // Parameters as libpq takes them.
    struct Bound {
        explicit Bound(const std::vector<Value>& parameters)
            : texts(parameters.size()),
              values(parameters.size(), nullptr),
              lengths(parameters.size(), 0),
              formats(parameters.size(), 0) {
            for (std::size_t i = 0; i < parameters.size(); ++i) {
                const Value& parameter = parameters[i];
                // Texts go as text, which libpq reads up to their NUL: an
                // owned string has one, a view is copied.
                if (const auto* bytes = std::get_if<Bytes>(&parameter)) {
                    Binary(i, bytes->data);
                } else if (const auto* bytesView = std::get_if<BytesView>(&parameter)) {
                    Binary(i, bytesView->data);
                } else if (const auto* text = std::get_if<std::string>(&parameter)) {
                    values[i] = text->c_str();
                } else if (!std::holds_alternative<std::nullptr_t>(parameter)) {
                    texts[i] = AsText(parameter);
                    values[i] = texts[i].c_str();
                }
            }
        }
        void Binary(std::size_t i, std::string_view bytes) {
            values[i] = bytes.data();
            lengths[i] = static_cast<int>(bytes.size());
            formats[i] = 1;
        }
        int count() const { return static_cast<int>(values.size()); }

        std::vector<std::string> texts;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };

    void RunOnce(std::string_view statement, const std::vector<Value>& parameters,
                 const RowHandler& onRow) {
        const Bound bound(parameters);
        const std::string& name = Prepared(statement, bound.count());
        Result result(PQexecPrepared(db_, name.c_str(), bound.count(), bound.values.data(),
                                     bound.lengths.data(), bound.formats.data(), 0),
                      PQclear);
        Check(result.get(), statement);
        if (onRow) {
            for (int row = 0; row < PQntuples(result.get()); ++row) {
                onRow(ReadRow(result.get(), row));
            }
        }
    }

    // A connection that was dropped is opened again; the new one has none
    // of the old one's prepared statements.
    void Reconnect() {
        if (PQstatus(db_) == CONNECTION_BAD) {
            PQreset(db_);
            prepared_.clear();
        }
    }

    // The store runs the same few statements over and over: each is planned
    // once per connection, under a name of its own.
    const std::string& Prepared(std::string_view statement, int parameters) {
        auto found = prepared_.find(statement);
        if (found == prepared_.end()) {
            const std::string name = "s" + std::to_string(prepared_.size() + 1);
            Result result(
                PQprepare(db_, name.c_str(), Numbered(statement).c_str(), parameters, nullptr),
                PQclear);
            Check(result.get(), statement);
            found = prepared_.emplace(std::string(statement), name).first;
        }
        return found->second;
    }

    void Check(PGresult* result, std::string_view statement) const {
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw Error(std::string(PQerrorMessage(db_)) + " in " +
                        std::string(statement.substr(0, 80)));
        }
    }

    static Row ReadRow(PGresult* result, int row) {
        Row values;
        for (int column = 0; column < PQnfields(result); ++column) {
            if (PQgetisnull(result, row, column) != 0) {
                values.emplace_back(nullptr);
                continue;
            }
            const char* text = PQgetvalue(result, row, column);
            const Oid type = PQftype(result, column);
            if (type == kInt8 || type == kInt2 || type == kInt4) {
                values.emplace_back(static_cast<std::int64_t>(std::stoll(text)));
            } else if (type == kBytea) {
                std::size_t length = 0;
                unsigned char* bytes =
                    PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
                values.emplace_back(Bytes{std::string(reinterpret_cast<char*>(bytes), length)});
                PQfreemem(bytes);
            } else {
                values.emplace_back(
                    std::string(text, static_cast<std::size_t>(PQgetlength(result, row, column))));
            }
        }
        return values;
    }

    PGconn* db_;
    std::map<std::string, std::string, std::less<>> prepared_;  // statement to name
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& address, const std::string& password) {
    return std::make_unique<PostgresConnection>(address, password);
}

}  // namespace collector::sql
