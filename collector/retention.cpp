/*
 * Deletes old rows on a background thread, run after run. Each run fixes one cutoff time, then
 * removes batch after batch through the store until a batch comes back short for both tables.
 * Counts rise from the per-row callbacks through the batch to the total that is logged. The
 * destructor and the thread share a stop flag under one mutex; it is read before each batch and
 * during the wait between runs, but not during the pause between batches.
 */
#include "collector/retention.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "collector/sql.h"

namespace collector {
namespace {

// The oldest `batch` requests, found by the index on their received time;
// their events, device reports and retry keys go with them by the foreign
// keys' cascade. Nothing when the writers' queue is full.
std::optional<Expired> ExpireBatch(ReportStore& store, const std::string& cutoff,
                                   std::int64_t batch) {
    Expired expired;
    const Saved saved = store.Maintain([&](sql::Connection& db) {
        // The write may run again alone when the transaction it shared failed.
        expired = {};
        // RETURNING gives one row per deleted request, so the callback counts requests alone, not
        // the rows the cascade removes.
        db.Run(
            "DELETE FROM requests WHERE id IN (SELECT id FROM requests WHERE received_at < ? "
            "ORDER BY received_at LIMIT ?) RETURNING id",
            {cutoff, batch}, [&](const sql::Row&) { ++expired.requests; });
        db.Run(
            "DELETE FROM rejects WHERE id IN (SELECT id FROM rejects WHERE received_at < ? "
            "ORDER BY received_at LIMIT ?) RETURNING id",
            {cutoff, batch}, [&](const sql::Row&) { ++expired.rejects; });
    });
    if (saved == Saved::Failed) {
        throw std::runtime_error("the database could not delete the oldest rows");
    }
    if (saved == Saved::Busy) {
        return std::nullopt;
    }
    return expired;
}

}  // namespace

Expired ExpireBefore(ReportStore& store, std::string_view cutoff, const RetentionPace& pace,
                     const std::function<void(const Expired&)>& afterBatch,
                     const std::function<bool()>& stop) {
    const std::string before(cutoff);
    Expired total;
    while (!stop()) {
        if (const auto batch = ExpireBatch(store, before, pace.batch)) {
            total.requests += batch->requests;
            total.rejects += batch->rejects;
            if (afterBatch) {
                afterBatch(*batch);
            }
            // Both counts must be short: with a batch of 1000, 1000 requests and 3 rejects go on,
            // 400 and 3 end the run. The batch must be at least 1, as 0 < 0 would never end it.
            if (batch->requests < pace.batch && batch->rejects < pace.batch) {
                break;
            }
        }
        // Also reached when the queue was full, so the same batch is tried again after the pause.
        std::this_thread::sleep_for(pace.pause);
    }
    return total;
}

Retention::Retention(ReportStore& store, int days, RetentionPace pace)
    : store_(store), days_(days), pace_(pace) {
    if (days < 1) {
        throw std::invalid_argument("the days to keep must be at least 1");
    }
    // Started last, once the other members are ready and nothing more can throw.
    thread_ = std::thread([this] { Run(); });
}

Retention::~Retention() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread uses the members and the store, so it must end before they go.
    thread_.join();
}

void Retention::Run() {
    const auto stopping = [this] {
        const std::lock_guard guard(lock_);
        return stopping_;
    };
    do {
        const std::string cutoff =
            UtcTime(std::chrono::system_clock::now() - std::chrono::days(days_));
        // An exception leaving the thread would terminate the process.
        try {
            const Expired expired = ExpireBefore(store_, cutoff, pace_, {}, stopping);
            if (expired.requests > 0 || expired.rejects > 0) {
                std::fprintf(stderr,
                             "uninst-collector: deleted %lld requests and %lld refused requests "
                             "received before %s\n",
                             static_cast<long long>(expired.requests),
                             static_cast<long long>(expired.rejects), cutoff.c_str());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr,
                         "uninst-collector: the rows before %s stay until the next run: %s\n",
                         cutoff.c_str(), error.what());
        }
    } while (Wait(pace_.every));
}

bool Retention::Wait(std::chrono::milliseconds time) {
    std::unique_lock lock(lock_);
    // The predicate also covers spurious wakeups and a stop set before the wait began.
    return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

}  // namespace collector
