#include "collector/http_layer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace collector::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A client that takes nothing of an answer for this long is let go.
constexpr auto kWriteDeadline = std::chrono::seconds(10);
// After the last answer on a connection, what the client still sends is
// read and thrown away this long, so that the kernel does not reset the
// connection before the answer has arrived.
constexpr auto kLinger = std::chrono::seconds(2);
// Accepting again after the process ran out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

enum class Framing { Fine, Ambiguous, TooLarge };

// The header block, request line to blank line: the framings that a proxy
// in front may read otherwise than we do are refused, and so are too many
// lines.
Framing CheckHeaderBlock(std::string_view block, const Limits& limits) {
    if (block.find('\0') != std::string_view::npos) {
        return Framing::Ambiguous;
    }
    std::size_t start = block.find("\r\n");
    if (block.substr(0, start).find('\n') != std::string_view::npos) {
        return Framing::Ambiguous;
    }
    std::size_t lines = 0;
    // The block ends with the blank line's "\r\n".
    for (start += 2; start + 2 < block.size();) {
        const std::size_t end = block.find("\r\n", start);
        const std::string_view line = block.substr(start, end - start);
        if (++lines > limits.headerLines) {
            return Framing::TooLarge;
        }
        // Folded lines, lines without a name, bare line feeds.
        if (line.front() == ' ' || line.front() == '\t' ||
            line.find(':') == std::string_view::npos || line.find('\n') != std::string_view::npos) {
            return Framing::Ambiguous;
        }
        start = end + 2;
    }
    return Framing::Fine;
}

bool IsSocketEnd(const beast::error_code& error) {
    return error == bhttp::error::end_of_stream || error == bhttp::error::partial_message ||
           error.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category();
}

Response Plain(int status, std::string text) {
    Response response;
    response.status = status;
    response.body = std::move(text);
    return response;
}

// A file's bytes, read with no copy left behind, since it may be a key.
std::string ReadSecret(const std::string& path, const char* what) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    bool read = fd >= 0 && fstat(fd, &status) == 0;
    std::string bytes(read ? static_cast<std::size_t>(status.st_size) : 0, '\0');
    for (std::size_t at = 0; read && at < bytes.size();) {
        const ssize_t got = ::read(fd, bytes.data() + at, bytes.size() - at);
        read = got >= 0;
        // A file cut while it is read ends where it was cut.
        at += got > 0 ? static_cast<std::size_t>(got) : 0;
        bytes.resize(got == 0 ? at : bytes.size());
    }
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!read) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw std::runtime_error("cannot read the TLS " + std::string(what) + " " + path + ": " +
                                 std::strerror(error));
    }
    return bytes;
}

// Both files in PEM: the certificate first, then the chain up to the
// authority; the key unencrypted.
std::shared_ptr<ssl::context> LoadTls(const std::string& certificate, const std::string& key) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // OpenSSL's default ciphers in the server's order; no compression, which
    // would let a client that adds text beside a secret learn it.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // An encrypted key fails to load instead of asking on the terminal.
    context->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    // The key first: a certificate that does not match it is then taken
    // alone, and the check below tells so.
    std::string secret = ReadSecret(key, "key");
    beast::error_code error;
    context->use_private_key(asio::buffer(secret), ssl::context::pem, error);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (error) {
        throw std::runtime_error("the TLS key " + key + " holds no unencrypted PEM private key (" +
                                 error.message() + ")");
    }
    context->use_certificate_chain(asio::buffer(ReadSecret(certificate, "certificate")), error);
    if (error) {
        throw std::runtime_error("the TLS certificate " + certificate +
                                 " holds no PEM certificate (" + error.message() + ")");
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        throw std::runtime_error("the TLS key " + key + " does not match the certificate " +
                                 certificate);
    }
    return context;
}

// A connection's bytes: TCP, and TLS over it once its handshake has begun.
// Until then the TCP socket is read and written as it is, so that a plain
// request to an HTTPS port can be told so.
class Stream {
  public:
    using executor_type = tcp::socket::executor_type;

    Stream(tcp::socket socket, std::shared_ptr<ssl::context> context)
        : tcp_(socket.get_executor()), context_(std::move(context)) {
        if (context_) {
            tls_.emplace(std::move(socket), *context_);
        } else {
            tcp_ = std::move(socket);
        }
    }

    executor_type get_executor() { return Tcp().get_executor(); }
    tcp::socket& Tcp() { return tls_ ? tls_->next_layer() : tcp_; }
    bool Offers() const { return tls_.has_value(); }
    bool Encrypted() const { return encrypted_; }

    // Feeds the bytes already read to the handshake.
    template <class Handler>
    void Handshake(asio::const_buffer read, Handler&& handler) {
        encrypted_ = true;
        tls_->async_handshake(ssl::stream_base::server, read, std::forward<Handler>(handler));
    }
    template <class Handler>
    void Shutdown(Handler&& handler) {
        tls_->async_shutdown(std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (encrypted_) {
            return tls_->async_read_some(buffers, std::forward<Handler>(handler));
        }
        Tcp().async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (encrypted_) {
            return tls_->async_write_some(buffers, std::forward<Handler>(handler));
        }
        Tcp().async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    tcp::socket tcp_;
    // Kept for the connection's life: a reload gives new connections
    // another one.
    std::shared_ptr<ssl::context> context_;
    std::optional<ssl::stream<tcp::socket>> tls_;
    bool encrypted_ = false;
};

class Connection;
class DeferredAnswer;

// What every connection shares: the handler, the limits, the loops, the
// workers and the counts of open connections.
struct Core {
    Core(Handler h, Response f, Limits l)
        : handler(std::move(h)),
          failure(std::move(f)),
          limits(l),
          loops(std::max<std::size_t>(1, l.eventThreads)),
          workers(std::max<std::size_t>(1, l.workers)) {
        for (auto& loop : loops) {
            // Each loop runs until stopped, with or without connections.
            busy.push_back(asio::make_work_guard(loop));
        }
    }

    // Counts a new connection from `address`; false when it must be
    // refused. When the server is full, the longest idle connection is let
    // go to make room.
    bool Admit(const std::string& address);
    void Leave(Connection& connection);
    // Idle: waiting for a request and nothing of it has arrived.
    void SetIdle(Connection& connection, bool idle);

    // The TLS of new connections; none for plain HTTP.
    std::shared_ptr<ssl::context> Tls() {
        const std::lock_guard guard(lock);
        return tls;
    }

    Handler handler;
    Response failure;
    Limits limits;
    // One loop a thread, each connection on one of them: no strands, and
    // no lock between the threads but the counts'.
    std::vector<asio::io_context> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    // After the loops, so that it is joined before they go.
    asio::thread_pool workers;
    std::mutex lock;  // guards the counts, the idle list and the TLS
    std::shared_ptr<ssl::context> tls;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::list<std::weak_ptr<Connection>> idle;
    // Deferred jobs not answered yet: Run returns once none is left, so
    // that no answer comes after the server has gone.
    std::mutex deferredLock;
    std::condition_variable deferredDone;
    std::size_t deferred = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Core& core, tcp::socket socket, std::string address,
               std::shared_ptr<ssl::context> tls)
        : core_(core),
          stream_(std::move(socket), std::move(tls)),
          timer_(stream_.get_executor()),
          address_(std::move(address)) {}

    void Start();
    void Close();
    asio::any_io_executor executor() { return stream_.get_executor(); }
    const std::string& address() const { return address_; }

    // Where it stands in the idle list; guarded by Core::lock.
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> idleAt;

  private:
    friend class DeferredAnswer;

    std::string_view Bytes() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    // Reads what comes next into the buffer, then goes on with `then`.
    void ReadMore(void (Connection::*then)());
    void ReadHello();
    void ReadRequest(Clock::time_point since);
    void ScanHeader();
    void ParseHeader(std::size_t length);
    void ReadBody();
    void ReadBodySome();
    void Dispatch(std::int64_t bodySize, bool keepAlive);
    void Defer(DeferredJob job);
    void Answer(Response response);
    void AnswerInPieces(Response response);
    void NextPiece();
    void SendPiece(std::optional<std::string> piece, bool failed);
    void Answered();
    void Refuse(int status, std::string text);
    void Linger();
    void EndSending();
    void Drain();
    void Arm(Clock::time_point deadline);
    void Disarm() { deadline_ = Clock::time_point::max(); }
    void Wait();
    void OnTimer();
    Clock::time_point BodyDue() const;
    template <class Message>
    void Fill(Message& message, const Response& response) const;

    Core& core_;
    Stream stream_;
    // One wait at a time: moving the deadline later costs nothing, the
    // wait that ends early finds the new one and waits again.
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool waiting_ = false;
    std::string address_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    // While the body is read, the timer checks its rate; otherwise it is a
    // plain deadline.
    bool readingBody_ = false;
    Clock::time_point phaseStart_;
    std::uint64_t bodyRead_ = 0;
    bool keepAlive_ = false;
    bool head_ = false;
    bool closed_ = false;
    // What is being written, kept until the write is done.
    std::optional<bhttp::response<bhttp::string_body>> answer_;
    std::optional<bhttp::response<bhttp::empty_body>> chunkedHead_;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
    std::function<std::optional<std::string>()> pieces_;
    std::string piece_;
    std::array<char, 4096> drain_{};
};

bool Core::Admit(const std::string& address) {
    std::shared_ptr<Connection> evicted;
    {
        const std::lock_guard guard(lock);
        if (const auto mine = perAddress.find(address);
            mine != perAddress.end() && mine->second >= limits.connectionsPerAddress) {
            return false;
        }
        while (open >= limits.connections && !evicted && !idle.empty()) {
            evicted = idle.front().lock();
            if (evicted) {
                evicted->idleAt.reset();
            }
            idle.pop_front();
        }
        if (open >= limits.connections && !evicted) {
            return false;
        }
        ++open;
        ++perAddress[address];
    }
    if (evicted) {
        asio::post(evicted->executor(), [evicted] { evicted->Close(); });
    }
    return true;
}

void Core::Leave(Connection& connection) {
    const std::lock_guard guard(lock);
    --open;
    if (const auto mine = perAddress.find(connection.address()); --mine->second == 0) {
        perAddress.erase(mine);
    }
    if (connection.idleAt) {
        idle.erase(*connection.idleAt);
        connection.idleAt.reset();
    }
}

void Core::SetIdle(Connection& connection, bool isIdle) {
    const std::lock_guard guard(lock);
    if (isIdle && !connection.idleAt) {
        connection.idleAt = idle.insert(idle.end(), connection.weak_from_this());
    } else if (!isIdle && connection.idleAt) {
        idle.erase(*connection.idleAt);
        connection.idleAt.reset();
    }
}

// The handshake counts under the header deadline of the first request, from
// the moment the connection was accepted.
void Connection::Start() {
    if (!stream_.Offers()) {
        return ReadRequest(Clock::now());
    }
    phaseStart_ = Clock::now();
    Arm(phaseStart_ + core_.limits.headerDeadline);
    core_.SetIdle(*this, true);
    ReadMore(&Connection::ReadHello);
}

void Connection::ReadMore(void (Connection::*then)()) {
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this(), then](beast::error_code error, std::size_t length) {
            if (error) {
                return self->Close();
            }
            self->buffer_.commit(length);
            (self.get()->*then)();
        });
}

void Connection::ReadHello() {
    // Every TLS connection begins with a handshake record; a request line
    // never does.
    constexpr char kHandshakeRecord = 0x16;
    if (Bytes().front() != kHandshakeRecord) {
        return Refuse(400, "This port speaks HTTPS only.\n");
    }
    stream_.Handshake(buffer_.data(),
                      [self = shared_from_this()](beast::error_code error, std::size_t used) {
                          if (error) {
                              return self->Close();
                          }
                          self->buffer_.consume(used);
                          self->ReadRequest(self->phaseStart_);
                      });
}

void Connection::ReadRequest(Clock::time_point since) {
    phaseStart_ = since;
    parser_.emplace();
    // The block is measured before it is parsed; the parser's own limit
    // only has to stay out of the way.
    parser_->header_limit(static_cast<std::uint32_t>(core_.limits.headerBytes + 8));
    // Checked once the header is known (and "none" compares as below any
    // length in this version of the parser).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Arm(phaseStart_ + core_.limits.headerDeadline);
    ScanHeader();
}

void Connection::ScanHeader() {
    // Blank lines before a request are allowed, and some clients send one
    // after a body.
    while (Bytes().starts_with("\r\n")) {
        buffer_.consume(2);
    }
    const std::string_view bytes = Bytes();
    core_.SetIdle(*this, bytes.empty());
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end > core_.limits.headerBytes) {
        if (bytes.size() > core_.limits.headerBytes) {
            return Refuse(431, "The request's header is too large.\n");
        }
        return ReadMore(&Connection::ScanHeader);
    }
    switch (CheckHeaderBlock(bytes.substr(0, end + 4), core_.limits)) {
        case Framing::TooLarge:
            return Refuse(431, "The request has too many header lines.\n");
        case Framing::Ambiguous:
            return Refuse(400, "The request's header is malformed.\n");
        case Framing::Fine:
            return ParseHeader(end + 4);
    }
}

void Connection::ParseHeader(std::size_t length) {
    beast::error_code error;
    const std::size_t used = parser_->put(asio::buffer(buffer_.data(), length), error);
    buffer_.consume(used);
    // "need more" once the header is done asks for the body.
    if ((error && error != bhttp::error::need_more) || !parser_->is_header_done()) {
        return Refuse(400, "The request's header is malformed.\n");
    }
    const auto& message = parser_->get();
    // A transfer coding other than chunked leaves the body's end unknown.
    if (message.count(bhttp::field::transfer_encoding) != 0 && !parser_->chunked()) {
        return Refuse(400, "The request's framing is not understood.\n");
    }
    const std::uint64_t declared = parser_->content_length().value_or(0);
    if (declared > core_.limits.bodyBytes) {
        // Refused before it is read.
        return Dispatch(static_cast<std::int64_t>(declared), false);
    }
    if (parser_->is_done()) {
        return Dispatch(-1, true);
    }
    parser_->body_limit(core_.limits.bodyBytes);
    if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(
            stream_, asio::buffer(kContinue),
            [self = shared_from_this()](beast::error_code failed, std::size_t) {
                if (failed) {
                    return self->Close();
                }
                self->ReadBody();
            });
    }
    ReadBody();
}

void Connection::ReadBody() {
    readingBody_ = true;
    phaseStart_ = Clock::now();
    bodyRead_ = 0;
    Arm(BodyDue());
    ReadBodySome();
}

void Connection::ReadBodySome() {
    if (parser_->is_done()) {
        return Dispatch(-1, true);
    }
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t length) {
            self->bodyRead_ += length;
            if (error == bhttp::error::body_limit) {
                // A chunked body that passed the limit: its size is not known.
                return self->Dispatch(static_cast<std::int64_t>(self->core_.limits.bodyBytes) + 1,
                                      false);
            }
            if (error && IsSocketEnd(error)) {
                return self->Close();
            }
            if (error) {
                return self->Refuse(400, "The request's body is malformed.\n");
            }
            self->ReadBodySome();
        });
}

// The minimum rate holds after the grace: by then, at least rate × (elapsed
// − grace) bytes must have come.
Clock::time_point Connection::BodyDue() const {
    const auto rate =
        static_cast<double>(std::max<std::size_t>(1, core_.limits.minBodyBytesPerSecond));
    return phaseStart_ + core_.limits.bodyGrace +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(static_cast<double>(bodyRead_) / rate));
}

void Connection::Arm(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!waiting_ || timer_.expiry() > deadline) {
        timer_.expires_at(deadline);
        Wait();
    }
}

void Connection::Wait() {
    waiting_ = true;
    timer_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error != asio::error::operation_aborted) {
            self->waiting_ = false;
            self->OnTimer();
        }
    });
}

void Connection::OnTimer() {
    if (closed_) {
        return;
    }
    if (readingBody_) {
        deadline_ = BodyDue();
    }
    if (Clock::now() >= deadline_) {
        return Close();
    }
    if (!waiting_ && deadline_ != Clock::time_point::max()) {
        timer_.expires_at(deadline_);
        Wait();
    }
}

void Connection::Dispatch(std::int64_t bodySize, bool keepAlive) {
    Disarm();
    readingBody_ = false;
    auto& message = parser_->get();
    keepAlive_ = keepAlive && message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    Request request{std::string(message.method_string()),
                    std::string(message.target()),
                    address_,
                    std::move(message.body()),
                    bodySize,
                    {}};
    if (bodySize < 0) {
        request.bodySize = static_cast<std::int64_t>(request.body.size());
    }
    for (const auto& field : message) {
        request.headers.emplace_back(field.name_string(), field.value());
    }
    Outcome outcome = core_.failure;
    try {
        outcome = core_.handler(std::move(request));
    } catch (...) {
    }
    if (auto* response = std::get_if<Response>(&outcome)) {
        return Answer(std::move(*response));
    }
    if (auto* deferred = std::get_if<DeferredJob>(&outcome)) {
        return Defer(std::move(*deferred));
    }
    asio::post(core_.workers, [self = shared_from_this(), job = std::get<Job>(std::move(outcome))] {
        Response response = self->core_.failure;
        try {
            response = job();
        } catch (...) {
        }
        asio::post(self->executor(), [self, response = std::move(response)]() mutable {
            self->Answer(std::move(response));
        });
    });
}

// The answer of a deferred job, posted to its connection's loop once:
// the first given, or the failure when none was.
class DeferredAnswer {
  public:
    DeferredAnswer(Core& core, std::shared_ptr<Connection> connection)
        : core_(core), connection_(std::move(connection)) {
        const std::lock_guard guard(core_.deferredLock);
        ++core_.deferred;
    }
    ~DeferredAnswer() {
        if (!given_) {
            Give(core_.failure);
        }
    }
    DeferredAnswer(const DeferredAnswer&) = delete;
    DeferredAnswer& operator=(const DeferredAnswer&) = delete;

    void Give(Response response) {
        if (given_.exchange(true)) {
            return;
        }
        {
            // Let go before the count falls, so that nothing of the server
            // is touched here after Run has returned.
            const std::shared_ptr<Connection> connection = std::move(connection_);
            asio::post(connection->executor(),
                       [connection, response = std::move(response)]() mutable {
                           connection->Answer(std::move(response));
                       });
        }
        const std::lock_guard guard(core_.deferredLock);
        if (--core_.deferred == 0) {
            core_.deferredDone.notify_all();
        }
    }

  private:
    Core& core_;
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> given_{false};
};

void Connection::Defer(DeferredJob job) {
    auto answer = std::make_shared<DeferredAnswer>(core_, shared_from_this());
    asio::post(core_.workers, [answer, job = std::move(job)]() mutable {
        // A job that throws before it hands the answer on is answered as
        // failed when the last copy of its answer goes.
        try {
            job([answer](Response response) { answer->Give(std::move(response)); });
        } catch (...) {
        }
    });
}

template <class Message>
void Connection::Fill(Message& message, const Response& response) const {
    message.set(bhttp::field::content_type, response.contentType);
    for (const auto& [name, value] : response.headers) {
        message.set(name, value);
    }
    message.keep_alive(keepAlive_);
}

void Connection::Answer(Response response) {
    if (closed_) {
        return;
    }
    if (response.pieces) {
        return AnswerInPieces(std::move(response));
    }
    answer_.emplace(static_cast<bhttp::status>(response.status), 11);
    Fill(*answer_, response);
    answer_->body() = std::move(response.body);
    answer_->prepare_payload();
    if (head_) {
        answer_->body().clear();
    }
    Arm(Clock::now() + kWriteDeadline);
    bhttp::async_write(stream_, *answer_,
                       [self = shared_from_this()](beast::error_code error, std::size_t) {
                           if (error) {
                               return self->Close();
                           }
                           self->Answered();
                       });
}

void Connection::AnswerInPieces(Response response) {
    chunkedHead_.emplace(static_cast<bhttp::status>(response.status), 11);
    Fill(*chunkedHead_, response);
    chunkedHead_->chunked(true);
    pieces_ = std::move(response.pieces);
    serializer_.emplace(*chunkedHead_);
    Arm(Clock::now() + kWriteDeadline);
    bhttp::async_write_header(stream_, *serializer_,
                              [self = shared_from_this()](beast::error_code error, std::size_t) {
                                  if (error) {
                                      return self->Close();
                                  }
                                  if (self->head_) {
                                      return self->Answered();
                                  }
                                  self->NextPiece();
                              });
}

void Connection::NextPiece() {
    asio::post(core_.workers, [self = shared_from_this()] {
        std::optional<std::string> piece;
        bool failed = false;
        try {
            piece = self->pieces_();
        } catch (...) {
            failed = true;
        }
        asio::post(self->executor(), [self, piece = std::move(piece), failed]() mutable {
            self->SendPiece(std::move(piece), failed);
        });
    });
}

void Connection::SendPiece(std::optional<std::string> piece, bool failed) {
    if (closed_ || failed) {
        // The status has gone out: a cut connection is all that can tell.
        return Close();
    }
    Arm(Clock::now() + kWriteDeadline);
    const auto then = [self = shared_from_this(), last = !piece](beast::error_code error,
                                                                 std::size_t) {
        if (error) {
            return self->Close();
        }
        return last ? self->Answered() : self->NextPiece();
    };
    if (!piece) {
        return asio::async_write(stream_, bhttp::make_chunk_last(), then);
    }
    if (piece->empty()) {
        // An empty chunk would end the body.
        return NextPiece();
    }
    piece_ = std::move(*piece);
    asio::async_write(stream_, bhttp::make_chunk(asio::buffer(piece_)), then);
}

void Connection::Answered() {
    answer_.reset();
    serializer_.reset();
    chunkedHead_.reset();
    pieces_ = nullptr;
    if (keepAlive_) {
        // What is left in the buffer is the next pipelined request.
        return ReadRequest(Clock::now());
    }
    Linger();
}

void Connection::Refuse(int status, std::string text) {
    Disarm();
    readingBody_ = false;
    keepAlive_ = false;
    head_ = false;
    Answer(Plain(status, std::move(text)));
}

void Connection::Linger() {
    Arm(Clock::now() + kLinger);
    if (stream_.Encrypted()) {
        // The close_notify goes out first; OpenSSL then gives up at the
        // client's next record, which the drain throws away unread.
        return stream_.Shutdown([self = shared_from_this()](beast::error_code) {
            if (!self->closed_) {
                self->EndSending();
            }
        });
    }
    EndSending();
}

void Connection::EndSending() {
    beast::error_code ignored;
    stream_.Tcp().shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
}

void Connection::Drain() {
    stream_.Tcp().async_read_some(
        asio::buffer(drain_), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                return self->Close();
            }
            self->Drain();
        });
}

void Connection::Close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    stream_.Tcp().close(ignored);
    core_.Leave(*this);
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (beast::iequals(field, beast::string_view(name.data(), name.size()))) {
            return value;
        }
    }
    return std::nullopt;
}

struct Server::Impl : Core {
    using Core::Core;

    void Accept();

    tcp::acceptor acceptor{loops.front()};
    asio::steady_timer pause{loops.front()};
    std::size_t nextLoop = 0;  // where the next connection goes
};

void Server::Impl::Accept() {
    auto& loop = loops[nextLoop++ % loops.size()];
    acceptor.async_accept(loop.get_executor(), [this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors, most likely: wait for some to close.
            pause.expires_after(kAcceptPause);
            return pause.async_wait([this](beast::error_code) { Accept(); });
        }
        beast::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        std::string address = remote.address().to_string();
        if (!ignored && Admit(address)) {
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection =
                std::make_shared<Connection>(*this, std::move(socket), std::move(address), Tls());
            asio::dispatch(connection->executor(), [connection] { connection->Start(); });
        }
        Accept();
    });
}

Server::Server(Handler handler, Response failure, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(failure), limits)) {}

Server::~Server() = default;

int Server::Bind(const std::string& host, int port) {
    beast::error_code error;
    tcp::resolver resolver(impl_->loops.front());
    const auto found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, error);
    if (!error && !found.empty()) {
        const tcp::endpoint endpoint = found.begin()->endpoint();
        auto& acceptor = impl_->acceptor;
        acceptor.open(endpoint.protocol(), error);
        if (!error) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            acceptor.bind(endpoint, error);
        }
        if (!error) {
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        }
    }
    if (error || found.empty()) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    return impl_->acceptor.local_endpoint().port();
}

void Server::Run() {
    impl_->Accept();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
        threads.emplace_back([this, i] {
            // So that a profile or top tells the loops from the workers.
            pthread_setname_np(pthread_self(), "uninst-loop");
            impl_->loops[i].run();
        });
    }
    impl_->loops.front().run();
    for (auto& thread : threads) {
        thread.join();
    }
    impl_->workers.join();
    std::unique_lock lock(impl_->deferredLock);
    impl_->deferredDone.wait(lock, [this] { return impl_->deferred == 0; });
}

void Server::UseTls(const std::string& certificate, const std::string& key) {
    auto tls = LoadTls(certificate, key);
    const std::lock_guard guard(impl_->lock);
    impl_->tls = std::move(tls);
}

std::size_t Server::OpenConnections() const {
    const std::lock_guard guard(impl_->lock);
    return impl_->open;
}

void Server::Stop() {
    for (auto& loop : impl_->loops) {
        loop.stop();
    }
}

}  // namespace collector::http
