// Accounts, sessions and tokens through the real server, over SQLite and
// PostgreSQL: logging in and out, wrong passwords and their slow-down,
// expired sessions, read-only tokens, the CSRF token that changes need,
// the loopback rule without accounts, and the user and token commands of
// the program itself.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector/accounts.h"
#include "collector/digest.h"
#include "collector/login_throttle.h"
#include "collector/sql.h"
#include "collector/submission.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

// The password of alice, the account that the Login fixture adds. Its spaces make the form
// encoding matter, and the wrong guesses further down differ from it by one letter or by one
// capital.
constexpr char kPassword[] = "correct horse battery staple";
const std::filesystem::path kShippedSurveys =
    std::filesystem::path(UNINST_SOURCE_DIR) / "collector/surveys";

// What Send brings back. The json member is null when the body does not parse as JSON, so a field
// read from a page or a CSV file is null and fails its comparison instead of throwing.
struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lowercase
    Json::Value json;

    // Takes the name in lowercase, as CollectHeader stores it, and returns the first header that
    // fits. A missing header and one with an empty value both give an empty string.
    std::string Header(const std::string& name) const {
        const auto found = std::find_if(headers.begin(), headers.end(),
                                        [&](const auto& header) { return header.first == name; });
        return found == headers.end() ? std::string() : found->second;
    }
};

// GetWith and Post fill this by position, so the order of the fields must stay as it is or those
// calls must change with it.
struct Ask {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::string from;                  // the client's address; any when empty
};

// curl may hand over a body in several pieces, so each is appended. Returning anything but the
// full byte count makes curl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* text) {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

// curl calls this once for each header line, line end included and without a closing zero byte.
// "Retry-After: 1\r\n" has its colon at 11 and both start and end at 13, which stores the pair
// "retry-after" and "1". The status line and the blank line at the end have no colon and are
// passed over.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* reply) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names ignore case in HTTP, so they are folded here once. The parameter is
        // unsigned char because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto start = line.find_first_not_of(' ', colon + 1);
        const auto end = line.find_last_not_of("\r\n");
        // A header without a value leaves end on the colon, before start, and is stored as empty.
        // Without that check the length given to substr would wrap round.
        static_cast<Reply*>(reply)->headers.emplace_back(
            name,
            start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1));
    }
    return size * count;
}

// One request with the headers it is asked with; the whole answer.
Reply Send(const std::string& url, const Ask& ask = {}) {
    Reply reply;
    const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    // A null list is valid for curl and stands for no extra headers. Each append returns the head
    // of the list, which has to be kept.
    curl_slist* headers = nullptr;
    for (const auto& header : ask.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Goes straight to the server even when the environment names a proxy, which could not stand
    // in for the loopback addresses used here.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    if (ask.method == "POST") {
        // Setting the fields is what turns the request into a POST, with an empty body too; any
        // other method value goes out as a GET. curl keeps the pointer without copying the text,
        // so ask has to live until the transfer is done.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, ask.body.c_str());
    }
    const std::string from = "host!" + ask.from;
    if (!ask.from.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, from.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
    const CURLcode result = curl_easy_perform(curl.get());
    // The list may be freed only after the transfer, because curl reads it while it sends.
    curl_slist_free_all(headers);
    EXPECT_EQ(result, CURLE_OK) << url;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A parse that fails half way may leave some values behind, so the result is set back to null.
    if (!reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &reply.json,
                       &errors)) {
        reply.json = Json::nullValue;
    }
    return reply;
}

Reply GetWith(const std::string& url, const std::string& header) {
    return Send(url, {"GET", "", {header}, ""});
}

Reply Post(const std::string& url, const std::string& body, std::vector<std::string> headers = {},
           const std::string& from = "") {
    return Send(url, {"POST", body, std::move(headers), from});
}

// Both values are encoded, so that a space, an ampersand or an equals sign in them stays part of
// the value.
std::string Form(const std::string& name, const std::string& password) {
    return "name=" + UrlEncode(name) + "&password=" + UrlEncode(password);
}

// A logged-in session: what its requests carry.
struct Session {
    // The id, the cookie and the csrf member are filled together, only when the login's answer
    // sets a session cookie. After a refusal all three are empty, which the tests check through
    // the id.
    std::string id;
    std::string cookie;  // the Cookie header
    std::string csrf;    // the X-CSRF-Token header
    Reply reply;         // the login's answer
};

Session LogIn(const std::string& base, const std::string& name, const std::string& password,
              const std::string& from = "") {
    Session session;
    session.reply = Post(base + "/login", Form(name, password), {}, from);
    // The expression has to match the whole header: the name, lowercase hex digits as the id, then
    // a semicolon and the attributes.
    static const std::regex kCookie("uninst_session=([0-9a-f]*);.*");
    std::smatch match;
    // Kept in a variable of its own because the match holds iterators into this string.
    const std::string setCookie = session.reply.Header("set-cookie");
    if (std::regex_match(setCookie, match, kCookie)) {
        session.id = match[1];
        session.cookie = "Cookie: uninst_session=" + session.id;
        session.csrf = "X-CSRF-Token: " + session.reply.json["csrf"].asString();
    }
    return session;
}

// The fixture for the tests that run over each backend, with a running collector that already has
// the account alice. Tests reach the server through Url and look into the same database through
// database_, which shows what was really stored.
class Login : public OverBackend {
  protected:
    // Set in the constructor, so that it is in place before the base class's SetUp runs.
    Login() { surveys_ = kShippedSurveys; }

    void SetUp() override {
        OverBackend::SetUp();
        // The base set-up can leave collector_ null, and adding the account would then go through
        // a null pointer.
        if (collector_) {
            collector_->accounts().AddUser("alice", kPassword);
        }
    }

    std::string Url(std::string_view path = "") const { return collector_->Url(path); }
};

INSTANTIATE_TEST_SUITE_P(Backends, Login, testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

// Follows one session through its life: refused without a cookie, opened by the login, used,
// looked up in the database and ended by the logout. The two ids searched for in the page tell the
// login form from the report page.
TEST_P(Login, ALoginOpensASessionThatALogoutEnds) {
    // Without a session the page is the login form and the API refuses.
    const Reply form = Send(Url("/"));
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("id=\"login\""), std::string::npos);
    EXPECT_EQ(form.body.find("id=\"filters\""), std::string::npos);
    EXPECT_EQ(Send(Url("/api/summary")).status, 401);
    EXPECT_EQ(Send(Url("/api/events.csv")).status, 401);

    const Session session = LogIn(Url(), "alice", kPassword);
    ASSERT_EQ(session.reply.status, 200) << session.reply.body;
    EXPECT_EQ(session.reply.json["account"], "alice");
    // 64 hex digits are 32 bytes.
    EXPECT_EQ(session.id.size(), 64u);
    const std::string setCookie = session.reply.Header("set-cookie");
    // 43200 seconds are 12 hours.
    for (const char* attribute :
         {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age=43200"}) {
        EXPECT_NE(setCookie.find(attribute), std::string::npos) << attribute << " in " << setCookie;
    }
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "plain HTTP";

    const Reply page = GetWith(Url("/"), session.cookie);
    EXPECT_NE(page.body.find("id=\"filters\""), std::string::npos);
    EXPECT_EQ(GetWith(Url("/api/summary"), session.cookie).status, 200);
    // The session call has to return the same CSRF token that the login gave out, so a page loaded
    // later can still make changes.
    const Reply who = GetWith(Url("/api/session"), session.cookie);
    EXPECT_EQ(who.json["account"], "alice");
    EXPECT_EQ("X-CSRF-Token: " + who.json["csrf"].asString(), session.csrf);

    // The database holds the session's digest and the password's hash only.
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions WHERE digest = ?",
                    {collector::Sha256Hex(session.id)}),
              1);
    // The id and its SHA-256 digest are both 64 hex digits, so the length would not show which one
    // was stored. Searching for the plain id and finding nothing does.
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions WHERE digest = ?", {session.id}), 0);
    EXPECT_EQ(Count(*OpenDirectly(database_),
                    "SELECT COUNT(*) FROM accounts WHERE password_hash LIKE '$argon2id$%' AND "
                    "password_hash NOT LIKE ?",
                    {"%" + std::string(kPassword) + "%"}),
              1);

    // The logout is a change and so needs the CSRF token beside the cookie. Max-Age=0 makes the
    // browser drop its cookie, while the deleted row is what makes the server refuse the old one.
    const Reply out = Post(Url("/logout"), "", {session.cookie, session.csrf});
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(GetWith(Url("/api/summary"), session.cookie).status, 401);
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions"), 0);
}

// Covers both counts of the slow-down, by address and by name. The steps build on each other's
// failures, so their order and their addresses matter.
TEST_P(Login, WrongPasswordsAreRefusedThenSlowedPerAddressAndName) {
    // One letter short, empty, the name in capitals, a name without an account, and a wrong
    // capital. Three of the five are failures for alice, which the later steps count on.
    const struct {
        const char* name;
        const char* password;
    } wrong[] = {
        {"alice", "correct horse battery stapl"},
        {"alice", ""},
        {"ALICE", kPassword},
        {"mallory", kPassword},
        {"alice", "Correct horse battery staple"},
    };
    // Ties the table to the limit. With more rows the last ones would get 429 instead of 401, and
    // with fewer the next login would not be held yet.
    static_assert(std::size(wrong) == collector::LoginThrottle::kFreeFailures);
    for (const auto& attempt : wrong) {
        const Session session = LogIn(Url(), attempt.name, attempt.password, "127.0.0.1");
        EXPECT_EQ(session.reply.status, 401) << attempt.name << " " << attempt.password;
        EXPECT_TRUE(session.id.empty());
        // An unknown name gets the same reason as a wrong password, so the answer does not tell
        // which names exist.
        EXPECT_EQ(session.reply.json["reason"], "wrong name or password");
    }
    // Now the address waits, whatever it tries, the right password too.
    for (const char* name : {"alice", "bob"}) {
        // There is no account bob, yet the answer is 429 and not 401, so the wait belongs to the
        // address. Both logins have to arrive within the one second that the fifth failure
        // started.
        const Session held = LogIn(Url(), name, kPassword, "127.0.0.1");
        EXPECT_EQ(held.reply.status, 429) << name;
        EXPECT_EQ(held.reply.Header("retry-after"), "1") << name;
        EXPECT_TRUE(held.id.empty());
    }
    // Another address that never failed is not kept out of alice's account.
    EXPECT_EQ(LogIn(Url(), "alice", kPassword, "127.0.0.2").reply.status, 200);
    // One that has failed for alice waits for her name's failures (three
    // from the first address, two of its own), though its own are few.
    for (const char* guess : {"guess", "guess again"}) {
        EXPECT_EQ(LogIn(Url(), "alice", guess, "127.0.0.3").reply.status, 401);
    }
    EXPECT_EQ(LogIn(Url(), "alice", kPassword, "127.0.0.3").reply.status, 429);
    // For carol the same address is not held: it has only two failures of its own and her name has
    // none. The 401 shows that the password was really looked at.
    EXPECT_EQ(LogIn(Url(), "carol", "guess", "127.0.0.3").reply.status, 401);
}

TEST_P(Login, AnExpiredSessionIsRefusedAndDeleted) {
    const Session session = LogIn(Url(), "alice", kPassword);
    ASSERT_EQ(session.reply.status, 200);
    EXPECT_EQ(GetWith(Url("/api/summary"), session.cookie).status, 200);
    // Ends the session by moving its expiry into the past, since waiting would take 12 hours.
    OpenDirectly(database_)->Run(
        "UPDATE sessions SET expires_at = ? WHERE digest = ?",
        {std::string("2026-01-01T00:00:00.000Z"), collector::Sha256Hex(session.id)});
    EXPECT_EQ(GetWith(Url("/api/summary"), session.cookie).status, 401);
    EXPECT_NE(GetWith(Url("/"), session.cookie).body.find("id=\"login\""), std::string::npos);
    // The row is gone after the refused requests, without a new login to clear it away.
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions"), 0);

    // A login clears the sessions that have ended meanwhile.
    const Session other = LogIn(Url(), "alice", kPassword);
    // Without a WHERE clause this ends every session there is. The next login must then leave only
    // its own row, so the total is 1 and the count for the earlier digest is 0.
    OpenDirectly(database_)->Run("UPDATE sessions SET expires_at = ?",
                         {std::string("2026-01-01T00:00:00.000Z")});
    ASSERT_EQ(LogIn(Url(), "alice", kPassword).reply.status, 200);
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions WHERE digest = ?",
                    {collector::Sha256Hex(other.id)}),
              0);
}

// A token opens every page and report that is read here, but a change is refused with 403 and not
// 401: the caller is known and still may not do it.
TEST_P(Login, ATokenReadsButChangesNothing) {
    const std::string token = collector_->accounts().AddToken("prometheus");
    const std::string bearer = "Authorization: Bearer " + token;
    for (const char* path : {"/api/summary", "/api/events.csv", "/metrics", "/healthz", "/"}) {
        EXPECT_EQ(GetWith(Url(path), bearer).status, 200) << path;
    }
    // For a token the session call gives the token's name under "token", where a login has
    // "account".
    EXPECT_EQ(GetWith(Url("/api/session"), bearer).json["token"], "prometheus");
    // One digit too many has to fail, so a token that merely begins with the right text is not
    // accepted.
    EXPECT_EQ(GetWith(Url("/metrics"), "Authorization: Bearer " + token + "0").status, 401);
    EXPECT_EQ(Send(Url("/metrics")).status, 401);
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM api_tokens WHERE digest = ?",
                    {collector::Sha256Hex(token)}),
              1);
    // As with sessions, only the digest is stored; the token itself cannot be read back from the
    // database.
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM api_tokens WHERE digest = ?", {token}), 0);

    const Reply forget = Post(Url("/api/forget"), "machid=00000000DEADBEEF", {bearer});
    EXPECT_EQ(forget.status, 403);
    EXPECT_EQ(forget.json["reason"], "a token only reads");
    EXPECT_EQ(Post(Url("/logout"), "", {bearer}).status, 403);

    // The removal counts from the very next request.
    ASSERT_TRUE(collector_->accounts().RemoveToken("prometheus"));
    EXPECT_EQ(GetWith(Url("/metrics"), bearer).status, 401);
}

// Runs the refused requests first and the valid ones after them, on the same event and session.
// Had a refusal still forgotten the event or ended the session, the later checks would fail.
TEST_P(Login, ChangesNeedTheSessionWithItsCsrfToken) {
    const std::string machine = "00000000DEADBEEF";
    // The report is JSON inside a form field, so it is encoded as a whole. kFragment completes the
    // object and goes before its closing brace.
    const std::string body =
        "code=12040000&info=" +
        UrlEncode("{\"MachId\":\"" + machine + "\",\"Mac\":\"m\",\"OS\":\"o\",\"Sessionid\":\"s\"" +
                  std::string(kFragment) + "}");
    // An ASSERT, because the rest of the test counts on this one stored event.
    ASSERT_EQ(collector_test::Post(Url(collector::kEventPath), body).json["error"], 0);
    const Session session = LogIn(Url(), "alice", kPassword);
    // A second session of the same account, to show that a CSRF token belongs to one session and
    // not to the account.
    const Session other = LogIn(Url(), "alice", kPassword);
    ASSERT_FALSE(session.csrf.empty());
    const struct {
        const char* what;
        std::vector<std::string> headers;
        long status;
    } refused[] = {
        {"no session", {session.csrf}, 401},
        {"no CSRF token", {session.cookie}, 403},
        {"a wrong CSRF token", {session.cookie, "X-CSRF-Token: " + std::string(64, '0')}, 403},
        {"an empty CSRF token", {session.cookie, "X-CSRF-Token:"}, 403},
        {"another session's CSRF token", {session.cookie, other.csrf}, 403},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Post(Url("/api/forget"), "machid=" + machine, c.headers).status, c.status)
            << c.what;
        EXPECT_EQ(Post(Url("/logout"), "", c.headers).status, c.status) << c.what;
    }
    ASSERT_EQ(Rows(collector_->store(), collector::Listing::Events).size(), 1u);

    // With a valid session and token the request gets as far as its own check, and a malformed
    // machine id gives 400.
    const Reply bad = Post(Url("/api/forget"), "machid=nonsense", {session.cookie, session.csrf});
    EXPECT_EQ(bad.status, 400);
    const Reply forgot =
        Post(Url("/api/forget"), "machid=" + machine, {session.cookie, session.csrf});
    EXPECT_EQ(forgot.status, 200) << forgot.body;
    // The answer says how many stored requests were forgotten, here the one sent above.
    EXPECT_EQ(forgot.json["requests"], 1);
    EXPECT_EQ(Rows(collector_->store(), collector::Listing::Events).size(), 0u);
}

// Every request here goes out without a cookie or a token although an account exists. The style
// sheet and login.js have to load before anyone is logged in, or the login form could not work.
TEST_P(Login, TheReportsAndTheQuestionnaireStayOpen) {
    const std::string body =
        "code=12040000&info=" +
        UrlEncode(
            "{\"MachId\":\"00000000DEADBEEF\",\"Mac\":\"m\",\"OS\":\"o\",\"Sessionid\":\"s\"" +
            std::string(kFragment) + "}");
    EXPECT_EQ(collector_test::Post(Url(collector::kEventPath), body).json["error"], 0);
    EXPECT_EQ(Get(Url("/survey1001?token=demo-token")).json["active"], true);
    EXPECT_EQ(Send(Url("/app.css")).status, 200);
    EXPECT_EQ(Send(Url("/login.js")).status, 200);
}

TEST_P(Login, AccountsRefuseBadNamesEmptyPasswordsAndTakenNames) {
    auto& accounts = collector_->accounts();
    // The 65 letters are one over the limit of 64. The name with the zero byte is built with its
    // length, since without it the string would end at "nul", which is a valid name.
    for (const std::string& name :
         std::vector<std::string>{"", "a b", "tab\there", "<script>", std::string(65, 'a'),
                                  std::string("nul\0", 4), "é"}) {
        EXPECT_THROW(accounts.AddUser(name, "pw"), collector::AccountError) << name;
        EXPECT_THROW(accounts.AddToken(name), collector::AccountError) << name;
    }
    EXPECT_THROW(accounts.AddUser("bob", ""), collector::AccountError);
    EXPECT_THROW(accounts.AddUser("alice", "other"), collector::AccountError);
    // Holds each mark that a name may contain beside letters and digits in this test: dot, at
    // sign, hyphen and underscore.
    accounts.AddUser("bob.smith@example-1_x", "pw");
    EXPECT_TRUE(accounts.CheckPassword("alice", kPassword));
    EXPECT_FALSE(accounts.CheckPassword("bob.smith@example-1_x", kPassword));
    accounts.AddToken("t");
    EXPECT_THROW(accounts.AddToken("t"), collector::AccountError);
    std::vector<std::string> names;
    for (const auto& user : accounts.Users()) {
        names.push_back(user.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob.smith@example-1_x"}));

    // A removed account's sessions end with it.
    const Session session = LogIn(Url(), "alice", kPassword);
    // The result says whether there was an account to remove, so the second call returns false.
    EXPECT_TRUE(accounts.RemoveUser("alice"));
    EXPECT_FALSE(accounts.RemoveUser("alice"));
    // The account of bob is still there, so the server goes on asking for a login and the 401
    // comes from the ended session.
    EXPECT_EQ(GetWith(Url("/api/summary"), session.cookie).status, 401);
    EXPECT_EQ(Count(*OpenDirectly(database_), "SELECT COUNT(*) FROM sessions"), 0);
}

// Without accounts the page answers loopback clients, or every address with
// --public-page; with one, whoever is logged in, from any address.
TEST(NoAccounts, ThePageKeepsTheLoopbackRuleUntilAnAccountExists) {
    // Declared before the collectors, so that it is destroyed after them and the database's
    // directory outlasts its users.
    TempDir dir;
    const std::string database = NewDatabase(Backend::Sqlite, dir);
    RunningCollector local(database);
    EXPECT_NE(Send(local.Url("/")).body.find("id=\"filters\""), std::string::npos);
    EXPECT_EQ(Send(local.Url("/api/summary")).status, 200);
    // An empty object: neither an account nor a token is behind the request.
    EXPECT_EQ(Send(local.Url("/api/session")).json, Json::Value(Json::objectValue));
    EXPECT_EQ(LogIn(local.Url(), "alice", kPassword).reply.status, 401);
    const Reply forget = Post(local.Url("/api/forget"), "machid=00000000DEADBEEF");
    EXPECT_EQ(forget.status, 403) << "changes need an account";

    const std::string own = OwnAddress();
    // The skip leaves the test here; the checks on the loopback address above have run by then.
    if (own.empty()) {
        GTEST_SKIP() << "no address here but loopback";
    }
    // Both listen on the machine's own address, so their clients do not come from loopback. They
    // share the database with the first collector and differ only in publicPage.
    RunningCollector closed(database, {}, TestLimits(), {.host = own});
    RunningCollector open(database, {}, TestLimits(), {.host = own, .publicPage = true});
    EXPECT_EQ(Send(closed.Url("/api/summary")).status, 403);
    EXPECT_EQ(Send(open.Url("/api/summary")).status, 200);

    // Added through one collector only, so the other two have to learn of the account from the
    // database.
    closed.accounts().AddUser("alice", kPassword);
    for (const RunningCollector* collector : {&local, &open}) {
        // Each collector reads the accounts again within a second.
        for (int i = 0; i < 100 && Send(collector->Url("/api/summary")).status != 401; ++i) {
            // 100 rounds of 20 ms are at least 2 s, twice the time a collector may take. The loop
            // ends at the first 401, and the check after it reports a collector that never got
            // there.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(Send(collector->Url("/api/summary")).status, 401) << collector->Url();
    }
    const Session session = LogIn(closed.Url(), "alice", kPassword);
    ASSERT_EQ(session.reply.status, 200);
    EXPECT_EQ(GetWith(closed.Url("/api/summary"), session.cookie).status, 200);
    EXPECT_EQ(GetWith(local.Url("/api/summary"), session.cookie).status, 200)
        << "sessions are shared through the database";
}

// The slow-down's arithmetic, on a clock of the test's own.
TEST(LoginThrottle, WaitsGrowPerFailureUpToTheCapAndAreForgotten) {
    using collector::LoginThrottle;
    using std::chrono::seconds;
    // The throttle takes the time as an argument, so the test moves now by hand and never sleeps.
    LoginThrottle throttle;
    const auto start = LoginThrottle::Clock::time_point() + std::chrono::hours(1);
    auto now = start;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        // Zero means that the attempt may go ahead. Attempt counts it as a failure in advance:
        // nothing here calls Failed, and still the sixth attempt has to wait.
        EXPECT_EQ(throttle.Attempt("a", "n", now), seconds(0)) << i;
    }
    // Each failure past the free ones doubles the wait, up to the cap.
    for (const int wait : {1, 2, 4, 8, 16, 32, 60, 60}) {
        // After 32 s the doubled wait would be 64 s, which the cap cuts to 60 s, and there it
        // stays.
        EXPECT_EQ(throttle.Attempt("a", "n", now), seconds(wait));
        EXPECT_EQ(throttle.Attempt("a", "other", now), seconds(wait)) << "the address waits";
        now += seconds(wait) - std::chrono::milliseconds(1);
        // The 1 ms that is left is rounded up to a whole second, so a held client is never told to
        // wait 0 s.
        EXPECT_EQ(throttle.Attempt("a", "n", now), seconds(1)) << "a refused attempt counts not";
        now += std::chrono::milliseconds(1);
        // This attempt is let through and so counts as the next failure, which gives the following
        // round its longer wait.
        EXPECT_EQ(throttle.Attempt("a", "n", now), seconds(0)) << "its turn: " << wait;
    }
    // An honest address is not held by the name's failures; a success
    // forgives the address.
    EXPECT_EQ(throttle.Attempt("b", "n", now), seconds(0));
    throttle.Succeeded("b", "n");
    EXPECT_EQ(throttle.Attempt("b", "n", now), seconds(0));
    // Without this the address would be held for 60 s after its last attempt. The name "m" has not
    // been used before, so the next check depends on the address alone.
    throttle.Succeeded("a", "n");
    EXPECT_EQ(throttle.Attempt("a", "m", now), seconds(0));
    // Fifteen quiet minutes forget every failure.
    now += LoginThrottle::kForgetAfter;
    // The many failures for "n" would hold "c" from its second attempt on if they were still
    // remembered. Five zeros in a row show that they are not.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.Attempt("c", "n", now), seconds(0)) << i;
    }
    EXPECT_EQ(throttle.Attempt("c", "n", now), seconds(1));
    // A wait counts from when the failure was known, not from the attempt.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.Attempt("d", "q", now), seconds(0)) << i;
    }
    // Moves the start of the wait to 500 ms, so its one second ends at 1500 ms: at 1200 ms there
    // are 300 ms left, rounded up to 1 s. Counted from the attempt it would have ended at 1000 ms.
    // The failure is not counted a second time, or the wait would be 2 s and last until 2500 ms.
    throttle.Failed("d", "q", now + std::chrono::milliseconds(500));
    EXPECT_EQ(throttle.Attempt("d", "q", now + std::chrono::milliseconds(1200)), seconds(1));
    EXPECT_EQ(throttle.Attempt("d", "q", now + std::chrono::milliseconds(1500)), seconds(0));
}

// The commands through the program itself, and a server started after them.
TEST_P(Login, TheCommandsManageAccountsAndTokens) {
    const std::vector<std::string> at = {"--database", database_};
    // Takes the words by value because it adds the database option to them. An input of nullopt is
    // kept apart from an empty one, which has a case of its own below.
    const auto run = [&](std::vector<std::string> words,
                         const std::optional<std::string>& input = std::nullopt) {
        words.insert(words.end(), at.begin(), at.end());
        return RunCollector(words, input);
    };
    // The cases run in order on one database: bob has to exist before he is refused, and carol
    // before she is removed. The status is 0 when done, 1 when refused and 2 for wrong usage. One
    // line end after the password is not part of it, so "\n" is an empty password while no input
    // at all is a different error.
    const struct {
        std::vector<std::string> words;
        std::optional<std::string> input;
        int status;
        const char* says;
    } cases[] = {
        {{"user", "add", "bob", "--password-stdin"},
         "hunter2 hunter2\n",
         0,
         "added the account bob"},
        {{"user", "add", "--password-stdin", "carol"}, "pw", 0, "added the account carol"},
        {{"user", "add", "bob", "--password-stdin"}, "again\n", 1, "an account named bob already"},
        {{"user", "add", "dave", "--password-stdin"}, "\n", 1, "the password is empty"},
        {{"user", "add", "dave", "--password-stdin"}, "", 1, "no password on standard input"},
        {{"user", "add", "dave"}, std::nullopt, 1, "give it with --password-stdin"},
        {{"user", "add", "a b", "--password-stdin"}, "pw\n", 1, "a name is 1 to 64"},
        {{"user", "remove", "carol"}, std::nullopt, 0, "removed the account carol"},
        {{"user", "remove", "carol"}, std::nullopt, 1, "no account named carol"},
        {{"user", "frob"}, std::nullopt, 2, "usage: uninst-collector user add"},
        {{"token", "add", "gone"}, std::nullopt, 0, "shown this once"},
        {{"token", "remove", "gone"}, std::nullopt, 0, "removed the token gone"},
        {{"token", "add"}, std::nullopt, 2, "usage: uninst-collector token add"},
    };
    for (const auto& c : cases) {
        const auto [status, output] = run(c.words, c.input);
        EXPECT_EQ(status, c.status) << c.words[1] << " " << c.words[2] << ": " << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    const auto users = run({"user", "list"});
    EXPECT_EQ(users.first, 0);
    // Only alice from the fixture and bob are left, each with a tab and a date after the name;
    // carol was removed and dave never added.
    EXPECT_TRUE(
        std::regex_search(users.second, std::regex("^alice\t20\\d\\d-.*\nbob\t20\\d\\d-.*\n$")))
        << users.second;

    const auto added = run({"token", "add", "scraper"});
    ASSERT_EQ(added.first, 0);
    std::smatch token;
    // The new token stands alone on the last line of the output. The match points into
    // added.second, so added has to live until the token is used below.
    ASSERT_TRUE(std::regex_search(added.second, token, std::regex("\n([0-9a-f]{64})\n$")))
        << added.second;
    // Seven letters and a tab: the list begins with this token, and the removed one does not come
    // before it.
    EXPECT_EQ(run({"token", "list"}).second.substr(0, 8), "scraper\t");

    // A fresh process that knows only the database, so what the commands wrote there is all it can
    // go by.
    CollectorProcess server({"--database", database_});
    EXPECT_EQ(LogIn(server.Url(), "bob", "hunter2 hunter2").reply.status, 200);
    EXPECT_EQ(LogIn(server.Url(), "carol", "pw").reply.status, 401);
    EXPECT_EQ(GetWith(server.Url("/api/summary"), "Authorization: Bearer " + token[1].str()).status,
              200);
}

// What the terminal shows until `text` appears in it; empty when it does
// not within 20 s.
std::string ReadUntil(int terminal, const std::string& text, std::string& shown) {
    // The caller keeps shown between calls, and text that is already in it ends the search at
    // once. Texts waited for one after another therefore have to differ.
    while (shown.find(text) == std::string::npos) {
        pollfd ready{terminal, POLLIN, 0};
        char buffer[256];
        // The 20 s limit applies to each wait for more output. On Linux, reading this side of a
        // terminal fails once the program has closed the other, which ends the loop like a
        // timeout.
        const ssize_t n = poll(&ready, 1, 20000) == 1 ? read(terminal, buffer, sizeof buffer) : -1;
        if (n <= 0) {
            return {};
        }
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
}

// `user add` without --password-stdin asks twice on its terminal, which
// does not echo the password; Ctrl-C there ends it with the echo back on.
TEST_P(Login, UserAddAsksTwiceOnTheTerminalWithoutEcho) {
    // The third case types Ctrl-C in the middle of the password, so it has no second entry. It
    // says nothing that is checked; the empty text is found in any output.
    const struct {
        const char* name;
        std::vector<std::string> typed;  // after each prompt
        int status;
        const char* says;
    } cases[] = {
        {"erin", {"a pass phrase\n", "a pass phrase\n"}, 0, "added the account erin"},
        {"frank", {"one phrase\n", "another phrase\n"}, 1, "the two passwords differ"},
        {"gina", {"half a phr\x03"}, 128 + SIGINT, ""},
    };
    const char* prompts[] = {"Password: ", "Password again: "};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int terminal = -1;
        // The child gets the new terminal as its controlling one, which is what turns a typed
        // Ctrl-C into SIGINT for it.
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(COLLECTOR_PROGRAM, COLLECTOR_PROGRAM, "user", "add", c.name, "--database",
                  database_.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the exit handlers that
            // the child copied from the test process.
            _exit(127);
        }
        std::string shown;
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            // Waits for the prompt before typing, since text typed while the echo is still on
            // would show up in the output.
            EXPECT_FALSE(ReadUntil(terminal, prompts[i], shown).empty()) << shown;
            EXPECT_EQ(write(terminal, c.typed[i].data(), c.typed[i].size()),
                      static_cast<ssize_t>(c.typed[i].size()));
        }
        // Everything to the program's end; one that does not end is ended.
        ReadUntil(terminal, "\x01", shown);
        // A child that has already ended keeps its process id and its exit status until waitpid,
        // so the signal neither hits another process nor changes the result.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        termios after{};
        // The settings belong to the terminal and outlast the program, but they can be read only
        // before this side is closed.
        ASSERT_EQ(tcgetattr(terminal, &after), 0);
        close(terminal);
        // A death by signal becomes -1 and fails, so after Ctrl-C the program has to exit by
        // itself with 128 + 2 = 130.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << shown;
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        // Every password typed above contains "phr", so this one search finds an echo in each
        // case.
        EXPECT_EQ(shown.find("phr"), std::string::npos) << "echoed: " << shown;
        EXPECT_TRUE(after.c_lflag & ECHO) << "the echo is off";
        // Only erin's account may exist afterwards; for the other two names the check has to be
        // false.
        EXPECT_EQ(collector_->accounts().CheckPassword(c.name, "a pass phrase"), c.status == 0);
    }
}

}  // namespace
}  // namespace collector_test
