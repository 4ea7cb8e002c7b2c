// The collector over HTTPS, through the real server and the real program:
// certificates made here by the openssl command (an authority, an
// intermediate, and leaves for 127.0.0.1 told apart by their serials),
// clients that trust only the authority, the layer's limits over TLS, and a
// renewed certificate loaded while connections stay open.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "tests/collector/collector_test_support.h"
#include "tests/common/run_quietly.h"

namespace collector_test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kSurvey = "/survey1001?token=demo-token";
const fs::path kShippedSurveys = fs::path(UNINST_SOURCE_DIR) / "collector/surveys";
// Long enough for any answer here; a connection still open after it is
// taken as never closed.
constexpr auto kGenerous = std::chrono::seconds(20);

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool Openssl(std::vector<std::string> words) {
    words.insert(words.begin(), "openssl");
    return testing_support::RunQuietly(std::move(words));
}

// An authority and an intermediate under it, in a folder of their own; the
// leaves they issue are signed by the intermediate, so a client that trusts
// the authority alone accepts them only when the server sends the chain.
class Authority {
  public:
    Authority() {
        Write(Path("openssl.cnf"),
              "[req]\ndistinguished_name = dn\n[dn]\n"
              "[ca]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign\n"
              "[leaf]\nbasicConstraints = CA:false\nsubjectAltName = IP:127.0.0.1\n"
              "extendedKeyUsage = serverAuth\n");
        EXPECT_TRUE(Openssl({"req", "-config", Path("openssl.cnf"), "-x509", "-newkey", "ec",
                             "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                             Path("root.key"), "-out", Path("root.pem"), "-days", "2", "-subj",
                             "/CN=uninst test authority", "-extensions", "ca"}));
        Sign("intermediate", "root", 100, "ca");
    }

    // A leaf for 127.0.0.1 with `serial`: its chain file (the leaf, then the
    // intermediate) and its key file.
    void Issue(long serial, const fs::path& chain, const fs::path& key) const {
        const std::string name = "leaf" + std::to_string(serial);
        Sign(name, "intermediate", serial, "leaf");
        Write(chain, ReadFile(Path(name + ".pem")) + ReadFile(Path("intermediate.pem")));
        fs::copy_file(Path(name + ".key"), key, fs::copy_options::overwrite_existing);
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
    std::string root() const { return Path("root.pem"); }

  private:
    void Sign(const std::string& name, const std::string& issuer, long serial,
              const std::string& extensions) const {
        EXPECT_TRUE(Openssl({"req", "-config", Path("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-nodes", "-keyout", Path(name + ".key"),
                             "-out", Path(name + ".csr"), "-subj", "/CN=" + name}));
        EXPECT_TRUE(Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA",
                             Path(issuer + ".pem"), "-CAkey", Path(issuer + ".key"), "-set_serial",
                             std::to_string(serial), "-days", "2", "-extfile", Path("openssl.cnf"),
                             "-extensions", extensions, "-out", Path(name + ".pem")}));
    }

    TempDir dir_;
};

// A client on one connection from `from`, trusting the authority only.
// Each step waits at most kGenerous; nothing of it is on the server's side.
class Client {
  public:
    Client(int port, const std::string& trusted, const char* from = "127.0.0.1")
        : stream_(io_, context_) {
        context_.set_verify_mode(ssl::verify_peer);
        context_.load_verify_file(trusted);
        stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        auto& socket = stream_.next_layer();
        socket.open(tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }

    // Bounds the versions this client offers (TLS1_1_VERSION…).
    void Versions(int lowest, int highest) {
        SSL_set_min_proto_version(stream_.native_handle(), lowest);
        SSL_set_max_proto_version(stream_.native_handle(), highest);
        // Old versions are off at OpenSSL's default security level.
        SSL_set_cipher_list(stream_.native_handle(), "DEFAULT:@SECLEVEL=0");
    }

    boost::system::error_code Handshake() {
        const auto error =
            Wait([&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
        encrypted_ = !error;
        return error;
    }

    // The serial number of the certificate the server sent; -1 without one.
    long Serial() {
        X509* certificate = SSL_get1_peer_certificate(stream_.native_handle());
        if (certificate == nullptr) {
            return -1;
        }
        const long serial = ASN1_INTEGER_get(X509_get_serialNumber(certificate));
        X509_free(certificate);
        return serial;
    }

    // Over TLS once the handshake is done, else as plain TCP.
    void Send(const std::string& bytes) {
        Wait([&](auto done) {
            if (encrypted_) {
                asio::async_write(stream_, asio::buffer(bytes), done);
            } else {
                asio::async_write(stream_.next_layer(), asio::buffer(bytes), done);
            }
        });
    }

    void HalfClose() {
        boost::system::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Reads until the server closes the connection; false when it did not
    // within kGenerous.
    bool ReadToEnd(std::string& text) {
        for (;;) {
            const auto error = ReadSome(text);
            if (error) {
                return error != asio::error::timed_out;
            }
        }
    }

    // Reads until `text` holds a whole answer to a GET (its Content-Length
    // body); false when the connection ends first.
    bool ReadAnswer(std::string& text) {
        for (;;) {
            const auto end = text.find("\r\n\r\n");
            const auto length = text.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos &&
                text.size() >= end + 4 + std::stoul(text.substr(length + 16))) {
                return true;
            }
            if (ReadSome(text)) {
                return false;
            }
        }
    }

    // Sends `piece` every 100 ms until the server closes the connection;
    // false when it had not within kGenerous.
    bool TrickleUntilClosed(const std::string& piece) {
        asio::steady_timer timer(io_);
        bool stop = false;
        std::function<void()> next = [&] {
            timer.expires_after(std::chrono::milliseconds(100));
            timer.async_wait([&](boost::system::error_code error) {
                if (!error && !stop) {
                    asio::async_write(stream_, asio::buffer(piece),
                                      [&](boost::system::error_code failed, std::size_t) {
                                          if (!failed && !stop) {
                                              next();
                                          }
                                      });
                }
            });
        };
        next();
        std::string ignored;
        const bool closed = ReadToEnd(ignored);
        stop = true;
        timer.cancel();
        io_.restart();
        io_.run();
        return closed;
    }

  private:
    boost::system::error_code ReadSome(std::string& text) {
        char buffer[4096];
        std::size_t got = 0;
        const auto error = Wait([&](auto done) {
            const auto then = [&got, done](boost::system::error_code e, std::size_t n) {
                got = n;
                done(e);
            };
            if (encrypted_) {
                stream_.async_read_some(asio::buffer(buffer), then);
            } else {
                stream_.next_layer().async_read_some(asio::buffer(buffer), then);
            }
        });
        text.append(buffer, got);
        return error;
    }

    // Starts an operation with a completion `done` and runs it to its end,
    // or cancels it after kGenerous (timed_out).
    template <class Start>
    boost::system::error_code Wait(Start start) {
        boost::system::error_code result = asio::error::timed_out;
        bool finished = false;
        start([&](boost::system::error_code error, auto&&...) {
            result = error;
            finished = true;
        });
        // One handler at a time: other work (a trickle) may go on after it.
        const auto until = std::chrono::steady_clock::now() + kGenerous;
        io_.restart();
        while (!finished && io_.run_one_until(until) > 0) {
        }
        if (!finished) {
            boost::system::error_code ignored;
            stream_.next_layer().cancel(ignored);
            io_.restart();
            while (!finished && io_.run_one() > 0) {
            }
            result = asio::error::timed_out;
        }
        return result;
    }

    asio::io_context io_;
    ssl::context context_{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream_;
    bool encrypted_ = false;
};

std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

// Reports of distinct codes are distinct bodies, each stored.
std::string Report(const std::string& code) {
    const std::string body = "code=" + code + "&info=" + UrlEncode(EventInfo());
    return "POST " + std::string(collector::kEventPath) +
           " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The serial that a new connection to `port` is shown.
long SerialOnANewConnection(int port, const std::string& trusted) {
    Client client(port, trusted);
    EXPECT_FALSE(client.Handshake());
    return client.Serial();
}

// A keep-alive request on `client`'s connection; its status, 0 for none.
int AskOnTheSameConnection(Client& client) {
    client.Send(Get(kSurvey));
    std::string answer;
    if (!client.ReadAnswer(answer)) {
        return 0;
    }
    const auto statuses = Statuses(answer);
    return statuses.size() == 1 ? statuses.front() : 0;
}

class Https : public testing::Test {
  protected:
    Https() { authority_.Issue(1, chain_, key_); }

    static collector::http::Limits Limits() {
        collector::http::Limits limits = TestLimits();
        limits.headerDeadline = std::chrono::seconds(1);
        limits.bodyGrace = std::chrono::seconds(1);
        return limits;
    }
    // Deadlines longer than any wait here, for connections kept open.
    static collector::http::Limits Patient() {
        collector::http::Limits limits = TestLimits();
        limits.headerDeadline = std::chrono::seconds(3) * kGenerous.count();
        return limits;
    }
    Place Tls(bool adminApart = false) const {
        return {.adminApart = adminApart, .tls = {{chain_.string(), key_.string()}}};
    }
    std::string Database() const { return (dir_.path() / "stats.sqlite").string(); }

    TempDir dir_;
    Authority authority_;
    fs::path chain_ = dir_.path() / "chain.pem";
    fs::path key_ = dir_.path() / "key.pem";
};

TEST_F(Https, TheChainIsTrustedByTheUninstallersTransportAndTheAdminAddressStaysPlain) {
    RunningCollector collector(Database(), kShippedSurveys, Limits(), Tls(true));
    ASSERT_TRUE(collector.Url().starts_with("https://127.0.0.1:"));
    // The transport trusts the authority alone.
    const ScopedEnv certFile("SSL_CERT_FILE", authority_.root().c_str());
    const ScopedEnv certFolder("SSL_CERT_DIR", nullptr);
    const Answer stored =
        Post(collector.Url(collector::kEventPath), "code=12040000&info=" + UrlEncode(EventInfo()));
    EXPECT_EQ(stored.curlCode, 0);
    EXPECT_EQ(stored.json["error"], 0) << stored.body;
    EXPECT_EQ(Rows(collector.store(), collector::Listing::Requests).size(), 1u);
    EXPECT_EQ(GetStatus(collector.AdminUrl("/healthz")).code, 200);
}

TEST_F(Https, ALoginOverHttpsGetsASecureCookieThatServesThePage) {
    RunningCollector collector(Database(), kShippedSurveys, Limits(), Tls());
    collector.accounts().AddUser("alice", "correct horse battery staple");
    const std::string form = "name=alice&password=" + UrlEncode("correct horse battery staple");
    Client client(collector.port(), authority_.root());
    ASSERT_FALSE(client.Handshake());
    client.Send(
        "POST /login HTTP/1.1\r\nHost: h\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    std::string login;
    ASSERT_TRUE(client.ReadAnswer(login));
    EXPECT_EQ(Statuses(login), std::vector<int>{200}) << login;
    const auto at = login.find("uninst_session=");
    ASSERT_NE(at, std::string::npos) << login;
    const std::string setCookie = login.substr(at, login.find("\r\n", at) - at);
    EXPECT_NE(setCookie.find("; Secure"), std::string::npos) << setCookie;
    client.Send(
        Get("/api/summary", "Cookie: " + setCookie.substr(0, setCookie.find(';')) + "\r\n"));
    std::string summary;
    ASSERT_TRUE(client.ReadAnswer(summary));
    EXPECT_EQ(Statuses(summary), std::vector<int>{200}) << summary.substr(0, 400);
}

TEST_F(Https, OnlyTls12AndLaterAreSpoken) {
    RunningCollector collector(Database(), kShippedSurveys, Limits(), Tls());
    const struct {
        const char* name;
        int lowest, highest;
        bool accepted;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true},
        {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
        {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(collector.port(), authority_.root());
        client.Versions(c.lowest, c.highest);
        ASSERT_EQ(!client.Handshake(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(client.Serial(), 1);
            EXPECT_EQ(AskOnTheSameConnection(client), 200);
        }
    }
}

TEST_F(Https, PlainHttpIsToldToUseHttpsAndClosed) {
    RunningCollector collector(Database(), kShippedSurveys, Limits(), Tls());
    Client plain(collector.port(), authority_.root());
    plain.Send(Get(kSurvey) + Get(kSurvey));
    std::string answer;
    EXPECT_TRUE(plain.ReadToEnd(answer));
    EXPECT_EQ(Statuses(answer), std::vector<int>{400}) << answer;
    EXPECT_NE(answer.find("HTTPS"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(SerialOnANewConnection(collector.port(), authority_.root()), 1);
}

TEST_F(Https, FramingPipeliningAndHalfCloseHoldOverTls) {
    RunningCollector collector(Database(), kShippedSurveys, Limits(), Tls());
    const std::string close = "Connection: close\r\n";
    const std::string hidden = Report("12990201") + Get("/api/requests");
    const struct {
        const char* name;
        std::string bytes;
        std::vector<int> statuses;
        bool halfClose = false;
    } cases[] = {
        {"pipelined, in order",
         Report("12040000") + Get("/nothing") + Report("12050000") + Get(kSurvey, close),
         {200, 404, 200, 200}},
        {"half-closed after its request", Report("12060000"), {200}, true},
        {"a refused framing hides nothing",
         "POST " + std::string(collector::kEventPath) +
             " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + hidden,
         {400}},
        {"header over 16 KiB",
         Get(kSurvey, "X-Long: " + std::string(16 * 1024, 'y') + "\r\n") + hidden,
         {431}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(collector.port(), authority_.root());
        ASSERT_FALSE(client.Handshake());
        client.Send(c.bytes);
        if (c.halfClose) {
            client.HalfClose();
        }
        std::string text;
        EXPECT_TRUE(client.ReadToEnd(text));
        EXPECT_EQ(Statuses(text), c.statuses) << text.substr(0, 400);
    }
    EXPECT_EQ(Rows(collector.store(), collector::Listing::Requests).size(), 3u);
}

TEST_F(Https, SlowHandshakesAndSlowRequestsAreCutAndHonestClientsServed) {
    RunningCollector collector(Database(), kShippedSurveys, Limits(), Tls());
    const int port = collector.port();
    // A handshake never begun, one begun and left (a record header and a
    // byte of a ClientHello), and a header and a body trickled after a
    // finished handshake, a line or a byte at a time.
    std::vector<std::thread> slow;
    std::atomic<int> cut{0};
    const auto run = [&](std::function<bool()> client) {
        slow.emplace_back([&cut, client = std::move(client)] { cut += client() ? 1 : 0; });
    };
    run([&] {
        Client silent(port, authority_.root());
        std::string text;
        return silent.ReadToEnd(text) && text.empty();
    });
    run([&] {
        Client halfway(port, authority_.root());
        halfway.Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
        std::string text;
        return halfway.ReadToEnd(text) && text.empty();
    });
    run([&] {
        Client header(port, authority_.root());
        return !header.Handshake() && (header.Send("GET / HTTP/1.1\r\n"), true) &&
               header.TrickleUntilClosed("X-Slow: y\r\n");
    });
    run([&] {
        Client body(port, authority_.root());
        return !body.Handshake() &&
               (body.Send("POST " + std::string(collector::kEventPath) +
                          " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"),
                true) &&
               body.TrickleUntilClosed("x");
    });
    Client honest(port, authority_.root());
    ASSERT_FALSE(honest.Handshake());
    EXPECT_EQ(AskOnTheSameConnection(honest), 200);
    for (auto& thread : slow) {
        thread.join();
    }
    EXPECT_EQ(cut, 4);
}

TEST_F(Https, CapsCountConnectionsInHandshakeAndTheIdleOnesGoFirst) {
    // A connection closed here was closed by a cap.
    collector::http::Limits limits = Patient();
    limits.connections = 8;
    limits.connectionsPerAddress = 4;
    RunningCollector collector(Database(), kShippedSurveys, limits, Tls());
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(
            std::make_unique<Client>(collector.port(), authority_.root(), "127.0.0.2"));
    }
    // Once an honest client is answered, the server has counted them all.
    Client first(collector.port(), authority_.root());
    ASSERT_FALSE(first.Handshake());
    EXPECT_EQ(AskOnTheSameConnection(first), 200);
    Client overCap(collector.port(), authority_.root(), "127.0.0.2");
    EXPECT_TRUE(overCap.Handshake());
    // Full with the honest one: the oldest that never began its handshake
    // makes room for the newcomer.
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(
            std::make_unique<Client>(collector.port(), authority_.root(), "127.0.0.3"));
    }
    Client newcomer(collector.port(), authority_.root(), "127.0.0.4");
    ASSERT_FALSE(newcomer.Handshake());
    EXPECT_EQ(AskOnTheSameConnection(newcomer), 200);
    std::string text;
    EXPECT_TRUE(waiting.front()->ReadToEnd(text));
    EXPECT_EQ(AskOnTheSameConnection(first), 200);
}

// Files that cannot serve, each made from good ones; what the refusal
// must name.
struct Breakage {
    const char* name;
    std::function<void(const Authority&, const fs::path& chain, const fs::path& key)> make;
    bool namesChain;  // else the key
    const char* says;
};

std::vector<Breakage> Breakages() {
    return {
        {"no certificate file",
         [](const Authority&, const fs::path& chain, const fs::path&) { fs::remove(chain); }, true,
         "No such file"},
        {"no PEM in the certificate",
         [](const Authority&, const fs::path& chain, const fs::path&) {
             Write(chain, "not a certificate\n");
         },
         true, "no PEM certificate"},
        {"an empty key",
         [](const Authority&, const fs::path&, const fs::path& key) { Write(key, ""); }, false,
         "no unencrypted PEM private key"},
        {"an encrypted key",
         [](const Authority&, const fs::path&, const fs::path& key) {
             const std::string plain = key.string() + ".plain";
             fs::rename(key, plain);
             EXPECT_TRUE(Openssl({"pkey", "-in", plain, "-aes256", "-passout", "pass:secret",
                                  "-out", key.string()}));
         },
         false, "no unencrypted PEM private key"},
        {"the key of another certificate",
         [](const Authority& authority, const fs::path& chain, const fs::path& key) {
             authority.Issue(99, chain.string() + ".other", key);
         },
         false, "does not match"},
    };
}

// The message of what `work` threw; empty when it threw nothing.
std::string Refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST_F(Https, BadFilesStopTheStartWithTheFileNamed) {
    for (const auto& breakage : Breakages()) {
        SCOPED_TRACE(breakage.name);
        authority_.Issue(1, chain_, key_);
        breakage.make(authority_, chain_, key_);
        const std::string refusal = Refusal(
            [&] { const RunningCollector started(Database(), kShippedSurveys, Limits(), Tls()); });
        EXPECT_NE(refusal.find((breakage.namesChain ? chain_ : key_).string()), std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find(breakage.says), std::string::npos) << refusal;
    }
}

TEST_F(Https, AReloadServesNewConnectionsTheRenewedCertificateAndKeepsTheOpenOnes) {
    // The open connection waits between its requests while files are made.
    RunningCollector collector(Database(), kShippedSurveys, Patient(), Tls());
    Client open(collector.port(), authority_.root());
    ASSERT_FALSE(open.Handshake());
    EXPECT_EQ(AskOnTheSameConnection(open), 200);
    authority_.Issue(2, chain_, key_);
    collector.server().ReloadTls();
    EXPECT_EQ(SerialOnANewConnection(collector.port(), authority_.root()), 2);
    EXPECT_EQ(AskOnTheSameConnection(open), 200);
    EXPECT_EQ(open.Serial(), 1);
    for (const auto& breakage : Breakages()) {
        SCOPED_TRACE(breakage.name);
        authority_.Issue(3, chain_, key_);
        breakage.make(authority_, chain_, key_);
        const std::string refusal = Refusal([&] { collector.server().ReloadTls(); });
        EXPECT_NE(refusal.find((breakage.namesChain ? chain_ : key_).string()), std::string::npos)
            << refusal;
        EXPECT_EQ(SerialOnANewConnection(collector.port(), authority_.root()), 2);
    }
    EXPECT_EQ(AskOnTheSameConnection(open), 200);
}

// What a new connection is shown once the program has taken its signal:
// it is handled on a thread of its own, so a few connections may come
// before.
long SerialOnceChanged(int port, const std::string& trusted, long before) {
    long serial = before;
    for (int i = 0; i < 100 && serial == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        serial = SerialOnANewConnection(port, trusted);
    }
    return serial;
}

TEST_F(Https, TheProgramReloadsOnSighupAndSaysWhyAReloadFailed) {
    // A key that every user may read is warned of, not refused.
    fs::permissions(key_, fs::perms::others_read, fs::perm_options::add);
    // The renewal is made beforehand: the open connection must not wait
    // long enough between its requests for the program's header deadline.
    const fs::path renewedChain = dir_.path() / "renewed.pem";
    const fs::path renewedKey = dir_.path() / "renewed.key";
    authority_.Issue(2, renewedChain, renewedKey);
    const fs::path errors = dir_.path() / "errors.txt";
    CollectorProcess program(
        {"--database", Database(), "--tls-cert", chain_.string(), "--tls-key", key_.string()}, {},
        errors);
    Client open(program.port(), authority_.root());
    ASSERT_FALSE(open.Handshake());
    EXPECT_EQ(open.Serial(), 1);
    EXPECT_EQ(AskOnTheSameConnection(open), 200);

    fs::rename(renewedChain, chain_);
    fs::rename(renewedKey, key_);
    kill(program.pid(), SIGHUP);
    EXPECT_EQ(SerialOnceChanged(program.port(), authority_.root(), 1), 2);
    EXPECT_EQ(AskOnTheSameConnection(open), 200);

    Write(chain_, "not a certificate\n");
    kill(program.pid(), SIGHUP);
    for (int i = 0; i < 100 && ReadFile(errors).find("stays") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string said = ReadFile(errors);
    EXPECT_NE(said.find(chain_.string() + " holds no PEM certificate"), std::string::npos) << said;
    EXPECT_NE(said.find("the certificate in use stays"), std::string::npos) << said;
    EXPECT_NE(said.find("every user may read the TLS key " + key_.string()), std::string::npos)
        << said;
    EXPECT_EQ(SerialOnANewConnection(program.port(), authority_.root()), 2);
    EXPECT_EQ(AskOnTheSameConnection(open), 200);
    const int status = program.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Https, TheProgramRefusesToStartWithoutBothGoodFiles) {
    const std::string missing = (dir_.path() / "missing.pem").string();
    const struct {
        const char* name;
        std::vector<std::string> tls;
        int status;
        std::string says;
    } cases[] = {
        {"a certificate without a key", {"--tls-cert", chain_.string()}, 2, "go together"},
        {"a key without a certificate", {"--tls-key", key_.string()}, 2, "go together"},
        {"a missing key",
         {"--tls-cert", chain_.string(), "--tls-key", missing},
         1,
         "cannot read the TLS key " + missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--database", Database(), "--listen", "127.0.0.1:0"};
        arguments.insert(arguments.end(), c.tls.begin(), c.tls.end());
        const auto [status, output] = RunCollector(arguments);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace collector_test
