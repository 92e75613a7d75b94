// Converts a 64 KiB Anthropic Messages request (50 messages, 20 tools) to a
// Chat Completions body, its 256 KiB Chat Completions answer back to an
// Anthropic answer, and replays that answer as the Anthropic event stream.
// Reports time per conversion and bytes allocated, side by side with reading
// and writing the same bytes with the JSON engine alone (the floor of any
// converter that works on parsed values) and with nlohmann's ordered_json; and
// the same at 4x and 16x the size, to show that the cost grows linearly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "dialect/dialect.hpp"

namespace {
// Compares dialect conversion with plain JSON reading and writing on generated texts of three
// sizes. main builds the texts and prepares the parsed values, measure runs each operation
// repeatedly, and row prints the result next to the floor. The replaced operator new adds to two
// global counters, which measure reads before and after an operation, so whatever is allocated in
// between counts towards it. keep stops the optimiser from dropping results that nobody reads.
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_count{0};
}  // namespace

// Counting allocator: the total bytes and number of allocations.
void* operator new(std::size_t n) {
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte. The default array form calls this operator, so arrays are counted too.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // Reached only after a successful allocation. Relaxed order is enough, as the counters guard
    // no other data and the atomic additions lose nothing.
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    g_count.fetch_add(1, std::memory_order_relaxed);
    return p;
}
// Must be free, to match the malloc above. Nothing is subtracted from the counters, so they show
// the total allocated, not the memory in use.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kavex::json::Value;

// The result is n bytes plus the digits of the seed: padded(300, 7) has 301 bytes. The seed makes
// texts of equal length differ.
std::string padded(std::size_t n, unsigned seed) {
    static const std::string words =
        "The build failed because the linker could not find symbol kavex::json::Value::as_str; 请检查 CMake 配置。 ";
    std::string out;
    while (out.size() < n) out += words;
    out.resize(n);
    out += std::to_string(seed);
    return out;
}

// The result brings its own quotation marks and escapes, so callers insert it into JSON without
// adding quotes.
std::string quoted(const std::string& s) {
    std::string out;
    kavex::json::append_quoted(out, s);
    return out;
}

// An Anthropic request of about 64 KiB times scale: 50 messages times scale, 20 tools.
std::string make_request(std::size_t scale) {
    std::string r = R"({"model":"claude-opus","max_tokens":32000,"stream":true,"system":[{"type":"text","text":)" +
                    quoted(padded(2000, 0)) + R"(,"cache_control":{"type":"ephemeral"}}],"tools":[)";
    for (int t = 0; t < 20; ++t) {
        if (t) r += ',';
        r += R"({"name":"tool_)" + std::to_string(t) + R"(","description":)" + quoted(padded(300, t)) +
             R"(,"input_schema":{"type":"object","properties":{"path":{"type":"string","description":"A file path"},"line":{"type":"integer"},"flags":{"type":"array","items":{"type":"string"}}},"required":["path"],"additionalProperties":false}})";
    }
    r += R"(],"messages":[)";
    // Only the messages grow with the scale. The system text and the tools stay fixed, so the
    // request at scale 4 is somewhat less than four times as long.
    const std::size_t messages = 50 * scale;
    for (std::size_t m = 0; m < messages; ++m) {
        if (m) r += ',';
        const auto id = "toolu_" + std::to_string(m);
        // Even messages come from the user, odd ones from the assistant. Each user message after
        // the first answers the call just before it: message 2 carries the result for toolu_1,
        // which message 1 requested.
        if (m % 2 == 0) {
            r += R"({"role":"user","content":[)";
            if (m) r += R"({"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(m - 1) + R"(","content":)" + quoted(padded(500, m)) + "},";
            r += R"({"type":"text","text":)" + quoted(padded(400, m)) + "}]}";
        } else {
            // The remainder keeps the name among the 20 declared tools: message 21 calls tool_1.
            r += R"({"role":"assistant","content":[{"type":"text","text":)" + quoted(padded(300, m)) +
                 R"(},{"type":"tool_use","id":")" + id + R"(","name":"tool_)" + std::to_string(m % 20) +
                 R"(","input":{"path":"src/dialect/frame.cpp","line":)" + std::to_string(m) + R"(,"flags":["-n","--all"]}}]})";
        }
    }
    r += "]}";
    return r;
}

// A Chat Completions answer of about 256 KiB times scale: text and tool calls.
std::string make_answer(std::size_t scale) {
    // The text makes up 200 KiB per scale step, and the eight calls of about 7,000 bytes below add
    // most of the rest.
    std::string r = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":)" +
                    quoted(padded(200 * 1024 * scale, 1)) + R"(,"tool_calls":[)";
    for (std::size_t c = 0; c < 8 * scale; ++c) {
        if (c) r += ',';
        // arguments is a string that itself holds JSON, so quoting happens twice: first the
        // content value, then the whole object around it. The inner quotation marks end up escaped
        // in the answer.
        r += R"({"id":"call_)" + std::to_string(c) + R"(","type":"function","function":{"name":"tool_1","arguments":)" +
             quoted(R"({"path":"src/x.cpp","content":)" + quoted(padded(7000, c)) + "}") + "}}";
    }
    r += R"(]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1200,"completion_tokens":800,"total_tokens":2000}})";
    return r;
}

// The time is the median of the rounds, while the two allocation figures come from the last round
// alone.
struct Measure {
    double micros;
    double kib_allocated;
    double allocations;
};

Measure measure(const std::function<void()>& op) {
    // Enough rounds for a stable median on this shared machine.
    std::vector<double> times;
    std::size_t bytes = 0, count = 0;
    for (int i = 0; i < 41; ++i) {
        // The counters are read around the operation, before times grows, so the vector's own
        // allocations are left out.
        std::size_t b0 = g_bytes.load(), c0 = g_count.load();
        auto t0 = std::chrono::steady_clock::now();
        // Temporaries of the operation are destroyed inside this call, so freeing its result is
        // part of the time.
        op();
        auto t1 = std::chrono::steady_clock::now();
        bytes = g_bytes.load() - b0;
        count = g_count.load() - c0;
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // Puts just the middle element in its place, which is enough for a median: of 41 times, index
    // 20 has 20 on either side.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return {times[times.size() / 2], static_cast<double>(bytes) / 1024.0, static_cast<double>(count)};
}

// Bytes per microsecond equal megabytes of 10^6 bytes per second, so no factor is needed: 65,536
// bytes in 100 us print as 655.4 MB/s. A null floor leaves out the ratio, as in the rows that are
// the floor themselves.
void row(const char* what, std::size_t input_bytes, const Measure& m, const Measure* floor) {
    std::printf("  %-44s %8.1f us  %7.1f MB/s  %9.1f KiB alloc  %7.0f allocs", what, m.micros,
                static_cast<double>(input_bytes) / m.micros, m.kib_allocated, m.allocations);
    if (floor) std::printf("  %5.2fx floor", m.micros / floor->micros);
    std::printf("\n");
}

// The empty assembly statement takes the address of v and claims to touch memory, so the compiler
// has to produce the value although no instruction is emitted.
template <class T>
void keep(T&& v) {
    asm volatile("" : : "g"(&v) : "memory");
}

}  // namespace

int main() {
    namespace d = kavex::dialect;
    // With linear cost the time grows with the size, and the MB/s of a row stays about level from
    // one scale to the next.
    for (std::size_t scale : {1u, 4u, 16u}) {
        const std::string request_text = make_request(scale);
        const std::string answer_text = make_answer(scale);
        // Parsed before any timing, so the "convert parsed value" rows contain neither reading nor
        // writing of JSON and can fall below 1x of the floor.
        const Value request = *kavex::json::parse_json_value(request_text);
        const Value chat_answer = *kavex::json::parse_json_value(answer_text);
        // Serves as input for the synthesis measured alone, which then leaves out the conversion
        // that produced it.
        const Value client_answer = *d::convert_response(d::kAnthropic, d::kChat, chat_answer, "up", std::nullopt);
        const std::string stream = *d::synthesize_client_stream(d::kAnthropic, client_answer);
        std::printf("scale %zux: request %.1f KiB (%zu messages), answer %.1f KiB, stream %.1f KiB\n", scale,
                    request_text.size() / 1024.0, request["messages"].if_array()->size(), answer_text.size() / 1024.0,
                    stream.size() / 1024.0);

        Measure req_floor = measure([&] { keep(kavex::json::compact_text(*kavex::json::parse_json_value(request_text))); });
        Measure req_nlohmann = measure([&] { keep(nlohmann::ordered_json::parse(request_text).dump()); });
        Measure req_convert = measure([&] { keep(d::convert_request(d::kAnthropic, d::kChat, request, "up")); });
        // Does the floor's reading and writing with the conversion in between, so what exceeds 1x
        // is roughly the price of converting.
        Measure req_whole = measure([&] {
            auto parsed = kavex::json::parse_json_value(request_text);
            keep(kavex::json::compact_text(*d::convert_request(d::kAnthropic, d::kChat, *parsed, "up")));
        });
        row("request: JSON read + write (floor)", request_text.size(), req_floor, nullptr);
        row("request: nlohmann ordered_json read + write", request_text.size(), req_nlohmann, &req_floor);
        row("request: convert parsed value", request_text.size(), req_convert, &req_floor);
        row("request: read + convert + write", request_text.size(), req_whole, &req_floor);

        Measure ans_floor = measure([&] { keep(kavex::json::compact_text(*kavex::json::parse_json_value(answer_text))); });
        Measure ans_nlohmann = measure([&] { keep(nlohmann::ordered_json::parse(answer_text).dump()); });
        Measure ans_convert =
            measure([&] { keep(d::convert_response(d::kAnthropic, d::kChat, chat_answer, "up", std::nullopt)); });
        Measure ans_whole = measure([&] {
            auto parsed = kavex::json::parse_json_value(answer_text);
            keep(kavex::json::compact_text(*d::convert_response(d::kAnthropic, d::kChat, *parsed, "up", std::nullopt)));
        });
        Measure synth = measure([&] { keep(d::synthesize_client_stream(d::kAnthropic, client_answer)); });
        // Ends in the event stream instead of a compact JSON text, so the floor's writing step is
        // replaced here, not added to.
        Measure ans_stream = measure([&] {
            auto parsed = kavex::json::parse_json_value(answer_text);
            keep(d::synthesize_client_stream(d::kAnthropic,
                                             *d::convert_response(d::kAnthropic, d::kChat, *parsed, "up", std::nullopt)));
        });
        row("answer: JSON read + write (floor)", answer_text.size(), ans_floor, nullptr);
        row("answer: nlohmann ordered_json read + write", answer_text.size(), ans_nlohmann, &ans_floor);
        row("answer: convert parsed value", answer_text.size(), ans_convert, &ans_floor);
        row("answer: read + convert + write", answer_text.size(), ans_whole, &ans_floor);
        // Throughput is based on the length of the answer text, not of the stream, so this row can
        // be compared with the other answer rows.
        row("stream: synthesise from the client answer", answer_text.size(), synth, &ans_floor);
        row("answer: read + convert + synthesise", answer_text.size(), ans_stream, &ans_floor);
    }
}
