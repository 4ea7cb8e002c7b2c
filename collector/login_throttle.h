// Slows password guessing: after a few failed logins from an address, or
// for a name, each further attempt must wait, longer after each failure up
// to a cap. A name's wait holds only for the addresses that have failed for
// it themselves, so that someone guessing at an account from elsewhere
// does not keep its owner out. Kept in memory, per process.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace collector {

class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    // Failures free of any wait, and the first wait after them; each
    // further failure doubles it up to kMaxWait. Failures are forgotten
    // kForgetAfter after the last one.
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kMaxWait{60};
    static constexpr std::chrono::minutes kForgetAfter{15};

    // How long `address` must still wait before it may try `name`; zero
    // when it may try now, and the attempt then counts as a failure until
    // Succeeded() says otherwise, so that attempts sent at once are counted
    // before their passwords are checked. A refused attempt counts for
    // nothing.
    std::chrono::seconds Attempt(const std::string& address, const std::string& name,
                                 Clock::time_point now);
    // The attempt was wrong, as known at `now`: its wait counts from then,
    // so that checking the password does not use it up.
    void Failed(const std::string& address, const std::string& name, Clock::time_point now);
    // The attempt was right: the address and its failures for the name are
    // forgiven.
    void Succeeded(const std::string& address, const std::string& name);

  private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    template <typename Key>
    using Table = std::map<Key, Failures>;

    static std::chrono::seconds WaitOf(const Failures& failures, Clock::time_point now);
    void ForgetOld(Clock::time_point now);

    std::mutex lock_;  // guards the rest
    Table<std::string> byAddress_;
    Table<std::string> byName_;
    Table<std::pair<std::string, std::string>> byPair_;  // the names an address failed for
    Clock::time_point lastForgetting_;
};

}  // namespace collector
