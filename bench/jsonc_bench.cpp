// Parse, edit one key and render a large JSONC file; the time per MiB must stay
// flat from 1 to 16 MiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/jsonc/document.hpp"

namespace {

using namespace kavex;

// An OpenCode-shaped configuration with comments of both kinds, trailing commas
// and JSON5 numbers, grown to the given size.
std::string make_config(std::size_t mib) {
    const std::size_t target = mib << 20;
    std::string text =
        "// Generated for the benchmark\n{\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
        "  \"model\": \"relay/gpt-5\", // default\n  \"mcp\": {\n";
    char buf[768];
    // Size is tested before each entry, so the text ends past the target by at most one entry plus
    // the closing lines. The index gives each server its own key, which keeps the object free of
    // duplicates.
    for (std::size_t i = 0; text.size() < target; ++i) {
        // An entry comes to roughly 300 bytes, well inside the buffer, so n is the full length
        // without the terminator. A longer template needs a larger buffer.
        int n = std::snprintf(buf, sizeof buf,
                              "    /* server %zu */\n"
                              "    \"server-%06zu\": {\n"
                              "      \"type\": \"local\", // how it runs\n"
                              "      \"command\": [\"npx\", \"-y\", \"@scope/server-%06zu\", '--port', %zu],\n"
                              "      \"environment\": { \"TOKEN\": \"{env:TOKEN_%06zu}\", LEVEL: 3, },\n"
                              "      \"enabled\": true,\n"
                              "      \"timeout\": 0x2710, \"ratio\": .75, \"retries\": +2,\n"
                              "    },\n",
                              i, i, i, 8000 + i % 1000, i);
        text.append(buf, static_cast<std::size_t>(n));
    }
    text += "  },\n  \"autoupdate\": false,\n}\n";
    return text;
}

const std::string& config(std::size_t mib) {
    // Indexed directly by MiB, so 16 is the largest size a benchmark may ask for. An empty slot
    // means not built yet, and the returned reference stays valid because the array never moves.
    static std::string texts[17];
    if (texts[mib].empty()) texts[mib] = make_config(mib);
    return texts[mib];
}

// Call after the timing loop, when the iteration count is final.
void set_counters(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // Seconds per MiB (shown with an SI prefix: "m" is milliseconds).
    state.counters["per_MiB"] = benchmark::Counter(static_cast<double>(bytes) / (1 << 20),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_ParseEditRender(benchmark::State& state) {
    const std::string& text = config(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = jsonc::parse_jsonc(text);
        json::Value wanted = doc->current;
        auto& mcp = wanted.as_object_mut()["mcp"].as_object_mut();
        // Picks the middle server, so the edit has large untouched stretches on both sides.
        mcp.at_index(mcp.size() / 2).second.as_object_mut()["enabled"] = false;
        if (!jsonc::edit_jsonc_in_place(*doc, wanted).value_or(false)) state.SkipWithError("edit failed");
        auto out = jsonc::render_jsonc_checked(*doc);
        // Replacing true with false adds exactly one byte; any other length means that text
        // outside the edited value changed.
        if (!out || out->size() != text.size() + 1) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out);
    }
    set_counters(state, text.size());
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = config(static_cast<std::size_t>(state.range(0)));
    // Each iteration also pays for destroying the parsed document.
    for (auto _ : state) {
        auto doc = jsonc::parse_jsonc(text);
        benchmark::DoNotOptimize(doc);
    }
    set_counters(state, text.size());
}

void BM_RenderChecked(benchmark::State& state) {
    const std::string& text = config(static_cast<std::size_t>(state.range(0)));
    auto doc = jsonc::parse_jsonc(text);
    json::Value wanted = doc->current;
    // Parsing and this edit stay outside the loop, so only the checked render is timed.
    wanted.as_object_mut()["model"] = "relay/gpt-5-mini";
    (void)jsonc::edit_jsonc_in_place(*doc, wanted);
    for (auto _ : state) {
        auto out = jsonc::render_jsonc_checked(*doc);
        benchmark::DoNotOptimize(out);
    }
    set_counters(state, text.size());
}

}  // namespace

// The first run of each size pays for fresh memory; the median of five shows the steady state.
BENCHMARK(BM_ParseEditRender)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_Parse)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderChecked)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
