#include "proxy/usage_scan.hpp"

#include <algorithm>

#include "core/json/reader.hpp"
#include "proxy/api_format.hpp"

namespace kavex::proxy {

namespace {

// A count: a JSON integer of at least 0, of which the low 32 bits are kept.
std::optional<std::uint32_t> count(const json::Value* v) {
    if (!v) return std::nullopt;
    if (auto u = v->if_u64()) return static_cast<std::uint32_t>(*u);
    if (auto i = v->if_i64(); i && *i >= 0) return static_cast<std::uint32_t>(*i);
    return std::nullopt;
}
std::uint32_t count_or_zero(const json::Value* v) { return count(v).value_or(0); }

void take_model_and_id(TokenUsage& u, const json::Value& x, std::string_view model_key, std::string_view id_key) {
    if (auto m = x.get(model_key); m && m->is_string()) u.model = *m->if_string();
    if (auto i = x.get(id_key); i && i->is_string() && !i->if_string()->empty()) u.id = *i->if_string();
}

std::optional<TokenUsage> read_openai_shape(const json::Value& x, std::string_view in_key, std::string_view out_key) {
    const json::Value* usage = x.get("usage");
    if (!usage) return std::nullopt;
    auto in = count(usage->get(in_key));
    auto out = count(usage->get(out_key));
    if (!in || !out) return std::nullopt;
    TokenUsage u;
    u.input_tokens = *in;
    u.output_tokens = *out;
    u.cache_read_tokens = openai_cached_tokens(*usage);
    u.cache_write_tokens = openai_cache_write_tokens(*usage);
    take_model_and_id(u, x, "model", "id");
    return u;
}

const json::Value* nested(const json::Value& v, std::string_view outer, std::string_view inner) {
    const json::Value* o = v.get(outer);
    return o ? o->get(inner) : nullptr;
}

// The top-level members the readers of a whole answer look at.
constexpr std::string_view kUsageMembers[] = {"usage", "model", "id", "usageMetadata", "modelVersion", "responseId"};

// A whole answer with only those members built: the rest (the generated
// text, mostly) is checked and skipped. None when the answer is not JSON.
std::optional<json::Value> parse_usage_members(std::string_view bytes) {
    json::Reader r(bytes);
    if (r.skip_ws() != '{' || !r.enter()) {
        auto whole = json::parse_json_value(bytes);
        if (!whole) return std::nullopt;
        return std::move(*whole);
    }
    r.eat();
    json::Object kept;
    bool first = true;
    while (true) {
        auto more = r.next_member(first);
        if (!more) return std::nullopt;
        if (!*more) break;
        auto key = r.read_str();
        if (!key) return std::nullopt;
        const bool wanted = std::find(std::begin(kUsageMembers), std::end(kUsageMembers), *key) != std::end(kUsageMembers);
        std::string name = wanted ? std::string(*key) : std::string();
        if (!r.expect_colon()) return std::nullopt;
        if (wanted) {
            auto v = r.read_value();
            if (!v) return std::nullopt;
            kept.insert_or_assign(std::move(name), std::move(*v));
        } else if (!r.skip_value()) {
            return std::nullopt;
        }
    }
    r.leave();
    if (!r.end_object() || !r.finish()) return std::nullopt;
    return json::Value(std::move(kept));
}

}  // namespace

std::uint32_t openai_cached_tokens(const json::Value& usage) {
    for (const auto* v : {usage.get("cache_read_input_tokens"), nested(usage, "input_tokens_details", "cached_tokens"),
                          nested(usage, "prompt_tokens_details", "cached_tokens"), usage.get("prompt_cache_hit_tokens")})
        if (auto c = count(v); c && *c > 0) return *c;
    return 0;
}

std::uint32_t openai_cache_write_tokens(const json::Value& usage) {
    for (const auto* v : {usage.get("cache_creation_input_tokens"),
                          nested(usage, "input_tokens_details", "cache_write_tokens"),
                          nested(usage, "prompt_tokens_details", "cache_write_tokens")})
        if (v) return count_or_zero(v);
    return 0;
}

std::uint32_t one_hour_cache_write_tokens(const json::Value& usage) {
    return count_or_zero(nested(usage, "cache_creation", "ephemeral_1h_input_tokens"));
}

std::optional<TokenUsage> read_chat_usage(const json::Value& x) {
    return read_openai_shape(x, "prompt_tokens", "completion_tokens");
}
std::optional<TokenUsage> read_responses_usage(const json::Value& x) {
    return read_openai_shape(x, "input_tokens", "output_tokens");
}

std::optional<TokenUsage> read_openai_usage(const json::Value& answer) {
    const json::Value* usage = answer.get("usage");
    if (!usage) return std::nullopt;
    if (usage->get("prompt_tokens")) return read_chat_usage(answer);
    if (usage->get("input_tokens")) return read_responses_usage(answer);
    return std::nullopt;
}

std::optional<TokenUsage> read_anthropic_usage(const json::Value& answer) {
    const json::Value* usage = answer.get("usage");
    if (!usage) return std::nullopt;
    auto in = count(usage->get("input_tokens"));
    auto out = count(usage->get("output_tokens"));
    if (!in || !out) return std::nullopt;
    TokenUsage u;
    u.input_tokens = *in;
    u.output_tokens = *out;
    u.cache_read_tokens = count_or_zero(usage->get("cache_read_input_tokens"));
    u.cache_write_tokens = count_or_zero(usage->get("cache_creation_input_tokens"));
    u.cache_write_1h_tokens = one_hour_cache_write_tokens(*usage);
    take_model_and_id(u, answer, "model", "id");
    return u;
}

std::optional<TokenUsage> read_gemini_usage(const json::Value& answer) {
    const json::Value* meta = answer.get("usageMetadata");
    if (!meta) return std::nullopt;
    auto prompt = count(meta->get("promptTokenCount"));
    auto total = count(meta->get("totalTokenCount"));
    if (!prompt || !total) return std::nullopt;
    TokenUsage u;
    u.input_tokens = *prompt;
    u.output_tokens = *total > *prompt ? *total - *prompt : 0;
    u.cache_read_tokens = count_or_zero(meta->get("cachedContentTokenCount"));
    take_model_and_id(u, answer, "modelVersion", "responseId");
    return u;
}

std::optional<TokenUsage> read_anthropic_stream_usage(const std::vector<json::Value>& events) {
    TokenUsage u;
    bool delta_supplied_input = false;
    for (const auto& e : events) {
        auto type = e["type"].as_str();
        if (type == "message_start") {
            const json::Value* message = e.get("message");
            if (!message) continue;
            if (!u.model)
                if (auto m = message->get("model"); m && m->is_string()) u.model = *m->if_string();
            if (!u.id)
                if (auto i = message->get("id"); i && i->is_string() && !i->if_string()->empty()) u.id = *i->if_string();
            if (const json::Value* usage = message->get("usage")) {
                if (auto in = count(usage->get("input_tokens"))) u.input_tokens = *in;
                u.cache_read_tokens = count_or_zero(usage->get("cache_read_input_tokens"));
                u.cache_write_tokens = count_or_zero(usage->get("cache_creation_input_tokens"));
                u.cache_write_1h_tokens = one_hour_cache_write_tokens(*usage);
            }
        } else if (type == "message_delta") {
            const json::Value* usage = e.get("usage");
            if (!usage) continue;
            if (auto out = count(usage->get("output_tokens"))) u.output_tokens = *out;
            auto d = count(usage->get("input_tokens"));
            auto r = count(usage->get("cache_read_input_tokens"));
            auto w = count(usage->get("cache_creation_input_tokens"));
            if (d && *d != 0 &&
                (u.input_tokens == 0 || u.input_tokens > *d || (delta_supplied_input && u.input_tokens == *d))) {
                u.input_tokens = *d;
                delta_supplied_input = true;
                if (r) u.cache_read_tokens = *r;
                if (w) {
                    u.cache_write_tokens = *w;
                    u.cache_write_1h_tokens = one_hour_cache_write_tokens(*usage);
                }
            } else {
                if (u.cache_read_tokens == 0 && r) u.cache_read_tokens = *r;
                if (u.cache_write_tokens == 0 && w) {
                    u.cache_write_tokens = *w;
                    u.cache_write_1h_tokens = one_hour_cache_write_tokens(*usage);
                }
            }
        }
    }
    if (u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 && u.cache_write_tokens == 0)
        return std::nullopt;
    return u;
}

std::optional<TokenUsage> read_gemini_stream_usage(const std::vector<json::Value>& events) {
    TokenUsage u;
    std::uint32_t prompt = 0, total = 0, cached = 0;
    for (const auto& e : events) {
        if (const json::Value* meta = e.get("usageMetadata")) {
            prompt = count_or_zero(meta->get("promptTokenCount"));
            total = count_or_zero(meta->get("totalTokenCount"));
            cached = count_or_zero(meta->get("cachedContentTokenCount"));
        }
        if (!u.model)
            if (auto m = e.get("modelVersion"); m && m->is_string()) u.model = *m->if_string();
        if (!u.id)
            if (auto i = e.get("responseId"); i && i->is_string() && !i->if_string()->empty()) u.id = *i->if_string();
    }
    if (prompt == 0 && total == 0) return std::nullopt;
    u.input_tokens = prompt;
    u.output_tokens = total > prompt ? total - prompt : 0;
    u.cache_read_tokens = cached;
    return u;
}

std::optional<TokenUsage> read_openai_stream_usage(const std::vector<json::Value>& events) {
    for (const auto& e : events) {
        if (e["type"].as_str() != "response.completed") continue;
        const json::Value* response = e.get("response");
        if (!response) continue;
        const json::Value* usage = response->get("usage");
        if (!usage) return std::nullopt;
        if (usage->get("prompt_tokens")) return read_chat_usage(*response);
        if (usage->get("input_tokens")) return read_responses_usage(*response);
        return std::nullopt;
    }
    for (auto e = events.rbegin(); e != events.rend(); ++e)
        if (nested(*e, "usage", "input_tokens"))
            if (auto u = read_responses_usage(*e)) return u;
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        const json::Value* usage = e->get("usage");
        if (!usage || usage->is_null()) continue;
        auto u = read_chat_usage(*e);
        if (u && !u->id)
            for (const auto& first : events)
                if (auto i = first.get("id"); i && i->is_string() && !i->if_string()->empty()) {
                    u->id = *i->if_string();
                    break;
                }
        return u;
    }
    return std::nullopt;
}

std::optional<TokenUsage> read_answer_usage(const json::Value& answer, std::string_view dialect) {
    if (dialect == kAnthropic) return read_anthropic_usage(answer);
    if (dialect == kGeminiNative) return read_gemini_usage(answer);
    return read_openai_usage(answer);
}

void UsageScanner::take_line(std::string_view line) {
    if (line.size() < 5 || !line.starts_with("data:")) return;
    auto v = json::parse_json_value(line.substr(5));
    if (!v || !v->is_object()) return;
    auto type = (*v)["type"].as_str();
    bool keep = v->get("usage") || v->get("usageMetadata") || type == "message_start" || type == "message_delta" ||
                type == "response.completed";
    if (!keep) return;
    if (events_.size() >= kScannerMaxEvents) {
        failed_ = true;
        events_.clear();
        buffer_.clear();
        return;
    }
    events_.push_back(std::move(*v));
}

void UsageScanner::feed(std::string_view chunk) {
    if (failed_) return;
    if (buffer_.size() + chunk.size() > kScannerMaxBytes) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        events_.clear();
        failed_ = true;
        return;
    }
    if (!event_stream_) {
        buffer_.append(chunk);
        return;
    }
    // Only the unfinished line is ever held: complete lines of the chunk are
    // taken straight from it, without copying them into the buffer first.
    std::size_t start = 0;
    while (!failed_) {
        auto nl = chunk.find('\n', start);
        if (nl == std::string_view::npos) break;
        if (buffer_.empty()) {
            take_line(chunk.substr(start, nl + 1 - start));
        } else {
            buffer_.append(chunk.substr(start, nl + 1 - start));
            take_line(buffer_);
            buffer_.clear();
        }
        start = nl + 1;
    }
    if (!failed_) buffer_.append(chunk.substr(start));
}

std::optional<TokenUsage> UsageScanner::usage(std::string_view dialect) const {
    if (failed_) return std::nullopt;
    if (event_stream_) {
        if (dialect == kAnthropic) return read_anthropic_stream_usage(events_);
        if (dialect == kGeminiNative) return read_gemini_stream_usage(events_);
        return read_openai_stream_usage(events_);
    }
    auto v = parse_usage_members(buffer_);
    if (!v) return std::nullopt;
    return read_answer_usage(*v, dialect);
}

}  // namespace kavex::proxy
