// Who may see the page and the API: accounts with a password, the sessions
// that a login opens, and read-only tokens for scripts. They live in the
// store's database, so that several collectors share them. Passwords are
// kept as Argon2id hashes (libsodium's crypto_pwhash_str); session ids and
// tokens are secrets, of which only their SHA-256 is kept.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// A name or password that cannot be taken; the message says why.
class AccountError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Named {
    std::string name;
    std::string createdAt;
};

class AccountStore {
  public:
    // `address` and `password` as for ReportStore; brings the schema up to
    // date. Throws std::runtime_error when the database cannot be opened.
    explicit AccountStore(const std::string& address, const std::string& password = {});
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // Throws AccountError for a bad name, an empty password or a name
    // that is taken.
    void AddUser(std::string_view name, std::string_view password);
    // Whether there was one; its sessions end with it.
    bool RemoveUser(std::string_view name);
    std::vector<Named> Users();
    bool HasUsers();
    // Whether the password is the account's. Takes as long for a name
    // that has no account, so that the time does not tell which names do.
    bool CheckPassword(std::string_view name, std::string_view password);

    // A new session of the account, ending `lifetime` from now: its id,
    // the secret the cookie carries. Sessions that have ended are deleted.
    std::string OpenSession(std::string_view name, std::chrono::seconds lifetime);
    // The account of a session that has not ended; an ended one is deleted.
    std::optional<std::string> SessionAccount(std::string_view id);
    void CloseSession(std::string_view id);

    // A new read-only token named `name`: the secret, shown once. Throws
    // AccountError for a bad or taken name.
    std::string AddToken(std::string_view name);
    bool RemoveToken(std::string_view name);
    std::vector<Named> Tokens();
    // The name of the token, when it is one.
    std::optional<std::string> TokenName(std::string_view token);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The token that a session's requests that change data must carry beside
// its cookie: derived from the session's secret id, so nothing more is kept.
std::string CsrfToken(std::string_view sessionId);

// Compares two secrets in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace collector
