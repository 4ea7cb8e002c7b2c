#include "collector/http_server.h"

#include <arpa/inet.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>
#include <variant>

#include "collector/accounts.h"
#include "collector/api.h"
#include "collector/json_text.h"
#include "collector/login_throttle.h"
#include "collector/metrics.h"
#include "collector/page_assets.h"
#include "collector/store.h"
#include "collector/surveys.h"
#include "platform/codepage.h"

namespace collector {
namespace {

constexpr std::int64_t kMaxListing = 1000;

// A request's target split: the path it is routed by and its query.
// "http://host:8080/launchersubmit/…" routes as "/launchersubmit/…".
struct Target {
    std::string path;
    std::string query;
};

// Whether `text` begins with `prefix` (in lowercase), in any case.
bool StartsWithAnyCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
           });
}

Target SplitTarget(std::string_view target) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && StartsWithAnyCase(target, scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? "/" : target.substr(slash);
            break;
        }
    }
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {std::string(target), {}};
    }
    return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

// The first value of `name` in the query, decoded; kept as sent when its
// escapes are bad.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view field = query.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = std::min(field.find('='), field.size());
        if (field.substr(0, equals) == name) {
            const std::string_view value = field.substr(std::min(equals + 1, field.size()));
            return PercentDecode(value).value_or(std::string(value));
        }
    }
    return std::nullopt;
}

bool IsLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Reasons quote what a client sent; the answer keeps them printable ASCII.
std::string Printable(std::string_view text) {
    std::string printable;
    for (const char c : text) {
        printable += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return printable;
}

http::Response Text(int status, std::string body, std::string contentType = "text/plain") {
    http::Response response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

http::Response AnswerJson(int status, std::string body) {
    http::Response response = Text(status, std::move(body), "application/json; charset=utf-8");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

http::Response AnswerRefusal(int status, const Refusal& refusal) {
    Json::Value body(Json::objectValue);
    body["error"] = refusal.error;
    body["reason"] = Printable(refusal.reason);
    return AnswerJson(status, CompactJson(body));
}

int StatusOf(const Refusal& refusal) {
    switch (refusal.error) {
        case refusal::kTooLarge:
            return 413;
        case refusal::kNotStored:
        case refusal::kBusy:
            return 503;
        default:
            return 400;
    }
}

// A whole number from the query; `fallback` when absent, nothing when bad.
std::optional<std::int64_t> QueryNumber(std::string_view query, const char* name,
                                        std::int64_t fallback) {
    const auto text = QueryValue(query, name);
    if (!text) {
        return fallback;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// A UTC day, "YYYY-MM-DD"; nothing when it is not one.
std::optional<std::chrono::sys_days> ParseDay(std::string_view text) {
    int year = 0;
    unsigned month = 0, day = 0;
    const auto number = [&](std::size_t at, std::size_t length, auto& value) {
        const char* begin = text.data() + at;
        const auto [end, error] = std::from_chars(begin, begin + length, value);
        return error == std::errc() && end == begin + length;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || text[0] < '0' || text[0] > '9' ||
        !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    return date.ok() ? std::optional(std::chrono::sys_days(date)) : std::nullopt;
}

// The filter of the query, or why it is refused. An empty value sets
// nothing, as an empty field of a form means.
std::variant<Filter, std::string> QueryFilter(std::string_view query) {
    Filter filter;
    for (const auto& [name, field] :
         {std::pair{"game", &filter.game}, {"version", &filter.version}, {"code", &filter.code}}) {
        *field = QueryValue(query, name).value_or("");
        if (!platform::IsValidUtf8(*field) || field->find('\0') != std::string::npos) {
            return "\"" + std::string(name) + "\" is not UTF-8 text without NUL";
        }
    }
    for (const auto& [name, day] : {std::pair{"from", &filter.from}, {"to", &filter.to}}) {
        const std::string text = QueryValue(query, name).value_or("");
        if (!text.empty() && !(*day = ParseDay(text))) {
            return "\"" + std::string(name) + "\" is not a day YYYY-MM-DD";
        }
    }
    if (filter.from && filter.to && *filter.from > *filter.to) {
        return "\"from\" is after \"to\"";
    }
    return filter;
}

http::Response SecurePage(http::Response response) {
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; script-src 'self'; style-src 'self'; "
                                  "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                                  "form-action 'none'; frame-ancestors 'none'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    return response;
}

// The page's script and style and the login form's script hold nothing of
// players: anyone may have them, so that the login form can be drawn.
std::optional<http::Response> PageAsset(const std::string& path) {
    static const std::tuple<const char*, std::string_view (*)(), const char*> kAssets[] = {
        {"/app.js", PageScript, "text/javascript; charset=utf-8"},
        {"/app.css", PageStyle, "text/css; charset=utf-8"},
        {"/login.js", LoginScript, "text/javascript; charset=utf-8"},
    };
    for (const auto& [name, text, type] : kAssets) {
        if (path == name) {
            return SecurePage(Text(200, std::string(text()), type));
        }
    }
    return std::nullopt;
}

bool IsPageFile(const std::string& path) {
    return path == "/" || path == "/index.html" || PageAsset(path);
}

// The POSTs of the page's own: they go with an account.
bool IsAccountPost(const std::string& path) {
    return path == "/login" || path == "/logout" || path == "/api/forget";
}

constexpr std::string_view kSessionCookie = "uninst_session";

// The session id that the request's cookie carries.
std::optional<std::string> SessionCookie(const http::Request& request) {
    std::string_view cookies = request.Header("Cookie").value_or("");
    while (!cookies.empty()) {
        const auto semicolon = std::min(cookies.find(';'), cookies.size());
        std::string_view cookie = cookies.substr(0, semicolon);
        cookies.remove_prefix(std::min(semicolon + 1, cookies.size()));
        cookie.remove_prefix(std::min(cookie.find_first_not_of(' '), cookie.size()));
        if (cookie.starts_with(kSessionCookie) &&
            cookie.substr(kSessionCookie.size()).starts_with('=')) {
            return std::string(cookie.substr(kSessionCookie.size() + 1));
        }
    }
    return std::nullopt;
}

// The token of "Authorization: Bearer <token>".
std::optional<std::string> BearerToken(const http::Request& request) {
    constexpr std::string_view kScheme = "bearer ";
    const std::string_view header = request.Header("Authorization").value_or("");
    if (!StartsWithAnyCase(header, kScheme)) {
        return std::nullopt;
    }
    std::string_view token = header.substr(kScheme.size());
    token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
    return std::string(token.substr(0, token.find_last_not_of(' ') + 1));
}

// Who a request for the page comes from.
struct Caller {
    enum Kind {
        Refused,    // no account exists, and the address is not one the page answers
        Anonymous,  // accounts exist, and it has neither a live session nor a token
        Open,       // no account exists, and the address is one the page answers
        Token,      // a read-only token
        Session,    // a logged-in account
    } kind = Anonymous;
    std::string name;
    std::string session;  // the session's id, of which its CSRF token comes
};

// An answer of the account routes: its status, and why in {"reason":…}.
http::Response Reasoned(int status, std::string_view reason) {
    Json::Value body(Json::objectValue);
    body["reason"] = std::string(reason);
    return SecurePage(AnswerJson(status, CompactJson(body)));
}

// What the page learns of its caller: the account and the CSRF token its
// changes carry, or the token's name.
http::Response CallerJson(const Caller& caller) {
    Json::Value body(Json::objectValue);
    if (caller.kind == Caller::Session) {
        body["account"] = caller.name;
        body["csrf"] = CsrfToken(caller.session);
    } else if (caller.kind == Caller::Token) {
        body["token"] = caller.name;
    }
    return SecurePage(AnswerJson(200, CompactJson(body)));
}

bool IsAdminPath(const std::string& path) {
    return path == "/healthz" || path == "/metrics";
}

// A questionnaire's path: the prefix and a game after it.
bool IsSurveyPath(const std::string& path, const std::string& surveyPath) {
    return path.size() > surveyPath.size() && path.starts_with(surveyPath);
}

// The name a request is counted under in the metrics.
std::string CountedAs(const std::string& method, const std::string& path,
                      const std::string& surveyPath) {
    if (method == "POST" && !IsAccountPost(path)) {
        const auto endpoint = EndpointAt(path);
        return endpoint ? std::string(EndpointName(*endpoint)) : "other";
    }
    if (IsAdminPath(path)) {
        return path.substr(1);
    }
    if (path.starts_with("/api/")) {
        return "api";
    }
    if (path == "/login" || path == "/logout") {
        return "login";
    }
    if (IsPageFile(path)) {
        return "page";
    }
    return IsSurveyPath(path, surveyPath) ? "survey" : "other";
}

// The error number a JSON answer begins with ({"error":N,...}); 0 for any
// other answer.
int ErrorOf(const http::Response& response) {
    constexpr std::string_view kStart = R"({"error":)";
    int error = 0;
    if (response.body.starts_with(kStart)) {
        const char* digits = response.body.data() + kStart.size();
        std::from_chars(digits, response.body.data() + response.body.size(), error);
    }
    return error;
}

std::optional<Listing> ListingAt(const std::string& path) {
    static const std::pair<const char*, Listing> kListings[] = {
        {"/api/requests", Listing::Requests},
        {"/api/events", Listing::Events},
        {"/api/devices", Listing::Devices},
        {"/api/rejects", Listing::Rejects},
    };
    for (const auto& [name, listing] : kListings) {
        if (path == name) {
            return listing;
        }
    }
    return std::nullopt;
}

// The key is meant for the service's user alone; one that every user may
// read has leaked already, but refusing it would stop the service on a
// mode it has long had, so it is only said.
void WarnIfReadableByAll(const std::string& key) {
    struct stat status {};
    if (stat(key.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        std::fprintf(stderr,
                     "uninst-collector: warning: every user may read the TLS key %s; make it "
                     "mode 0600 or 0640, owned by the service's user\n",
                     key.c_str());
    }
}

}  // namespace

using http::Outcome;

// The admin address answers a few probes at a time.
http::Limits AdminLimits(http::Limits limits) {
    limits.workers = 4;
    limits.eventThreads = 1;
    return limits;
}

struct CollectorServer::Impl {
    ReportStore& store;
    AccountStore& accounts;
    const SurveyFolder& surveys;
    ServerOptions options;
    Metrics metrics;
    LoginThrottle throttle;
    http::Server http;
    std::optional<http::Server> admin;
    std::optional<int> adminPort;

    Impl(ReportStore& s, AccountStore& a, const SurveyFolder& f, ServerOptions o)
        : store(s),
          accounts(a),
          surveys(f),
          options(std::move(o)),
          http([this](http::Request request) { return Counted(std::move(request), false); },
               Failure(), options.limits) {
        if (options.adminHost) {
            admin.emplace(
                [this](http::Request request) { return Counted(std::move(request), true); },
                Failure(), AdminLimits(options.limits));
        }
        LoadTls();
    }

    void LoadTls() {
        if (options.tls) {
            http.UseTls(options.tls->certificate, options.tls->key);
            WarnIfReadableByAll(options.tls->key);
        }
    }

    static http::Response Failure() {
        return AnswerRefusal(500, {refusal::kNotStored, "the collector failed"});
    }

    // Every answer is counted once it is made, on a worker or on the loop.
    Outcome Counted(http::Request request, bool onAdmin) {
        std::string name =
            CountedAs(request.method, SplitTarget(request.target).path, options.surveyPath);
        const auto count = [this, name = std::move(name)](http::Response response) {
            metrics.CountRequest(name, response.status, ErrorOf(response));
            return response;
        };
        Outcome outcome = onAdmin ? RouteAdmin(request) : Route(std::move(request));
        if (auto* job = std::get_if<http::Job>(&outcome)) {
            return [count, job = std::move(*job)] { return count(job()); };
        }
        if (auto* deferred = std::get_if<http::DeferredJob>(&outcome)) {
            return [count, job = std::move(*deferred)](http::Answer answer) {
                job([count, answer = std::move(answer)](http::Response response) {
                    answer(count(std::move(response)));
                });
            };
        }
        return count(std::move(std::get<http::Response>(outcome)));
    }

    Outcome RouteAdmin(const http::Request& request) {
        const auto outcome = (request.method == "GET" || request.method == "HEAD")
                                 ? ServeAdmin(SplitTarget(request.target).path)
                                 : std::nullopt;
        return outcome ? *outcome : Text(404, "Not found.\n");
    }

    // The health check writes through the writers: a job, bounded by the
    // store's deadline for it.
    std::optional<Outcome> ServeAdmin(const std::string& path) {
        if (path == "/healthz") {
            return http::Job([this] {
                return store.TakesWrites() ? Text(200, "The database takes writes.\n")
                                           : Text(503, "The database takes no writes.\n");
            });
        }
        if (path == "/metrics") {
            const Gauges gauges{store.QueuedWrites(),
                                http.OpenConnections() + (admin ? admin->OpenConnections() : 0),
                                store.CommitTimes()};
            http::Response response =
                Text(200, metrics.Text(gauges), "text/plain; version=0.0.4; charset=utf-8");
            response.headers.emplace_back("Cache-Control", "no-store");
            return response;
        }
        return std::nullopt;
    }

    Outcome Route(http::Request request) {
        Target target = SplitTarget(request.target);
        if (request.method == "POST" && IsAccountPost(target.path)) {
            return [this, request = std::move(request), path = std::move(target.path)] {
                return path == "/login" ? LogIn(request) : Change(request, path);
            };
        }
        if (request.method == "POST") {
            return Submit(std::move(request), target.path);
        }
        // A submission keeps what it can of a body over the limit; no other
        // request takes one.
        if (request.bodySize > static_cast<std::int64_t>(kMaxBodyBytes)) {
            return Text(413, "The body is larger than 1 MiB.\n");
        }
        if (request.method == "GET" || request.method == "HEAD") {
            return Serve(request, target);
        }
        return Text(404, "Not found.\n");
    }

    // Decoding is a job; the answer comes once the database has stored the
    // report, and no worker waits for it meanwhile.
    Outcome Submit(http::Request request, const std::string& path) {
        const auto endpoint = EndpointAt(path);
        if (!endpoint) {
            return AnswerRefusal(404, {refusal::kBadForm, "no such endpoint"});
        }
        return http::DeferredJob([this, endpoint = *endpoint, request = std::move(request),
                                  receivedAt = UtcNow()](http::Answer answer) {
            Store(endpoint, request, receivedAt, std::move(answer));
        });
    }

    void Store(Endpoint endpoint, const http::Request& request, const std::string& receivedAt,
               http::Answer answer) {
        // A body over the limit is kept as far as it was read.
        const bool tooLarge = request.bodySize > static_cast<std::int64_t>(kMaxBodyBytes);
        auto decoded = tooLarge ? std::variant<Submission, Refusal>(
                                      Refusal{refusal::kTooLarge, "the body is larger than 1 MiB"})
                                : Decode(endpoint, request.body, options.keyWords);
        if (auto* refused = std::get_if<Refusal>(&decoded)) {
            // Answered with its refusal whether it was kept or not.
            store.SaveRefusal(endpoint, receivedAt, *refused, request.body, request.bodySize,
                              [this, refusal = *refused, answer = std::move(answer)](Saved) {
                                  answer(Refuse(refusal));
                              });
            return;
        }
        store.Save(std::move(std::get<Submission>(decoded)), receivedAt, request.body,
                   [this, answer = std::move(answer)](Saved saved) { answer(AnswerTo(saved)); });
    }

    http::Response AnswerTo(Saved saved) {
        switch (saved) {
            case Saved::Stored:
                return AnswerJson(200, R"({"error":0})");
            case Saved::Busy:
                return Refuse({refusal::kBusy, "too many reports wait; send later"});
            case Saved::Failed:
                break;
        }
        return Refuse({refusal::kNotStored, "the report could not be stored"});
    }

    http::Response Refuse(const Refusal& refusal) {
        metrics.CountRefusal(refusal.error);
        return AnswerRefusal(StatusOf(refusal), refusal);
    }

    Outcome Serve(const http::Request& request, const Target& target) {
        const std::string& path = target.path;
        const bool adminHere = !admin && IsAdminPath(path);
        const bool page = IsPageFile(path) || path.starts_with("/api/") || adminHere;
        if (!page) {
            if (IsSurveyPath(path, options.surveyPath)) {
                return AnswerJson(
                    200, surveys.Reply(std::string_view(path).substr(options.surveyPath.size()),
                                       QueryValue(target.query, "token").value_or("")));
            }
            return Text(404, "Not found.\n");
        }
        if (auto asset = PageAsset(path)) {
            return *std::move(asset);
        }
        // Who asks is known from the database: a job.
        return [this, request, target] {
            const Caller caller = Identify(request);
            switch (caller.kind) {
                case Caller::Refused:
                    return Text(403, "The page answers loopback clients only.\n");
                case Caller::Anonymous:
                    return target.path == "/" || target.path == "/index.html"
                               ? SecurePage(Text(200, std::string(LoginHtml()),
                                                 "text/html; charset=utf-8"))
                               : WithChallenge(Reasoned(401, "log in, or send a token"));
                default:
                    break;
            }
            if (target.path == "/api/session") {
                return CallerJson(caller);
            }
            return Finished(ServeKnown(target));
        };
    }

    // Whoever asks may see the page.
    Outcome ServeKnown(const Target& target) {
        if (IsAdminPath(target.path)) {
            return *ServeAdmin(target.path);
        }
        if (target.path == "/" || target.path == "/index.html") {
            return SecurePage(Text(200, std::string(PageHtml()), "text/html; charset=utf-8"));
        }
        return ServeApi(target);
    }

    // The answer of an outcome, on a worker already.
    static http::Response Finished(Outcome outcome) {
        if (auto* job = std::get_if<http::Job>(&outcome)) {
            return (*job)();
        }
        return std::get<http::Response>(std::move(outcome));
    }

    static http::Response WithChallenge(http::Response response) {
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }

    // On a worker: it reads the database.
    Caller Identify(const http::Request& request) {
        if (const auto token = BearerToken(request)) {
            auto name = accounts.TokenName(*token);
            return name ? Caller{Caller::Token, std::move(*name), {}} : Caller{};
        }
        if (auto id = SessionCookie(request)) {
            if (auto name = accounts.SessionAccount(*id)) {
                return {Caller::Session, std::move(*name), std::move(*id)};
            }
        }
        if (accounts.HasUsers()) {
            return {};
        }
        return {options.publicPage || IsLoopback(request.remoteAddress) ? Caller::Open
                                                                        : Caller::Refused,
                {},
                {}};
    }

    std::string CookieOf(std::string_view id, std::chrono::seconds lifetime) const {
        return std::string(kSessionCookie) + "=" + std::string(id) +
               "; Path=/; Max-Age=" + std::to_string(lifetime.count()) +
               "; HttpOnly; SameSite=Strict" + (options.tls ? "; Secure" : "");
    }

    // A failure and an attempt that must wait are told alike whether the
    // name has an account or not.
    http::Response LogIn(const http::Request& request) {
        const std::string name = QueryValue(request.body, "name").value_or("");
        const std::string password = QueryValue(request.body, "password").value_or("");
        const auto wait =
            throttle.Attempt(request.remoteAddress, name, LoginThrottle::Clock::now());
        if (wait.count() > 0) {
            http::Response response = Reasoned(
                429, "too many failed logins; try again in " + std::to_string(wait.count()) + " s");
            response.headers.emplace_back("Retry-After", std::to_string(wait.count()));
            return response;
        }
        if (!accounts.CheckPassword(name, password)) {
            throttle.Failed(request.remoteAddress, name, LoginThrottle::Clock::now());
            return Reasoned(401, "wrong name or password");
        }
        throttle.Succeeded(request.remoteAddress, name);
        const std::string id = accounts.OpenSession(name, options.sessionLifetime);
        http::Response response = CallerJson({Caller::Session, name, id});
        response.headers.emplace_back("Set-Cookie", CookieOf(id, options.sessionLifetime));
        return response;
    }

    // What changes data takes a session, and its CSRF token beside the
    // cookie, which a page of another site cannot read.
    http::Response Change(const http::Request& request, const std::string& path) {
        const Caller caller = Identify(request);
        if (caller.kind == Caller::Anonymous) {
            return Reasoned(401, "log in first");
        }
        if (caller.kind == Caller::Token) {
            return Reasoned(403, "a token only reads");
        }
        if (caller.kind != Caller::Session) {
            return Reasoned(403, "changes need an account; add one with uninst-collector user add");
        }
        const auto csrf = request.Header("X-CSRF-Token");
        if (!csrf || !SameSecret(*csrf, CsrfToken(caller.session))) {
            return Reasoned(403, "the X-CSRF-Token header is missing or wrong");
        }
        if (path == "/logout") {
            accounts.CloseSession(caller.session);
            http::Response response = Reasoned(200, "logged out");
            response.headers.emplace_back("Set-Cookie", CookieOf("", std::chrono::seconds(0)));
            return response;
        }
        return ForgetMachine(QueryValue(request.body, "machid").value_or(""));
    }

    http::Response ForgetMachine(const std::string& machine) {
        if (!CanonicalMachineId(machine)) {
            return SecurePage(
                AnswerRefusal(400, {refusal::kBadForm, "\"machid\" is not a machine identifier"}));
        }
        const auto forgotten = store.Forget(machine);
        Json::Value body(Json::objectValue);
        body["error"] = 0;
        body["requests"] = Json::Int64(forgotten.requests);
        body["rejects"] = Json::Int64(forgotten.rejects);
        return SecurePage(AnswerJson(200, CompactJson(body)));
    }

    // Every route of the API reads the database: a job, or pieces made on
    // the workers.
    Outcome ServeApi(const Target& target) {
        if (target.path == "/api/summary" || target.path == "/api/events.csv") {
            auto filter = QueryFilter(target.query);
            if (const auto* reason = std::get_if<std::string>(&filter)) {
                return SecurePage(AnswerRefusal(400, {refusal::kBadForm, *reason}));
            }
            return target.path == "/api/summary"
                       ? ServeSummary(target, std::get<Filter>(std::move(filter)))
                       : Outcome(SecurePage(ExportEvents(std::get<Filter>(std::move(filter)))));
        }
        const auto listing = ListingAt(target.path);
        if (!listing) {
            return SecurePage(AnswerRefusal(404, {refusal::kBadForm, "no such route"}));
        }
        const auto after = QueryNumber(target.query, "after", 0);
        const auto limit = QueryNumber(target.query, "limit", 100);
        if (!after || !limit) {
            return SecurePage(AnswerRefusal(
                400, {refusal::kBadForm, "\"after\" and \"limit\" are whole numbers"}));
        }
        return [this, listing = *listing, after = *after, limit = std::min(*limit, kMaxListing)] {
            return SecurePage(AnswerJson(200, TableJson(store.List(listing, after, limit))));
        };
    }

    // The whole summary, or with "section" one of its capped sections a
    // page at a time.
    Outcome ServeSummary(const Target& target, Filter filter) {
        const auto name = QueryValue(target.query, "section");
        if (!name) {
            return [this, filter = std::move(filter)] {
                return SecurePage(AnswerJson(200, SummaryJson(store.Summary(filter), surveys)));
            };
        }
        const auto offset = QueryNumber(target.query, "offset", 0);
        const auto limit = QueryNumber(target.query, "limit", 100);
        if (!offset || !limit) {
            return SecurePage(AnswerRefusal(
                400, {refusal::kBadForm, "\"offset\" and \"limit\" are whole numbers"}));
        }
        // No rows would tell nothing of the rest.
        return
            [this, name = *name, offset = *offset,
             limit = std::clamp<std::int64_t>(*limit, 1, kMaxListing), filter = std::move(filter)] {
                const auto section = store.SummarySection(name, offset, limit, filter);
                if (!section) {
                    return SecurePage(AnswerRefusal(400, {refusal::kBadForm, "no such section"}));
                }
                return SecurePage(AnswerJson(200, SummaryJson(*section, surveys)));
            };
    }

    // Page by page, so that a large database never sits in memory whole.
    http::Response ExportEvents(Filter filter) {
        http::Response response = Text(200, {}, "text/csv; charset=utf-8");
        response.headers.emplace_back("Content-Disposition", "attachment; filename=\"events.csv\"");
        auto lastId = std::make_shared<std::int64_t>(-1);
        response.pieces = [this, lastId,
                           filter = std::move(filter)]() -> std::optional<std::string> {
            if (*lastId == std::numeric_limits<std::int64_t>::max()) {
                return std::nullopt;
            }
            const bool first = *lastId < 0;
            const Table page = store.List(Listing::Events, std::max<std::int64_t>(*lastId, 0),
                                          kMaxListing, filter);
            // The last page ends the body after its lines.
            *lastId = page.rows.empty() ? std::numeric_limits<std::int64_t>::max()
                                        : std::get<std::int64_t>(page.rows.back().front());
            return CsvLines(page, first);
        };
        return response;
    }
};

CollectorServer::CollectorServer(ReportStore& store, AccountStore& accounts,
                                 const SurveyFolder& surveys, ServerOptions options)
    : impl_(std::make_unique<Impl>(store, accounts, surveys, std::move(options))) {}

CollectorServer::~CollectorServer() = default;

int CollectorServer::Bind() {
    const int port = impl_->http.Bind(impl_->options.host, impl_->options.port);
    if (impl_->admin) {
        impl_->adminPort = impl_->admin->Bind(*impl_->options.adminHost, impl_->options.adminPort);
    }
    return port;
}

std::optional<int> CollectorServer::AdminPort() const {
    return impl_->adminPort;
}

void CollectorServer::Run() {
    std::thread admin;
    if (impl_->admin) {
        admin = std::thread([this] { impl_->admin->Run(); });
    }
    impl_->http.Run();
    if (admin.joinable()) {
        impl_->admin->Stop();
        admin.join();
    }
}

void CollectorServer::ReloadTls() {
    impl_->LoadTls();
}

void CollectorServer::Stop() {
    impl_->http.Stop();
    if (impl_->admin) {
        impl_->admin->Stop();
    }
}

}  // namespace collector
