// The send service: DataGet, its sender and dispatcher threads, the table.
// Every test here uses the instance made with kRecordingTable; each tells its
// callbacks apart by their user texts.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "loopback.h"
#include "transport/transport.h"

namespace {

using namespace transport_test;
using testing::StartsWith;

IDataSendUser* Service() {
    return IDataSendUser::GetInstance(kRecordingTable);
}

// Answers every GET with the request target as it arrived.
class EchoServer {
  public:
    EchoServer() {
        server_.routes().Get(".*",
                             [this](const httplib::Request& request, httplib::Response& response) {
                                 log_.Add(request);
                                 response.set_content(request.target, "text/plain");
                             });
        server_.Start();
    }
    std::string Url(std::string_view target) const { return server_.Url(target); }
    std::vector<SeenRequest> seen() const { return log_.all(); }

  private:
    RequestLog log_;
    LoopbackServer server_;
};

TEST(DataGet, AnswersComeInOrderWithTheParamsAndUserTextAsGiven) {
    ASSERT_NE(Service(), nullptr);
    const EchoServer server;
    const std::string url = server.Url("/echo");

    DataGet("", url.c_str(), kRecordingTable, 0, "", 0, "order-1");
    DataGet("a=1&b=2", url.c_str(), kRecordingTable, 1, "", 0, "order-2");
    DataGet(nullptr, url.c_str(), kRecordingTable, 0, nullptr, 1, "order-3");
    const auto got = CallbackLog::Get().WaitFor("order-", 3);

    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].userText, "order-1");
    EXPECT_EQ(got[0].entry, 0);
    EXPECT_EQ(got[0].body, "/echo");  // no "?" without params
    EXPECT_EQ(got[0].params, "");
    EXPECT_EQ(got[1].userText, "order-2");
    EXPECT_EQ(got[1].entry, 1);
    EXPECT_EQ(got[1].body, "/echo?a=1&b=2");
    EXPECT_EQ(got[1].params, "a=1&b=2");
    EXPECT_EQ(got[2].userText, "order-3");
    EXPECT_THAT(got[2].body, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(got[2].body.ends_with("\r\n\r\n/echo")) << got[2].body;
}

// Answers the markers of AwaitEarlierRequests with its error page.
class MarkerServer {
  public:
    MarkerServer() { server_.Start(); }
    std::string Url() const { return server_.Url("/marker"); }

  private:
    LoopbackServer server_;
};

TEST(DataGet, EmptyUrlNeverCallsBack) {
    const MarkerServer marker;
    DataGet("a=1", "", kRecordingTable, 0, "", 0, "no-url-empty");
    DataGet("a=1", nullptr, kRecordingTable, 0, "", 0, "no-url-null");
    AwaitEarlierRequests(marker.Url());
    EXPECT_TRUE(CallbackLog::Get().Matching("no-url-").empty());
}

// A request is tried twice at most; the one callback carries what the second
// attempt collected, which is nothing here.
TEST(DataGet, FailedRequestIsTriedOnceMoreThenAnsweredOnce) {
    const RawEndpoint refusing(RawEndpoint::Behaviour::Refuses);
    const RawEndpoint hangingUp(RawEndpoint::Behaviour::HangsUp);
    const MarkerServer marker;

    DataGet("", refusing.Url("/x").c_str(), kRecordingTable, 0, "", 0, "unreachable-refused");
    DataGet("q=1", hangingUp.Url("/x").c_str(), kRecordingTable, 0, "", 0, "unreachable-hangup");
    AwaitEarlierRequests(marker.Url());

    const auto got = CallbackLog::Get().Matching("unreachable-");
    ASSERT_EQ(got.size(), 2u);
    for (const Callback& callback : got) {
        EXPECT_EQ(callback.body, "") << callback.userText;
    }
    EXPECT_EQ(hangingUp.requests(), 2);
}

// A server that takes the request and never answers ends each attempt after
// the stall time (30 s, twice), and the request behind it still goes out:
// after the first attempt when both were queued before it began, else after
// the retry.
TEST(DataGet, AServerThatNeverAnswersLetsTheNextRequestGo) {
    const RawEndpoint silent(RawEndpoint::Behaviour::NeverAnswers);
    const MarkerServer marker;
    DataGet("token=t", silent.Url("/survey1001").c_str(), kRecordingTable, 0, "", 0,
            "silent-survey");
    DataGet(nullptr, marker.Url().c_str(), kRecordingTable, 0, "", 0, "silent-next");
    // Each wait gives up after a minute; the two attempts take about that.
    const auto arrived = [](const char* userText) {
        std::vector<Callback> got;
        for (int wait = 0; wait < 3 && got.empty(); ++wait) {
            got = CallbackLog::Get().WaitFor(userText, 1);
        }
        return got;
    };
    const auto survey = arrived("silent-survey");
    ASSERT_EQ(survey.size(), 1u);
    EXPECT_EQ(survey[0].body, "");
    EXPECT_EQ(arrived("silent-next").size(), 1u);
}

// A server that trickles its answer (a byte every half second, which no
// stall limit of a byte a second ends) is cut off by the GET's bound on the
// whole, twice; the request is answered with what the retry got, and the
// request behind it goes out.
TEST(DataGet, ATricklingServerIsCutOffAndTheNextRequestGoes) {
    const RawEndpoint trickling(RawEndpoint::Behaviour::Trickles);
    const MarkerServer marker;
    const ServiceBoundsInPlace bounds(kShortServiceBounds);
    DataGet("token=t", trickling.Url("/survey1001").c_str(), kRecordingTable, 0, "", 0,
            "trickled-survey");
    DataGet(nullptr, marker.Url().c_str(), kRecordingTable, 0, "", 0, "trickled-next");
    const auto survey = CallbackLog::Get().WaitFor("trickled-survey", 1);
    ASSERT_EQ(survey.size(), 1u);
    EXPECT_EQ(survey[0].body.find_first_not_of('t'), std::string::npos) << survey[0].body;
    EXPECT_EQ(CallbackLog::Get().WaitFor("trickled-next", 1).size(), 1u);
    EXPECT_EQ(trickling.requests(), 2);
}

// The retry goes ahead of requests that came in while the first attempt ran;
// queuing them meanwhile does not wait for that transfer.
TEST(DataGet, RetryGoesAheadOfNewerRequests) {
    RequestLog log;
    std::mutex lock;
    std::condition_variable changed;
    bool firstAttemptArrived = false;
    bool newerQueued = false;
    bool newerQueuedDuringTheTransfer = false;
    LoopbackServer server;
    server.routes().Get("/flaky", [&](const httplib::Request& request,
                                      httplib::Response& response) {
        log.Add(request);
        std::unique_lock guard(lock);
        if (firstAttemptArrived) {
            response.set_content("second", "text/plain");
            return;
        }
        firstAttemptArrived = true;
        changed.notify_all();
        newerQueuedDuringTheTransfer =
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return newerQueued; });
        // Promises five bytes and sends none: the transfer fails.
        response.set_content_provider(
            5, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    server.routes().Get("/newer",
                        [&](const httplib::Request& request, httplib::Response& response) {
                            log.Add(request);
                            response.set_content("newer", "text/plain");
                        });
    server.Start();

    DataGet("", server.Url("/flaky").c_str(), kRecordingTable, 0, "", 0, "retry-flaky");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return firstAttemptArrived; }));
    }
    DataGet("", server.Url("/newer").c_str(), kRecordingTable, 0, "", 0, "retry-newer");
    {
        const std::lock_guard guard(lock);
        newerQueued = true;
        changed.notify_all();
    }

    const auto got = CallbackLog::Get().WaitFor("retry-", 2);
    {
        const std::lock_guard guard(lock);
        EXPECT_TRUE(newerQueuedDuringTheTransfer);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].userText, "retry-flaky");
    EXPECT_EQ(got[0].body, "second");
    EXPECT_EQ(got[1].userText, "retry-newer");
    const auto seen = log.all();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/flaky");
    EXPECT_EQ(seen[1].target, "/flaky");
    EXPECT_EQ(seen[2].target, "/newer");
}

TEST(DataGet, LaterTableIsIgnoredAndTheFirstOneKept) {
    static bool otherCalled = false;
    const SendCallback other[] = {[](void*, void*, void*) { otherCalled = true; }, nullptr};
    IDataSendUser* first = Service();
    EXPECT_EQ(IDataSendUser::GetInstance(other), first);
    EXPECT_EQ(IDataSendUser::GetInstance(), first);
    EXPECT_EQ(IDataSendUser::GetInstance(nullptr), first);

    const EchoServer server;
    DataGet("", server.Url("/t").c_str(), other, 1, "", 0, "first-table");
    const auto got = CallbackLog::Get().WaitFor("first-table", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].entry, 1);
    EXPECT_FALSE(otherCalled);
}

TEST(DataGet, IndexThatNamesNoEntryDropsTheAnswer) {
    ASSERT_NE(Service(), nullptr);
    const EchoServer server;
    const MarkerServer marker;
    for (const int index : {2, 3, -1}) {  // the table has two entries
        DataGet("", server.Url("/drop").c_str(), kRecordingTable, index, "", 0, "dropped");
    }
    AwaitEarlierRequests(marker.Url());
    EXPECT_EQ(server.seen().size(), 3u);
    EXPECT_TRUE(CallbackLog::Get().Matching("dropped").empty());
}

// A callback that takes its time holds up later callbacks, never the
// transfers: neither lock is held while it runs.
TEST(DataGet, SlowCallbackDoesNotHoldUpTransfers) {
    ASSERT_NE(Service(), nullptr);
    const EchoServer server;
    CallbackLog::Get().Hold("slow-callback");
    DataGet("", server.Url("/slow").c_str(), kRecordingTable, 0, "", 0, "slow-callback");
    ASSERT_EQ(CallbackLog::Get().WaitFor("slow-callback", 1).size(), 1u);

    DataGet("", server.Url("/later-1").c_str(), kRecordingTable, 0, "", 0, "slow-later-1");
    DataGet("", server.Url("/later-2").c_str(), kRecordingTable, 0, "", 0, "slow-later-2");
    const bool transferred = WaitUntil([&] { return server.seen().size() == 3; });
    const bool heldBack = CallbackLog::Get().Matching("slow-later").empty();
    CallbackLog::Get().Release();

    EXPECT_TRUE(transferred);
    EXPECT_TRUE(heldBack);
    EXPECT_EQ(CallbackLog::Get().WaitFor("slow-later", 2).size(), 2u);
}

// The service's threads look for more work a moment before they sleep: a
// request that comes while they look, as it stops looking, or once it
// sleeps is sent and answered all the same, one callback each, in order.
TEST(DataGet, RequestsAtAnyPauseAfterTheLastAnswerAreAnsweredOnceInOrder) {
    ASSERT_NE(Service(), nullptr);
    const EchoServer server;
    const std::string url = server.Url("/paced");
    const int pausesInMicroseconds[] = {0, 0, 300, 900, 1000, 1100, 2000, 5000, 0};
    int sent = 0;
    for (const int pause : pausesInMicroseconds) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
        const std::string userText = "paced-" + std::to_string(sent++);
        DataGet(std::to_string(pause).c_str(), url.c_str(), kRecordingTable, 0, "", 0,
                userText.c_str());
        ASSERT_EQ(CallbackLog::Get().WaitFor(userText, 1).size(), 1u) << pause;
    }
    const auto got = CallbackLog::Get().WaitFor("paced-", static_cast<std::size_t>(sent));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
    for (int i = 0; i < sent; ++i) {
        EXPECT_EQ(got[i].userText, "paced-" + std::to_string(i));
        EXPECT_EQ(got[i].body, "/paced?" + std::to_string(pausesInMicroseconds[i]));
    }
    EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(sent));
}

}  // namespace
