// Reads and writes a realistic chat request of 1 MiB and 8 MiB with our JSON
// engine and with nlohmann::json (and its order-keeping ordered_json), and,
// when their packages are installed, with RapidJSON and simdjson; reports
// throughput, the ratios and the memory held by the parsed 8 MiB document.
// The read against simdjson is also timed in turn, round by round, with the
// spread of the ratios: run it pinned (taskset) to an idle core.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>
#ifdef KAVEX_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif
#ifdef KAVEX_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
    auto now = g_live.fetch_add(n) + n;
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Counting allocator: every allocation carries its size in a header.
void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (!p) throw std::bad_alloc();
    *p = n;
    note_alloc(n);
    return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
    g_live.fetch_sub(*base);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// Aligned blocks (the reader's arena chunks) are counted as well.
void* operator new(std::size_t n, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    note_alloc(malloc_usable_size(p));
    return p;
}
void operator delete(void* p, std::align_val_t) noexcept {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { operator delete(p, align); }

namespace {

// A long conversation: nested content parts, tool calls, escapes, non-ASCII.
std::string make_document(std::size_t target) {
    std::string out = R"({"model":"gpt-5-codex","stream":true,"temperature":0.7,"max_output_tokens":32768,"input":[)";
    const char* texts[] = {
        R"(请帮我重构这个函数，并保留注释。\n这里有一个 \"quoted\" 字符串和一个制表符\t。)",
        R"(fn main() {\n    println!(\"hello, world\");\n    let v: Vec<u8> = vec![1, 2, 3];\n}\n)",
        R"(The quick brown fox jumps over the lazy dog. Ünïcödé ✓ — emoji 😀 and a path C:\\Users\\dev\\project)",
        R"(<tool_output>{\"files\":[\"src/main.rs\",\"Cargo.toml\"],\"exit_code\":0}</tool_output>)",
    };
    std::size_t i = 0;
    while (out.size() < target) {
        if (i) out += ',';
        const char* role = (i % 3 == 0) ? "user" : (i % 3 == 1) ? "assistant" : "tool";
        out += R"({"type":"message","role":")";
        out += role;
        out += R"(","id":"msg_)" + std::to_string(i) + R"(","content":[)";
        for (int part = 0; part < 3; ++part) {
            if (part) out += ',';
            out += R"({"type":"input_text","text":")";
            out += texts[(i + static_cast<std::size_t>(part)) % 4];
            out += R"(","annotations":[],"logprobs":null,"score":)" + std::to_string(0.125 * static_cast<double>(part + i % 7)) + "}";
        }
        out += R"(],"metadata":{"tokens":)" + std::to_string(1000 + i) + R"(,"cached":true,"latency_ms":12.5}})";
        ++i;
    }
    out += R"(],"tools":[{"type":"function","name":"shell","parameters":{"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}}}}}]})";
    return out;
}

#ifdef KAVEX_BENCH_RAPIDJSON
// RapidJSON's pool takes its blocks through operator new, so the memory
// figures count it as they count ours.
struct CountedAllocator {
    static const bool kNeedFree = true;
    void* Malloc(std::size_t n) { return n ? ::operator new(n) : nullptr; }
    void* Realloc(void* p, std::size_t old_size, std::size_t new_size) {
        if (new_size == 0) {
            ::operator delete(p);
            return nullptr;
        }
        void* q = ::operator new(new_size);
        if (p) std::memcpy(q, p, std::min(old_size, new_size));
        ::operator delete(p);
        return q;
    }
    static void Free(void* p) { ::operator delete(p); }
};
using RapidDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountedAllocator>,
                                                 CountedAllocator>;
#endif

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times each contender once per round, in turn, so that a noisy neighbour
// hurts all alike; gives the median CPU and wall time of each.
struct Timing {
    double cpu;
    double wall;
};
template <class... F>
std::vector<Timing> alternating_medians(int rounds, F&&... contenders) {
    constexpr std::size_t n = sizeof...(F);
    std::vector<std::vector<double>> cpu(n), wall(n);
    for (int r = 0; r < rounds; ++r) {
        std::size_t i = 0;
        auto once = [&](auto& f) {
            const double c0 = thread_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            f();
            const auto t1 = std::chrono::steady_clock::now();
            cpu[i].push_back(thread_cpu_seconds() - c0);
            wall[i].push_back(std::chrono::duration<double>(t1 - t0).count());
            ++i;
        };
        (once(contenders), ...);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<Timing> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({median(cpu[i]), median(wall[i])});
    return out;
}

// Times two contenders in turn, round after round, by the CPU time of this
// thread and by the wall clock; the ratio second/first of each round gives
// the spread.
struct RatioSpread {
    double first_ms, second_ms;
    double median, q1, q3, low, high;
    int rounds;
};
struct RatioSpreads {
    RatioSpread cpu, wall;
};
template <class A, class B>
RatioSpreads alternating_ratios(int rounds, A&& first, B&& second) {
    std::vector<double> a, b, ratio, wa, wb, wratio;
    auto wall_now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    for (int r = 0; r < rounds; ++r) {
        const double w0 = wall_now(), c0 = thread_cpu_seconds();
        first();
        const double w1 = wall_now(), c1 = thread_cpu_seconds();
        second();
        const double w2 = wall_now(), c2 = thread_cpu_seconds();
        a.push_back(c1 - c0);
        b.push_back(c2 - c1);
        ratio.push_back((c2 - c1) / (c1 - c0));
        wa.push_back(w1 - w0);
        wb.push_back(w2 - w1);
        wratio.push_back((w2 - w1) / (w1 - w0));
    }
    auto at = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
    };
    auto spread = [&](const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& q) {
        return RatioSpread{at(x, 0.5) * 1e3, at(y, 0.5) * 1e3, at(q, 0.5), at(q, 0.25), at(q, 0.75),
                           at(q, 0.0), at(q, 1.0), rounds};
    };
    return {spread(a, b, ratio), spread(wa, wb, wratio)};
}

template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void run(std::size_t size, int runs, bool report_memory) {
    std::string doc = make_document(size);
    const double mib = static_cast<double>(doc.size()) / (1024.0 * 1024.0);

    std::size_t sink = 0;
    // Our read, with the tree's teardown.
    auto read_ours = [&] {
        auto v = kavex::json::parse_json_value(doc);
        if (!v) std::abort();
        sink += v->is_object();
    };
    double ours_read = best_seconds(runs, read_ours);
    // nlohmann::json sorts members, ordered_json keeps their order as ours does: both are shown.
    auto theirs = [&]<class J>(const char* name) {
        double read = best_seconds(runs, [&] {
            auto v = J::parse(doc);
            sink += v.is_object();
        });
        auto parsed = J::parse(doc);
        double write = best_seconds(runs, [&] { sink += parsed.dump().size(); });
        return std::tuple{name, read, write};
    };
    auto ours = kavex::json::parse_json_value(doc).value();
    double ours_write = best_seconds(runs, [&] { sink += kavex::json::compact_text(ours).size(); });

    std::printf("document %.2f MiB: ours read %.1f MiB/s, write %.1f MiB/s\n", mib, mib / ours_read, mib / ours_write);
    for (auto [name, read, write] : {theirs.template operator()<nlohmann::json>("nlohmann::json"),
                                     theirs.template operator()<nlohmann::ordered_json>("nlohmann::ordered_json")}) {
        std::printf("  %-23s read %8.1f MiB/s (ours %.2fx)   write %8.1f MiB/s (ours %.2fx)\n", name, mib / read,
                    read / ours_read, mib / write, write / ours_write);
    }

    // The fastest DOM readers, where installed: the ratio is theirs over ours
    // in time, so above 1 means ours is faster.
    auto anchor = [&](const char* name, double read, double write) {
        std::printf("  %-23s read %8.1f MiB/s (ours %.2fx)", name, mib / read, read / ours_read);
        if (write > 0) std::printf("   write %8.1f MiB/s (ours %.2fx)", mib / write, write / ours_write);
        std::printf("\n");
    };
#ifdef KAVEX_BENCH_RAPIDJSON
    {
        constexpr unsigned kFull = rapidjson::kParseFullPrecisionFlag;
        constexpr unsigned kValidated = kFull | rapidjson::kParseValidateEncodingFlag;
        double full = best_seconds(runs, [&] {
            RapidDocument d;
            d.Parse<kFull>(doc.data(), doc.size());
            if (d.HasParseError()) std::abort();
            sink += d.IsObject();
        });
        double validated = best_seconds(runs, [&] {
            RapidDocument d;
            d.Parse<kValidated>(doc.data(), doc.size());
            if (d.HasParseError()) std::abort();
            sink += d.IsObject();
        });
        RapidDocument parsed;
        parsed.Parse<kFull>(doc.data(), doc.size());
        double write = best_seconds(runs, [&] {
            rapidjson::StringBuffer buf;
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            parsed.Accept(w);
            sink += buf.GetSize();
        });
        anchor("RapidJSON, full prec.", full, write);
        anchor("RapidJSON + UTF-8 check", validated, 0);
        // Both sides parse and tear the document down inside the timed call.
        auto t = alternating_medians(
            runs * 3,
            read_ours,
            [&] {
                RapidDocument d;
                d.Parse<kFull>(doc.data(), doc.size());
                if (d.HasParseError()) std::abort();
                sink += d.IsObject();
            });
        std::printf("  read, alternating medians: ours %.2f ms CPU %.2f ms wall; RapidJSON full prec. %.2f ms CPU %.2f ms "
                    "wall; ratio RapidJSON/ours CPU %.2f wall %.2f\n",
                    t[0].cpu * 1e3, t[0].wall * 1e3, t[1].cpu * 1e3, t[1].wall * 1e3, t[1].cpu / t[0].cpu,
                    t[1].wall / t[0].wall);
        if (report_memory) {
            std::size_t before = g_live.load();
            RapidDocument d;
            d.Parse<kFull>(doc.data(), doc.size());
            std::size_t held = g_live.load() - before;
            std::printf("  RapidJSON value holds %.2f MiB (%.2fx the text)\n", static_cast<double>(held) / (1024.0 * 1024.0),
                        static_cast<double>(held) / static_cast<double>(doc.size()));
        }
    }
#endif
#ifdef KAVEX_BENCH_SIMDJSON
    {
        simdjson::padded_string padded(doc);
        simdjson::dom::parser parser;
        double read = best_seconds(runs, [&] {
            simdjson::dom::element e;
            if (parser.parse(padded).get(e)) std::abort();
            sink += e.is_object();
        });
        simdjson::dom::element e = parser.parse(padded).value();
        double write = best_seconds(runs, [&] { sink += simdjson::minify(e).size(); });
        anchor("simdjson DOM", read, write);
        // The target's figure: both read in turn, round after round, ours with
        // its teardown inside the timed call (simdjson keeps its parser's
        // buffers, as a caller reusing it would); the spread is that of the
        // per-round ratios.
        auto spreads = alternating_ratios(
            runs * 5,
            read_ours,
            [&] {
                simdjson::dom::element el;
                if (parser.parse(padded).get(el)) std::abort();
                sink += el.is_object();
            });
        for (auto [what, one] : {std::pair{"CPU", spreads.cpu}, std::pair{"wall", spreads.wall}})
            std::printf("  read, alternating: ours %.2f ms %s, simdjson DOM %.2f ms %s (medians); ratio simdjson/ours "
                        "%.3f, quartiles %.3f-%.3f, range %.3f-%.3f over %d rounds\n",
                        one.first_ms, what, one.second_ms, what, one.median, one.q1, one.q3, one.low, one.high,
                        one.rounds);
    }
#endif
    (void)anchor;

    if (report_memory) {
        std::size_t before = g_live.load();
        g_peak.store(before);
        {
            auto v = kavex::json::parse_json_value(doc).value();
            std::size_t held = g_live.load() - before;
            std::size_t peak = g_peak.load() - before;
            std::printf("  parsed value holds %.2f MiB (%.2fx the text), peak while reading %.2f MiB (%.2fx)\n",
                        static_cast<double>(held) / (1024.0 * 1024.0), static_cast<double>(held) / static_cast<double>(doc.size()),
                        static_cast<double>(peak) / (1024.0 * 1024.0), static_cast<double>(peak) / static_cast<double>(doc.size()));
        }
    }
    if (sink == 42) std::puts("");
}

}  // namespace

// "json_bench ours|simdjson MiB reads": only that reader, that many times,
// for an instruction count (valgrind --tool=callgrind) or a profile of the
// one side; the count of the document's making is that of a run of zero reads.
int read_only(const char* which, std::size_t mib, int reads) {
    std::string doc = make_document(mib << 20);
    std::size_t sink = 0;
    if (std::strcmp(which, "ours") == 0) {
        for (int i = 0; i < reads; ++i) {
            auto v = kavex::json::parse_json_value(doc);
            if (!v) std::abort();
            sink += v->is_object();
        }
#ifdef KAVEX_BENCH_SIMDJSON
    } else if (std::strcmp(which, "simdjson") == 0) {
        simdjson::padded_string padded(doc);
        simdjson::dom::parser parser;
        for (int i = 0; i < reads; ++i) {
            simdjson::dom::element e;
            if (parser.parse(padded).get(e)) std::abort();
            sink += e.is_object();
        }
#endif
    } else {
        std::fprintf(stderr, "usage: json_bench [ours|simdjson MiB reads]\n");
        return 2;
    }
    return sink == 42 ? 1 : 0;
}

int main(int argc, char** argv) {
    // Both libraries run on a heap that keeps all its pages (more than the
    // program's own setting keeps), so that no run pays the first-touch page
    // faults of tens of MiB again, which on a virtual machine swamps the code
    // being compared.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    if (argc == 4) return read_only(argv[1], std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    run(1 << 20, 15, false);
    run(8 << 20, 9, true);
    return 0;
}
