#include "core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/number_text.hpp"
#include "core/json/wipe.hpp"

namespace kavex::json {

namespace {
// Texts at least this long go to a writer's spill without being copied.
constexpr std::size_t kSpilledAsItIs = 4096;

// 0: written as is; otherwise the escape letter ('u' for \u00xx).
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Wipes a string's whole buffer (its capacity, not only its size) and empties it.
void wipe_string_buffer(std::string& s) noexcept {
    s.resize(s.capacity());
    wipe_bytes(s.data(), s.size());
    s.clear();
}

// Moves the first `used` bytes of s into a buffer of at least `capacity`
// bytes and wipes the buffer they leave.
void move_wiped(std::string& s, std::size_t used, std::size_t capacity) {
    std::string bigger;
    bigger.reserve(capacity);
    bigger.append(s.data(), used);
    wipe_string_buffer(s);
    s.swap(bigger);
}

// Writes straight into the string's own buffer: a capacity check per write
// call is what the character-at-a-time writers of std::string cost. The
// string's length is settled when the sink goes.
class StringSink {
public:
    // `first`: the room taken at once. A whole value's size is not known
    // ahead, so it starts with a little; a caller that knows what it writes
    // asks for just that, and a string that already has the room keeps its buffer.
    explicit StringSink(std::string& s, bool wiped = false, std::size_t first = 64)
        : s_(s), used_(s.size()), wiped_(wiped) {
        grow(first);
    }
    ~StringSink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
    StringSink(const StringSink&) = delete;
    StringSink& operator=(const StringSink&) = delete;

    void need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    }
    void put(char c) {
        need(1);
        *p_++ = c;
    }
    void put(const char* d, std::size_t n) {
        need(n);
        std::memcpy(p_, d, n);
        p_ += n;
    }
    void put(std::string_view t) { put(t.data(), t.size()); }
    // After need(): writes without a check.
    char*& cursor() { return p_; }

private:
    void grow(std::size_t n) {
        if (p_) used_ = static_cast<std::size_t>(p_ - s_.data());
        // The whole room the buffer has, or twice that when it is too small:
        // sized by the capacity, not the length, so that a buffer that has
        // room is never moved (a wiped one would be copied at every write).
        const std::size_t needed = used_ + n;
        std::size_t size = needed <= s_.capacity() ? s_.capacity() : std::max(needed, 2 * s_.capacity());
        if (wiped_ && size > s_.capacity()) move_wiped(s_, used_, size);
        // The bytes past used_ are written before anyone reads them.
        s_.resize_and_overwrite(size, [](char*, std::size_t m) { return m; });
        p_ = s_.data() + used_;
        end_ = s_.data() + s_.size();
    }
    std::string& s_;
    std::size_t used_;
    bool wiped_;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// Eight bytes at a time: whether any of them needs an escape (a control
// character, '"' or '\\'). Bytes of 0x80 and above never do.
inline bool any_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t control = (w - 0x20 * ones) & ~w & highs;
    return (control | zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones))) != 0;
}

// Where the run of bytes from p that are written as they are ends (at the
// first that needs an escape, or at end).
#if defined(__SSE2__)
inline __m128i escape_bytes(const char* p) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                        control);
}
#endif

inline const char* plain_run_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    // Long texts (base64 of whole files) in blocks of 64 bytes, then 16.
    while (end - p >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(escape_bytes(p), escape_bytes(p + 16)),
                                         _mm_or_si128(escape_bytes(p + 32), escape_bytes(p + 48)));
        if (_mm_movemask_epi8(any)) break;
        p += 64;
    }
    while (end - p >= 16) {
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(escape_bytes(p)))) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (any_escape(w)) break;
        p += 8;
    }
    while (p < end && !kEscape[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

void put_quoted(StringSink& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    // Quotes and every plain byte; each escape asks for its own room.
    out.need(s.size() + 2);
    *out.cursor()++ = '"';
    while (p < end) {
        const char* run = p;
        p = plain_run_end(p, end);
        std::memcpy(out.cursor(), run, static_cast<std::size_t>(p - run));
        out.cursor() += p - run;
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        const char esc = kEscape[c];
        // Six bytes at most for this escape, the rest of the string and the closing quote.
        out.need(6 + static_cast<std::size_t>(end - p) + 1);
        char*& w = out.cursor();
        *w++ = '\\';
        if (esc == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0xF];
        } else {
            *w++ = esc;
        }
    }
    *out.cursor()++ = '"';
}

template <class Int>
void put_integer(StringSink& out, Int v) {
    out.need(24);
    out.cursor() = std::to_chars(out.cursor(), out.cursor() + 24, v).ptr;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    // Quotes and the text: what a string without escapes needs. Each escape
    // asks for its own room as it comes.
    StringSink sink(out, false, s.size() + 2);
    put_quoted(sink, s);
}

namespace {

// A whole value walks the tree directly: the streaming writer's per-value
// state is needless when the shape is known.
template <bool Pretty>
void put_value(StringSink& out, const Value& v, std::size_t depth) {
    auto indent = [&](std::size_t d) {
        if constexpr (Pretty) {
            out.need(1 + d * 2);
            char*& w = out.cursor();
            *w++ = '\n';
            w = std::fill_n(w, d * 2, ' ');
        }
    };
    switch (v.kind()) {
        case Kind::Null: out.put("null"); return;
        case Kind::Bool: out.put(*v.if_bool() ? std::string_view("true") : std::string_view("false")); return;
        case Kind::U64: put_integer(out, *v.if_u64()); return;
        case Kind::I64: put_integer(out, *v.if_i64()); return;
        case Kind::F64: {
            double d = *v.if_f64();
            if (!std::isfinite(d)) {
                out.put("null");
                return;
            }
            out.need(kMaxFloatText);
            out.cursor() += write_float(out.cursor(), d);
            return;
        }
        case Kind::String: put_quoted(out, *v.if_string()); return;
        case Kind::Array: {
            const Array& a = *v.if_array();
            out.put('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out.put(',');
                indent(depth + 1);
                put_value<Pretty>(out, a[i], depth + 1);
            }
            if (!a.empty()) indent(depth);
            out.put(']');
            return;
        }
        case Kind::Object: {
            const Object& o = *v.if_object();
            out.put('{');
            bool first = true;
            for (const auto& [k, e] : o) {
                if (!first) out.put(',');
                first = false;
                indent(depth + 1);
                put_quoted(out, k);
                if constexpr (Pretty) out.put(": ");
                else out.put(':');
                put_value<Pretty>(out, e, depth + 1);
            }
            if (!o.empty()) indent(depth);
            out.put('}');
            return;
        }
    }
}

}  // namespace

TextWriter::~TextWriter() {
    if (wiped_) wipe_string_buffer(out_);
}

void TextWriter::reserve(std::size_t n) {
    if (wiped_) {
        if (n > out_.capacity()) move_wiped(out_, out_.size(), n);
    } else {
        out_.reserve(n);
    }
}

void TextWriter::grow_wiped(std::size_t n) {
    if (out_.capacity() - out_.size() < n) move_wiped(out_, out_.size(), std::max(out_.size() + n, 2 * out_.capacity()));
}

void TextWriter::newline_indent() {
    out_.push_back('\n');
    out_.append(has_value_.size() * 2, ' ');
}

void TextWriter::spill_now() {
    spill_(out_);
    if (wiped_) wipe_bytes(out_.data(), out_.size());
    out_.clear();
}

void TextWriter::before_value() {
    spill_if_full();
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_value_.empty()) return;
    // An array element.
    if (has_value_.back()) out_.push_back(',');
    if (pretty_) newline_indent();
    has_value_.back() = true;
}

void TextWriter::u64(std::uint64_t v) {
    room(24);
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void TextWriter::i64(std::int64_t v) {
    room(24);
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void TextWriter::f64(double v) {
    room(kMaxFloatText);
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_float(out_, v);
}

void TextWriter::string(std::string_view s) {
    room(0);
    before_value();
    // A long text that needs no escape goes to the spill as it is, uncopied.
    if (spill_ && s.size() >= kSpilledAsItIs && plain_run_end(s.data(), s.data() + s.size()) == s.data() + s.size()) {
        out_.push_back('"');
        spill_now();
        spill_(s);
        out_.push_back('"');
        return;
    }
    StringSink sink(out_, wiped_);
    put_quoted(sink, s);
}

void TextWriter::begin_object() {
    room(1);
    before_value();
    out_.push_back('{');
    has_value_.push_back(false);
}

void TextWriter::key(std::string_view k) {
    room(0);
    spill_if_full();
    if (has_value_.back()) out_.push_back(',');
    if (pretty_) newline_indent();
    has_value_.back() = true;
    {
        StringSink sink(out_, wiped_);
        put_quoted(sink, k);
    }
    room(2);
    if (pretty_) out_ += ": ";
    else out_.push_back(':');
    after_key_ = true;
}

void TextWriter::end_object() {
    room(1);
    bool had = has_value_.back();
    has_value_.pop_back();
    if (pretty_ && had) newline_indent();
    out_.push_back('}');
}

void TextWriter::begin_array() {
    room(1);
    before_value();
    out_.push_back('[');
    has_value_.push_back(false);
}

void TextWriter::end_array() {
    room(1);
    bool had = has_value_.back();
    has_value_.pop_back();
    if (pretty_ && had) newline_indent();
    out_.push_back(']');
}

void TextWriter::value(const Value& v) {
    room(0);
    before_value();
    StringSink sink(out_, wiped_);
    if (pretty_) put_value<true>(sink, v, has_value_.size());
    else put_value<false>(sink, v, has_value_.size());
}

Value* ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Value* top = stack_.back();
    if (auto* a = top->if_array()) {
        a->push_back(std::move(v));
        return &a->back();
    }
    return &top->if_object()->insert_or_assign(std::move(pending_key_), std::move(v));
}

void ValueBuilder::begin_object() { stack_.push_back(put(Value(Object{}))); }
void ValueBuilder::begin_array() { stack_.push_back(put(Value(Array{}))); }

std::string compact_text(const Value& v) {
    std::string out;
    {
        StringSink sink(out);
        put_value<false>(sink, v, 0);
    }
    return out;
}

void append_compact_text(std::string& out, const Value& v) {
    StringSink sink(out);
    put_value<false>(sink, v, 0);
}

std::string pretty_text(const Value& v) {
    std::string out;
    {
        StringSink sink(out);
        put_value<true>(sink, v, 0);
    }
    return out;
}

namespace {

Value sorted_members(const Value& v) {
    if (const Object* o = v.if_object()) {
        std::vector<const Object::Member*> members;
        members.reserve(o->size());
        for (const auto& m : *o) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        Object out;
        out.reserve(members.size());
        for (const auto* m : members) out.insert_or_assign(m->first, sorted_members(m->second));
        return Value(std::move(out));
    }
    if (const Array* a = v.if_array()) {
        Array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(sorted_members(e));
        return Value(std::move(out));
    }
    return v;
}

}  // namespace

std::string canonical_text(const Value& v) { return compact_text(sorted_members(v)); }

}  // namespace kavex::json
