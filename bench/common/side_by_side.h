// Times recorded by benchmarks that run against a reference tool in the same
// run, and the medians printed side by side with their ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline std::map<std::string, std::vector<double>>& Seconds() {
    static std::map<std::string, std::vector<double>> seconds;
    return seconds;
}

// Runs `prepare` untimed and `work` timed once per iteration, and records
// the time under `name` (the benchmark uses manual time).
template <typename Prepare, typename Work>
void Timed(benchmark::State& state, const char* name, Prepare prepare, Work work) {
    for (auto _ : state) {
        auto input = prepare();
        const auto start = std::chrono::steady_clock::now();
        work(input);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        Seconds()[name].push_back(elapsed.count());
    }
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline void PrintRatio(const char* ours, const char* reference) {
    const double a = Median(Seconds()[ours]);
    const double b = Median(Seconds()[reference]);
    std::printf("%-34s %10.6f s   %-34s %10.6f s   ratio %.2f\n", ours, a, reference, b,
                b > 0 ? a / b : 0);
}

// The benchmark flags with random interleaving turned on, so that a tool and
// its reference share the machine's moods.
inline std::vector<char*> InterleavedArguments(int argc, char** argv) {
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.insert(arguments.begin() + 1, interleave.data());
    return arguments;
}

// Runs the benchmarks interleaved, then heads the medians that follow.
inline void RunInterleaved(int argc, char** argv) {
    auto arguments = InterleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nMedians, measured side by side in this run:\n");
}

}  // namespace bench
