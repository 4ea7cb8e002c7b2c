#include "collector/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <json/value.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "collector/api.h"
#include "collector/json_text.h"
#include "collector/page_assets.h"
#include "collector/store.h"
#include "collector/surveys.h"

namespace collector {
namespace {

// A reporter gives up after three seconds; a client that sends nothing for
// this long is let go.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kIdleSeconds = 2;
constexpr std::int64_t kMaxListing = 1000;

// A thread pool whose queue of accepted connections is bounded: once it is
// full, the accepting thread waits, so a flood of connections holds no more
// than `queued` descriptors and waits in the kernel's backlog instead.
class BoundedPool final : public httplib::TaskQueue {
  public:
    BoundedPool(std::size_t threads, std::size_t queued) : maxQueued_(queued) {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock lock(lock_);
            room_.wait(lock, [this] { return jobs_.size() < maxQueued_ || shutdown_; });
            jobs_.push_back(std::move(fn));
        }
        ready_.notify_one();
    }

    void shutdown() override {
        {
            const std::lock_guard guard(lock_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(lock_);
                ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }

    const std::size_t maxQueued_;
    std::mutex lock_;  // guards jobs_ and shutdown_
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    bool shutdown_ = false;
    std::vector<std::thread> threads_;
};

// "http://host:8080/launchersubmit/…" routes as "/launchersubmit/…".
std::string RoutedPath(const std::string& path) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (path.size() > scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), path.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            })) {
            const auto slash = path.find('/', scheme.size());
            return slash == std::string::npos ? "/" : path.substr(slash);
        }
    }
    return path;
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

void AnswerJson(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body, "application/json; charset=utf-8");
}

void AnswerRefusal(httplib::Response& response, int status, const Refusal& refusal) {
    Json::Value body(Json::objectValue);
    body["error"] = refusal.error;
    body["reason"] = Printable(refusal.reason);
    AnswerJson(response, status, CompactJson(body));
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
std::optional<std::int64_t> QueryNumber(const httplib::Request& request, const char* name,
                                        std::int64_t fallback) {
    if (!request.has_param(name)) {
        return fallback;
    }
    const std::string text = request.get_param_value(name);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The body's length as the client declared it; 0 when it did not.
std::int64_t QueryLength(const httplib::Request& request) {
    const std::string text = request.get_header_value("Content-Length");
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void SecurePage(httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; "
                        "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                        "form-action 'none'; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

void ApplyLimits(httplib::Server& server, const ServerOptions& options) {
    const std::size_t threads = std::max<std::size_t>(1, options.threads);
    const std::size_t queued = std::max<std::size_t>(1, options.queuedConnections);
    server.new_task_queue = [threads, queued] { return new BoundedPool(threads, queued); };
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kReadTimeoutSeconds, 0);
    // Reporters send their request as soon as they are connected; an idle
    // connection holds a thread no longer than this.
    server.set_keep_alive_timeout(kIdleSeconds);
    // The submission handlers read bodies themselves and stop after 1 MiB;
    // the library skips a body declared larger, and reads no larger one for
    // any other request.
    server.set_payload_max_length(kMaxBodyBytes);
}

struct CollectorServer::Impl {
    ReportStore& store;
    const SurveyFolder& surveys;
    ServerOptions options;
    httplib::Server http;
    int port = -1;
    std::atomic<bool> runStarted{false};
    std::atomic<bool> runEnded{false};
    std::atomic<bool> stopRequested{false};

    Impl(ReportStore& s, const SurveyFolder& f, ServerOptions o)
        : store(s), surveys(f), options(std::move(o)) {
        ApplyLimits(http, options);
        http.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
            Submit(request, response, reader);
        });
        http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Serve(request, response);
        });
        http.set_exception_handler(
            [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
                AnswerRefusal(response, 500, {refusal::kNotStored, "the collector failed"});
            });
    }

    void Submit(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader& reader) {
        const auto endpoint = EndpointAt(RoutedPath(request.path));
        if (!endpoint) {
            AnswerRefusal(response, 404, {refusal::kBadForm, "no such endpoint"});
            return;
        }
        const std::string receivedAt = UtcNow();
        std::string body;
        std::int64_t bodySize = 0;
        reader([&](const char* data, std::size_t length) {
            bodySize += static_cast<std::int64_t>(length);
            body.append(data, std::min(length, kMaxBodyBytes + 1 - body.size()));
            return body.size() <= kMaxBodyBytes;
        });
        if (const auto declared = QueryLength(request); declared > bodySize) {
            bodySize = declared;
        }
        // A body over the limit is kept as far as it was read: the library
        // skips one whose declared length is over it, the reader stops at it.
        const bool tooLarge = bodySize > static_cast<std::int64_t>(kMaxBodyBytes);
        body.resize(std::min(body.size(), kMaxBodyBytes));
        auto decoded = tooLarge ? std::variant<Submission, Refusal>(
                                      Refusal{refusal::kTooLarge, "the body is larger than 1 MiB"})
                                : Decode(*endpoint, body, options.keyWords);
        if (auto* refused = std::get_if<Refusal>(&decoded)) {
            if (tooLarge) {
                response.set_header("Connection", "close");
            }
            store.SaveRefusal(*endpoint, receivedAt, *refused, body, bodySize);
            AnswerRefusal(response, StatusOf(*refused), *refused);
            return;
        }
        switch (store.Save(std::get<Submission>(decoded), receivedAt, body)) {
            case Saved::Stored:
                AnswerJson(response, 200, R"({"error":0})");
                return;
            case Saved::Busy:
                AnswerRefusal(response, 503, {refusal::kBusy, "too many reports wait; send later"});
                return;
            case Saved::Failed:
                AnswerRefusal(response, 503,
                              {refusal::kNotStored, "the report could not be stored"});
                return;
        }
    }

    void Serve(const httplib::Request& request, httplib::Response& response) {
        const std::string path = RoutedPath(request.path);
        const bool page = path == "/" || path == "/index.html" || path == "/app.js" ||
                          path == "/app.css" || path.starts_with("/api/");
        if (!page) {
            if (path.size() > options.surveyPath.size() && path.starts_with(options.surveyPath)) {
                AnswerJson(response, 200,
                           surveys.Reply(std::string_view(path).substr(options.surveyPath.size()),
                                         request.get_param_value("token")));
            } else {
                response.status = 404;
                response.set_content("Not found.\n", "text/plain");
            }
            return;
        }
        if (!options.publicPage && !IsLoopback(request.remote_addr)) {
            response.status = 403;
            response.set_content("The page answers loopback clients only.\n", "text/plain");
            return;
        }
        SecurePage(response);
        if (path == "/" || path == "/index.html") {
            response.set_content(std::string(PageHtml()), "text/html; charset=utf-8");
        } else if (path == "/app.js") {
            response.set_content(std::string(PageScript()), "text/javascript; charset=utf-8");
        } else if (path == "/app.css") {
            response.set_content(std::string(PageStyle()), "text/css; charset=utf-8");
        } else if (path == "/api/summary") {
            ServeSummary(request, response);
        } else if (path == "/api/events.csv") {
            ExportEvents(response);
        } else if (const auto listing = ListingAt(path)) {
            ServeListing(*listing, request, response);
        } else {
            AnswerRefusal(response, 404, {refusal::kBadForm, "no such route"});
        }
    }

    static std::optional<Listing> ListingAt(const std::string& path) {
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

    void ServeListing(Listing listing, const httplib::Request& request,
                      httplib::Response& response) {
        const auto after = QueryNumber(request, "after", 0);
        const auto limit = QueryNumber(request, "limit", 100);
        if (!after || !limit) {
            AnswerRefusal(response, 400,
                          {refusal::kBadForm, "\"after\" and \"limit\" are whole numbers"});
            return;
        }
        AnswerJson(response, 200,
                   TableJson(store.List(listing, *after, std::min(*limit, kMaxListing))));
    }

    // The whole summary, or with "section" one of its capped sections a
    // page at a time.
    void ServeSummary(const httplib::Request& request, httplib::Response& response) {
        if (!request.has_param("section")) {
            AnswerJson(response, 200, SummaryJson(store.Summary(), surveys));
            return;
        }
        const auto offset = QueryNumber(request, "offset", 0);
        const auto limit = QueryNumber(request, "limit", 100);
        if (!offset || !limit) {
            AnswerRefusal(response, 400,
                          {refusal::kBadForm, "\"offset\" and \"limit\" are whole numbers"});
            return;
        }
        // No rows would tell nothing of the rest.
        const auto section = store.SummarySection(request.get_param_value("section"), *offset,
                                                  std::clamp<std::int64_t>(*limit, 1, kMaxListing));
        if (!section) {
            AnswerRefusal(response, 400, {refusal::kBadForm, "no such section"});
            return;
        }
        AnswerJson(response, 200, SummaryJson(*section, surveys));
    }

    // Page by page, so that a large database never sits in memory whole.
    void ExportEvents(httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"events.csv\"");
        auto lastId = std::make_shared<std::int64_t>(-1);
        response.set_chunked_content_provider(
            "text/csv; charset=utf-8", [this, lastId](std::size_t, httplib::DataSink& sink) {
                const bool first = *lastId < 0;
                const Table page =
                    store.List(Listing::Events, std::max<std::int64_t>(*lastId, 0), kMaxListing);
                const std::string lines = CsvLines(page, first);
                sink.write(lines.data(), lines.size());
                if (page.rows.empty()) {
                    sink.done();
                } else {
                    *lastId = std::get<std::int64_t>(page.rows.back().front());
                }
                return true;
            });
    }
};

CollectorServer::CollectorServer(ReportStore& store, const SurveyFolder& surveys,
                                 ServerOptions options)
    : impl_(std::make_unique<Impl>(store, surveys, std::move(options))) {}

CollectorServer::~CollectorServer() = default;

int BindServer(httplib::Server& server, const ServerOptions& options) {
    auto socket = std::make_shared<int>(-1);
    server.set_socket_options([socket](int fd) {
        *socket = fd;
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const int port = options.port == 0 ? server.bind_to_any_port(options.host)
                     : server.bind_to_port(options.host, options.port) ? options.port
                                                                       : -1;
    // Listening again on a listening socket only changes its backlog.
    if (port > 0 && listen(*socket, SOMAXCONN) != 0) {
        return -1;
    }
    return port;
}

int CollectorServer::Bind() {
    const auto& options = impl_->options;
    impl_->port = BindServer(impl_->http, options);
    if (impl_->port <= 0) {
        throw std::runtime_error("cannot listen on " + options.host + ":" +
                                 std::to_string(options.port));
    }
    return impl_->port;
}

void CollectorServer::Run() {
    impl_->runStarted = true;
    if (!impl_->stopRequested) {
        impl_->http.listen_after_bind();
    }
    impl_->runEnded = true;
}

void CollectorServer::Stop() {
    impl_->stopRequested = true;
    // The library's stop() does nothing before its accept loop runs.
    while (impl_->runStarted && !impl_->runEnded && !impl_->http.is_running()) {
        std::this_thread::yield();
    }
    impl_->http.stop();
}

}  // namespace collector
