#include "loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "support/httplib_tsan.h"

namespace transport_test {
namespace {

// Long enough for the slowest sanitizer build; only a failing test waits it out.
constexpr auto kDeadline = std::chrono::seconds(60);

// The cookie file lives in the Cookies folder under XDG_DATA_HOME: point it at
// a private folder before any test runs, so no test touches the user's own.
class CookieHome : public testing::Environment {
  public:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>();
        setenv("XDG_DATA_HOME", folder_->path().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

  private:
    std::unique_ptr<TempFolder> folder_;
};

[[maybe_unused]] testing::Environment* const kCookieHome =
    testing::AddGlobalTestEnvironment(new CookieHome);

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int BoundSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a loopback socket");
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void RecordFirst(void* body, void* params, void* userText) {
    CallbackLog::Get().Add({0, *static_cast<std::string*>(body), *static_cast<std::string*>(params),
                            *static_cast<std::string*>(userText)});
}

void RecordSecond(void* body, void* params, void* userText) {
    CallbackLog::Get().Add({1, *static_cast<std::string*>(body), *static_cast<std::string*>(params),
                            *static_cast<std::string*>(userText)});
}

}  // namespace

TestCertificate::TestCertificate(Role role, const TestCertificate* issuer)
    : key(EVP_EC_gen("P-256")), certificate(X509_new()) {
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), role == Role::Authority ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 60 * 60);
    X509_set_pubkey(certificate, key);
    // Each authority a name of its own: a client looks an issuer up by name.
    static std::atomic<int> authorities{0};
    const std::string commonName = role == Role::Authority
                                       ? "uninst test authority " + std::to_string(++authorities)
                                       : "127.0.0.1";
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    const TestCertificate& signer = issuer != nullptr ? *issuer : *this;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer.certificate));
    X509V3_CTX context;
    X509V3_set_ctx(&context, signer.certificate, certificate, nullptr, nullptr, 0);
    using Extensions = std::vector<std::pair<int, const char*>>;
    const Extensions extensions = role == Role::Authority
                                      ? Extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                                   {NID_key_usage, "critical,keyCertSign"}}
                                      : Extensions{{NID_subject_alt_name, "IP:127.0.0.1"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate, signer.key, EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the test certificate");
    }
}

TestCertificate::~TestCertificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
}

void TestCertificate::WritePem(const std::filesystem::path& file) const {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, certificate) == 0) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::fclose(out);
}

std::string TestCertificate::HashedName() const {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    return name;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {}

LoopbackServer::LoopbackServer(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.certificate, certificate.key)),
      scheme_("https") {}

void LoopbackServer::Start() {
    // Room for every handler that a test keeps waiting at once.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind the loopback server");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the accept loop runs.
    WaitUntil([this] { return server_->is_running(); });
}

LoopbackServer::~LoopbackServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::Url(std::string_view target) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void RequestLog::Add(const httplib::Request& request) {
    SeenRequest seen{request.method, request.target, request.get_header_value("Content-Type"),
                     std::nullopt, request.body};
    if (request.has_header("Cookie")) {
        seen.cookie = request.get_header_value("Cookie");
    }
    const std::lock_guard guard(lock_);
    requests_.push_back(std::move(seen));
}

std::vector<SeenRequest> RequestLog::all() const {
    const std::lock_guard guard(lock_);
    return requests_;
}

RawEndpoint::RawEndpoint(Behaviour behaviour) : socket_(BoundSocket()), port_(PortOf(socket_)) {
    switch (behaviour) {
        case Behaviour::Refuses:
            break;
        case Behaviour::NeverAnswers:
            listen(socket_, 16);
            break;
        case Behaviour::NeverAccepts: {
            // With a backlog of 0 the queue holds one connection; once it is
            // taken, the kernel drops every further SYN.
            listen(socket_, 0);
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = Loopback(port_);
            connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            break;
        }
        case Behaviour::HangsUp:
        case Behaviour::Trickles:
            listen(socket_, 16);
            thread_ = std::thread([this, behaviour] { ServeLoop(behaviour); });
            break;
    }
}

RawEndpoint::~RawEndpoint() {
    stopping_ = true;              // ends a trickle
    shutdown(socket_, SHUT_RDWR);  // ends a waiting accept
    if (thread_.joinable()) {
        thread_.join();
    }
    close(socket_);
    if (filler_ >= 0) {
        close(filler_);
    }
}

std::string RawEndpoint::Url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

int RawEndpoint::requests() const {
    const std::lock_guard guard(lock_);
    return requests_;
}

// One connection at a time: its request's head is read, then it is hung up
// on or trickled to.
void RawEndpoint::ServeLoop(Behaviour behaviour) {
    for (;;) {
        const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        std::string head;
        char buffer[1024];
        ssize_t got = 0;
        while (head.find("\r\n\r\n") == std::string::npos &&
               (got = read(connection, buffer, sizeof buffer)) > 0) {
            head.append(buffer, static_cast<std::size_t>(got));
        }
        {
            const std::lock_guard guard(lock_);
            ++requests_;
        }
        if (behaviour == Behaviour::Trickles) {
            Trickle(connection);
        }
        close(connection);
    }
}

// A long answer, a byte every half second: faster than a stall of libcurl's
// 1 byte a second, far slower than any real link. Until the client goes away
// or the endpoint ends.
void RawEndpoint::Trickle(int connection) const {
    constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    if (send(connection, kHead.data(), kHead.size(), MSG_NOSIGNAL) < 0) {
        return;
    }
    while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (send(connection, "t", 1, MSG_NOSIGNAL) < 0) {
            return;
        }
    }
}

CallbackLog& CallbackLog::Get() {
    // The dispatcher thread may call in until the process ends.
    static auto* const log = new CallbackLog;
    return *log;
}

void CallbackLog::Add(Callback callback) {
    std::unique_lock lock(lock_);
    const std::string userText = callback.userText;
    callbacks_.push_back(std::move(callback));
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_.empty() || held_ != userText; });
}

std::vector<Callback> CallbackLog::WaitFor(std::string_view prefix, std::size_t count) {
    std::unique_lock lock(lock_);
    std::vector<Callback> found;
    changed_.wait_for(lock, kDeadline, [&] {
        found.clear();
        for (const Callback& callback : callbacks_) {
            if (callback.userText.starts_with(prefix)) {
                found.push_back(callback);
            }
        }
        return found.size() >= count;
    });
    return found;
}

std::vector<Callback> CallbackLog::Matching(std::string_view prefix) {
    return WaitFor(prefix, 0);
}

void CallbackLog::Hold(std::string userText) {
    const std::lock_guard guard(lock_);
    held_ = std::move(userText);
}

void CallbackLog::Release() {
    const std::lock_guard guard(lock_);
    held_.clear();
    changed_.notify_all();
}

const SendCallback kRecordingTable[3] = {RecordFirst, RecordSecond, nullptr};

void AwaitEarlierRequests(const std::string& url) {
    // A request that fails may be retried after a marker sent in the same
    // pass; its retry still goes ahead of a marker sent once the first is back.
    static std::atomic<int> counter{0};
    for (int round = 0; round < 2; ++round) {
        const std::string userText = "await-" + std::to_string(++counter) + "-";
        DataGet(nullptr, url.c_str(), kRecordingTable, 0, nullptr, 0, userText.c_str());
        ASSERT_EQ(CallbackLog::Get().WaitFor(userText, 1).size(), 1u);
    }
}

int ProgressLog::Record(void* log, double downloadTotal, double downloaded, double uploadTotal,
                        double uploaded) {
    auto* self = static_cast<ProgressLog*>(log);
    const std::lock_guard guard(self->lock_);
    self->samples_.push_back({downloadTotal, downloaded, uploadTotal, uploaded});
    return 0;
}

int ProgressLog::Abort(void* log, double downloadTotal, double downloaded, double uploadTotal,
                       double uploaded) {
    Record(log, downloadTotal, downloaded, uploadTotal, uploaded);
    return 1;
}

std::vector<ProgressSample> ProgressLog::samples() {
    const std::lock_guard guard(lock_);
    return samples_;
}

bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace transport_test
