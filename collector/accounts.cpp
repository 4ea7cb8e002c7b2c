#include "collector/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "collector/digest.h"
#include "collector/schema.h"
#include "collector/sql.h"
#include "collector/store.h"

namespace collector {
namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kSecretBytes = 32;
// Each check holds crypto_pwhash_MEMLIMIT_INTERACTIVE (64 MiB) for its
// time; a crowd of logins waits for its turn instead of taking the memory.
constexpr std::ptrdiff_t kChecksAtOnce = 4;
// How soon a change made by another process (uninst-collector user add,
// token remove) takes effect here.
constexpr auto kRefresh = std::chrono::seconds(1);

// Names appear in listings and logs: a short printable word.
void CheckName(std::string_view name) {
    const bool word = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '@';
    });
    if (name.empty() || name.size() > kMaxNameLength || !word) {
        throw AccountError("a name is 1 to 64 letters, digits and . _ - @");
    }
}

std::string HashPassword(std::string_view password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("the password could not be hashed (out of memory)");
    }
    return hash;
}

// 256 random bits as hexadecimal.
std::string NewSecret() {
    unsigned char bytes[kSecretBytes];
    randombytes_buf(bytes, sizeof bytes);
    char text[2 * kSecretBytes + 1];
    sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
    return text;
}

// What a name that has no account is checked against, so that it takes
// as long as one that has.
const std::string& DecoyHash() {
    static const std::string hash = HashPassword(NewSecret());
    return hash;
}

std::vector<Named> NamedRows(sql::Connection& db, std::string_view statement) {
    std::vector<Named> rows;
    db.Run(statement, {}, [&](const sql::Row& row) {
        rows.push_back({sql::AsText(row[0]), sql::AsText(row[1])});
    });
    return rows;
}

}  // namespace

struct AccountStore::Impl {
    std::mutex lock;  // guards db
    std::unique_ptr<sql::Connection> db;
    std::counting_semaphore<kChecksAtOnce> checks{kChecksAtOnce};

    // Whether accounts exist and which tokens there are, as last read:
    // the health check and the metrics take a token and the page's rule,
    // and must answer while the database stalls. Read again every
    // kRefresh, and at once after a change made here.
    std::mutex knownLock;  // guards the two below and stopping
    bool hasUsers = false;
    std::map<std::string, std::string> tokens;  // by digest
    bool stopping = false;
    std::condition_variable stop;
    std::thread refresher;

    void Refresh() {
        std::map<std::string, std::string> read;
        bool users = false;
        {
            const std::lock_guard guard(lock);
            db->Run("SELECT digest, name FROM api_tokens", {}, [&](const sql::Row& row) {
                read.emplace(sql::AsText(row[0]), sql::AsText(row[1]));
            });
            db->Run("SELECT 1 FROM accounts LIMIT 1", {}, [&](const sql::Row&) { users = true; });
        }
        const std::lock_guard guard(knownLock);
        tokens = std::move(read);
        hasUsers = users;
    }

    // What was read last stays while the database fails.
    void RefreshLoop() {
        std::unique_lock guardKnown(knownLock);
        while (!stop.wait_for(guardKnown, kRefresh, [this] { return stopping; })) {
            guardKnown.unlock();
            try {
                Refresh();
            } catch (const std::exception&) {
            }
            guardKnown.lock();
        }
    }

    // Whether the statement gave a row: for an INSERT … ON CONFLICT DO
    // NOTHING RETURNING, whether the name was free.
    bool Any(std::string_view statement, const std::vector<sql::Value>& parameters) {
        bool any = false;
        const std::lock_guard guard(lock);
        db->Run(statement, parameters, [&](const sql::Row&) { any = true; });
        return any;
    }

    // A change of who may see the page, which this process sees at once.
    bool Change(std::string_view statement, const std::vector<sql::Value>& parameters) {
        const bool any = Any(statement, parameters);
        Refresh();
        return any;
    }

    std::vector<Named> List(std::string_view statement) {
        const std::lock_guard guard(lock);
        return NamedRows(*db, statement);
    }
};

AccountStore::AccountStore(const std::string& address, const std::string& password)
    : impl_(std::make_unique<Impl>()) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not start");
    }
    // Its writes are few and small; the reports' writer keeps SQLite's log
    // short.
    impl_->db = sql::IsPostgresAddress(address) ? sql::OpenPostgres(address, password)
                                                : sql::OpenSqlite(address, sql::Role::ReadsOnly);
    Migrate(*impl_->db, UtcNow());
    impl_->Refresh();
    impl_->refresher = std::thread([impl = impl_.get()] { impl->RefreshLoop(); });
}

AccountStore::~AccountStore() {
    {
        const std::lock_guard guard(impl_->knownLock);
        impl_->stopping = true;
    }
    impl_->stop.notify_all();
    impl_->refresher.join();
}

void AccountStore::AddUser(std::string_view name, std::string_view password) {
    CheckName(name);
    if (password.empty()) {
        throw AccountError("the password is empty");
    }
    if (!impl_->Change("INSERT INTO accounts (name, password_hash, created_at) VALUES (?, ?, ?) "
                       "ON CONFLICT (name) DO NOTHING RETURNING name",
                       {std::string(name), HashPassword(password), UtcNow()})) {
        throw AccountError("there is an account named " + std::string(name) + " already");
    }
}

bool AccountStore::RemoveUser(std::string_view name) {
    return impl_->Change("DELETE FROM accounts WHERE name = ? RETURNING name", {std::string(name)});
}

std::vector<Named> AccountStore::Users() {
    return impl_->List("SELECT name, created_at FROM accounts ORDER BY name");
}

bool AccountStore::HasUsers() {
    const std::lock_guard guard(impl_->knownLock);
    return impl_->hasUsers;
}

bool AccountStore::CheckPassword(std::string_view name, std::string_view password) {
    std::optional<std::string> hash;
    {
        const std::lock_guard guard(impl_->lock);
        impl_->db->Run("SELECT password_hash FROM accounts WHERE name = ?", {std::string(name)},
                       [&](const sql::Row& row) { hash = sql::AsText(row[0]); });
    }
    const std::string& against = hash ? *hash : DecoyHash();
    impl_->checks.acquire();
    const bool right =
        crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
    impl_->checks.release();
    return right && hash;
}

std::string AccountStore::OpenSession(std::string_view name, std::chrono::seconds lifetime) {
    const auto now = std::chrono::system_clock::now();
    std::string id = NewSecret();
    const std::lock_guard guard(impl_->lock);
    impl_->db->Run("DELETE FROM sessions WHERE expires_at <= ?", {UtcTime(now)});
    impl_->db->Run(
        "INSERT INTO sessions (digest, account, created_at, expires_at) VALUES (?, ?, ?, ?)",
        {Sha256Hex(id), std::string(name), UtcTime(now), UtcTime(now + lifetime)});
    return id;
}

std::optional<std::string> AccountStore::SessionAccount(std::string_view id) {
    const std::string digest = Sha256Hex(id);
    std::optional<std::string> account;
    std::string expiresAt;
    const std::lock_guard guard(impl_->lock);
    impl_->db->Run("SELECT account, expires_at FROM sessions WHERE digest = ?", {digest},
                   [&](const sql::Row& row) {
                       account = sql::AsText(row[0]);
                       expiresAt = sql::AsText(row[1]);
                   });
    if (account && expiresAt <= UtcNow()) {
        impl_->db->Run("DELETE FROM sessions WHERE digest = ?", {digest});
        return std::nullopt;
    }
    return account;
}

void AccountStore::CloseSession(std::string_view id) {
    const std::lock_guard guard(impl_->lock);
    impl_->db->Run("DELETE FROM sessions WHERE digest = ?", {Sha256Hex(id)});
}

std::string AccountStore::AddToken(std::string_view name) {
    CheckName(name);
    std::string token = NewSecret();
    if (!impl_->Change("INSERT INTO api_tokens (name, digest, created_at) VALUES (?, ?, ?) "
                       "ON CONFLICT (name) DO NOTHING RETURNING name",
                       {std::string(name), Sha256Hex(token), UtcNow()})) {
        throw AccountError("there is a token named " + std::string(name) + " already");
    }
    return token;
}

bool AccountStore::RemoveToken(std::string_view name) {
    return impl_->Change("DELETE FROM api_tokens WHERE name = ? RETURNING name",
                         {std::string(name)});
}

std::vector<Named> AccountStore::Tokens() {
    return impl_->List("SELECT name, created_at FROM api_tokens ORDER BY name");
}

std::optional<std::string> AccountStore::TokenName(std::string_view token) {
    const std::string digest = Sha256Hex(token);
    const std::lock_guard guard(impl_->knownLock);
    const auto found = impl_->tokens.find(digest);
    return found == impl_->tokens.end() ? std::nullopt : std::optional(found->second);
}

std::string CsrfToken(std::string_view sessionId) {
    return Sha256Hex("csrf\n" + std::string(sessionId));
}

bool SameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace collector
