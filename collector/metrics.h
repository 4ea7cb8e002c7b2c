// What the collector counts for a publisher's monitoring, and its text in
// the Prometheus exposition format (version 0.0.4). Every count may be
// touched from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace collector {

// Seconds, with the upper bounds of its buckets fixed.
class Histogram {
  public:
    static constexpr std::array<double, 11> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,   0.25,   0.5,   1.0,  2.5};
    struct Counts {
        std::array<std::uint64_t, kBounds.size()>
            buckets{};  // each holds what is at most its bound
        std::uint64_t count = 0;
        double sum = 0;
    };

    void Observe(double seconds);
    Counts Read() const;

  private:
    mutable std::mutex lock_;
    Counts counts_;
};

// What the text shows besides the counts: values of the moment.
struct Gauges {
    std::size_t queuedWrites = 0;
    std::size_t openConnections = 0;
    Histogram::Counts commits;
};

class Metrics {
  public:
    // `error` is the error number of the answer's body; 0 when it has none.
    void CountRequest(std::string_view endpoint, int status, int error);
    // A report not stored, by its error number.
    void CountRefusal(int error);
    std::string Text(const Gauges& gauges) const;

  private:
    mutable std::mutex lock_;
    std::map<std::tuple<std::string, int, int>, std::uint64_t> requests_;
    std::map<int, std::uint64_t> refusals_;
};

}  // namespace collector
