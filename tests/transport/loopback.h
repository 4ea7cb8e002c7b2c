// What the transport tests talk to: cpp-httplib servers and raw sockets on
// 127.0.0.1 at free ports, temporary folders, a self-signed certificate, and
// recorders for callbacks and progress. Linking this also points the cookie
// file at a temporary folder (XDG_DATA_HOME) for the whole test run.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"
#include "transport/http.h"
#include "transport/transport.h"

namespace transport_test {

using TempFolder = testing_support::TempDir;

// A key and a certificate, signed by that key or by `issuer`'s: a server's
// for "127.0.0.1" (named in subjectAltName as well), or a certificate
// authority of the test's own, which signs servers' certificates.
struct TestCertificate {
    enum class Role { Server, Authority };
    explicit TestCertificate(Role role = Role::Server, const TestCertificate* issuer = nullptr);
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;
    // Writes the certificate as PEM, as a client's CA file holds it.
    void WritePem(const std::filesystem::path& file) const;
    // Its file name in a CA folder ("<subject hash>.0", as openssl rehash names it).
    std::string HashedName() const;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// A cpp-httplib server: add routes through routes(), then Start(). Declare
// what its handlers use before the server, so that its threads end first;
// handlers that block must be let go before the server is destroyed.
class LoopbackServer {
  public:
    LoopbackServer();
    explicit LoopbackServer(const TestCertificate& certificate);  // HTTPS
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& routes() { return *server_; }
    void Start();
    // "http://127.0.0.1:<port>" (or https) followed by `target`.
    std::string Url(std::string_view target) const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = -1;
    std::thread thread_;
};

// What a server handler saw of one request.
struct SeenRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string contentType;
    std::optional<std::string> cookie;  // the Cookie header, when there was one
    std::string body;
};

// Requests as handlers record them; handlers run on the server's threads.
class RequestLog {
  public:
    void Add(const httplib::Request& request);
    std::vector<SeenRequest> all() const;

  private:
    mutable std::mutex lock_;
    std::vector<SeenRequest> requests_;
};

// A TCP endpoint that misbehaves in one of the ways a transfer must survive.
class RawEndpoint {
  public:
    enum class Behaviour {
        Refuses,       // bound but not listening: connections are refused
        NeverAnswers,  // connections are taken, requests never answered
        NeverAccepts,  // the accept queue is full: connecting never completes
        HangsUp,       // each request is read, then the connection is closed unanswered
        Trickles,      // each request is answered at two bytes a second, without an end
    };
    explicit RawEndpoint(Behaviour behaviour);
    ~RawEndpoint();
    RawEndpoint(const RawEndpoint&) = delete;
    RawEndpoint& operator=(const RawEndpoint&) = delete;

    std::string Url(std::string_view target) const;
    // Requests received (HangsUp and Trickles).
    int requests() const;

  private:
    void ServeLoop(Behaviour behaviour);
    void Trickle(int connection) const;

    int socket_ = -1;
    int filler_ = -1;
    int port_ = -1;
    mutable std::mutex lock_;
    int requests_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Puts `bounds` in place for the transfers of the send service and the
// exported file transfers while it lives, so that a test need not wait for
// the real ones.
class ServiceBoundsInPlace {
  public:
    explicit ServiceBoundsInPlace(const ServiceBounds& bounds)
        : before_(SetServiceBounds(bounds)) {}
    ~ServiceBoundsInPlace() { SetServiceBounds(before_); }
    ServiceBoundsInPlace(const ServiceBoundsInPlace&) = delete;
    ServiceBoundsInPlace& operator=(const ServiceBoundsInPlace&) = delete;

  private:
    ServiceBounds before_;
};

// Bounds of a couple of seconds: a GET of two seconds in all (its stall limit
// alone, a byte a second over 30 s, lets a trickle go on), file transfers
// that end below 1 KiB a second over two seconds.
inline constexpr ServiceBounds kShortServiceBounds{{1, 2, 1, 30}, {1, 0, 1024, 2}};

// One call of a callback of kRecordingTable.
struct Callback {
    int entry;  // index of the table entry that was called
    std::string body;
    std::string params;
    std::string userText;
};

// Every call of the entries of kRecordingTable, in arrival order.
class CallbackLog {
  public:
    static CallbackLog& Get();

    void Add(Callback callback);
    // The callbacks whose user text begins with `prefix`, after at least
    // `count` of them have come (or a generous deadline has passed).
    std::vector<Callback> WaitFor(std::string_view prefix, std::size_t count);
    std::vector<Callback> Matching(std::string_view prefix);
    // The callback for `userText` waits, on the dispatcher thread, until Release().
    void Hold(std::string userText);
    void Release();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Callback> callbacks_;
    std::string held_;
};

// Entries 0 and 1 record into CallbackLog, then the null end.
extern const SendCallback kRecordingTable[3];

// Waits until every request queued with DataGet so far has had its answer,
// retries included, by sending markers behind them. `url` is any address that
// answers (an error page does).
void AwaitEarlierRequests(const std::string& url);

// Progress calls as a ProgressCallback sees them.
struct ProgressSample {
    double downloadTotal, downloaded, uploadTotal, uploaded;
};

class ProgressLog {
  public:
    // Records and goes on.
    static int Record(void* log, double downloadTotal, double downloaded, double uploadTotal,
                      double uploaded);
    // Records and aborts.
    static int Abort(void* log, double downloadTotal, double downloaded, double uploadTotal,
                     double uploaded);
    std::vector<ProgressSample> samples();

  private:
    std::mutex lock_;
    std::vector<ProgressSample> samples_;
};

// Checks every few milliseconds until `condition` holds or a generous
// deadline has passed; true when it holds.
bool WaitUntil(const std::function<bool()>& condition);

using testing_support::ReadFile;
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace transport_test
