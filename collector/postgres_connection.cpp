// The PostgreSQL side of the store's connection interface, through libpq.
#include "collector/sql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <map>
#include <memory>
#include <utility>

namespace collector::sql {
namespace {

constexpr Dialect kPostgres{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "BYTEA", "BEGIN",
                            "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                            "SELECT pg_advisory_xact_lock(120120)",
                            "currval(pg_get_serial_sequence('requests', 'id'))"};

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
        if (Waiting()) {
            return Exchange({{statement, &parameters}}, [&](std::size_t, const Row& row) {
                if (onRow) {
                    onRow(row);
                }
            });
        }
        Retrying([&] { RunOnce(statement, parameters, onRow); });
    }

    void Script(std::string_view statements) override {
        if (Waiting()) {
            Exchange({}, nullptr);
        }
        Retrying([&] {
            const std::string text(statements);
            Result result(PQexec(db_, text.c_str()), PQclear);
            Check(result.get(), statements);
        });
    }

    void RunAll(const std::vector<Step>& steps, const IndexedRowHandler& onRow) override {
        if (steps.empty()) {
            return;
        }
        std::vector<Pending> pending;
        pending.reserve(steps.size());
        for (const Step& step : steps) {
            pending.push_back({step.statement, &step.parameters});
        }
        Exchange(pending, onRow);
    }

    void Begin() override { beginWaits_ = true; }

    void Send(std::string_view statement, std::vector<Value> parameters) override {
        sendAhead_.push_back({statement, std::move(parameters)});
    }

    void Commit() override {
        if (beginWaits_ && sendAhead_.empty()) {
            beginWaits_ = false;  // nothing was written
            return;
        }
        Exchange({}, nullptr, /*commit=*/true);
    }

    void Rollback() override {
        beginWaits_ = false;
        sendAhead_.clear();
        if (PQtransactionStatus(db_) != PQTRANS_IDLE) {
            Script("ROLLBACK");
        }
    }

    const Dialect& dialect() const override { return kPostgres; }

  private:
    struct Pending {
        std::string_view statement;
        const std::vector<Value>* parameters;
    };

    // Whether a BEGIN or statements wait to be sent: the transaction has
    // begun for its caller though the server knows nothing of it yet.
    bool Waiting() const { return beginWaits_ || !sendAhead_.empty(); }

    // In one round trip, in the pipeline mode: the BEGIN and the statements
    // that wait, then `steps`, then COMMIT when `commit`; all are sent, then
    // all answers read. Rows of steps[i] go to onRow(i, …). The answers to a
    // few hundred small statements fit the sockets' buffers, so neither side
    // waits on the other while sending. A transaction that begins here and
    // does not commit here has reached the server in nothing before, so on a
    // dropped connection (the server restarted) it is sent once more on a
    // new one; else what it did is lost with the connection, or committed
    // unknown to us, and the failure is the caller's.
    void Exchange(const std::vector<Pending>& steps, const IndexedRowHandler& onRow,
                  bool commit = false) {
        if (steps.empty() && !Waiting() && !commit) {
            return;
        }
        const bool begin = std::exchange(beginWaits_, false);
        const std::vector<Step> ahead = std::exchange(sendAhead_, {});
        std::vector<Pending> sent;
        sent.reserve(ahead.size() + steps.size());
        for (const Step& step : ahead) {
            sent.push_back({step.statement, &step.parameters});
        }
        sent.insert(sent.end(), steps.begin(), steps.end());
        const std::size_t firstStep = ahead.size();
        bool answered = false;  // whether rows went to onRow
        const auto rowOf = [&](std::size_t i, const Row& row) {
            if (i >= firstStep) {
                answered = true;
                onRow(i - firstStep, row);
            }
        };
        std::string failure = Pipeline(begin, sent, rowOf, commit);
        if (!failure.empty() && begin && !commit && !answered && PQstatus(db_) == CONNECTION_BAD) {
            failure = Pipeline(begin, sent, rowOf, commit);
        }
        if (!failure.empty()) {
            throw Error(failure);
        }
    }

    // One round trip of Exchange; what failed, or nothing.
    std::string Pipeline(bool begin, const std::vector<Pending>& sent,
                         const IndexedRowHandler& onRow, bool commit) {
        if (begin) {
            ReadWhatWaits();
        }
        Reconnect();
        std::vector<std::string> names;
        // Statements are prepared before the pipeline, which takes none.
        for (const Pending& step : sent) {
            names.push_back(Prepared(step.statement, static_cast<int>(step.parameters->size())));
        }
        if (PQenterPipelineMode(db_) != 1) {
            return std::string(PQerrorMessage(db_)) + " entering the pipeline mode";
        }
        std::vector<std::string_view> statements;  // of each query sent, for messages
        const auto control = [&](std::string_view command) {
            const std::string text(command);
            if (PQsendQueryParams(db_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) !=
                1) {
                return false;
            }
            statements.push_back(command);
            return true;
        };
        bool sending = !begin || control(kPostgres.beginWrite);
        for (std::size_t i = 0; sending && i < sent.size(); ++i) {
            const Bound bound(*sent[i].parameters);
            sending = PQsendQueryPrepared(db_, names[i].c_str(), bound.count(), bound.values.data(),
                                          bound.lengths.data(), bound.formats.data(), 0) == 1;
            if (sending) {
                statements.push_back(sent[i].statement);
            }
        }
        if (sending && commit) {
            sending = control("COMMIT");
        }
        std::string failure = sending ? std::string() : std::string(PQerrorMessage(db_));
        PQpipelineSync(db_);
        // Each statement's results end with a null; after a failure the
        // statements behind it come back aborted. The sync's result is last.
        const std::size_t skipped = begin ? 1 : 0;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            for (PGresult* next; (next = PQgetResult(db_)) != nullptr;) {
                const Result result(next, PQclear);
                const ExecStatusType status = PQresultStatus(next);
                if (status == PGRES_TUPLES_OK && failure.empty() && i >= skipped &&
                    i - skipped < sent.size()) {
                    for (int row = 0; row < PQntuples(next); ++row) {
                        onRow(i - skipped, ReadRow(next, row));
                    }
                } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                           failure.empty()) {
                    failure = std::string(PQerrorMessage(db_)) + " in " +
                              std::string(statements[i].substr(0, 80));
                }
            }
        }
        PQclear(PQgetResult(db_));
        if (PQexitPipelineMode(db_) != 1 && failure.empty()) {
            failure = std::string(PQerrorMessage(db_)) + " leaving the pipeline mode";
        }
        return failure;
    }

    // A server that stops says so and closes its connections: what it sent
    // while the connection was idle is read, so that a transaction about to
    // begin finds the connection dropped before it is sent, and is sent on
    // a new one. Once a transaction's COMMIT has gone, whether it was
    // committed is not known when the connection drops, so that is not
    // sent again.
    void ReadWhatWaits() {
        pollfd waiting{PQsocket(db_), POLLIN, 0};
        while (PQstatus(db_) == CONNECTION_OK && poll(&waiting, 1, 0) == 1 &&
               PQconsumeInput(db_) == 1) {
            // Notices and the like; a message that ends the connection
            // makes the next read fail.
        }
    }

    // A server that restarted has dropped the connection, which is found
    // only when a statement fails. Outside a transaction (a BEGIN, or a
    // read: the store writes only inside transactions) the statement is
    // sent once more on a new connection; inside one, what it did is lost
    // with the connection, and the failure is the caller's to answer.
    template <typename F>
    void Retrying(F&& attempt) {
        Reconnect();
        const bool outside = PQtransactionStatus(db_) == PQTRANS_IDLE && !Waiting();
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
    bool beginWaits_ = false;
    std::vector<Step> sendAhead_;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& address, const std::string& password) {
    return std::make_unique<PostgresConnection>(address, password);
}

}  // namespace collector::sql
