/*
 * Counts requests, refusals and durations in memory and renders them as one Prometheus text.
 * Metrics and Histogram each guard their counts with a mutex of their own. Text reads the two maps
 * itself, while the histogram's counts and the gauges reach it by way of the caller's Gauges.
 */
#include "collector/metrics.h"

#include <charconv>

namespace collector {
namespace {

constexpr char kPrefix[] = "uninst_collector_";

// Takes the bare metric name, once, ahead of its samples; a histogram's samples then add _bucket,
// _sum or _count to that name.
void Describe(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + kPrefix + name + " " + help + "\n# TYPE " + kPrefix + name +
            " " + type + "\n";
}

// Label values here are the collector's own names and numbers: nothing to escape.
void Sample(std::string& text, const std::string& name, const std::string& labels,
            const std::string& value) {
    text += kPrefix + name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
}

// The shortest text that reads back as the same value ("0.0025", not
// "0.0025000000000000001").
std::string Number(double value) {
    // The shortest form of a double takes at most 24 characters, so this cannot overflow. to_chars
    // writes no NUL, hence the string is built from the end pointer.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

void Histogram::Observe(double seconds) {
    const std::lock_guard guard(lock_);
    // Buckets are cumulative: 0.003 adds one to the 0.005 bucket and to each larger one, nine in
    // all. A value above 2.5 enters no bucket, only count and sum.
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        counts_.buckets[i] += seconds <= kBounds[i] ? 1 : 0;
    }
    ++counts_.count;
    counts_.sum += seconds;
}

// Copies under the lock, so that buckets, count and sum belong to the same observations.
Histogram::Counts Histogram::Read() const {
    const std::lock_guard guard(lock_);
    return counts_;
}

void Metrics::CountRequest(std::string_view endpoint, int status, int error) {
    const std::lock_guard guard(lock_);
    // The first use of a key creates its count at zero, so a combination not yet seen has no line
    // in the text.
    ++requests_[{std::string(endpoint), status, error}];
}

void Metrics::CountRefusal(int error) {
    const std::lock_guard guard(lock_);
    ++refusals_[error];
}

std::string Metrics::Text(const Gauges& gauges) const {
    std::string text;
    {
        // Held only while the maps are read; the lock does not cover the gauges.
        const std::lock_guard guard(lock_);
        Describe(text, "requests_total", "counter",
                 "Requests answered, by endpoint, answer code and error number.");
        for (const auto& [key, count] : requests_) {
            const auto& [endpoint, status, error] = key;
            Sample(text, "requests_total",
                   "endpoint=\"" + endpoint + "\",code=\"" + std::to_string(status) +
                       "\",error=\"" + std::to_string(error) + "\"",
                   std::to_string(count));
        }
        Describe(text, "refusals_total", "counter", "Reports not stored, by error number.");
        for (const auto& [error, count] : refusals_) {
            Sample(text, "refusals_total", "error=\"" + std::to_string(error) + "\"",
                   std::to_string(count));
        }
    }
    Describe(text, "commit_seconds", "histogram",
             "Time from a write being queued until its transaction is durable.");
    for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
        Sample(text, "commit_seconds_bucket", "le=\"" + Number(Histogram::kBounds[i]) + "\"",
               std::to_string(gauges.commits.buckets[i]));
    }
    // The +Inf bucket must equal the count, as it takes in values beyond the last bound.
    Sample(text, "commit_seconds_bucket", "le=\"+Inf\"", std::to_string(gauges.commits.count));
    Sample(text, "commit_seconds_sum", "", Number(gauges.commits.sum));
    Sample(text, "commit_seconds_count", "", std::to_string(gauges.commits.count));
    Describe(text, "queued_writes", "gauge", "Writes waiting for the writer.");
    Sample(text, "queued_writes", "", std::to_string(gauges.queuedWrites));
    Describe(text, "open_connections", "gauge", "Connections open to the collector.");
    Sample(text, "open_connections", "", std::to_string(gauges.openConnections));
    return text;
}

}  // namespace collector
