#include "proxy/usage_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/sound_skip.hpp"
#include "proxy/api_format.hpp"

namespace kavex::proxy {

namespace {

// A count: a JSON integer of at least 0, of which the low 32 bits are kept.
// V is json::Value or the scan's node below; both answer the same questions.
template <class V>
std::optional<std::uint32_t> count(const V* v) {
    if (!v) return std::nullopt;
    if (auto u = v->if_u64()) return static_cast<std::uint32_t>(*u);
    if (auto i = v->if_i64(); i && *i >= 0) return static_cast<std::uint32_t>(*i);
    return std::nullopt;
}
template <class V>
std::uint32_t count_or_zero(const V* v) {
    return count(v).value_or(0);
}

template <class V>
void take_model_and_id(TokenUsage& u, const V& x, std::string_view model_key, std::string_view id_key) {
    if (auto m = x.get(model_key); m && m->is_string()) u.model = *m->if_string();
    if (auto i = x.get(id_key); i && i->is_string() && !i->if_string()->empty()) u.id = *i->if_string();
}

template <class V>
[[gnu::always_inline]] inline const V* nested(const V& v, std::string_view outer, std::string_view inner) {
    const V* o = v.get(outer);
    return o ? o->get(inner) : nullptr;
}

template <class V>
std::uint32_t cached_tokens_of(const V& usage) {
    for (const V* v : {usage.get("cache_read_input_tokens"), nested(usage, "input_tokens_details", "cached_tokens"),
                       nested(usage, "prompt_tokens_details", "cached_tokens"), usage.get("prompt_cache_hit_tokens")})
        if (auto c = count(v); c && *c > 0) return *c;
    return 0;
}

template <class V>
std::uint32_t cache_write_tokens_of(const V& usage) {
    for (const V* v :
         {usage.get("cache_creation_input_tokens"), nested(usage, "input_tokens_details", "cache_write_tokens"),
          nested(usage, "prompt_tokens_details", "cache_write_tokens")})
        if (v) return count_or_zero(v);
    return 0;
}

template <class V>
std::uint32_t one_hour_writes_of(const V& usage) {
    return count_or_zero(nested(usage, "cache_creation", "ephemeral_1h_input_tokens"));
}

// A record of the input and output counts of a `usage` object; none unless both are counts.
// Every path returns `u`, so the record is built where the caller keeps it.
template <class V>
std::optional<TokenUsage> with_required_counts(const V* usage, std::string_view in_key, std::string_view out_key) {
    std::optional<TokenUsage> u;
    if (!usage) return u;
    auto in = count(usage->get(in_key));
    auto out = count(usage->get(out_key));
    if (!in || !out) return u;
    u.emplace();
    u->input_tokens = *in;
    u->output_tokens = *out;
    return u;
}

template <class V>
std::optional<TokenUsage> read_openai_shape(const V& x, std::string_view in_key, std::string_view out_key) {
    const V* usage = x.get("usage");
    auto u = with_required_counts(usage, in_key, out_key);
    if (!u) return u;
    u->cache_read_tokens = cached_tokens_of(*usage);
    u->cache_write_tokens = cache_write_tokens_of(*usage);
    take_model_and_id(*u, x, "model", "id");
    return u;
}

template <class V>
std::optional<TokenUsage> read_openai_answer(const V& answer) {
    const V* usage = answer.get("usage");
    if (!usage) return std::nullopt;
    if (usage->get("prompt_tokens")) return read_openai_shape(answer, "prompt_tokens", "completion_tokens");
    if (usage->get("input_tokens")) return read_openai_shape(answer, "input_tokens", "output_tokens");
    return std::nullopt;
}

template <class V>
std::optional<TokenUsage> read_anthropic_answer(const V& answer) {
    const V* usage = answer.get("usage");
    auto u = with_required_counts(usage, "input_tokens", "output_tokens");
    if (!u) return u;
    u->cache_read_tokens = count_or_zero(usage->get("cache_read_input_tokens"));
    u->cache_write_tokens = count_or_zero(usage->get("cache_creation_input_tokens"));
    u->cache_write_1h_tokens = one_hour_writes_of(*usage);
    take_model_and_id(*u, answer, "model", "id");
    return u;
}

template <class V>
std::optional<TokenUsage> read_gemini_answer(const V& answer) {
    const V* meta = answer.get("usageMetadata");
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

template <class V>
std::optional<TokenUsage> read_whole_answer(const V& answer, std::string_view dialect) {
    if (dialect == kAnthropic) return read_anthropic_answer(answer);
    if (dialect == kGeminiNative) return read_gemini_answer(answer);
    return read_openai_answer(answer);
}

// The members the readers of a whole answer look at, as one tree of names:
// a skipping scan of the answer fills these and nothing else, without
// building the answer's own tree. Each entry lists its children by index.
struct ScanKey {
    std::string_view key;
    std::uint8_t first_child = 0;
    std::uint8_t children = 0;
};
constexpr ScanKey kScanKeys[] = {
    {"", 1, 6},  // 0: the answer
    {"usage", 7, 10},
    {"model"},
    {"id"},
    {"usageMetadata", 17, 3},
    {"modelVersion"},
    {"responseId"},
    {"prompt_tokens"},  // 7
    {"completion_tokens"},
    {"input_tokens"},
    {"output_tokens"},
    {"cache_read_input_tokens"},
    {"cache_creation_input_tokens"},
    {"prompt_cache_hit_tokens"},
    {"input_tokens_details", 20, 2},
    {"prompt_tokens_details", 22, 2},
    {"cache_creation", 24, 1},
    {"promptTokenCount"},  // 17
    {"totalTokenCount"},
    {"cachedContentTokenCount"},
    {"cached_tokens"},  // 20
    {"cache_write_tokens"},
    {"cached_tokens"},  // 22
    {"cache_write_tokens"},
    {"ephemeral_1h_input_tokens"},  // 24
};
constexpr std::size_t kScanNodes = std::size(kScanKeys);
static_assert(std::ranges::all_of(kScanKeys, [](const ScanKey& k) { return k.children <= 16; }),
              "a node marks the children it held in 16 bits");

// Of each node, which of its children have a name of each length (as the
// bits of `present_`): a member's name is compared only with the one or two
// wanted names of its length, and most members of an answer have a length
// no wanted name has.
constexpr std::size_t kLongestKey = 32;
using ChildrenByLength = std::array<std::array<std::uint16_t, kLongestKey + 1>, kScanNodes>;
constexpr ChildrenByLength kChildrenByLength = [] {
    ChildrenByLength t{};
    for (std::size_t n = 0; n < kScanNodes; ++n)
        for (std::size_t c = 0; c < kScanKeys[n].children; ++c)
            t[n][kScanKeys[kScanKeys[n].first_child + c].key.size()] |= static_cast<std::uint16_t>(1u << c);
    return t;
}();
static_assert(std::ranges::all_of(kScanKeys, [](const ScanKey& k) { return k.key.size() <= kLongestKey; }));

// The names are short: compared inline, a word at a time (the last word
// overlapping the one before), rather than byte by byte or by a call.
template <class Word>
Word word_at(const char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline bool same_name(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word_at<std::uint64_t>(x + i) != word_at<std::uint64_t>(y + i)) return false;
        return word_at<std::uint64_t>(x + n - 8) == word_at<std::uint64_t>(y + n - 8);
    }
    if (n >= 4)
        return word_at<std::uint32_t>(x) == word_at<std::uint32_t>(y) &&
               word_at<std::uint32_t>(x + n - 4) == word_at<std::uint32_t>(y + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// Walks the members of the object whose "{" was just taken, up to its "}"
// (left to the caller): each name is read, and `value` reads what follows
// its colon (the name may be in the reader's scratch: it is used before any
// other text is read). Only whether the object is well formed matters here,
// not which fault it has: the walk is checked byte by byte, without building
// the reader's failure texts.
template <class ReadValue>
bool each_member(json::Reader& r, ReadValue&& value) {
    for (bool first = true;; first = false) {
        int b = r.skip_ws();
        if (b == '}') return true;
        if (!first) {
            if (b != ',') return false;
            r.eat();
            b = r.skip_ws();
        }
        if (b != '"') return false;
        auto key = r.read_short_str();
        if (!key) return false;
        if (r.skip_ws() != ':') return false;
        r.eat();
        if (!value(*key)) return false;
    }
}

// What the scan found for one of those members.
class ScanNode {
public:
    enum class Kind : std::uint8_t { Other, U64, I64, String, Object };

    // Left unset, as every member is (see below): a scan makes the whole array.
    ScanNode() noexcept {}

    [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return kind_ == Kind::U64 ? &u_ : nullptr; }
    [[nodiscard]] const std::int64_t* if_i64() const noexcept { return kind_ == Kind::I64 ? &i_ : nullptr; }
    [[nodiscard]] bool is_string() const noexcept { return kind_ == Kind::String; }
    [[nodiscard]] const std::string_view* if_string() const noexcept { return is_string() ? &text_ : nullptr; }
    // The readers ask for many members an answer seldom has: only those the
    // answer held are compared.
    // Inlined, a reader's name is a constant, and so is its length's entry.
    [[nodiscard, gnu::always_inline]] const ScanNode* get(std::string_view key) const noexcept {
        if (kind_ != Kind::Object || key.size() > kLongestKey) return nullptr;
        const ScanKey& k = kScanKeys[index_];
        for (unsigned bits = present_ & kChildrenByLength[index_][key.size()]; bits != 0; bits &= bits - 1) {
            const std::size_t c = k.first_child + static_cast<std::size_t>(std::countr_zero(bits));
            // The nodes are the scan's array, in the order of kScanKeys.
            if (same_name(kScanKeys[c].key, key)) return this + (static_cast<std::ptrdiff_t>(c) - index_);
        }
        return nullptr;
    }

private:
    friend class AnswerScan;
    // Nothing is set before the scan reaches a node: a node is only looked
    // at through its parent's `present_`, which names the children this very
    // object held (set as each is read), so nothing needs clearing for a
    // scan, or when a repeated member replaces what an earlier one held.
    Kind kind_;
    std::uint8_t index_;
    std::uint16_t present_;  // of an object: which of its children it held, by bit
    std::uint64_t u_;
    std::int64_t i_;
    // Only the names and ids: in the answer's own bytes, or (with escapes) in
    // the scan's decoded texts; the usage takes its copy of them.
    union {
        std::string_view text_;
    };
};

class AnswerScan {
public:
    AnswerScan() = default;
    AnswerScan(const AnswerScan&) = delete;
    AnswerScan& operator=(const AnswerScan&) = delete;

    // False when the bytes are not one JSON value (white space around it allowed).
    bool scan(std::string_view bytes) {
        bytes_ = bytes;
        // Mostly the answer is plain (its names and read texts ASCII without
        // escapes, its counts plain digits) and walked over its bytes alone;
        // anything else is read again from the start by the reader.
        const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t at = 0;
        if (raw_read(d, bytes.size(), at, 0)) {
            json::skip_json_space(d, bytes.size(), at);
            if (at == bytes.size()) return true;
        }
        json::Reader r(bytes);
        if (!read(r, 0)) return false;
        return r.finish().has_value();
    }
    [[nodiscard]] const ScanNode& answer() const noexcept { return nodes_[0]; }

private:
    // The length of the count at `at`, as answers write their counts: digits
    // alone, at most 19 (so it fits in 64 bits), no leading zero, no fraction
    // or exponent after them; 0 for any other number, which the reader reads
    // (the value it would give a count is the same).
    static std::size_t plain_count(std::string_view bytes, std::size_t at, std::uint64_t& value) noexcept {
        const std::size_t end = std::min(bytes.size(), at + 19);
        std::size_t i = at;
        std::uint64_t v = 0;
        while (i < end && bytes[i] >= '0' && bytes[i] <= '9') v = v * 10 + static_cast<unsigned>(bytes[i++] - '0');
        const std::size_t length = i - at;
        if (length == 0 || (length > 1 && bytes[at] == '0')) return 0;
        if (i < bytes.size()) {
            const char next = bytes[i];
            if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') return 0;
        }
        value = v;
        return length;
    }

    // The raw walk: what `read` and `read_object` do, over the bytes from
    // `at`. False (with nodes and `at` left anywhere) for whatever it is not
    // sure of, faults included: the reader then reads the answer again.

    // The text whose quote is at `at`, when it is plain ASCII (no escape or
    // control), as the reader would give it.
    static bool raw_text(const unsigned char* d, std::size_t n, std::size_t& at, std::string_view& text) noexcept {
        const std::size_t from = at + 1;
        std::size_t end = json::short_plain_text_end(d, n, from);
        if (end == json::kNoPlainTextEnd) {
            end = from;
            while (end < n && d[end] != '"') {
                if (d[end] < 0x20 || d[end] >= 0x80 || d[end] == '\\') return false;
                ++end;
            }
            if (end >= n) return false;
        }
        text = std::string_view(reinterpret_cast<const char*>(d + from), end - from);
        at = end + 1;
        return true;
    }
    bool raw_read(const unsigned char* d, std::size_t n, std::size_t& at, std::size_t node_at) {
        ScanNode& node = nodes_[node_at];
        node.index_ = static_cast<std::uint8_t>(node_at);
        const ScanKey& k = kScanKeys[node_at];
        json::skip_json_space(d, n, at);
        if (at >= n) return false;
        const unsigned char c = d[at];
        if (c == '{' && k.children > 0) return raw_object(d, n, at, node_at);
        if (c >= '0' && c <= '9') {
            std::uint64_t value = 0;
            const std::size_t length = plain_count(bytes_, at, value);
            if (length == 0) return false;
            at += length;
            node.kind_ = ScanNode::Kind::U64;
            node.u_ = value;
            return true;
        }
        if (c == '-') return false;
        if (c == '"' && k.children == 0) {
            std::string_view text;
            if (!raw_text(d, n, at, text)) return false;
            node.kind_ = ScanNode::Kind::String;
            node.text_ = text;
            return true;
        }
        if (!json::skip_sound_value(d, n, at)) return false;
        node.kind_ = ScanNode::Kind::Other;
        return true;
    }
    bool raw_object(const unsigned char* d, std::size_t n, std::size_t& at, std::size_t node_at) {
        ++at;
        nodes_[node_at].kind_ = ScanNode::Kind::Object;
        nodes_[node_at].present_ = 0;
        const ScanKey& k = kScanKeys[node_at];
        for (bool first = true;; first = false) {
            json::skip_json_space(d, n, at);
            if (at >= n) return false;
            if (d[at] == '}') {
                ++at;
                return true;
            }
            if (!first) {
                if (d[at] != ',') return false;
                ++at;
                json::skip_json_space(d, n, at);
                if (at >= n) return false;
            }
            std::string_view name;
            if (d[at] != '"' || !raw_text(d, n, at, name)) return false;
            json::skip_json_space(d, n, at);
            if (at >= n || d[at] != ':') return false;
            ++at;
            const std::size_t child = child_named(node_at, k, name);
            if (!(child != 0 ? raw_read(d, n, at, child) : json::skip_sound_value(d, n, at))) return false;
        }
    }

    // Which child of node `n` the member `name` is (marked as held), 0 for none.
    std::size_t child_named(std::size_t n, const ScanKey& k, std::string_view name) noexcept {
        if (name.size() > kLongestKey) return 0;
        for (unsigned bits = kChildrenByLength[n][name.size()]; bits != 0; bits &= bits - 1) {
            const unsigned bit = static_cast<unsigned>(std::countr_zero(bits));
            if (same_name(kScanKeys[k.first_child + bit].key, name)) {
                nodes_[n].present_ |= static_cast<std::uint16_t>(1u << bit);
                return k.first_child + bit;
            }
        }
        return 0;
    }

    // Reads the value at the reader into node `n` (a later repeat of a key
    // replaces what an earlier one left, as in the answer's own tree).
    bool read(json::Reader& r, std::size_t n) {
        ScanNode& node = nodes_[n];
        node.index_ = static_cast<std::uint8_t>(n);
        const ScanKey& k = kScanKeys[n];
        const int c = r.skip_ws();
        if (c == '{' && k.children > 0) return read_object(r, n);
        if (c >= '0' && c <= '9') {
            std::uint64_t value = 0;
            if (const std::size_t length = plain_count(bytes_, r.index(), value)) {
                for (std::size_t i = 0; i < length; ++i) r.eat();
                node.kind_ = ScanNode::Kind::U64;
                node.u_ = value;
                return true;
            }
        }
        if ((c == '-' || (c >= '0' && c <= '9'))) {
            auto number = r.read_number();
            if (!number) return false;
            if (number->kind == json::Number::Kind::U64) {
                node.kind_ = ScanNode::Kind::U64;
                node.u_ = number->u;
            } else if (number->kind == json::Number::Kind::I64) {
                node.kind_ = ScanNode::Kind::I64;
                node.i_ = number->i;
            } else {
                node.kind_ = ScanNode::Kind::Other;
            }
            return true;
        }
        if (c == '"' && k.children == 0) {
            auto text = r.read_short_str();
            if (!text) return false;
            node.kind_ = ScanNode::Kind::String;
            // A text without escapes is where it stands in the answer, which
            // outlives the scan; a decoded one is in the reader's scratch,
            // which the next string overwrites.
            const auto at = reinterpret_cast<std::uintptr_t>(text->data());
            const auto from = reinterpret_cast<std::uintptr_t>(bytes_.data());
            if (at >= from && at - from < bytes_.size()) {
                node.text_ = *text;
            } else {
                node.text_ = decoded_.emplace_front(*text);
            }
            return true;
        }
        if (!r.skip_value()) return false;
        node.kind_ = ScanNode::Kind::Other;
        return true;
    }

    // The object at the reader into node `n`: its wanted members into the
    // node's children, the others skipped.
    bool read_object(json::Reader& r, std::size_t n) {
        if (!r.enter()) return false;
        r.eat();
        nodes_[n].kind_ = ScanNode::Kind::Object;
        nodes_[n].present_ = 0;
        const ScanKey& k = kScanKeys[n];
        const bool read_all = each_member(r, [&](std::string_view name) {
            const std::size_t child = child_named(n, k, name);
            return child != 0 ? read(r, child) : r.skip_value().has_value();
        });
        if (!read_all) return false;
        r.eat();
        r.leave();
        return true;
    }

    std::array<ScanNode, kScanNodes> nodes_;
    std::string_view bytes_;
    // The texts that had escapes, decoded: seldom any, so none is made (or
    // dropped) for each node of every scan; their places never move.
    std::forward_list<std::string> decoded_;
};

}  // namespace

std::uint32_t openai_cached_tokens(const json::Value& usage) { return cached_tokens_of(usage); }
std::uint32_t openai_cache_write_tokens(const json::Value& usage) { return cache_write_tokens_of(usage); }
std::uint32_t one_hour_cache_write_tokens(const json::Value& usage) { return one_hour_writes_of(usage); }

std::optional<TokenUsage> read_chat_usage(const json::Value& x) {
    return read_openai_shape(x, "prompt_tokens", "completion_tokens");
}
std::optional<TokenUsage> read_responses_usage(const json::Value& x) {
    return read_openai_shape(x, "input_tokens", "output_tokens");
}
std::optional<TokenUsage> read_openai_usage(const json::Value& answer) { return read_openai_answer(answer); }
std::optional<TokenUsage> read_anthropic_usage(const json::Value& answer) { return read_anthropic_answer(answer); }
std::optional<TokenUsage> read_gemini_usage(const json::Value& answer) { return read_gemini_answer(answer); }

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
    return read_whole_answer(answer, dialect);
}

std::optional<TokenUsage> read_answer_text_usage(std::string_view answer, std::string_view dialect) {
    AnswerScan scan;
    if (!scan.scan(answer)) return std::nullopt;
    return read_whole_answer(scan.answer(), dialect);
}

namespace {

// The event types the stream readers read whatever else the event holds.
bool kept_type(std::string_view type) noexcept {
    return type == "message_start" || type == "message_delta" || type == "response.completed";
}

// Whether an event may be one the stream readers keep: an object with a
// "usage" or "usageMetadata" member, or whose (last) "type" is one of theirs.
// Found by reading its top-level names alone, without building the event:
// most events of a stream are text deltas, which are dropped here. Where it
// says yes the event is built and judged as before, so it only has to be
// sure of a no; every text is read (and checked) as the build reads it.
bool may_be_kept(std::string_view data) {
    json::Reader r(data);
    if (r.skip_ws() != '{' || !r.enter()) return false;
    r.eat();
    bool usage = false, of_kept_type = false;
    const bool read_all = each_member(r, [&](std::string_view name) {
        if (name == "usage" || name == "usageMetadata") usage = true;
        if (name != "type") return r.skip_value().has_value();
        // A later "type" replaces an earlier one.
        of_kept_type = false;
        if (r.skip_ws() != '"') return r.skip_value().has_value();
        auto text = r.read_short_str();
        if (!text) return false;
        of_kept_type = kept_type(*text);
        return true;
    });
    return read_all && (usage || of_kept_type);
}

}  // namespace

void UsageScanner::take_line(std::string_view line) {
    if (line.size() < 5 || !line.starts_with("data:")) return;
    if (!may_be_kept(line.substr(5))) return;
    auto v = json::parse_json_value(line.substr(5));
    if (!v || !v->is_object()) return;
    auto type = (*v)["type"].as_str();
    bool keep = v->get("usage") || v->get("usageMetadata") || kept_type(type);
    if (!keep) return;
    events_.push_back(std::move(*v));
    if (events_.size() > kScannerMaxEvents) drop_spent_events();
    if (events_.size() > kScannerMaxEvents) {
        failed_ = true;
        events_.clear();
        buffer_.clear();
    }
}

// A Chat stream that reports usage carries "usage": null in every chunk
// before the last, and a Gemini stream usageMetadata in every chunk, so
// their events soon outnumber what is kept. Most of them no reader can use
// any more: an event of no kept type whose usage is absent or null counts
// only for its usageMetadata (of which the readers take the last) and as the
// first bearer of an id, modelVersion or responseId. Such an event goes when
// a later one has usageMetadata, or it has none, and earlier ones bear
// whatever of the three it bears; what every reader reads stays the same.
void UsageScanner::drop_spent_events() {
    std::vector<bool> later_metadata(events_.size(), false);
    for (std::size_t i = events_.size(); i-- > 1;)
        later_metadata[i - 1] = later_metadata[i] || events_[i].get("usageMetadata") != nullptr;
    auto bears_text = [](const json::Value& e, std::string_view name, bool empty_counts) {
        const json::Value* v = e.get(name);
        return v && v->is_string() && (empty_counts || !v->if_string()->empty());
    };
    bool id = false, model_version = false, response_id = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events_.size(); ++i) {
        json::Value& e = events_[i];
        const bool bears_id = bears_text(e, "id", false);
        const bool bears_model_version = bears_text(e, "modelVersion", true);
        const bool bears_response_id = bears_text(e, "responseId", false);
        const json::Value* usage = e.get("usage");
        const auto type = e["type"].as_str();
        const bool spent = (!usage || usage->is_null()) && !kept_type(type) &&
                           (!e.get("usageMetadata") || later_metadata[i]) &&
                           (!bears_id || id) && (!bears_model_version || model_version) &&
                           (!bears_response_id || response_id);
        if (spent) continue;
        id = id || bears_id;
        model_version = model_version || bears_model_version;
        response_id = response_id || bears_response_id;
        if (kept != i) events_[kept] = std::move(e);
        ++kept;
    }
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(kept), events_.end());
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

std::optional<TokenUsage> UsageScanner::finish(std::string_view last, std::string_view dialect) {
    if (!event_stream_ && !failed_ && buffer_.empty()) {
        if (last.size() > kScannerMaxBytes) return std::nullopt;  // as feeding it would fail
        return read_answer_text_usage(last, dialect);
    }
    feed(last);
    return usage(dialect);
}

std::optional<TokenUsage> UsageScanner::usage(std::string_view dialect) const {
    if (failed_) return std::nullopt;
    if (event_stream_) {
        if (dialect == kAnthropic) return read_anthropic_stream_usage(events_);
        if (dialect == kGeminiNative) return read_gemini_stream_usage(events_);
        return read_openai_stream_usage(events_);
    }
    return read_answer_text_usage(buffer_, dialect);
}

}  // namespace kavex::proxy
