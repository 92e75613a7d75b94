#include "proxy/relay.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "proxy/api_format.hpp"
#include "proxy/dialect_seam.hpp"
#include "proxy/gate.hpp"

namespace kavex::proxy {

namespace {

// A header name of 8 to 16 bytes, lower case letters and '-', as two words:
// its first and its last eight bytes (which overlap), each with the case
// bit of its letters. A line's name is the same but for the case of its
// letters when its two words, those bits set, are the name's: two loads and
// two comparisons, where a byte-by-byte comparison without case took some
// hundred instructions for a name that matched.
struct HeaderName {
    std::string_view text;
    std::uint64_t head = 0, head_case = 0, tail = 0, tail_case = 0;

    explicit constexpr HeaderName(std::string_view name) : text(name) {
        auto word = [name](std::size_t at, bool case_bits) {
            std::array<char, 8> bytes{};
            for (std::size_t i = 0; i < 8; ++i) {
                const char c = name[at + i];
                bytes[i] = case_bits ? (c >= 'a' && c <= 'z' ? char{0x20} : char{0}) : c;
            }
            return std::bit_cast<std::uint64_t>(bytes);
        };
        head = word(0, false);
        head_case = word(0, true);
        tail = word(name.size() - 8, false);
        tail_case = word(name.size() - 8, true);
    }
    [[nodiscard]] constexpr bool well_formed() const {
        return text.size() >= 8 && text.size() <= 16 &&
               std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    }

    // The value of a header line of this name (its blanks around it trimmed).
    [[nodiscard]] std::optional<std::string_view> value_of(std::string_view line) const noexcept {
        const std::size_t n = text.size();
        if (line.size() <= n || line[n] != ':') return std::nullopt;
        std::uint64_t first = 0, last = 0;
        std::memcpy(&first, line.data(), 8);
        std::memcpy(&last, line.data() + n - 8, 8);
        if ((first | head_case) != head || (last | tail_case) != tail) return std::nullopt;
        std::string_view value = line.substr(n + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return value;
    }
};

constexpr HeaderName kCopiedHeaders[] = {HeaderName("content-type"), HeaderName("retry-after"),
                                         HeaderName("x-request-id"), HeaderName("request-id")};
constexpr HeaderName kLengthHeader("content-length");
static_assert(std::ranges::all_of(kCopiedHeaders, &HeaderName::well_formed) && kLengthHeader.well_formed());

std::optional<Pricing> price_of(const ProxyState& state, const std::string& provider_id) {
    auto p = state.config.prices.find(provider_id);
    if (p == state.config.prices.end()) return std::nullopt;
    return p->second;
}

std::uint16_t client_status(int s) { return s >= 100 && s <= 999 ? static_cast<std::uint16_t>(s) : 502; }

// The headers passed on (views of the upstream head's own lines, in `out`),
// the first of each name in their fixed order, and the body's framing: true
// for an event stream (by the first Content-Type); otherwise `length` is the
// first Content-Length, when a plain number. Found in one pass over the
// upstream head instead of one pass per name.
bool copy_answer_headers(const http::ResponseHead& head, std::array<HeaderView, std::size(kCopiedHeaders)>& out,
                         std::size_t& count, std::optional<std::uint64_t>& length) {
    std::array<std::optional<std::string_view>, std::size(kCopiedHeaders)> found;
    std::optional<std::string_view> length_text;
    for (std::string_view line : head.lines()) {
        if (!length_text)
            if (auto value = kLengthHeader.value_of(line)) {
                length_text = value;
                continue;
            }
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (found[i]) continue;
            if (auto value = kCopiedHeaders[i].value_of(line)) {
                found[i] = value;
                break;
            }
        }
    }
    count = 0;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (found[i]) out[count++] = {kCopiedHeaders[i].text, *found[i]};
    static_assert(kCopiedHeaders[0].text == "content-type");
    const bool event_stream = found[0] && found[0]->find("text/event-stream") != std::string_view::npos;
    if (!event_stream && length_text) length = http::content_length_value(*length_text);
    return event_stream;
}

}  // namespace

StreamRelay::StreamRelay(std::shared_ptr<const ProxyState> state, const UpstreamEntry& entry, std::string_view client,
                         BreakerTicket&& ticket, http::Response&& upstream, RequestPermits::Permit permit,
                         std::uint16_t status, WaitLimit& idle)
    : state_(std::move(state)),
      entry_(&entry),
      client_(client),
      upstream_(std::move(upstream)),
      scanner_(copy_answer_headers(upstream_.head(), headers_, header_count_, length_)),
      permit_(std::move(permit)),
      status_(status),
      idle_(idle) {
    ticket_.emplace(std::move(ticket));
}

StreamRelay::~StreamRelay() {
    permit_.release();
    if (!finished_)
        state_->usage->submit(
            usage_row(client_, *entry_, status_, scanner_.usage(entry_->usage->dialect), std::nullopt, false));
    // The ticket goes last: a probe slot still held is freed without an outcome.
}

void StreamRelay::write_final_row(std::optional<TokenUsage> usage) {
    ticket_->report_status(status_);
    // Queued, not awaited: the writer thread groups the rows that wait into
    // one transaction, and the status read waits for the queue first. The
    // row is made where it waits.
    const std::optional<Pricing> price = price_of(*state_, entry_->provider.id);
    state_->usage->submit_made(
        [&](UsageWrite& w) { fill_usage_row(w, client_, *entry_, status_, std::move(usage), price, true); });
}

RelayFrame StreamRelay::take(http::Expected<std::string> got) {
    idle_.disarm();
    if (idle_.abandoned()) {
        // The client left: the provider's body is dropped, its breaker hears
        // nothing, and the drop of the relay writes the unfinished row.
        upstream_.stop();
        return RelayFrame{RelayFrame::Kind::Error, "client gone"};
    }
    if (got && !got->empty()) {
        RelayFrame frame{RelayFrame::Kind::Data, std::move(*got)};
        received_ += frame.data.size();
        if (length_ && received_ >= *length_) {
            // The whole announced body is here: its row is queued before the
            // client has its last byte, as at the end of a stream.
            finished_ = true;
            frame.last = true;
            write_final_row(scanner_.finish(frame.data, entry_->usage->dialect));
            return frame;
        }
        scanner_.feed(frame.data);
        return frame;
    }
    finished_ = true;
    if (!got) {
        ticket_->failure();
        state_->usage->submit(
            usage_row(client_, *entry_, status_, scanner_.usage(entry_->usage->dialect), std::nullopt, false));
        upstream_.stop();
        return RelayFrame{RelayFrame::Kind::Error, "upstream stream interrupted"};
    }
    write_final_row(scanner_.usage(entry_->usage->dialect));
    return RelayFrame{RelayFrame::Kind::End, {}};
}

ProxyResponse relay_same_dialect(AdmittedRequest& a, const UpstreamEntry& entry, http::Response&& upstream,
                                 BreakerTicket&& ticket, WaitLimit& limit) {
    ProxyResponse out;
    out.status = client_status(upstream.status());
    out.relay = std::make_unique<StreamRelay>(a.state, entry, a.client, std::move(ticket), std::move(upstream),
                                              std::move(a.permit), out.status, limit);
    return out;
}

Task<ProxyResponse> answer_cross_dialect(AdmittedRequest& a, const UpstreamEntry& entry, std::string provider_dialect,
                                         std::string model, http::Response upstream, BreakerTicket ticket,
                                         WaitLimit& idle) {
    const ProxyState& state = *a.state;
    const std::size_t cap = state.limits.max_cross_answer;
    auto fail_read = [&](std::string_view message) {
        ticket.failure();
        return proxy_error_response(502, message);
    };
    if (auto length = upstream.head().content_length(); length && *length > cap)
        co_return fail_read("跨协议响应超过 16 MiB。");
    std::string body;
    while (true) {
        auto got = co_await with_slot(idle.arm(state.limits.chunk_idle), [&upstream](auto handler) {
            return upstream.async_next_chunk(std::move(handler));
        });
        const bool late = idle.disarm();
        if (idle.abandoned()) co_return client_left(a, entry, upstream.status(), ticket);
        if (!got) co_return fail_read(late ? "跨协议响应读取超时。" : "跨协议响应读取中断。");
        const std::string& chunk = *got;
        if (chunk.empty()) break;
        if (body.size() + chunk.size() > cap) co_return fail_read("跨协议响应超过 16 MiB。");
        body += chunk;
    }
    auto parsed = json::parse_json_value(body);
    if (!parsed) co_return proxy_error_response(502, "上游跨协议响应不是 JSON。");
    std::optional<TokenUsage> usage;
    if (body.size() <= kScannerMaxBytes) usage = read_answer_usage(*parsed, provider_dialect);

    auto converted = convert_response(a.dialect, provider_dialect, *parsed, model, usage);
    if (!converted) co_return proxy_error_response(502, converted.error().message());
    if (usage && a.dialect == kAnthropic) {
        json::Value& u = converted->as_object_mut()["usage"];
        u.as_object_mut().insert_or_assign(
            "cache_creation",
            json::Object{{"ephemeral_1h_input_tokens", json::Value::from_u64(usage->cache_write_1h_tokens)}});
    }
    std::string out;
    if (a.stream) {
        auto synthesized = synthesize_stream(a.dialect, *converted);
        if (!synthesized) co_return proxy_error_response(502, synthesized.error().message());
        out = std::move(*synthesized);
    } else {
        out = json::compact_text(*converted);
    }
    ticket.success();
    state.usage->submit(usage_row(a.client, entry, static_cast<std::uint16_t>(upstream.status()), usage,
                                  price_of(state, entry.provider.id), true));
    co_return ProxyResponse(200, {{"content-type", a.stream ? "text/event-stream" : "application/json"}},
                            std::move(out));
}

}  // namespace kavex::proxy
