// Atomic writes and the journaled three-file transaction, in operations per
// second (wall time: fsync dominates), and what the transaction costs against
// three plain atomic writes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "core/atomic.hpp"
#include "core/transaction.hpp"

using namespace kavex;

namespace {

std::filesystem::path fresh_dir(const char* tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("kavex-bench-" + std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

std::string content(std::size_t size, char fill) { return std::string(size, fill); }

constexpr std::size_t kClientFileSize = 4 * 1024;

void BM_AtomicWrite64KiB(benchmark::State& state) {
    auto dir = fresh_dir("atomic");
    auto target = dir / "settings.json";
    const std::string data = content(64 * 1024, 'x');
    for (auto _ : state) {
        if (!atomic_write(target, data, true)) state.SkipWithError("atomic_write failed");
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    std::filesystem::remove_all(dir);
}

// The baseline of the ratio: the three client files written one by one.
void BM_ThreePlainAtomicWrites(benchmark::State& state) {
    auto dir = fresh_dir("plain");
    const std::string data = content(kClientFileSize, 'p');
    for (auto _ : state) {
        for (const char* name : {"config.toml", "auth.json", "settings.json"}) {
            if (!atomic_write(dir / name, data, true)) state.SkipWithError("atomic_write failed");
        }
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}

void BM_ThreeFileTransaction(benchmark::State& state) {
    auto dir = fresh_dir("txn");
    auto store = dir / "data/settings.json";
    const std::filesystem::path files[] = {dir / "codex/config.toml", dir / "codex/auth.json",
                                           dir / "claude/settings.json"};
    const std::string one = content(kClientFileSize, 'a');
    const std::string two = content(kClientFileSize, 'b');
    for (const auto& f : files) (void)atomic_write(f, one, true);
    bool flip = false;
    std::uint64_t round = 0;
    for (auto _ : state) {
        const std::string& before = flip ? two : one;
        const std::string& after = flip ? one : two;
        std::vector<ConfigChange> changes{{"codex_primary", files[0], before, after},
                                          {"codex_aux", files[1], before, after},
                                          {"claude_primary", files[2], before, after}};
        if (!run_config_transaction(store, changes, "{\"round\":" + std::to_string(++round) + "}"))
            state.SkipWithError("transaction failed");
        flip = !flip;
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_AtomicWrite64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreePlainAtomicWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreeFileTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the mean wall time per iteration of every run, for the ratio.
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto plain = reporter.seconds_per_op.find("BM_ThreePlainAtomicWrites");
    auto txn = reporter.seconds_per_op.find("BM_ThreeFileTransaction");
    if (plain != reporter.seconds_per_op.end() && txn != reporter.seconds_per_op.end() && plain->second > 0) {
        double ratio = txn->second / plain->second;
        std::printf("transaction / three plain atomic writes: %.2fx (target: at most 3.00x) %s\n", ratio,
                    ratio <= 3.0 ? "OK" : "OVER");
    }
    benchmark::Shutdown();
    return 0;
}
