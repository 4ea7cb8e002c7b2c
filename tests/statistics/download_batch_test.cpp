// The download batch: queue calls, duplicates, "Sequence" and the list request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/statistics/statistics_test_support.h"

namespace statistics_test {
namespace {

// A named constant because the service takes the mask by pointer, which a literal could not
// provide.
constexpr std::int32_t kNoHardware = 0;
constexpr char kBatchPath[] = "/SubmitEventDownloadSeveral";

class DownloadBatch : public StatisticsTest {
  protected:
    // Returns the service's result: 1 for accepted, 11 for a missing input key word, 18 for a full
    // batch and 20 for no server list. The mask's address is that of a parameter and is valid only
    // during the call.
    int Queue(const std::string& code, const std::string& fragment = kFragment,
              std::int32_t mask = kNoHardware) {
        return stats_->QueueDownloadEvent(code.c_str(), fragment.c_str(), &mask);
    }
    // The items of every batch request so far.
    std::vector<Json::Value> Batches() const {
        std::vector<Json::Value> batches;
        for (const auto& request : server_.RequestsTo(kBatchPath)) {
            const std::string data = FormValue(request.body, "data");
            // The line feed after the closing bracket belongs to the value sent.
            EXPECT_TRUE(data.ends_with("]\n"));
            batches.push_back(ParseJson(data));
        }
        return batches;
    }
    static std::vector<std::string> Codes(const Json::Value& items) {
        std::vector<std::string> codes;
        for (const auto& item : items) {
            // An entry refused at submission is the bare number 0, and JsonCpp allows member
            // access only on objects. Its text is used instead, so it shows up in a failed
            // comparison.
            codes.push_back(item.isObject() ? item["code"].asString() : item.toStyledString());
        }
        return codes;
    }
    static std::vector<std::uint64_t> Sequences(const Json::Value& items) {
        std::vector<std::uint64_t> sequences;
        for (const auto& item : items) {
            if (item.isObject()) {
                // "info" is JSON text inside a JSON string and has to be parsed a second time.
                // Bare numbers are skipped, so the result can be shorter than the batch.
                sequences.push_back(ParseJson(item["info"].asString())["Sequence"].asUInt64());
            }
        }
        return sequences;
    }
};

TEST_F(DownloadBatch, TwentyCallsAreAcceptedAndTheTwentyFirstRefused) {
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Queue("event" + std::to_string(i)), 1) << i;
    }
    // The limit is 20 calls per batch. A refusal does not clear anything, so the next call is
    // refused too.
    EXPECT_EQ(Queue("event20"), 18);
    EXPECT_EQ(Queue("event21"), 18);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    // After a batch went out, queueing works again.
    EXPECT_EQ(Queue("again"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 20u);
    // The two refused events are in neither batch: the first holds 20 items, the second only the
    // new one.
    EXPECT_EQ(Codes(batches[1]), std::vector<std::string>{"again"});
}

TEST_F(DownloadBatch, EveryCallCountsWhateverItsOutcome) {
    const std::int32_t mask = 0;
    // These three calls and the two below fail in different ways, but each uses up one of the 20
    // places.
    EXPECT_EQ(stats_->QueueDownloadEvent("null fragment", nullptr, &mask), 0);
    EXPECT_EQ(stats_->QueueDownloadEvent(nullptr, kFragment, &mask), 0);
    EXPECT_EQ(stats_->QueueDownloadEvent(u"wide null", nullptr, &mask), 0);
    EXPECT_EQ(Queue("no key words", ",\"GameID\":1"), 11);
    stats_->SetServerListPath((dir_.path() / "absent.ini").c_str());
    EXPECT_EQ(Queue("no server list"), 20);
    // The list has to be back before the remaining calls, which would otherwise fail with 20 as
    // well.
    UseServerList(ServerListText(server_));
    // Five places are gone, so the 15 calls from 5 to 19 fill the batch and the next one gets 18.
    for (int i = 5; i < 20; ++i) {
        EXPECT_EQ(Queue("event" + std::to_string(i)), 1) << i;
    }
    EXPECT_EQ(Queue("event20"), 18);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 1u);
    // The failed calls took places but left no entries.
    EXPECT_EQ(batches[0].size(), 15u);
}

TEST_F(DownloadBatch, DuplicatesGoOutOnce) {
    // Mask 8 asks for no hardware group but is another mask than 0.
    for (const auto& [code, mask] : std::vector<std::pair<std::string, std::int32_t>>{
             {"A", 0}, {"A", 0}, {"A", 8}, {"B", 0}, {"A", 0}, {"B", 0}, {"A", 8}}) {
        // A repeat is accepted with 1 like a new event. Of the seven calls only A with 0, A with 8
        // and B with 0 are new; the later repeats are found although other events lie between.
        EXPECT_EQ(Queue(code, kFragment, mask), 1);
    }
    // Same code and mask as the first event, but another fragment, so it counts as a fourth event.
    EXPECT_EQ(Queue("A", std::string(kFragment) + ",\"x\":1"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(Codes(batches[0]), (std::vector<std::string>{"A", "A", "B", "A"}));
    // Dropped repeats use no number: eight calls give the numbers 0 to 3.
    EXPECT_EQ(Sequences(batches[0]), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST_F(DownloadBatch, SequenceContinuesAcrossBatches) {
    EXPECT_EQ(Queue("first"), 1);
    EXPECT_EQ(Queue("second"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    EXPECT_EQ(Queue("third"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(Sequences(batches[0]), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(Sequences(batches[1]), std::vector<std::uint64_t>{2});
}

TEST_F(DownloadBatch, AFailedBatchIsDropped) {
    server_.Answer(kBatchPath, "{\"error\":1}");
    EXPECT_EQ(Queue("lost"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 0);
    // With nothing left to send this also gives 0, so the single request below is what shows that
    // the failed batch was not sent again.
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 0);
    EXPECT_EQ(server_.RequestsTo(kBatchPath).size(), 1u);
}

TEST_F(DownloadBatch, NothingQueuedSendsNothing) {
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 0);
    // A refused call leaves no entry, so the batch stays empty and no request is made.
    EXPECT_EQ(Queue("refused", ",\"none\":1"), 11);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 0);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DownloadBatch, AnItemCarriesTheSingleEventTextWithSequence) {
    // Sent for comparison: the batch item must carry the same text as this single event, apart
    // from "Sequence".
    EXPECT_EQ(stats_->ReportDownloadEvent("12990201", kFragment, &kNoHardware), 1);
    EXPECT_EQ(Queue("12990201"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto single = server_.RequestsTo("/SubmitEventDownload");
    const auto batch = server_.RequestsTo(kBatchPath);
    ASSERT_EQ(single.size(), 1u);
    ASSERT_EQ(batch.size(), 1u);

    // The single event's info text with "Sequence" among the service's members.
    std::string expected = FormValue(single[0].body, "info");
    // The members are sorted, and "Sequence" comes right before "Sessionid" because "q" sorts
    // before "s". This is the first event queued, so its number is 0.
    expected.insert(expected.find(",\"Sessionid\""), ",\"Sequence\":0");
    std::string members = FixedMembers("SESSION1");
    members.insert(members.find(",\"Sessionid\""), ",\"Sequence\":0");
    // Builds the same text from the fixed members, so a mistake in the single event cannot hide in
    // the comparison with the batch.
    EXPECT_EQ(expected, "{" + members + "\n" + kFragment + "}");
    const Json::Value items = ParseJson(FormValue(batch[0].body, "data"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["code"].asString(), "12990201");
    EXPECT_EQ(items[0]["info"].asString(), expected);
    // The writer escapes the quotes and the line feed of the info text.
    EXPECT_NE(FormValue(batch[0].body, "data")
                  .find("\\\"Sequence\\\":0,\\\"Sessionid\\\":"
                        "\\\"SESSION1\\\"\\n,\\\"DVersion"),
              std::string::npos);
    EXPECT_TRUE(batch[0].body.starts_with("data=%5B%7B%22code%22%3A%2212990201%22%2C%22info"));
}

TEST_F(DownloadBatch, AnEntryFailingTheSubmitKeyWordsStaysAsZero) {
    // "Special" is asked for only at submission. An event without it passes the queue call with 1
    // and fails later, when the batch is put together.
    UseServerList(Section("SubmitEventDownload",
                          {"InputDataKeyWord=GameID", "SubmitDataKeyWord=MachId;Special"}) +
                  Section("SubmitEventDownloadSeveral", {"SubmitUrl=" + server_.Url(kBatchPath)}));
    EXPECT_EQ(Queue("kept", ",\"GameID\":1,\"Special\":1"), 1);
    EXPECT_EQ(Queue("zero", ",\"GameID\":2"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    // The numbers so far: "kept" has 0 and "zero" has 1, so this one gets 2.
    EXPECT_EQ(Queue("next", ",\"GameID\":3,\"Special\":1"), 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][0]["code"].asString(), "kept");
    // The refused entry keeps its place as a plain 0 and does not stop the rest of the batch.
    EXPECT_EQ(batches[0][1], Json::Value(0));
    // The refused entry still used up its number.
    EXPECT_EQ(Sequences(batches[1]), std::vector<std::uint64_t>{2});
}

TEST_F(DownloadBatch, AQueueCallWaitsWhileTheBatchIsSent) {
    EXPECT_EQ(Queue("sent"), 1);
    std::atomic<bool> started{false};
    // -1 means that the late call has not returned yet; the service's results are not negative
    // here.
    std::atomic<int> lateResult{-1};
    std::atomic<bool> finishedDuringRequest{false};
    std::atomic<bool> handled{false};
    std::thread late;
    server_.WhileAnswering(kBatchPath, [&] {
        // The second batch runs this handler again. A second thread started then would never be
        // joined, and destroying it would end the process.
        if (started.exchange(true)) {
            return;
        }
        // Queues from another thread while the submitting call still waits for this answer. The
        // loop below gives it about half a second, 50 times 10 ms, and stops early if it returns.
        late = std::thread([&] { lateResult = Queue("late"); });
        // Ample time for the call to finish, were the batch not holding the queue.
        for (int i = 0; i < 50 && lateResult == -1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        finishedDuringRequest = lateResult != -1;
        // Set last, so that reading it as true also makes the assignment to the thread visible to
        // the test.
        handled = true;
    });
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    // Must come before the join: had the handler not run, there would be no thread, and join would
    // throw.
    ASSERT_TRUE(handled);
    late.join();
    EXPECT_FALSE(finishedDuringRequest);
    // Queued after the batch was done with, so it is not lost with it.
    EXPECT_EQ(lateResult, 1);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(Codes(batches[0]), std::vector<std::string>{"sent"});
    EXPECT_EQ(Codes(batches[1]), std::vector<std::string>{"late"});
}

TEST_F(DownloadBatch, TwoThreadsQueueIntoOneInstance) {
    // Two threads with ten calls each fill the batch exactly. The prefixes keep the codes
    // different, so no call is dropped as a duplicate.
    auto queueTen = [this](const std::string& prefix) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(Queue(prefix + std::to_string(i)), 1);
        }
    };
    std::thread first(queueTen, "first");
    std::thread second(queueTen, "second");
    first.join();
    second.join();
    // Asked after both joins, so all 20 calls are done. If two calls at once had been counted as
    // one, this one would be accepted.
    EXPECT_EQ(Queue("one too many"), 18);
    EXPECT_EQ(stats_->SubmitQueuedDownloadEvents(), 1);
    const auto batches = Batches();
    ASSERT_EQ(batches.size(), 1u);
    // An entry lost between the threads would show here as fewer than 20 items.
    EXPECT_EQ(batches[0].size(), 20u);
}

}  // namespace
}  // namespace statistics_test
