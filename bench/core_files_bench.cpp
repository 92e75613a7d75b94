// Atomic writes and the journaled three-file transaction, in operations per
// second (wall time: fsync dominates), and what the transaction costs against
// three plain atomic writes.

#include <filesystem>
#include <string>

#include "core/transaction.hpp"
#include "file_bench_support.hpp"

using namespace kavex;
using kavex::bench::fresh_dir;

namespace {

// Measures a single atomic write, three in a row, and one transaction over three files, all in
// fresh temp folders, then prints the transaction's time relative to the three writes. The
// transaction side swaps the files between two contents, so each commit reverses the one before
// it. The single write uses a larger file and takes no part in the ratio.
std::string content(std::size_t size, char fill) { return std::string(size, fill); }

// Both sides of the ratio use this size; a different size on one side would make the ratio
// meaningless.
constexpr std::size_t kClientFileSize = 4 * 1024;

void BM_AtomicWrite64KiB(benchmark::State& state) {
    auto dir = fresh_dir("atomic");
    auto target = dir / "settings.json";
    const std::string data = content(64 * 1024, 'x');
    for (auto _ : state) {
        if (!atomic_write(target, data, true)) state.SkipWithError("atomic_write failed");
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Counts the payload once per iteration: 1,000 iterations report 65,536,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    std::filesystem::remove_all(dir);
}

// The baseline of the ratio: the three client files written one by one.
void BM_ThreePlainAtomicWrites(benchmark::State& state) {
    bench::three_plain_atomic_writes(state, kClientFileSize, {"config.toml", "auth.json", "settings.json"});
}

void BM_ThreeFileTransaction(benchmark::State& state) {
    auto dir = fresh_dir("txn");
    auto store = dir / "data/settings.json";
    const std::filesystem::path files[] = {dir / "codex/config.toml", dir / "codex/auth.json",
                                           dir / "claude/settings.json"};
    const std::string one = content(kClientFileSize, 'a');
    const std::string two = content(kClientFileSize, 'b');
    bench::flip_three_files(state, files, one, two, [&](const std::string& before, const std::string& after,
                                                         std::uint64_t round) {
        // Round 1 goes from the 'a' content to the 'b' content, round 2 back again, so before
        // matches what the last successful commit left.
        std::vector<ConfigChange> changes{{"codex_primary", files[0], before, after},
                                          {"codex_aux", files[1], before, after},
                                          {"claude_primary", files[2], before, after}};
        return bool(run_config_transaction(store, changes, "{\"round\":" + std::to_string(round) + "}"));
    });
    // One operation here is a whole transaction of three files, not one file.
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_AtomicWrite64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreePlainAtomicWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreeFileTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A baseline of 300 us allows up to 900 us; exactly 3.0 still counts as OK.
    return bench::run_with_ratios(argc, argv, {{"BM_ThreeFileTransaction", "BM_ThreePlainAtomicWrites", 3.0}});
}
