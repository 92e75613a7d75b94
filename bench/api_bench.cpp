// The platform API client's two hot paths, each beside its nearest
// alternative in the same run:
//  - verify_relay_responses over a 1 MiB SSE stream from the fake relay,
//    against the HTTP client reading the same stream and discarding it;
//  - decode_envelope of a 100-key page, against the bare generic parse of
//    the same bytes.
// Reports time per call (best of several runs), time per byte, bytes
// allocated per call and the peak of live heap bytes during one call.
#include <malloc.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "api/envelope.hpp"
#include "api/records.hpp"
#include "api/relay.hpp"
#include "core/async/runtime.hpp"
#include "fakes/fake_platform.hpp"

namespace asio = boost::asio;
using namespace kavex;

// ---------------------------------------------------------------------------
// Heap accounting: bytes handed out, and live bytes with their peak.

namespace {
// These counters are constant-initialized, so they are ready for allocations made before main
// runs. They are atomic because the replaced operators can run on several threads at once. This
// one only grows; a run's share is the difference of two readings.
std::atomic<std::uint64_t> g_allocated{0};
std::atomic<std::int64_t> g_live{0};
// Set back to the live count at the start of each measured run, so it holds the peak of that run
// and not of the process.
std::atomic<std::int64_t> g_peak{0};

// Counts the usable size of the block, which can exceed the size asked for. The delete side asks
// the same function, so a block takes off just what it added and no size has to be stored with it.
void note_alloc(void* p) {
    if (!p) return;
    auto n = static_cast<std::int64_t>(malloc_usable_size(p));
    g_allocated += static_cast<std::uint64_t>(n);
    auto live = g_live += n;
    auto peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread's value is stored or a
    // higher one is there. With live 900 over peak 700, another thread storing 950 first makes the
    // exchange fail, and 900 is then dropped.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    // malloc may answer a request for 0 bytes with null, which would pass for exhausted memory
    // here, while operator new has to return a valid pointer; so at least 1 byte is asked for.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
// Goes through the single-object form, which does the counting, so an array is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become (100 + 63) / 64 * 64 = 128.
    void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a));
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before free, after which the block may no longer be asked about.
    g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// Memory from aligned_alloc is given back with plain free, so the aligned forms can share the
// ordinary one.
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

struct Measure {
    double seconds = 1e9;
    std::uint64_t allocated = 0;
    std::int64_t peak_live = 0;
};

// Runs once the given number of times. The time is the best of the runs, while both heap figures
// are those of the last run. The counters span the process, so what other threads allocate during
// a run is included.
template <class F>
Measure measure(int runs, F&& once) {
    Measure best;
    for (int i = 0; i < runs; ++i) {
        std::uint64_t a0 = g_allocated.load();
        std::int64_t live0 = g_live.load();
        // Peak starts from what is live now: with 5 MB live at the start and a peak of 7 MB, the
        // run is charged 2 MB.
        g_peak.store(live0);
        auto t0 = std::chrono::steady_clock::now();
        once();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best.seconds = std::min(best.seconds, s);
        best.allocated = g_allocated.load() - a0;
        best.peak_live = g_peak.load() - live0;
    }
    return best;
}

// About 1 MiB of delta events inside an answer's item, then the completion.
std::vector<fakes::Segment> big_stream(std::size_t& bytes) {
    std::vector<fakes::Segment> events;
    std::string delta = fakes::sse_event("response.output_text.delta",
                                         R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,)"
                                         R"("content_index":0,"delta":"OK OK OK OK OK OK OK OK OK OK OK OK OK OK OK OK"})");
    const auto answer = fakes::completed_responses_events();
    bytes = 0;
    // The answer's own events are counted before any delta is added, so the completion that
    // follows the deltas is already within the size limit.
    for (const auto& t : answer) bytes += t.bytes.size();
    // The answer's own events, with the deltas in place of its one delta.
    for (const auto& t : answer) {
        if (t.bytes.find("response.output_text.delta") == std::string::npos) {
            events.push_back(t);
            continue;
        }
        // Fills up to just under 1048512 bytes, 64 short of 1 MiB. Were there a second delta event
        // in the answer, it would be dropped, as the first has used up the room.
        while (bytes + delta.size() < 1048576 - 64) {
            events.push_back({delta});
            bytes += delta.size();
        }
    }
    return events;
}

std::string page_body() {
    std::string items;
    for (int i = 0; i < 100; ++i) {
        // The comma goes before each item but the first, so the array has no trailing one, which
        // JSON does not allow.
        if (i) items += ",";
        items += R"({"id":)" + std::to_string(i + 1) + R"(,"key":"sk-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ","status":1,)"
                 R"("name":"key )" + std::to_string(i) + R"(","created_time":1767225600,"accessed_time":1767312000,)"
                 R"("expired_time":-1,"remain_quota":500000,"unlimited_quota":false,"model_limits_enabled":false,)"
                 R"("model_limits":"","allow_ips":null,"used_quota":1234,"group":"default","cross_group_retry":false,)"
                 R"("kind":"","application_id":0,"application_binding_id":0})";
    }
    return fakes::envelope_json(R"({"page":1,"page_size":100,"total":100,"items":[)" + items + "]}");
}

}  // namespace

int main() {
    async::Runtime runtime(1, 1);
    http::Network net;
    net.executor = runtime.executor();
    net.system_proxy_allowed = false;

    const std::string key = "sk-benchkey0123456789abcdefghij";
    fakes::FakeRelay relay;
    relay.accept_key(key);
    std::size_t stream_bytes = 0;
    auto stream = big_stream(stream_bytes);
    // The handler ignores the request and holds stream by reference, so both measurements get the
    // same events, and stream must outlive the requests.
    relay.server().set_handler([&](const fakes::RecordedRequest&) { return fakes::Reply::sse(stream); });

    auto client = api::with_relay_base_url(api::new_api_client(net, "http://127.0.0.1:1", "").value(), relay.origin());
    auto raw = http::Client::create(net, api::platform_http_config(false)).value();

    constexpr int kRuns = 7;
    int failures = 0;
    auto verify = measure(kRuns, [&] {
        // Each run is one call, so the heap figures need no division, unlike those of the decode
        // loops below.
        auto r = runtime.block_on(api::verify_relay_responses(client, SecretString(key), "gpt-5.1"));
        if (!r) {
            ++failures;
            std::printf("verify failed: %s\n", r.error().to_json_text().c_str());
        }
    });
    auto read_only = measure(kRuns, [&] {
        http::Request req;
        req.method = http::Method::Post;
        req.url = relay.origin() + "/v1/responses";
        req.header("authorization", "Bearer " + key);
        req.body = "{}";
        req.content_type = "application/json";
        // The request is a by-value parameter, so it moves into the coroutine's own frame; raw is
        // only referred to and outlives the call.
        auto task = [&raw](http::Request r) -> asio::awaitable<std::size_t> {
            auto sent = co_await raw.send(std::move(r));
            std::size_t n = 0;
            if (!sent) co_return 0;
            while (true) {
                auto c = co_await sent->next_chunk();
                // A read error and an empty chunk both end the loop, and the bytes read so far are
                // returned.
                if (!c || c->empty()) break;
                n += c->size();
            }
            co_return n;
        };
        if (runtime.block_on(task(std::move(req))) == 0) ++failures;
    });

    std::string body = page_body();
    // One decode is short, so a run times 2000 of them and the report divides by that number: 0.1
    // s a run comes to 50 us a call.
    constexpr int kDecodes = 2000;
    auto decode = measure(kRuns, [&] {
        for (int i = 0; i < kDecodes; ++i) {
            auto page = api::decode_envelope<api::UserKeyPage>(200, body);
            if (!page || page->items.size() != 100) ++failures;
        }
    });
    auto generic = measure(kRuns, [&] {
        for (int i = 0; i < kDecodes; ++i) {
            // Parses to a generic value without building the key records, so the ratio shows what
            // the envelope and typed records cost on top.
            auto v = json::parse_json_value(body);
            if (!v) ++failures;
        }
    });


    std::printf("verify_relay_responses, %zu-byte SSE stream (%zu events) from the fake relay:\n", stream_bytes,
                stream.size());
    // Seconds times 1e9 over the stream's bytes: 5 ms for 1000000 bytes would be 5 ns a byte.
    std::printf("  verify:     %8.3f ms/call  %6.2f ns/byte  %10llu bytes allocated  peak live %lld bytes\n",
                verify.seconds * 1e3, verify.seconds * 1e9 / static_cast<double>(stream_bytes),
                static_cast<unsigned long long>(verify.allocated), static_cast<long long>(verify.peak_live));
    std::printf("  read only:  %8.3f ms/call  %6.2f ns/byte  %10llu bytes allocated  peak live %lld bytes\n",
                read_only.seconds * 1e3, read_only.seconds * 1e9 / static_cast<double>(stream_bytes),
                static_cast<unsigned long long>(read_only.allocated), static_cast<long long>(read_only.peak_live));
    std::printf("  ratio verify / read only: %.2f\n", verify.seconds / read_only.seconds);
    std::printf("decode_envelope of a 100-key page (%zu bytes):\n", body.size());
    std::printf("  decode:       %8.2f us/call  %10llu bytes allocated\n", decode.seconds * 1e6 / kDecodes,
                static_cast<unsigned long long>(decode.allocated / kDecodes));
    std::printf("  generic parse:%8.2f us/call  %10llu bytes allocated\n", generic.seconds * 1e6 / kDecodes,
                static_cast<unsigned long long>(generic.allocated / kDecodes));
    std::printf("  ratio decode / generic parse: %.2f\n", decode.seconds / generic.seconds);
    if (failures) std::printf("failures: %d\n", failures);
    // Failures do not stop the measurements; the figures are still printed, and the exit status
    // tells a script that some call went wrong.
    return failures ? 1 : 0;
}
