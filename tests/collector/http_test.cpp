// The collector's HTTP layer against hostile and unusual clients, through
// raw sockets on loopback: refused framings close the connection so that
// nothing hidden behind them is served, pipelined and half-closed requests
// are answered, slow clients are cut, and the caps on connections hold.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collector/sql.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"
#include "tests/statistics/statistics_test_support.h"

namespace collector_test {
namespace {

using collector::Listing;
using testing_support::TempDir;

const std::filesystem::path kShippedSurveys =
    std::filesystem::path(UNINST_SOURCE_DIR) / "collector/surveys";
const std::string kEvent(collector::kEventPath);
// Long enough for any answer here; a connection still open after it is
// taken as never closed.
constexpr int kGenerousSeconds = 20;

// A blocking socket from `from` (a loopback address) to the collector.
int Connect(int port, const char* from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    const timeval timeout{kGenerousSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// True when the server closed the connection (rather than the wait ending).
bool ReadToEnd(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return got == 0 || errno == ECONNRESET;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

struct Exchange {
    std::vector<int> statuses;  // of every answer, in order
    bool closed = false;
    std::string text;
};

Exchange Talk(int port, const std::string& bytes, bool halfClose) {
    const int fd = Connect(port);
    SendAll(fd, bytes);
    if (halfClose) {
        shutdown(fd, SHUT_WR);
    }
    Exchange exchange;
    exchange.closed = ReadToEnd(fd, exchange.text);
    close(fd);
    exchange.statuses = Statuses(exchange.text);
    return exchange;
}

// Reports of distinct sessions are distinct reports; the same body again
// is stored once.
std::string ReportBody(const std::string& session = "S1") {
    return "code=12040000&info=" +
           UrlEncode(
               "{\"Mac\":\"00-1a-2b-3c-4d-5e\",\"MachId\":\"341A3D094D92CDAB\","
               "\"OS\":\"1000640\",\"Sessionid\":\"" +
               session + "\"" + statistics_test::kFragment + "}");
}

std::string Post(const std::string& body, const std::string& extra = "") {
    return "POST " + kEvent + " HTTP/1.1\r\nHost: h\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

const std::string kSurvey = "/survey1001?token=demo-token";
constexpr char kNul[] = "X-Nul: a\0b\r\n";

std::string Hex(std::size_t number) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, number, 16).ptr;
    return std::string(digits, end);
}

std::string Lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "X-Line-" + std::to_string(i) + ": y\r\n";
    }
    return lines;
}

// Runs each case on a connection of its own, all at once.
template <class Case>
std::vector<Exchange> TalkAll(int port, const std::vector<Case>& cases) {
    std::vector<std::future<Exchange>> running;
    for (const auto& c : cases) {
        running.push_back(
            std::async(std::launch::async, [&] { return Talk(port, c.bytes, c.halfClose); }));
    }
    std::vector<Exchange> exchanges;
    for (auto& exchange : running) {
        exchanges.push_back(exchange.get());
    }
    return exchanges;
}

class Http : public testing::Test {
  protected:
    Http() : collector_((dir_.path() / "stats.sqlite").string(), kShippedSurveys, Limits()) {}
    static collector::http::Limits Limits() {
        collector::http::Limits limits = TestLimits();
        limits.headerDeadline = std::chrono::seconds(1);
        limits.bodyGrace = std::chrono::seconds(1);
        return limits;
    }

    TempDir dir_;
    RunningCollector collector_;
};

TEST_F(Http, ARefusedFramingIsAnsweredAndNothingBehindItIsServed) {
    // Served if the connection were read on after the refusal: a report,
    // and a listing that the loopback rule and a proxy's login guard.
    const std::string hidden = Post(ReportBody()) + Get("/api/requests");
    const std::string chunked =
        "POST " + kEvent + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        int status;
        bool halfClose = false;
    } cases[] = {
        {"chunked body over 1 MiB",
         chunked + "100000\r\n" + std::string(collector::kMaxBodyBytes, 'a') + "\r\n1\r\nb\r\n" +
             hidden,
         413},
        {"declared body over 1 MiB",
         "POST " + kEvent + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n" + hidden,
         413},
        {"bad chunk size", chunked + "zz\r\n" + hidden, 400},
        {"Content-Length with Transfer-Encoding",
         Post("0\r\n\r\n", "Transfer-Encoding: chunked\r\n") + hidden, 400},
        {"two Content-Length values", Post("", "Content-Length: 5\r\n") + hidden, 400},
        {"a transfer coding that is not chunked",
         "POST " + kEvent + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden,
         400},
        {"header line without a colon", Get(kSurvey, "X-Broken\r\n") + hidden, 400},
        {"folded header line", Get(kSurvey, "X-Folded: a\r\n b\r\n") + hidden, 400},
        {"NUL in a header", Get(kSurvey, std::string(kNul, sizeof kNul - 1)) + hidden, 400},
        {"bare line feed in a header", Get(kSurvey, "X-Lf: a\nb\r\n") + hidden, 400},
        {"101 header lines", Get(kSurvey, Lines(100)) + hidden, 431},
        {"header over 16 KiB",
         Get(kSurvey, "X-Long: " + std::string(16 * 1024, 'y') + "\r\n") + hidden, 431},
        {"refused and half-closed", chunked + "zz\r\n" + hidden, 400, true},
    };
    const auto exchanges =
        TalkAll(collector_.port(), std::vector(std::begin(cases), std::end(cases)));
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(exchanges[i].statuses, std::vector<int>{cases[i].status})
            << exchanges[i].text.substr(0, 400);
        EXPECT_TRUE(exchanges[i].closed);
        EXPECT_NE(exchanges[i].text.find("Connection: close"), std::string::npos);
    }
    EXPECT_TRUE(Rows(collector_.store(), Listing::Requests).empty());
    // The two bodies over the limit are kept as refused, as far as read.
    EXPECT_EQ(Rows(collector_.store(), Listing::Rejects).size(), 2u);
}

TEST_F(Http, PipelinedHalfClosedAndBoundaryRequestsAreAllAnswered) {
    int sessions = 0;
    const auto report = [&] { return ReportBody("S" + std::to_string(++sessions)); };
    const std::string close = "Connection: close\r\n";
    const std::string chunked = report();
    const std::string chunkedReport = "POST " + kEvent +
                                      " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      Hex(chunked.size()) + "\r\n" + chunked + "\r\n0\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        std::vector<int> statuses;
        bool halfClose = false;
        int stored = 0;
    } cases[] = {
        {"four pipelined, in order",
         Post(report()) + Get("/nothing") + Post(report()) + Get(kSurvey, close),
         {200, 404, 200, 200},
         false,
         2},
        {"half-closed after its request", Post(report()), {200}, true, 1},
        {"pipelined, then half-closed", Post(report()) + Get(kSurvey), {200, 200}, true, 1},
        {"a chunked report, then a request",
         chunkedReport + Get(kSurvey, close),
         {200, 200},
         false,
         1},
        {"100 header lines", Get(kSurvey, Lines(98) + close), {200}},
        {"a blank line between requests",
         Post(report()) + "\r\n" + Get(kSurvey, close),
         {200, 200},
         false,
         1},
        {"a refused form keeps the connection", Post("code=1") + Get(kSurvey, close), {400, 200}},
    };
    const auto exchanges =
        TalkAll(collector_.port(), std::vector(std::begin(cases), std::end(cases)));
    std::size_t stored = 0;
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(exchanges[i].statuses, cases[i].statuses) << exchanges[i].text.substr(0, 400);
        EXPECT_TRUE(exchanges[i].closed);
        stored += static_cast<std::size_t>(cases[i].stored);
    }
    EXPECT_EQ(Rows(collector_.store(), Listing::Requests).size(), stored);
}

// Whether the server has closed `fd`: a read that ends, not one that waits.
bool ClosedByServer(int fd) {
    std::string ignored;
    return ReadToEnd(fd, ignored);
}

TEST_F(Http, SlowClientsAreCutAndHonestOnesStillServed) {
    // One trickles its header, one its body, a line or a byte at a time,
    // each well within the idle time a per-read time-out would allow.
    const int header = Connect(collector_.port());
    const int body = Connect(collector_.port());
    SendAll(header, "GET / HTTP/1.1\r\n");
    SendAll(body, "POST " + kEvent + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done) {
            SendAll(header, "X-Slow: y\r\n");
            SendAll(body, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_EQ(Talk(collector_.port(), Get(kSurvey, "Connection: close\r\n"), false).statuses,
              std::vector<int>{200});
    EXPECT_TRUE(ClosedByServer(header));
    EXPECT_TRUE(ClosedByServer(body));
    done = true;
    trickler.join();
    close(header);
    close(body);
}

TEST(HttpCaps, OneAddressHoldsNoMoreThanItsShareAndIdleConnectionsGoFirst) {
    TempDir dir;
    collector::http::Limits limits = TestLimits();
    limits.connections = 64;
    limits.connectionsPerAddress = 8;
    // Longer than any wait here: a connection closed here was closed by a cap.
    limits.headerDeadline = std::chrono::seconds(3 * kGenerousSeconds);
    RunningCollector collector((dir.path() / "stats.sqlite").string(), kShippedSurveys, limits);
    // Idle connections up to the cap of one address.
    std::vector<int> idle;
    for (std::size_t i = 0; i < limits.connectionsPerAddress; ++i) {
        idle.push_back(Connect(collector.port(), "127.0.0.2"));
    }
    // Answered without a doubt once the server has counted them all.
    EXPECT_EQ(Talk(collector.port(), Get(kSurvey, "Connection: close\r\n"), false).statuses,
              std::vector<int>{200});
    const int extra = Connect(collector.port(), "127.0.0.2");
    EXPECT_TRUE(ClosedByServer(extra));
    close(extra);
    // Fill the server with idle connections from other addresses: the
    // oldest idle ones make room for each newcomer.
    for (std::size_t i = idle.size(); i < limits.connections; ++i) {
        const std::string from = "127.0.1." + std::to_string(i % 200 + 1);
        idle.push_back(Connect(collector.port(), from.c_str()));
    }
    EXPECT_EQ(Talk(collector.port(), Get(kSurvey, "Connection: close\r\n"), false).statuses,
              std::vector<int>{200});
    EXPECT_TRUE(ClosedByServer(idle.front()));
    for (const int fd : idle) {
        close(fd);
    }
}

TEST(HttpCaps, TheProgramTakesItsCapPerAddress) {
    TempDir dir;
    CollectorProcess collector(
        {"--database", (dir.path() / "stats.sqlite").string(), "--connections-per-address", "2"});
    const int port = std::stoi(collector.Url().substr(collector.Url().rfind(':') + 1));
    const int first = Connect(port);
    const int second = Connect(port);
    // A third from the same address is closed unanswered.
    const Exchange third = Talk(port, Get(kSurvey, "Connection: close\r\n"), false);
    EXPECT_TRUE(third.closed);
    EXPECT_TRUE(third.statuses.empty()) << third.text;
    close(first);
    close(second);
    // Once the server has seen them go, the address is served again.
    Exchange again;
    for (int i = 0; i < 100 && again.statuses.empty(); ++i) {
        again = Talk(port, Get(kSurvey, "Connection: close\r\n"), false);
    }
    EXPECT_EQ(again.statuses, std::vector<int>{200});
}

TEST(HttpStall, TheQuestionnaireIsAnsweredWhileWritesWaitForTheDatabase) {
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    collector::http::Limits limits = TestLimits();
    limits.workers = 2;
    RunningCollector collector(database, kShippedSurveys, limits);
    // Another connection holds the write lock: every write waits.
    const auto blocker = collector::sql::OpenSqlite(database);
    blocker->Script("BEGIN IMMEDIATE");
    std::vector<std::future<Exchange>> writes;
    for (int i = 0; i < 8; ++i) {
        writes.push_back(std::async(std::launch::async, [&] {
            return Talk(collector.port(), Post(ReportBody(), "Connection: close\r\n"), false);
        }));
    }
    // More writes than workers wait; the questionnaire needs none of them.
    const int fd = Connect(collector.port());
    const timeval shortWait{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    SendAll(fd, Get(kSurvey, "Connection: close\r\n"));
    std::string answer;
    EXPECT_TRUE(ReadToEnd(fd, answer));
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\"active\":true"), std::string::npos) << answer;
    blocker->Script("COMMIT");
    for (auto& write : writes) {
        EXPECT_EQ(write.get().statuses, std::vector<int>{200});
    }
}

}  // namespace
}  // namespace collector_test
