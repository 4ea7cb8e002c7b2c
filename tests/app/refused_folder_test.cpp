// A protected installation folder, with the real executable: the wizard says
// so before its first page and ends without a request to any server, and
// without touching the game's registry keys and shortcuts.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/registry.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that listens and never accepts: a connection that anyone
// made waits in its queue, so the test can tell afterwards.
class ListeningPort {
  public:
    ListeningPort() {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (socket_ < 0 || bind(socket_, generic, length) != 0 || listen(socket_, 64) != 0 ||
            getsockname(socket_, generic, &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ListeningPort() { close(socket_); }
    ListeningPort(const ListeningPort&) = delete;
    ListeningPort& operator=(const ListeningPort&) = delete;

    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Whether a connection arrived within `wait`.
    bool Connected(std::chrono::milliseconds wait) const {
        pollfd waiting{socket_, POLLIN, 0};
        return poll(&waiting, 1, static_cast<int>(wait.count())) == 1;
    }

  private:
    int socket_ = -1;
    int port_ = 0;
};

// The statistics servers and the survey's: a listening port.
struct ListeningServers {
    ListeningPort servers_;
};

class RefusedFolders : protected ListeningServers, public PlayerFolders {
  protected:
    RefusedFolders() : PlayerFolders(servers_.Url("")) {}
};

struct ProtectedCase {
    const char* name;
    const char* game;  // relative to the test's folder
    const char* home;
};
void PrintTo(const ProtectedCase& c, std::ostream* out) {
    *out << c.name;
}

class ProtectedFolder : public RefusedFolders,
                        public ::testing::WithParamInterface<ProtectedCase> {};

TEST_P(ProtectedFolder, IsRefusedBeforeTheFirstPageWithoutARequestOrARemoval) {
    const fs::path game = dir_.path() / GetParam().game;
    const fs::path home = dir_.path() / GetParam().home;
    const ScopedEnv homeVariable("HOME", home.c_str());
    MakeGame(game);

    // A wizard that went on to its window would stay on its first page
    // until it is killed.
    const auto run = RunProgram({"timeout", "-s", "KILL", "30", UNINST_EXECUTABLE, game.string()});
    EXPECT_EQ(run.exitCode, kExitRefusedFolder) << run.errors;
    const std::string told = "为保护您的文件，卸载没有删除任何内容：" + game.string() + " 是";
    EXPECT_NE(run.errors.find("Error: " + told), std::string::npos) << run.errors;

    EXPECT_FALSE(servers_.Connected(0ms));
    EXPECT_TRUE(fs::is_empty(temp_));  // no statistics files: nothing to report with
    ExpectNothingRemoved(game);
}

INSTANTIATE_TEST_SUITE_P(Wizard, ProtectedFolder,
                         ::testing::Values(ProtectedCase{"TheHomeItself", "Player", "Player"},
                                           ProtectedCase{"AFolderThatHoldsTheHome", "Games",
                                                         "Games/Player"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(RefusedFolders, AGameFolderBesideTheHomeStartsAndAsksForTheSurvey) {
    const fs::path game = dir_.path() / "Games" / "Demo Game";
    const ScopedEnv homeVariable("HOME", (dir_.path() / "Player").c_str());
    MakeGame(game);
    platform::ProcessOptions options;
    options.detached = false;
    const auto wizard = platform::StartProcess(UNINST_EXECUTABLE, {game.string()}, options);
    ASSERT_TRUE(wizard);
    EXPECT_TRUE(servers_.Connected(30s));
    EXPECT_FALSE(fs::is_empty(temp_));
    ASSERT_EQ(kill(*wizard, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(*wizard, &status, 0), *wizard);
    ExpectNothingRemoved(game);
}

}  // namespace
}  // namespace app_test
