// The collector's HTTP server: the three statistics endpoints, the
// questionnaire, the page with its JSON API and the CSV export.
//
// Request targets may be absolute ("POST http://host:8080/launchersubmit/…"),
// as a client sends them through an HTTP proxy: they are routed by their path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "collector/submission.h"

namespace httplib {
class Server;
}

namespace collector {

class ReportStore;
class SurveyFolder;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    // The questionnaire is GET <surveyPath><gameId>?token=<token>.
    std::string surveyPath = "/survey";
    // Requests served at once; each waits for its own commit.
    std::size_t threads = 64;
    // Accepted connections that wait for a thread; beyond them new
    // connections wait in the kernel's backlog.
    std::size_t queuedConnections = 256;
    // The page and /api/ answer only loopback clients unless this is set:
    // they show what players sent.
    bool publicPage = false;
    KeyWords keyWords = ReadKeyWords(ShippedServerList());
};

class CollectorServer {
  public:
    CollectorServer(ReportStore& store, const SurveyFolder& surveys, ServerOptions options);
    ~CollectorServer();
    CollectorServer(const CollectorServer&) = delete;
    CollectorServer& operator=(const CollectorServer&) = delete;

    // Binds the address; returns the port. Throws std::runtime_error when
    // the address cannot be bound.
    int Bind();
    // Serves until Stop(); call after Bind().
    void Run();
    // Any thread; also safe before Run() has begun.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The thread pool, time-outs and size limits of our servers, for a server
// built elsewhere (the benchmark's bare server) to be measured alike.
void ApplyLimits(httplib::Server& server, const ServerOptions& options);

// Binds `server` to the host and port of `options` (a free port for 0)
// with a listen backlog that holds a burst of reporters; the library's own
// backlog of 5 drops connections, which then wait a second to try again.
// Returns the port, or -1.
int BindServer(httplib::Server& server, const ServerOptions& options);

}  // namespace collector
