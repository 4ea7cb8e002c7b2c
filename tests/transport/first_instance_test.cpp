// The first creation of the send service. This binary holds this one test:
// it needs a process in which nothing has made the instance yet.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "transport/transport.h"

namespace {

using namespace transport_test;

// The threads of the process but `others`: a thread that was just joined
// may still be listed for a moment.
int ThreadCount(const std::set<std::string>& others) {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' && others.count(entry->d_name) == 0 ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

TEST(FirstInstance, ThreadsAskingFirstTogetherShareOneInstanceAndOnePairOfThreads) {
    // Half ask with entry 0 of the recording table first, half with entry 1,
    // so the answer shows which table the one instance took.
    const SendCallback tables[2][2] = {{kRecordingTable[0], nullptr},
                                       {kRecordingTable[1], nullptr}};
    constexpr int kCallers = 8;
    std::latch ready(kCallers);
    std::latch go(1);
    std::vector<IDataSendUser*> instances(kCallers);
    std::vector<std::string> callerIds(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            callerIds[i] = std::to_string(gettid());
            ready.count_down();
            go.wait();
            instances[i] = IDataSendUser::GetInstance(tables[i % 2]);
        });
    }
    // Counted once the callers exist, so that threads the run-time starts
    // along with the first new thread (the sanitizers' own) are not counted.
    ready.wait();
    const std::set<std::string> callerSet(callerIds.begin(), callerIds.end());
    const int threadsBefore = ThreadCount(callerSet);
    go.count_down();
    for (std::thread& caller : callers) {
        caller.join();
    }

    ASSERT_NE(instances[0], nullptr);
    EXPECT_EQ(std::set(instances.begin(), instances.end()).size(), 1u);
    EXPECT_EQ(ThreadCount(callerSet) - threadsBefore, 2);  // the sender and the dispatcher

    LoopbackServer server;
    server.Start();
    DataGet("", server.Url("/a").c_str(), tables[0], 0, "", 0, "first-a");
    DataGet("", server.Url("/b").c_str(), tables[1], 0, "", 0, "first-b");
    const auto got = CallbackLog::Get().WaitFor("first-", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].entry, got[1].entry);  // one table for both
}

}  // namespace
