// The PostgreSQL side of the store's connection interface, through libpq.
#include "collector/sql.h"

#include <libpq-fe.h>

#include <map>
#include <memory>

namespace collector::sql {
namespace {

constexpr Dialect kPostgres{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "BYTEA", "BEGIN",
                            "SELECT pg_advisory_xact_lock(120120)", 4};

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

    void RunOnce(std::string_view statement, const std::vector<Value>& parameters,
                 const RowHandler& onRow) {
        std::vector<std::string> texts(parameters.size());
        std::vector<const char*> values(parameters.size(), nullptr);
        std::vector<int> lengths(parameters.size(), 0);
        std::vector<int> formats(parameters.size(), 0);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (const auto* bytes = std::get_if<Bytes>(&parameters[i])) {
                values[i] = bytes->data.data();
                lengths[i] = static_cast<int>(bytes->data.size());
                formats[i] = 1;
            } else if (!std::holds_alternative<std::nullptr_t>(parameters[i])) {
                texts[i] = AsText(parameters[i]);
                values[i] = texts[i].c_str();
            }
        }
        const std::string& name = Prepared(statement, static_cast<int>(parameters.size()));
        Result result(PQexecPrepared(db_, name.c_str(), static_cast<int>(parameters.size()),
                                     values.data(), lengths.data(), formats.data(), 0),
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
