// The transfer interface as a launcher uses it: linked against
// libuninst-transfer.so, which is the normal build's or, with
// UNINST_PORTABLE set, the shipped one beside that file (LD_LIBRARY_PATH).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "transport/transport.h"

namespace {

class Server {
  public:
    Server() {
        http.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content("hello " + request.get_param_value("who"), "text/plain");
        });
        http.Get("/file", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(100000, 'x'), "application/octet-stream");
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    ~Server() {
        http.stop();
        thread.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

  private:
    httplib::Server http;
    int port = 0;
    std::thread thread;
};

std::mutex replyLock;
std::condition_variable replied;
std::string replyBody;
std::string replyUserText;

void OnReply(void* body, void*, void* userText) {
    std::lock_guard lock(replyLock);
    replyBody = *static_cast<std::string*>(body);
    replyUserText = *static_cast<std::string*>(userText);
    replied.notify_all();
}

std::filesystem::path LoadedLibrary() {
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&DataGet), &info), 0);
    return std::filesystem::canonical(info.dli_fname);
}

TEST(TransferLibrary, IsTheLibraryUnderTest) {
    const char* shipped = std::getenv("UNINST_PORTABLE");
    if (shipped == nullptr) {
        EXPECT_EQ(LoadedLibrary(), std::filesystem::canonical(TRANSFER_LIBRARY));
    } else {
        EXPECT_EQ(LoadedLibrary(),
                  std::filesystem::canonical(std::filesystem::path(shipped).parent_path() /
                                             "libuninst-transfer.so"));
    }
}

TEST(TransferLibrary, DataGetAnswersThroughTheCallbackTable) {
    Server server;
    static constexpr SendCallback table[] = {OnReply, nullptr};
    ASSERT_NE(IDataSendUser::GetInstance(table), nullptr);
    DataGet("who=launcher", server.Url("/hello").c_str(), table, 0, "", 0, "mine");
    std::unique_lock lock(replyLock);
    ASSERT_TRUE(
        replied.wait_for(lock, std::chrono::seconds(20), [] { return !replyBody.empty(); }));
    EXPECT_EQ(replyBody, "hello launcher");
    EXPECT_EQ(replyUserText, "mine");
}

TEST(TransferLibrary, FileDownloadSavesTheFile) {
    Server server;
    char folder[] = "/tmp/uninst-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path target = std::filesystem::path(folder) / "made" / "file.bin";
    FileDownload(server.Url("/file").c_str(), target.u16string().c_str(), "", nullptr, nullptr);
    // Nothing reports the end: the file is complete when it has every byte.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code error;
    while (std::filesystem::file_size(target, error) != 100000 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream saved(target, std::ios::binary);
    std::ostringstream content;
    content << saved.rdbuf();
    EXPECT_EQ(content.str(), std::string(100000, 'x'));
    std::filesystem::remove_all(folder);
}

}  // namespace
