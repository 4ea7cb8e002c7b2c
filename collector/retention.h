// Deleting what is older than the days the publisher keeps: the requests
// received before a cutoff, with their events, device reports and retry
// keys, and the refused requests received before it. It deletes a batch at
// a time, each in a short transaction of its own through the store's
// writers, so that reports keep being stored at their pace meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "collector/store.h"

namespace collector {

// A batch of 1000 takes the one SQLite writer some 80 ms: with the pause,
// retention holds it a seventh of the time, and still deletes more than a
// hundred million requests a day (bench/README.md).
struct RetentionPace {
    std::int64_t batch = 1000;             // requests, and refused requests, per transaction
    std::chrono::milliseconds pause{500};  // between two batches
    std::chrono::minutes every{60};        // between two runs
};

struct Expired {
    std::int64_t requests = 0;
    std::int64_t rejects = 0;
};

// Deletes in batches what was received before `cutoff` (a time as the store
// writes it; what came at the cutoff itself stays), calling `afterBatch`
// with each batch's counts, until nothing before it is left or `stop`
// says so; the counts of all. Throws std::runtime_error when the database
// fails.
Expired ExpireBefore(
    ReportStore& store, std::string_view cutoff, const RetentionPace& pace,
    const std::function<void(const Expired&)>& afterBatch = {},
    const std::function<bool()>& stop = [] { return false; });

// Keeps `days` days: a thread that expires what is older at once and then
// every `pace.every`, telling on stderr what it deleted or why it could not.
class Retention {
  public:
    Retention(ReportStore& store, int days, RetentionPace pace = {});
    // Stops after the batch under way.
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

  private:
    void Run();
    // Waits `time`; false when stopped meanwhile.
    bool Wait(std::chrono::milliseconds time);

    ReportStore& store_;
    const int days_;
    const RetentionPace pace_;
    std::mutex lock_;  // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace collector
