// The schema as numbered migrations. A migration once released never
// changes; a new one is appended. "{id}" and "{bytes}" stand for the
// dialect's words.
#include "collector/schema.h"

#include <string>

#include "collector/store.h"

namespace collector {
namespace {

struct Migration {
    int version;
    const char* statements;
};

constexpr Migration kMigrations[] = {
    {1, R"(
CREATE TABLE requests (
    id {id},
    received_at TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    machine TEXT NOT NULL,
    raw_body {bytes} NOT NULL
);
CREATE INDEX requests_machine ON requests (machine);

CREATE TABLE events (
    id {id},
    request_id BIGINT NOT NULL REFERENCES requests (id) ON DELETE CASCADE,
    item_index BIGINT,
    sequence BIGINT,
    received_at TEXT NOT NULL,
    code TEXT NOT NULL,
    machine TEXT NOT NULL,
    mach_id TEXT,
    mac TEXT,
    os TEXT,
    session_id TEXT,
    cpu TEXT,
    memory TEXT,
    memory_total BIGINT,
    video_card TEXT,
    cpu_name TEXT,
    dversion TEXT,
    fragment_machid TEXT,
    app_version TEXT,
    game_id TEXT,
    gversion TEXT,
    error_msg TEXT,
    survey TEXT,
    survey_id BIGINT,
    info TEXT NOT NULL
);
CREATE INDEX events_request ON events (request_id);
CREATE INDEX events_code ON events (code, received_at);
CREATE INDEX events_machine ON events (machine);

CREATE TABLE devices (
    id {id},
    request_id BIGINT NOT NULL REFERENCES requests (id) ON DELETE CASCADE,
    received_at TEXT NOT NULL,
    machine TEXT NOT NULL,
    mach_id TEXT,
    mac_address TEXT,
    ip TEXT,
    data_date TEXT,
    extra_err_msg TEXT,
    game_id TEXT,
    game_version TEXT,
    os_code TEXT,
    cpu_name TEXT,
    memory_total BIGINT,
    hardware TEXT,
    software TEXT,
    info TEXT NOT NULL
);
CREATE INDEX devices_request ON devices (request_id);
CREATE INDEX devices_machine ON devices (machine);

CREATE TABLE rejects (
    id {id},
    received_at TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    error INTEGER NOT NULL,
    reason TEXT NOT NULL,
    body_size BIGINT NOT NULL,
    raw_body {bytes} NOT NULL
);
)"},
    // Whether an uninstall kept the game's saves; NULL where the player was
    // not asked, and in the rows from before.
    {2, "ALTER TABLE events ADD COLUMN keep_saves BIGINT;"},
    // Each batch item names its own machine, which it had been given the
    // first item's.
    {3, R"(
UPDATE events SET machine = mach_id WHERE item_index IS NOT NULL AND mach_id IS NOT NULL;
)"},
    // The digest of each stored body, so that a client's retry of a body
    // whose answer it lost is stored once. Unique, so that two connections
    // writing the same body at once store it once too.
    {4, R"(
CREATE TABLE retry_keys (
    digest TEXT PRIMARY KEY,
    received_at TEXT NOT NULL,
    request_id BIGINT NOT NULL REFERENCES requests (id) ON DELETE CASCADE
);
CREATE INDEX retry_keys_request ON retry_keys (request_id);
)"},
    // One row that the health check writes over, to learn that the
    // database takes a write.
    {5, R"(
CREATE TABLE health_probe (written_at TEXT NOT NULL);
INSERT INTO health_probe (written_at) VALUES ('');
)"},
    // Who may see the page: accounts with their password hashes, the
    // sessions of their logins and read-only tokens for scripts. A session
    // or token is kept as the SHA-256 of its secret only.
    {6, R"(
CREATE TABLE accounts (
    name TEXT PRIMARY KEY,
    password_hash TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE sessions (
    digest TEXT PRIMARY KEY,
    account TEXT NOT NULL REFERENCES accounts (name) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE INDEX sessions_account ON sessions (account);
CREATE INDEX sessions_expiry ON sessions (expires_at);
CREATE TABLE api_tokens (
    name TEXT PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
)"},
    // Retention deletes the oldest rows a batch at a time; these find them
    // without reading the tables through.
    {7, R"(
CREATE INDEX requests_received ON requests (received_at);
CREATE INDEX rejects_received ON rejects (received_at);
)"},
};

std::string InDialect(std::string text, const sql::Dialect& dialect) {
    for (const auto& [word, replacement] : {std::pair{std::string("{id}"), dialect.idColumn},
                                            std::pair{std::string("{bytes}"), dialect.bytesType}}) {
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
            text.replace(at, word.size(), replacement);
            at += replacement.size();
        }
    }
    return text;
}

}  // namespace

int LatestSchemaVersion() {
    return std::end(kMigrations)[-1].version;
}

int CurrentSchemaVersion(sql::Connection& db) {
    int version = 0;
    db.Run("SELECT MAX(version) FROM schema_migrations", {},
           [&](const sql::Row& row) { version = static_cast<int>(sql::AsInteger(row[0])); });
    return version;
}

void Migrate(sql::Connection& db, std::string_view now) {
    const sql::Dialect& dialect = db.dialect();
    db.Script(dialect.beginWrite);
    try {
        if (!dialect.migrationLock.empty()) {
            db.Script(dialect.migrationLock);
        }
        db.Script(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
            "applied_at TEXT NOT NULL)");
        const int current = CurrentSchemaVersion(db);
        if (current > LatestSchemaVersion()) {
            throw sql::Error("the database has schema " + std::to_string(current) +
                             ", newer than this collector's " +
                             std::to_string(LatestSchemaVersion()));
        }
        for (const Migration& migration : kMigrations) {
            if (migration.version > current) {
                db.Script(InDialect(migration.statements, dialect));
                db.Run("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                       {std::int64_t{migration.version}, std::string(now)});
            }
        }
        db.Script("COMMIT");
    } catch (...) {
        // The first error is the one to tell: a statement that failed may
        // have ended the transaction itself, and then ROLLBACK fails too.
        try {
            db.Script("ROLLBACK");
        } catch (const sql::Error&) {
        }
        throw;
    }
}

}  // namespace collector
