/*
 * Counts login attempts in three tables, by address, by name and by the pair of both, under one
 * mutex. Attempt() counts an allowed attempt as failed in advance; Failed() then moves its time
 * forward, or Succeeded() takes it back. Entries older than kForgetAfter are ignored, and an
 * allowed attempt sweeps them out.
 */
#include "collector/login_throttle.h"

#include <algorithm>

namespace collector {
namespace {

// How often the tables are swept of what they no longer need, so that
// addresses that fail once each do not fill the memory.
constexpr auto kSweep = std::chrono::minutes(1);

template <typename Table, typename Key>
void Count(Table& table, const Key& key, LoginThrottle::Clock::time_point now) {
    auto& failures = table[key];
    // An old entry can outlast kForgetAfter until the next sweep, so its count starts again here.
    if (now - failures.last >= LoginThrottle::kForgetAfter) {
        failures.count = 0;
    }
    ++failures.count;
    failures.last = now;
}

}  // namespace

std::chrono::seconds LoginThrottle::WaitOf(const Failures& failures, Clock::time_point now) {
    if (failures.count < kFreeFailures || now - failures.last >= kForgetAfter) {
        return std::chrono::seconds(0);
    }
    // The fifth failure gives 1 second, the sixth 2, the tenth 32, and the eleventh 64, cut to 60.
    // The limit of 16 keeps the shift from overflowing.
    const int doublings = std::min(failures.count - kFreeFailures, 16);
    const auto wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kMaxWait);
    const auto left = failures.last + wait - now;
    // Whole seconds, rounded up, as Retry-After gives them.
    return left <= Clock::duration::zero() ? std::chrono::seconds(0)
                                           : std::chrono::ceil<std::chrono::seconds>(left);
}

std::chrono::seconds LoginThrottle::Attempt(const std::string& address, const std::string& name,
                                            Clock::time_point now) {
    const std::lock_guard guard(lock_);
    std::chrono::seconds wait{0};
    if (const auto found = byAddress_.find(address); found != byAddress_.end()) {
        wait = WaitOf(found->second, now);
    }
    const auto pair = byPair_.find({address, name});
    const auto named = byName_.find(name);
    if (pair != byPair_.end() && now - pair->second.last < kForgetAfter && named != byName_.end()) {
        wait = std::max(wait, WaitOf(named->second, now));
    }
    if (wait.count() == 0) {
        ForgetOld(now);
        Count(byAddress_, address, now);
        Count(byName_, name, now);
        Count(byPair_, std::pair(address, name), now);
    }
    return wait;
}

void LoginThrottle::Failed(const std::string& address, const std::string& name,
                           Clock::time_point now) {
    const std::lock_guard guard(lock_);
    for (Failures* failures : {&byAddress_[address], &byName_[name], &byPair_[{address, name}]}) {
        // A later attempt may already have set a newer time, which must not move back. An entry
        // removed meanwhile comes back with a count of zero, which gives no wait.
        failures->last = std::max(failures->last, now);
    }
}

void LoginThrottle::Succeeded(const std::string& address, const std::string& name) {
    const std::lock_guard guard(lock_);
    byAddress_.erase(address);
    byPair_.erase({address, name});
    // Takes back only this attempt's count, since failures from other addresses still stand
    // against the name.
    if (const auto named = byName_.find(name); named != byName_.end() && named->second.count > 0) {
        --named->second.count;
    }
}

void LoginThrottle::ForgetOld(Clock::time_point now) {
    if (now - lastForgetting_ < kSweep) {
        return;
    }
    lastForgetting_ = now;
    const auto sweep = [now](auto& table) {
        std::erase_if(table,
                      [now](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
    };
    sweep(byAddress_);
    sweep(byName_);
    sweep(byPair_);
}

}  // namespace collector
