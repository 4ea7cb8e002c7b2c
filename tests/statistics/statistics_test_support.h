// What the statistics tests share: the fixed machine (installed for every
// test program that links this), a loopback server that records every
// request, the Serverlist.ini that points at it, the report runner started
// as a program of its own, and the pieces of an expected info text.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "statistics/statistics.h"
#include "tests/common/temp_dir.h"

namespace statistics_test {

struct Request {
    std::string path;
    std::string contentType;
    std::string body;
};

// An HTTP server on 127.0.0.1 at a free port. Every POST is recorded and
// answered with the text set for its path, "{\"error\":0}" by default.
class RecordingServer {
  public:
    RecordingServer();
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    void Answer(const std::string& path, std::string body);
    // Runs `action` on the server's thread for each request to `path`, after
    // it was recorded and before it is answered.
    void WhileAnswering(const std::string& path, std::function<void()> action);
    std::string Url(std::string_view path) const;
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsTo(std::string_view path) const;

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<std::string, std::string> answers_;
    std::map<std::string, std::function<void()>> actions_;
    std::vector<Request> requests_;
};

// The shipped key words; every section's SubmitUrl is the server's
// "/<section name>", so the path of a request tells which section sent it.
std::string ServerListText(const RecordingServer& server);

// One section as the caller writes it, CR LF line ends.
std::string Section(std::string_view name, const std::vector<std::string>& lines);

// Percent-decoding of a form value.
std::string UrlDecode(std::string_view text);

// The value of `name` in a form body "a=1&b=2", decoded; "" when absent.
std::string FormValue(std::string_view body, std::string_view name);

// The service's own members of a mask-0 event on the fixed machine, as the
// written JSON holds them: "Mac", "MachId", "OS" and "Sessionid".
std::string FixedMembers(std::string_view sessionId);

// `text` parsed as JSON; a text that does not parse fails the test.
Json::Value ParseJson(const std::string& text);

// The names of the top-level members of a written JSON object, in the order
// of the text.
std::vector<std::string> MemberOrder(std::string_view objectText);

// The standard output of the report runner run from `directory` as its
// module directory (the runner is copied there first), one entry per line.
// `environment` adds NAME=value entries.
std::vector<std::string> RunReportRunner(const std::filesystem::path& directory,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment = {});

// An instance pointed at a Serverlist.ini of the test, whose every section
// posts to the recording server; session id "SESSION1".
class StatisticsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Replaces the test's Serverlist.ini.
    void UseServerList(const std::string& text);
    // The paths of the requests so far.
    std::vector<std::string> Paths() const;

    testing_support::TempDir dir_;
    RecordingServer server_;
    IDataStatisticsUser* stats_ = nullptr;
};

// A test fragment holding every input key word of the shipped file.
inline constexpr char kFragment[] =
    ",\"DVersion\":\"1.8\",\"GameID\":\"42\",\"GVersion\":\"2.0\",\"AppVersion\":\"3.1\"";

}  // namespace statistics_test
