// An event-driven HTTP/1.1 server (Boost.Beast on Asio): a few event loops,
// a thread each, run the connections; work that waits (for the database) runs on a pool of
// workers and its answer is posted back, so waiting requests never hold the
// event loop.
//
// It guards itself against hostile clients: a deadline for the header
// block, a minimum rate for the body, caps on header lines and bytes, on the
// body, on open connections in all and per client address (idle ones are
// let go first when it is full). A framing it refuses is answered and the
// connection closed, so nothing after it is read as a request. Pipelined
// requests are served in order; a client that half-closes after its
// request still gets its answer. It speaks HTTPS once given a certificate,
// under the same limits, the TLS handshake within the header deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace collector::http {

struct Request {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URL through a proxy
    std::string remoteAddress;
    std::string body;           // at most Limits::bodyBytes
    std::int64_t bodySize = 0;  // the declared or read length; over the limit when refused
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of the header `name`, in any case; nothing without one.
    std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is sent in chunks instead: each call, on a worker,
    // gives the next piece; nothing ends it.
    std::function<std::optional<std::string>()> pieces;
};

// Work that waits; it runs on a worker and makes the answer.
using Job = std::function<Response()>;
// Work whose answer comes later: it runs on a worker and hands `answer` on
// to whatever makes the answer, which calls it once, from any thread,
// without waiting; a job that lets it go uncalled is answered as failed.
// No worker waits meanwhile.
using Answer = std::function<void(Response)>;
using DeferredJob = std::function<void(Answer answer)>;
// Runs on the event loop and must not wait: the answer, or the job that
// makes it.
using Outcome = std::variant<Response, Job, DeferredJob>;
using Handler = std::function<Outcome(Request)>;

struct Limits {
    std::size_t workers = 64;      // jobs run at once
    std::size_t eventThreads = 4;  // event loops, a thread each
    std::size_t bodyBytes = 1024 * 1024;
    std::size_t connections = 10000;  // open at once, in all
    std::size_t connectionsPerAddress = 256;
    // From the moment a request may begin until its header block is whole.
    std::chrono::milliseconds headerDeadline{5000};
    // A body may take this long before the minimum rate applies to it.
    std::chrono::milliseconds bodyGrace{5000};
    std::size_t minBodyBytesPerSecond = 32 * 1024;
    std::size_t headerLines = 100;
    std::size_t headerBytes = 16 * 1024;
};

class Server {
  public:
    // `failure` answers a request whose handler or job threw.
    Server(Handler handler, Response failure, Limits limits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns the port (a free one for 0). Throws
    // std::runtime_error when the address cannot be bound.
    int Bind(const std::string& host, int port);
    // Serves until Stop(); returns once the jobs under way are done and
    // the deferred ones answered.
    void Run();
    // Any thread; also safe before Run() has begun.
    void Stop();
    // Serves HTTPS from now on, with the certificate (PEM, the chain of
    // authorities after it) and the unencrypted private key of these files,
    // read with this process's rights; connections that are open keep the
    // certificate they began with. Throws std::runtime_error naming the
    // file that cannot be read or used, or when the two do not match, and
    // keeps what it served. Any thread.
    void UseTls(const std::string& certificate, const std::string& key);
    // Any thread.
    std::size_t OpenConnections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace collector::http
