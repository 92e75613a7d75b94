// The cost of one usage row: the one-shot form (open, write, prune, close per
// row, as each request would do without the writer) against the proxy's open
// WAL connection, at 0 and at 10,000 rows already stored.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "proxy/usage_db.hpp"

using namespace kavex::proxy;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const char* name) {
    auto dir = fs::temp_directory_path() / (std::string("kavex-usage-bench-") + name);
    fs::remove_all(dir);
    return dir;
}

UsageWrite sample() {
    UsageWrite w;
    w.client = "codex";
    w.provider_id = "p";
    w.provider_model = "m";
    w.dialect = "openai_chat";
    w.status = 200;
    TokenUsage u;
    u.input_tokens = 1000;
    u.output_tokens = 100;
    w.usage = u;
    w.price = Pricing{1'000'000, 2'000'000, 0, 0};
    w.complete = true;
    return w;
}

void fill(const fs::path& dir, int rows) {
    auto store = UsageStore::open(dir);
    std::vector<UsageWrite> batch(static_cast<std::size_t>(rows), sample());
    if (rows > 0) (void)store->write(batch.data(), batch.size());
}

void OneShotPerRow(benchmark::State& state) {
    auto dir = fresh_dir("oneshot");
    fill(dir, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(record_usage(dir, sample()));
    fs::remove_all(dir);
}
BENCHMARK(OneShotPerRow)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

void OpenStorePerRow(benchmark::State& state) {
    auto dir = fresh_dir("open");
    fill(dir, static_cast<int>(state.range(0)));
    auto store = UsageStore::open(dir);
    for (auto _ : state) benchmark::DoNotOptimize(store->write(sample()));
    fs::remove_all(dir);
}
BENCHMARK(OpenStorePerRow)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 32 rows that waited together, one transaction.
void OpenStoreBatchOf32(benchmark::State& state) {
    auto dir = fresh_dir("batch");
    fill(dir, static_cast<int>(state.range(0)));
    auto store = UsageStore::open(dir);
    std::vector<UsageWrite> batch(32, sample());
    for (auto _ : state) benchmark::DoNotOptimize(store->write(batch.data(), batch.size()));
    state.SetItemsProcessed(state.iterations() * 32);
    fs::remove_all(dir);
}
BENCHMARK(OpenStoreBatchOf32)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
