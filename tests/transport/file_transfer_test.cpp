// FileUpload and FileDownload, each on a thread of its own.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "loopback.h"
#include "platform/codepage.h"
#include "transport/transport.h"

namespace {

using namespace transport_test;
using testing::HasSubstr;

struct Upload {
    std::string params;
    std::string url;
    std::string filePath;
    std::string cookie;
    std::string userText;
    ProgressCallback progress = nullptr;
    void* progressData = nullptr;
};

// Starts the upload from copies that are freed as soon as FileUpload returns.
void StartUpload(const Upload& upload) {
    auto copy = std::make_unique<Upload>(upload);
    FileUpload(copy->params.c_str(), copy->url.c_str(), copy->filePath.c_str(),
               copy->cookie.c_str(), kRecordingTable, 1, copy->progress, copy->progressData,
               copy->userText.c_str());
}

// True once `progress` has been called and then not for three seconds: the
// transfer has ended.
bool ProgressStops(ProgressLog& progress) {
    std::size_t calls = 0;
    auto lastCall = std::chrono::steady_clock::now();
    return WaitUntil([&] {
        const auto now = std::chrono::steady_clock::now();
        if (const std::size_t n = progress.samples().size(); n != calls) {
            calls = n;
            lastCall = now;
        }
        return calls > 0 && now - lastCall > std::chrono::seconds(3);
    });
}

TEST(FileUpload, SendsThePartFileKeyToTheUrlWithItsParamsAndCallsBackOnce) {
    RequestLog log;
    LoopbackServer server;
    server.routes().Post("/up", [&](const httplib::Request& request, httplib::Response& response) {
        log.Add(request);
        const auto part = request.get_file_value("fileKey");
        response.set_content("stored " + part.filename + ": " + part.content, "text/plain");
    });
    server.Start();
    const TempFolder folder;
    WriteFile(folder.path() / "report.txt", "file content");

    const struct {
        std::string params;
        std::string target;
    } cases[] = {
        {"", "/up?"},  // the "?" even without params
        {"token=abc&x=1", "/up?token=abc&x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string userText = "upload-" + c.params;
        StartUpload({c.params, server.Url("/up"), (folder.path() / "report.txt").string(), "c=1",
                     userText});
        const auto got = CallbackLog::Get().WaitFor(userText, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].entry, 1);
        EXPECT_EQ(got[0].body, "stored report.txt: file content");
        EXPECT_EQ(got[0].params, c.params);
    }
    AwaitEarlierRequests(server.Url("/after"));
    EXPECT_EQ(CallbackLog::Get().Matching("upload-").size(), 2u);
    const auto seen = log.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, cases[0].target);
    EXPECT_EQ(seen[1].target, cases[1].target);
}

TEST(FileUpload, FailureStillEndsInExactlyOneCallback) {
    LoopbackServer server;
    server.routes().Post("/up", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("stored", "text/plain");
    });
    server.Start();
    const RawEndpoint refusing(RawEndpoint::Behaviour::Refuses);
    const TempFolder folder;
    const std::string file = (folder.path() / "f.txt").string();
    WriteFile(file, "x");
    ProgressLog progress;

    testing::internal::CaptureStderr();
    StartUpload({"", refusing.Url("/up"), file, "c=1", "failed-refused"});
    StartUpload({"", server.Url("/up"), file + ".missing", "c=1", "failed-missing"});
    StartUpload(
        {"", server.Url("/up"), file, "c=1", "failed-aborted", ProgressLog::Abort, &progress});
    const auto got = CallbackLog::Get().WaitFor("failed-", 3);
    AwaitEarlierRequests(server.Url("/after"));
    const std::string printed = testing::internal::GetCapturedStderr();

    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(CallbackLog::Get().Matching("failed-").size(), 3u);
    for (const Callback& callback : got) {
        EXPECT_EQ(callback.body, "") << callback.userText;
    }
    for (const CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_ABORTED_BY_CALLBACK}) {
        EXPECT_THAT(printed, HasSubstr(std::string("curl_easy_perform() failed: ") +
                                       curl_easy_strerror(code) + "\n"));
    }
    EXPECT_EQ(progress.samples().size(), 1u);
}

// A server that takes the request and then sends nothing would hold the
// transfer's thread for good: the stall time of 30 s ends it, and the upload
// then still calls back.
TEST(FileUpload, AServerThatNeverAnswersStillEndsInTheCallback) {
    const RawEndpoint silent(RawEndpoint::Behaviour::NeverAnswers);
    const TempFolder folder;
    WriteFile(folder.path() / "f.txt", "x");
    testing::internal::CaptureStderr();
    StartUpload({"", silent.Url("/up"), (folder.path() / "f.txt").string(), "c=1", "stalled"});
    const auto got = CallbackLog::Get().WaitFor("stalled", 1);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "");
    EXPECT_THAT(printed, HasSubstr(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
}

// libcurl calls the progress function about once a second while a transfer
// runs, also when nothing arrives; the calls stop when the thread's transfer
// has ended.
TEST(FileDownload, AServerThatNeverAnswersEndsTheTransferAfterTheStallTime) {
    const RawEndpoint silent(RawEndpoint::Behaviour::NeverAnswers);
    const TempFolder folder;
    // The download thread may still call it after the test has ended.
    static ProgressLog& progress = *new ProgressLog;
    {
        const auto url = std::make_unique<std::string>(silent.Url("/file"));
        const auto path = std::make_unique<std::u16string>(
            platform::Utf8ToUtf16((folder.path() / "file.bin").string()));
        FileDownload(url->c_str(), path->c_str(), "c=1", ProgressLog::Record, &progress);
    }
    EXPECT_TRUE(ProgressStops(progress));
}

// A server that trickles, far slower than any real link, ends the upload
// and the download at their low-speed limit; the upload still calls back.
TEST(FileTransfers, ATricklingServerEndsThemAtTheLowSpeedLimit) {
    const RawEndpoint trickling(RawEndpoint::Behaviour::Trickles);
    const ServiceBoundsInPlace bounds(kShortServiceBounds);
    const TempFolder folder;
    WriteFile(folder.path() / "f.txt", "x");
    // The download thread may still call it after the test has ended.
    static ProgressLog& progress = *new ProgressLog;
    testing::internal::CaptureStderr();
    StartUpload({"", trickling.Url("/up"), (folder.path() / "f.txt").string(), "c=1", "trickled"});
    {
        const auto url = std::make_unique<std::string>(trickling.Url("/file"));
        const auto path = std::make_unique<std::u16string>(
            platform::Utf8ToUtf16((folder.path() / "file.bin").string()));
        FileDownload(url->c_str(), path->c_str(), "c=1", ProgressLog::Record, &progress);
    }
    const auto got = CallbackLog::Get().WaitFor("trickled", 1);
    EXPECT_TRUE(ProgressStops(progress));
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.find_first_not_of('t'), std::string::npos) << got[0].body;
    EXPECT_THAT(printed, HasSubstr(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    EXPECT_EQ(ReadFile(folder.path() / "file.bin").find_first_not_of('t'), std::string::npos);
    EXPECT_EQ(trickling.requests(), 2);
}

TEST(FileDownload, CreatesTheFoldersAndReportsTheByteCountsInTheSecondAndThirdArguments) {
    const std::string content(200000, 'z');
    LoopbackServer server;
    server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    server.Start();
    const TempFolder folder;
    const auto target = folder.path() / "x" / "y" / "z" / "file.bin";
    // The download thread may still call it after the test has seen the file.
    static ProgressLog& progress = *new ProgressLog;

    {
        const auto url = std::make_unique<std::string>(server.Url("/file"));
        const auto path = std::make_unique<std::u16string>(platform::Utf8ToUtf16(target.string()));
        FileDownload(url->c_str(), path->c_str(), "c=1", ProgressLog::Record, &progress);
    }
    ASSERT_TRUE(WaitUntil([&] {
        const auto samples = progress.samples();
        return !samples.empty() && samples.back().downloaded == content.size() &&
               ReadFile(target) == content;
    }));
    const auto samples = progress.samples();
    EXPECT_EQ(samples.back().downloadTotal, content.size());
    for (const ProgressSample& sample : samples) {
        EXPECT_EQ(sample.uploadTotal, 0.0);
        EXPECT_EQ(sample.uploaded, 0.0);
        EXPECT_LE(sample.downloaded, content.size());
    }
}

}  // namespace
