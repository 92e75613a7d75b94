// The cost of one usage row: the one-shot form (open, write, prune, close per
// row, as each request would do without the writer) against the proxy's open
// WAL connection, at 0 and at 10,000 rows already stored, and through the
// proxy's writer thread (CPU of the whole process: the queueing threads and
// the writer's). Rows carry an answer id of their own, as a real provider's do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "proxy/usage_db.hpp"
#include "proxy/usage_scan.hpp"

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
    static const auto source = std::make_shared<const UsageSource>(UsageSource{"p", "m", "openai_chat"});
    w.source = source;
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

// The proxy's path under load: rows queued at 16,000 a second (the proxy
// bench's rate) for half a second, then flushed. Reported per row: the CPU of
// the writer thread (the whole process less the queueing thread), and of the
// queueing thread, whose pacing sleeps count there too.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void WriterAt16kRowsPerSecond(benchmark::State& state) {
    auto dir = fresh_dir("writer");
    fill(dir, static_cast<int>(state.range(0)));
    constexpr int kRows = 8000, kPerMs = 16;
    std::vector<UsageWrite> rows;
    UsageWriter writer(dir);
    double process = 0, queueing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rows.clear();
        for (int i = 0; i < kRows; ++i) rows.push_back(sample());
        writer.flush();
        state.ResumeTiming();
        const double p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kRows; ++i) {
            if (i % kPerMs == 0) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            writer.submit(std::move(rows[static_cast<std::size_t>(i)]));
        }
        writer.flush();
        const double t1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        process += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
        queueing += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations() * kRows);
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["writer_us_per_row"] = (process - queueing) * 1e6 / n;
    state.counters["queueing_us_per_row"] = queueing * 1e6 / n;
    fs::remove_all(dir);
}
BENCHMARK(WriterAt16kRowsPerSecond)->Arg(0)->Arg(10000)->Iterations(3)->MeasureProcessCPUTime()->Unit(
    benchmark::kMillisecond);

// The usage of a whole answer as the relay reads it at the end: a scan that
// keeps only the usage members (Arg 1) against parsing the answer's tree and
// reading that (Arg 0).
void UsageOfWholeAnswer(benchmark::State& state) {
    const std::string answer =
        R"({"id":"chatcmpl-8f14e45fceea167a5a36dedd4bea2543","object":"chat.completion","created":1700000000,)"
        R"("model":"bench-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there."},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,)"
        R"("prompt_tokens_details":{"cached_tokens":0}}})";
    const bool scan = state.range(0) != 0;
    for (auto _ : state) {
        if (scan) {
            benchmark::DoNotOptimize(read_answer_text_usage(answer, "openai_chat"));
        } else {
            auto tree = kavex::json::parse_json_value(answer);
            benchmark::DoNotOptimize(read_answer_usage(*tree, "openai_chat"));
        }
    }
}
BENCHMARK(UsageOfWholeAnswer)->Arg(0)->Arg(1);

// The usage of a streamed answer as the relay reads it, event by event: a
// Messages stream of 200 text deltas between its start and its usage delta.
// The scanner, which builds only the events that may bear usage (Arg 1),
// against building every event and keeping those the readers want (Arg 0).
void UsageOfStream(benchmark::State& state) {
    std::vector<std::string> events;
    events.push_back(
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
        "\"role\":\"assistant\",\"model\":\"claude\",\"content\":[],\"usage\":{\"input_tokens\":1200,"
        "\"cache_read_input_tokens\":800,\"output_tokens\":1}}}\n\n");
    for (int i = 0; i < 200; ++i)
        events.push_back(
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
            "\"text_delta\",\"text\":\"a few words of the answer \"}}\n\n");
    events.push_back(
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
        "\"usage\":{\"output_tokens\":420}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    const bool scanner = state.range(0) != 0;
    for (auto _ : state) {
        if (scanner) {
            UsageScanner scan(true);
            for (const auto& e : events) scan.feed(e);
            benchmark::DoNotOptimize(scan.usage("anthropic"));
        } else {
            std::vector<kavex::json::Value> kept;
            for (const auto& e : events)
                for (std::size_t at = 0, nl; (nl = e.find('\n', at)) != std::string::npos; at = nl + 1) {
                    const std::string_view line = std::string_view(e).substr(at, nl + 1 - at);
                    if (!line.starts_with("data:")) continue;
                    auto v = kavex::json::parse_json_value(line.substr(5));
                    if (!v || !v->is_object()) continue;
                    const auto type = (*v)["type"].as_str();
                    if (v->get("usage") || type == "message_start" || type == "message_delta") kept.push_back(std::move(*v));
                }
            benchmark::DoNotOptimize(read_anthropic_stream_usage(kept));
        }
    }
}
BENCHMARK(UsageOfStream)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the writer costs the thread that answers requests when both share one
// core (run the bench under `taskset -c N`): requests arrive every 50 us and
// take 30 us of that thread each, which queues a row per request (Arg 1) or
// none (Arg 0); reported is each request's time from its arrival to its end
// (50th, 99th percentile, largest), so a stall shows in every request it holds up.
void RequestThreadBesideWriter(benchmark::State& state) {
    auto dir = fresh_dir("beside");
    fill(dir, 10000);
    const bool rows_on = state.range(0) != 0;
    constexpr int kRequests = 40000;
    constexpr auto kEvery = std::chrono::microseconds(50), kWork = std::chrono::microseconds(30);
    std::vector<UsageWrite> rows;
    std::vector<double> took;
    took.reserve(kRequests);
    UsageWriter writer(dir);
    for (auto _ : state) {
        state.PauseTiming();
        rows.clear();
        for (int i = 0; i < kRequests; ++i) rows.push_back(sample());
        writer.flush();
        took.clear();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const auto arrival = start + i * kEvery;
            // Sleeps until the next request, as a server waits for its sockets.
            std::this_thread::sleep_until(arrival);
            auto now = std::chrono::steady_clock::now();
            const auto done = now + kWork;
            while (now < done) now = std::chrono::steady_clock::now();
            if (rows_on) writer.submit(std::move(rows[static_cast<std::size_t>(i)]));
            took.push_back(std::chrono::duration<double, std::micro>(now - arrival).count());
        }
        writer.flush();
    }
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = took.back();
    fs::remove_all(dir);
}
BENCHMARK(RequestThreadBesideWriter)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
