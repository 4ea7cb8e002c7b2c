// A client that sends a body again because it lost the answer, or was told
// "not stored" for a write that was committed after all, has it stored
// once; the same body after the retry window is a report of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "collector/sql.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

namespace collector_test {
namespace {

using testing_support::TempDir;

std::int64_t Count(const std::string& database, const std::string& table) {
    return collector_test::Count(*OpenDirectly(database), "SELECT COUNT(*) FROM " + table);
}

std::string ResistedFileBody(const std::string& errorMsg) {
    return "code=12990201&info=" +
           UrlEncode(EventInfo(std::string(kFragment) + ",\"ErrorMsg\":\"" + errorMsg + "\""));
}

class Retry : public OverBackend {
  protected:
    Json::Value Send(const std::string& body) {
        return Post(collector_->Url(collector::kEventPath), body).json["error"];
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Retry, testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

TEST_P(Retry, TheSameBodyWithinTheWindowIsStoredOnce) {
    struct Case {
        const char* name;
        std::string first, second;
        bool firstOutsideTheWindow;
        std::int64_t stored;
    };
    const Case cases[] = {
        {"a retry", ResistedFileBody("a.dat,denied"), ResistedFileBody("a.dat,denied"), false, 1},
        {"a retry after the window", ResistedFileBody("b.dat,denied"),
         ResistedFileBody("b.dat,denied"), true, 2},
        {"the same file with another error", ResistedFileBody("c.dat,denied"),
         ResistedFileBody("c.dat,in use"), false, 2},
    };
    std::int64_t before = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Send(c.first), 0) << c.name;
        if (c.firstOutsideTheWindow) {
            // As though the first had come a day before.
            OpenDirectly(database_)->Run(
                "UPDATE retry_keys SET received_at = '2000-01-01T00:00:00.000Z' WHERE "
                "request_id = (SELECT MAX(id) FROM requests)");
        }
        EXPECT_EQ(Send(c.second), 0) << c.name;
        const std::int64_t requests = Count(database_, "requests");
        EXPECT_EQ(requests - before, c.stored) << c.name;
        EXPECT_EQ(Count(database_, "events"), requests) << c.name;
        before = requests;
    }
}

TEST_P(Retry, ForgettingAMachineTakesItsKeysWithItsRequests) {
    ASSERT_EQ(Send(ResistedFileBody("a.dat,denied")), 0);
    collector_->store().Forget("341A3D094D92CDAB");
    EXPECT_EQ(Count(database_, "retry_keys"), 0);
    EXPECT_EQ(Send(ResistedFileBody("a.dat,denied")), 0);
    EXPECT_EQ(Count(database_, "requests"), 1);
}

// A TCP proxy on a loopback port in front of the cluster's Unix socket.
// Once armed, it closes the first connection whose server confirms a
// COMMIT, without passing the confirmation on: the transaction is
// committed, and the collector sees its connection die before it learns so.
class CommitCuttingProxy {
  public:
    explicit CommitCuttingProxy(std::string socketPath) : socketPath_(std::move(socketPath)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the proxy cannot listen");
        }
        port_ = ntohs(address.sin_port);
        accepter_ = std::thread([this] { Accept(); });
    }
    ~CommitCuttingProxy() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
        // The relays are the accepter's to start, so they are all there once
        // it has ended.
        accepter_.join();
        for (auto& relay : relays_) {
            relay.join();
        }
        close(listener_);
        close(stop_);
    }
    CommitCuttingProxy(const CommitCuttingProxy&) = delete;
    CommitCuttingProxy& operator=(const CommitCuttingProxy&) = delete;

    int port() const { return port_; }
    void Arm() { armed_ = true; }
    bool cut() const { return cut_; }

  private:
    // Waits for `fd` or the stop; false on the stop.
    bool Wait(int fd) const {
        pollfd fds[] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        poll(fds, 2, -1);
        return (fds[1].revents & POLLIN) == 0;
    }

    void Accept() {
        while (Wait(listener_)) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
            if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(client);
                close(server);
                continue;
            }
            relays_.emplace_back([this, client, server] { Relay(client, server); });
        }
    }

    // The client's bytes go on as they come; the server's a whole message
    // at a time (a type byte and a length that counts itself), so that a
    // confirmation is seen whole.
    void Relay(int client, int server) {
        std::string fromServer;
        for (bool open = true; open;) {
            pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
            poll(fds, 3, -1);
            if (fds[2].revents != 0) {
                break;
            }
            char buffer[65536];
            if (fds[0].revents != 0) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                open = n > 0 && write(server, buffer, n) == n;
            }
            if (open && fds[1].revents != 0) {
                const ssize_t n = read(server, buffer, sizeof buffer);
                fromServer.append(buffer, n > 0 ? n : 0);
                open = n > 0 && PassMessages(fromServer, client);
            }
        }
        close(client);
        close(server);
    }

    // False once the armed proxy has seen a COMMIT confirmed.
    bool PassMessages(std::string& pending, int client) {
        while (pending.size() >= 5) {
            std::uint32_t length = 0;
            std::memcpy(&length, pending.data() + 1, 4);
            const std::size_t size = 1 + ntohl(length);
            if (pending.size() < size) {
                return true;
            }
            if (pending.compare(0, size, std::string("C\0\0\0\13COMMIT\0", 12)) == 0 &&
                armed_.exchange(false)) {
                cut_ = true;
                return false;
            }
            if (write(client, pending.data(), size) != static_cast<ssize_t>(size)) {
                return false;
            }
            pending.erase(0, size);
        }
        return true;
    }

    std::string socketPath_;
    int listener_ = -1;
    int stop_ = eventfd(0, EFD_CLOEXEC);
    int port_ = 0;
    std::atomic<bool> armed_{false}, cut_{false};
    std::thread accepter_;
    std::vector<std::thread> relays_;
};

// The cluster's address made to reach it through the proxy, and the proxy.
struct Proxied {
    std::unique_ptr<CommitCuttingProxy> proxy;
    std::string address;
};

Proxied ThroughProxy(const std::string& database) {
    std::smatch found;
    const std::regex hostAndPort("host=([^&]+)&port=([0-9]+)");
    if (!std::regex_search(database, found, hostAndPort)) {
        throw std::runtime_error("no host and port in " + database);
    }
    Proxied proxied;
    proxied.proxy =
        std::make_unique<CommitCuttingProxy>(found[1].str() + "/.s.PGSQL." + found[2].str());
    // In the clear, so that the proxy reads the server's messages.
    proxied.address = found.prefix().str() +
                      "host=127.0.0.1&port=" + std::to_string(proxied.proxy->port()) +
                      found.suffix().str() + "&sslmode=disable&gssencmode=disable";
    return proxied;
}

class RetryOnPostgres : public testing::Test {
  protected:
    void SetUp() override {
        database_ = NewDatabase(Backend::Postgres, dir_);
        if (database_.empty()) {
            GTEST_SKIP() << "PostgreSQL cannot start here: " << PostgresProblem();
        }
    }

    TempDir dir_;
    std::string database_;
};

TEST_F(RetryOnPostgres, AReportCommittedWhenItsConnectionDiedIsStoredOnceWhenSentAgain) {
    const Proxied proxied = ThroughProxy(database_);
    RunningCollector collector(proxied.address);
    proxied.proxy->Arm();
    const std::string body = ResistedFileBody("a.dat,denied");
    EXPECT_EQ(Post(collector.Url(collector::kEventPath), body).json["error"],
              collector::refusal::kNotStored);
    ASSERT_TRUE(proxied.proxy->cut());
    EXPECT_EQ(Count(database_, "requests"), 1);
    EXPECT_EQ(Post(collector.Url(collector::kEventPath), body).json["error"], 0);
    EXPECT_EQ(Count(database_, "requests"), 1);
    EXPECT_EQ(Count(database_, "events"), 1);
}

// A write whose transaction had begun when its deadline passed is answered
// "not stored", and committed once the table it waited for is free.
TEST_F(RetryOnPostgres, AReportCommittedAfterItsDeadlineIsStoredOnceWhenSentAgain) {
    RunningCollector collector(database_);
    const auto locker = collector::sql::OpenPostgres(database_);
    locker->Script("BEGIN; LOCK TABLE requests IN SHARE MODE");
    const std::string body = ResistedFileBody("a.dat,denied");
    EXPECT_EQ(Post(collector.Url(collector::kEventPath), body).json["error"],
              collector::refusal::kNotStored);
    // Once the table is free the write goes on and commits. (Its statements
    // may be prepared, and the table's lock let go, before its transaction
    // asks for the lock again, so a lock taken again here need not wait for it.)
    locker->Script("COMMIT");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(database_, "requests") == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Count(database_, "requests"), 1);
    EXPECT_EQ(Post(collector.Url(collector::kEventPath), body).json["error"], 0);
    EXPECT_EQ(Count(database_, "requests"), 1);
    EXPECT_EQ(Count(database_, "events"), 1);
}

}  // namespace
}  // namespace collector_test
