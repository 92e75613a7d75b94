#pragma once
// What the file benchmarks share: a fresh temp folder, the baseline of three
// plain atomic writes, and a main that prints each transaction's cost as a
// ratio to that baseline measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/atomic.hpp"

namespace kavex::bench {

inline std::filesystem::path fresh_dir(const char* tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("kavex-bench-" + std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The baseline: the three files written one by one, each atomically.
inline void three_plain_atomic_writes(benchmark::State& state, std::size_t size,
                                      const std::vector<std::string>& names) {
    auto dir = fresh_dir("plain");
    const std::string data(size, 'p');
    for (auto _ : state) {
        for (const auto& name : names)
            if (!atomic_write(dir / name, data, true)) state.SkipWithError("atomic_write failed");
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}

// The measured side: the three files flip between two contents, one
// transaction per iteration. `commit(before, after, round)` runs one and says
// whether it succeeded.
template <class Commit>
void flip_three_files(benchmark::State& state, const std::filesystem::path (&files)[3], const std::string& one,
                      const std::string& two, Commit commit) {
    for (const auto& f : files) (void)atomic_write(f, one, true);
    bool flip = false;
    std::uint64_t round = 0;
    for (auto _ : state) {
        const std::string& before = flip ? two : one;
        const std::string& after = flip ? one : two;
        if (!commit(before, after, ++round)) state.SkipWithError("transaction failed");
        flip = !flip;
    }
}

// Keeps the mean wall time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> seconds_per_op;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find('/'));
            seconds_per_op[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct Ratio {
    std::string measured;  // benchmark name
    std::string baseline;  // benchmark name
    double target = 0;     // at most; 0: no target, the ratio is only reported
};

// Runs the benchmarks and prints "measured / baseline: R× (target ...)" per ratio.
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& r : ratios) {
        auto measured = reporter.seconds_per_op.find(r.measured);
        auto baseline = reporter.seconds_per_op.find(r.baseline);
        if (measured == reporter.seconds_per_op.end() || baseline == reporter.seconds_per_op.end() ||
            baseline->second <= 0)
            continue;
        double ratio = measured->second / baseline->second;
        std::printf("%s / %s: %.2fx", r.measured.c_str(), r.baseline.c_str(), ratio);
        if (r.target > 0) std::printf(" (target: at most %.2fx) %s", r.target, ratio <= r.target ? "OK" : "OVER");
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace kavex::bench
