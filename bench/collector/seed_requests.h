// A database of the collector's schema filled for the retention's
// benchmarks: `requests` requests with an event and a retry key each,
// written in large transactions straight through SQL; the first half
// received 400 days ago, the rest an hour ago.
#pragma once

#include <cstdint>
#include <string>

namespace collector_bench {

// The requests of one seeding transaction; a count is taken in whole ones.
inline constexpr std::int64_t kSeedChunk = 50000;

void SeedRequests(const std::string& address, std::int64_t requests);

// The requests received more than `days` days ago.
std::int64_t CountOlderThan(const std::string& address, int days);

}  // namespace collector_bench
