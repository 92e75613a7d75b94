// The cost of one usage row: the one-shot form (open, write, prune, close per
// row, as each request would do without the writer) against the proxy's open
// WAL connection, at 0 and at 10,000 rows already stored, and through the
// proxy's writer thread (CPU of the whole process: the queueing threads and
// the writer's). Rows carry an answer id of their own, as a real provider's do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy/usage_db.hpp"

using namespace kavex::proxy;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const char* name) {
    auto dir = fs::temp_directory_path() / (std::string("kavex-usage-bench-") + name);
    fs::remove_all(dir);
    return dir;
}

std::uint64_t g_answer = 0;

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
    u.id = "chatcmpl-" + std::to_string(0x9e3779b97f4a7c15ull * ++g_answer);
    w.usage = u;
    w.price = Pricing{1'000'000, 2'000'000, 0, 0};
    w.complete = true;
    return w;
}

void fill(const fs::path& dir, int rows) {
    auto store = UsageStore::open(dir);
    std::vector<UsageWrite> batch;
    for (int i = 0; i < rows; ++i) batch.push_back(sample());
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
    std::vector<UsageWrite> batch(32);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& row : batch) row = sample();
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->write(batch.data(), batch.size()));
    }
    state.SetItemsProcessed(state.iterations() * 32);
    fs::remove_all(dir);
}
BENCHMARK(OpenStoreBatchOf32)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The proxy's path under load: 8 threads queue 1,000 rows each, the writer
// thread writes them; time is the CPU of the whole process per row.
void WriterPerRow(benchmark::State& state) {
    auto dir = fresh_dir("writer");
    fill(dir, static_cast<int>(state.range(0)));
    constexpr int kThreads = 8, kRows = 1000;
    std::vector<std::vector<UsageWrite>> rows(kThreads);
    UsageWriter writer(dir);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& list : rows) {
            list.clear();
            for (int i = 0; i < kRows; ++i) list.push_back(sample());
        }
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (auto& list : rows)
            threads.emplace_back([&writer, &list] {
                for (auto& row : list) writer.submit(std::move(row));
            });
        for (auto& t : threads) t.join();
        writer.flush();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kRows);
    state.counters["cpu_us_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kThreads * kRows),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    fs::remove_all(dir);
}
BENCHMARK(WriterPerRow)->Arg(0)->Arg(10000)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
