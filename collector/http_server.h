// The collector's HTTP server: the three statistics endpoints, the
// questionnaire, the page with its JSON API and the CSV export, the health
// check and the metrics, and the login that guards the page.
//
// Request targets may be absolute ("POST http://host:8080/launchersubmit/…"),
// as a client sends them through an HTTP proxy: they are routed by their path.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "collector/http_layer.h"
#include "collector/submission.h"

namespace collector {

class AccountStore;
class ReportStore;
class SurveyFolder;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    // The questionnaire is GET <surveyPath><gameId>?token=<token>.
    std::string surveyPath = "/survey";
    // Without accounts, the page and /api/ answer only loopback clients
    // unless this is set: they show what players sent. With accounts, they
    // answer whoever is logged in.
    bool publicPage = false;
    // How long a login's session lasts, from the login.
    std::chrono::seconds sessionLifetime = std::chrono::hours(12);
    // When set, the server speaks HTTPS with these PEM files (the
    // certificate with its chain, and its key), and the session cookie is
    // marked Secure. The admin address stays plain HTTP.
    struct TlsFiles {
        std::string certificate, key;
    };
    std::optional<TlsFiles> tls;
    KeyWords keyWords = ReadKeyWords(ShippedServerList());
    // Workers are the requests that wait for the database at once.
    http::Limits limits;
    // When set, /healthz and /metrics are served there only, to whoever
    // reaches it; otherwise beside the page, under its rule.
    std::optional<std::string> adminHost;
    int adminPort = 0;
};

class CollectorServer {
  public:
    // Throws std::runtime_error when the TLS files of `options` cannot be
    // read or used.
    CollectorServer(ReportStore& store, AccountStore& accounts, const SurveyFolder& surveys,
                    ServerOptions options);
    ~CollectorServer();
    CollectorServer(const CollectorServer&) = delete;
    CollectorServer& operator=(const CollectorServer&) = delete;

    // Binds the address, and the admin address when set; returns the port.
    // Throws std::runtime_error when an address cannot be bound.
    int Bind();
    // The admin address's port, once bound.
    std::optional<int> AdminPort() const;
    // Serves until Stop(); call after Bind().
    void Run();
    // Any thread; also safe before Run() has begun.
    void Stop();
    // Reads the TLS files again, for a renewed certificate: new connections
    // get it, open ones keep theirs. Throws std::runtime_error when they
    // cannot be read or used, and the certificate in use stays. Nothing
    // without TLS. Any thread.
    void ReloadTls();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace collector
