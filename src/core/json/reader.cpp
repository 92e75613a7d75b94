#include "core/json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/container/small_vector.hpp>

#include "core/json/number_text.hpp"
#include "core/json/sound_skip.hpp"
#include "core/try.hpp"
#include "platform/text_units.hpp"

namespace kavex::json {

std::string Error::display() const {
    if (!has_position()) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash and controls.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();
// The same, and every byte of 0x80 and above, which starts or continues a UTF-8 sequence.
constexpr std::array<bool, 256> kStringStopOrHigh = [] {
    std::array<bool, 256> t = kStringStop;
    for (int i = 0x80; i < 0x100; ++i) t[i] = true;
    return t;
}();

#if defined(__SSE2__)
// The bytes of x that end a plain run inside a string: the quote, the
// backslash and the controls (as unsigned bytes, those at most 0x1F).
inline unsigned stop_bits(__m128i x) noexcept {
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))), low);
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// Where the run of string bytes from `i` that need no attention ends: at a
// quote, a backslash or a control (or at `n`).
inline std::size_t scan_run(const unsigned char* d, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
    while (n - i >= 16) {
        if (const unsigned mask = stop_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i))))
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    while (i < n && !kStringStop[d[i]]) ++i;
    return i;
}

// What a byte starts in UTF-8.
struct Utf8Lead {
    unsigned char length;  // 0: no sequence starts with this byte
    unsigned char lo, hi;  // the range of the byte after it
};
constexpr std::array<Utf8Lead, 256> kUtf8Lead = [] {
    std::array<Utf8Lead, 256> t{};
    for (int c = 0xC2; c <= 0xDF; ++c) t[c] = {2, 0x80, 0xBF};
    for (int c = 0xE0; c <= 0xEF; ++c) t[c] = {3, 0x80, 0xBF};
    t[0xE0].lo = 0xA0;  // no overlong form
    t[0xED].hi = 0x9F;  // no surrogate
    for (int c = 0xF0; c <= 0xF4; ++c) t[c] = {4, 0x80, 0xBF};
    t[0xF0].lo = 0x90;  // no overlong form
    t[0xF4].hi = 0x8F;  // nothing past U+10FFFF
    return t;
}();

// The length of the well-formed UTF-8 sequence at d[i] (a byte of 0x80 or
// above), or 0 when there is none: no overlong forms, no surrogates, nothing
// past U+10FFFF.
inline std::size_t utf8_sequence(const unsigned char* d, std::size_t i, std::size_t n) noexcept {
    // The two- and three-byte forms (most text that is not ASCII) from one
    // word; the rest by the table.
    if (n - i >= 3) {
        const std::uint32_t w = std::uint32_t{d[i]} | (std::uint32_t{d[i + 1]} << 8) | (std::uint32_t{d[i + 2]} << 16);
        if ((w & 0xC0C0F0u) == 0x8080E0u) {
            const std::uint32_t first = w & 0xFFu, second = (w >> 8) & 0xFFu;
            return (first != 0xE0 || second >= 0xA0) && (first != 0xED || second <= 0x9F) ? 3 : 0;
        }
        if ((w & 0xC0E0u) == 0x80C0u) return (w & 0x1Eu) != 0 ? 2 : 0;
    }
    const Utf8Lead lead = kUtf8Lead[d[i]];
    if (lead.length == 0 || n - i < lead.length) return 0;
    if (d[i + 1] < lead.lo || d[i + 1] > lead.hi) return 0;
    if (lead.length >= 3 && (d[i + 2] & 0xC0) != 0x80) return 0;
    if (lead.length == 4 && (d[i + 3] & 0xC0) != 0x80) return 0;
    return lead.length;
}

#if defined(__SSE2__)
// The UTF-8 of the sixteen bytes in x that come before a stop at `span` (16:
// none in them), judged at once from bit masks: every lead must be followed by
// exactly its continuations, and the leads with a narrower second byte (no
// overlong form, no surrogate, nothing past U+10FFFF) by one in range. Returns
// how many bytes are done: all before the stop, or, without one, those before
// a sequence that runs on into the next bytes, which are looked at from its
// lead. A sequence that is not well-formed sets `broken`.
inline unsigned utf8_block(__m128i x, unsigned span, bool& broken) noexcept {
    const auto bits = [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
    // As signed bytes, those of 0x80 and above are the negative ones, in order.
    const auto below = [&](int value) { return bits(_mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(value)))); };
    const unsigned high = bits(x);
    const unsigned cont = below(0xC0);  // 0x80-0xBF
    const unsigned longer = high & ~below(0xE0);
    const unsigned four = high & ~below(0xF0);
    unsigned within = (1u << span) - 1;
    unsigned leads = high & ~cont & within;
    const auto needed = [&](unsigned l) { return (l << 1) | ((l & longer) << 2) | ((l & four) << 3); };
    unsigned cut = span;
    if (span == 16 && (needed(leads) >> 16) != 0) {
        cut = 31u - static_cast<unsigned>(__builtin_clz(leads));
        within = (1u << cut) - 1;
        leads &= within;
    }
    // A continuation where none is due, or none where one is (the stop or
    // the block's end included); C0 and C1 (overlong), F5 and above (past
    // U+10FFFF, or no lead at all).
    unsigned fault = ((cont & within) ^ needed(leads)) | (high & ~below(0xF5) & within) |
                     (bits(_mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xFE))),
                                          _mm_set1_epi8(static_cast<char>(0xC0)))) &
                      within);
    // The leads with a narrower second byte: no overlong form, no surrogate,
    // nothing past U+10FFFF.
    const auto is = [&](int value) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(value))); };
    if (bits(_mm_or_si128(_mm_or_si128(is(0xE0), is(0xED)), _mm_or_si128(is(0xF0), is(0xF4)))) & within) {
        const unsigned below_a0 = below(0xA0), below_90 = below(0x90);
        fault |= (((bits(is(0xE0)) & within) << 1) & below_a0) | (((bits(is(0xED)) & within) << 1) & cont & ~below_a0) |
                 (((bits(is(0xF0)) & within) << 1) & below_90) | (((bits(is(0xF4)) & within) << 1) & cont & ~below_90);
    }
    if (fault) broken = true;
    return cut;
}
#endif

// Where the run of string bytes from `i` that need no attention ends: at a
// quote, a backslash or a control (or at `n`). The UTF-8 sequences on the way
// are checked; one that is not well-formed sets `broken`.
inline std::size_t scan_text(const unsigned char* d, std::size_t i, std::size_t n, bool& broken) noexcept {
#if defined(__SSE2__)
    while (n - i >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const unsigned stop = stop_bits(x);
        const unsigned span = stop ? static_cast<unsigned>(__builtin_ctz(stop)) : 16;
        if (static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << span) - 1)) {
            const unsigned cut = utf8_block(x, span, broken);
            i += cut;
            if (cut < span) continue;
        } else {
            i += span;
        }
        if (stop) return i;
    }
#endif
    while (true) {
        while (i < n && !kStringStopOrHigh[d[i]]) ++i;
        if (i >= n || d[i] < 0x80) return i;
        std::size_t len = utf8_sequence(d, i, n);
        if (len == 0) {
            broken = true;
            len = 1;
        }
        i += len;
    }
}

constexpr std::uint32_t kNoSlot = 0xffffffffu;

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of digits × 10^exponent when the digits (at most fifteen
// significant) and the power of ten are both exact doubles: then one
// multiplication or division rounds once, to the nearest double, as a full
// conversion would. False otherwise.
[[gnu::always_inline]] inline bool exact_double(std::uint64_t digits, int count, int exponent, bool negative,
                                                double& out) noexcept {
    if (count > 15 || digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    double v = static_cast<double>(digits);
    v = exponent < 0 ? v / kExactPowers[-exponent] : v * kExactPowers[exponent];
    out = negative ? -v : v;
    return true;
}

// A whole number as it is kept: unsigned, or signed when negative, and -0 as
// a double. False for a negative number below the signed range, which only a
// double holds.
[[gnu::always_inline]] inline bool whole_number(std::uint64_t v, bool negative, Number& n) noexcept {
    if (!negative) {
        n.kind = Number::Kind::U64;
        n.u = v;
    } else if (v > (std::uint64_t{1} << 63)) {
        return false;
    } else if (v != 0) {
        n.kind = Number::Kind::I64;
        n.i = static_cast<std::int64_t>(0 - v);
    } else {
        n.kind = Number::Kind::F64;
        n.f = -0.0;
    }
    return true;
}

// From kKeepFirst + 16 - n: n bytes of 0xFF, then zeros (a mask that keeps the first n bytes).
alignas(16) constexpr unsigned char kKeepFirst[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The byte each one-letter escape stands for (0: not one of them).
constexpr std::array<unsigned char, 256> kEscapedByte = [] {
    std::array<unsigned char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

// Writes the UTF-8 form of a code point at `out` (room for four bytes); returns its length.
inline std::size_t put_code_point(unsigned char* out, std::uint32_t cp) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

int hex_val(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

}  // namespace

bool valid_utf8(std::string_view s) noexcept { return platform::is_valid_utf8(s); }

Error Reader::error_at(std::size_t offset, std::string message) const {
    Error e;
    e.message = std::move(message);
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    const unsigned char* p = data_;
    std::size_t i = 0;
    while (i < offset) {
        const void* nl = std::memchr(p + i, '\n', offset - i);
        if (!nl) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p) + 1;
        ++line;
        line_start = i;
    }
    e.line = line;
    e.column = offset - line_start;
    return e;
}

// The building of values. Strings, arrays and objects are built straight into
// their slots: elements and members gather on the reader's stacks (raw
// buffers, moved bytewise: a value, a string and a member hold no pointer into
// themselves, so a bytewise copy is their move) and move into their
// container's block at once when it closes.
struct Reader::Build {
    // Lets go of what a value holds, without a call for the kinds that hold nothing.
    [[gnu::always_inline]] static void clear(Value& v) noexcept {
        if (v.kind() >= Kind::String) v.destroy();
    }
    // Fills a value that holds nothing with a word and its kind, in one
    // store. A container's close copies its elements in wide loads soon after
    // they were stored: a value stored in parts has to reach the cache before
    // such a load can read it, one stored whole is forwarded to it at once.
    [[gnu::always_inline]] static void put_word(Value& out, std::uint64_t word, Kind k) noexcept {
#if defined(__SSE2__)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<void*>(&out)),
                         _mm_set_epi64x(static_cast<long long>(std::uint64_t{static_cast<std::uint8_t>(k)} << 56),
                                        static_cast<long long>(word)));
#else
        std::memcpy(static_cast<void*>(&out), &word, sizeof word);
        out.set_kind(k);
#endif
    }
    // The same for the block of an array or object just read (null: empty).
    [[gnu::always_inline]] static void put_container(Value& out, const void* block, Kind k) noexcept {
        put_word(out, reinterpret_cast<std::uintptr_t>(block), k);
    }
    // Takes a unit of the nesting budget; the call only for the last one, which fails.
    [[gnu::always_inline]] static Expected<void> enter(Reader& r) {
        if (r.budget_ > 1) {
            --r.budget_;
            return {};
        }
        return r.enter();
    }

    // The position while containers are read, in locals: the values stored
    // along the way are bytes, which may alias any member of the reader, so
    // that its index would be stored and read again around each of them. It
    // goes back into index_ before anything outside these steps runs.
    struct Cursor {
        const unsigned char* d;
        std::size_t n;
        std::size_t i;
    };
    // Runs a step of the reader itself at the cursor's position.
    template <class F>
    [[gnu::always_inline]] static auto by_reader(Reader& r, Cursor& c, F&& step) {
        r.index_ = c.i;
        auto result = step();
        c.i = r.index_;
        return result;
    }

    // Every whitespace byte is at most a space: next to a token, as in
    // compact text, one compare finds the next byte.
    [[gnu::always_inline]] static int skip_ws(Reader& r, Cursor& c) noexcept {
        if (c.i < c.n && c.d[c.i] > ' ') return c.d[c.i];
        return by_reader(r, c, [&] { return r.skip_ws(); });
    }

    template <class T>
    static T* at(Gathered& g, std::size_t i) noexcept {
        return reinterpret_cast<T*>(g.data) + i;
    }
    template <class T>
    static void release(Gathered& g) noexcept {
        if (g.data) {
            wipe_bytes(g.data, g.room * sizeof(T));
            ::operator delete(g.data);
        }
        g.data = nullptr;
        g.room = 0;
    }
    // Room for `need` elements; the old buffer is wiped as it goes.
    template <class T>
    static void grow(Gathered& g, std::size_t need) {
        std::size_t room = g.room ? g.room * 2 : 64;
        while (room < need) room *= 2;
        auto* fresh = static_cast<unsigned char*>(::operator new(room * sizeof(T)));
        if (g.used) std::memcpy(fresh, g.data, g.used * sizeof(T));
        const std::size_t used = g.used;
        release<T>(g);
        g.data = fresh;
        g.room = room;
        g.used = used;
    }
    // The unbuilt slot above the top; it counts once the caller raises `used`.
    template <class T>
    static T* top(Gathered& g) {
        if (g.used == g.room) grow<T>(g, g.used + 1);
        return at<T>(g, g.used);
    }
    // Destroys the elements from `base` up.
    template <class T>
    static void drop_from(Gathered& g, std::size_t base) noexcept {
        for (std::size_t i = base; i < g.used; ++i) at<T>(g, i)->~T();
        g.used = base;
    }

    // Copies bytes of the input onto the scratch, leaving room for four more.
    [[gnu::always_inline]] static void append(Reader& r, const unsigned char* p, std::size_t n) {
        Gathered& g = r.scratch_;
#if defined(__SSE2__)
        // The short runs between escapes in one move of sixteen bytes, where
        // the input and the scratch both have them (the bytes past the run
        // are scratch nobody reads).
        if (n <= 16 && static_cast<std::size_t>(r.data_ + r.size_ - p) >= 16 && g.room - g.used >= 16 + 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(g.data + g.used),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            g.used += n;
            return;
        }
#endif
        if (g.room - g.used < n + 4) grow<unsigned char>(g, g.used + n + 4);
        if (n) std::memcpy(g.data + g.used, p, n);
        g.used += n;
    }

    // Decodes the escape whose backslash was consumed onto the scratch.
    static Expected<void> escape(Reader& r) {
        if (r.index_ >= r.size_) return std::unexpected(r.error(kEofString));
        Gathered& g = r.scratch_;
        if (g.room - g.used < 4) grow<unsigned char>(g, g.used + 4);
        const unsigned char ch = r.data_[r.index_++];
        if (const unsigned char b = kEscapedByte[ch]) {
            g.data[g.used++] = b;
            return {};
        }
        if (ch != 'u') return std::unexpected(r.error("invalid escape"));
        std::uint32_t n = TRY(r.read_hex4());
        if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(r.error("lone leading surrogate in hex escape"));
        if (n < 0xD800 || n > 0xDBFF) {
            g.used += put_code_point(g.data + g.used, n);
            return {};
        }
        // A leading surrogate must be completed by a trailing one at once.
        if (r.index_ >= r.size_) return std::unexpected(r.error(kEofString));
        if (r.data_[r.index_++] != '\\') return std::unexpected(r.error("unexpected end of hex escape"));
        if (r.index_ >= r.size_) return std::unexpected(r.error(kEofString));
        if (r.data_[r.index_++] != 'u') return std::unexpected(r.error("unexpected end of hex escape"));
        std::uint32_t n2 = TRY(r.read_hex4());
        if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(r.error("lone leading surrogate in hex escape"));
        g.used += put_code_point(g.data + g.used, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return {};
    }

    // Builds an unbuilt string from bytes. An inline one is zero behind its
    // text, its spare byte too, so that two keys compare as two words.
    static void put_string(Reader& r, String& out, const char* p, std::size_t n) {
        if (n <= String::kInline) {
            new (&out) String();
            std::memset(static_cast<void*>(&out), 0, sizeof(String));
            if (n) std::memcpy(out.buf_, p, n);
            out.tag_ = static_cast<unsigned char>(String::kInline - n);
        } else {
            new (&out) String(String::in_arena(std::string_view(p, n), r.arena_));
        }
    }

    // Reads the string whose opening quote is next into an unbuilt string.
    // `spare` goes into the string's spare byte: a value's kind, or zero for a key.
    [[gnu::always_inline]] static Expected<void> read_string(Reader& r, Cursor& c, String& out, unsigned char spare) {
#if defined(__SSE2__)
        // Most strings are short, plain ASCII and end within sixteen bytes:
        // one load finds the closing quote, and the same register, cut
        // behind the text, is the inline string.
        const std::size_t from = c.i + 1;
        if (c.n - from >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.d + from));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                              _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            const unsigned n = mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
            if (n <= String::kInline && c.d[from + n] == '"') {
                // kKeepFirst + 16 - n: n bytes of 0xFF, then zeros.
                // The tag goes into the register too: one store, so that a
                // key compared at once is read back from it whole (a second,
                // byte store into the same words would stall that read).
                const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepFirst + 16 - n));
                const __m128i text =
                    _mm_insert_epi16(_mm_and_si128(x, keep), static_cast<int>((String::kInline - n) | (spare << 8)), 7);
                new (&out) String();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<void*>(&out)), text);
                c.i = from + n + 1;
                return {};
            }
        }
#endif
        auto s = by_reader(r, c, [&] { return r.read_str(); });
        if (!s) return std::unexpected(std::move(s).error());
        put_string(r, out, s->data(), s->size());
        out.spare_ = spare;
        return {};
    }

    // The same, a string into a value that holds nothing, a short number,
    // null and true without a call: most values are one of them, and the
    // call costs more than reading a short one.
    [[gnu::always_inline]] static Expected<void> read_scalar_here(Reader& r, Cursor& c, Value& out, int b) {
        if (b == '"' && out.kind() < Kind::String) {
            return read_string(r, c, out.s_, static_cast<unsigned char>(Kind::String));
        }
        if ((b == '-' || (b >= '0' && b <= '9')) && short_number(c, out)) return {};
        if (b == 'n' && c.n - c.i >= 4 && std::memcmp(c.d + c.i, "null", 4) == 0) {
            c.i += 4;
            clear(out);
            put_word(out, 0, Kind::Null);
            return {};
        }
        if (b == 't' && c.n - c.i >= 4 && std::memcmp(c.d + c.i, "true", 4) == 0) {
            c.i += 4;
            clear(out);
            put_word(out, 1, Kind::Bool);
            return {};
        }
        return by_reader(r, c, [&] { return read_scalar(r, out, b); });
    }

    // Reads a scalar starting with byte b into `out`, a built value (which
    // stays as it is on failure).
    static Expected<void> read_scalar(Reader& r, Value& out, int b) {
        switch (b) {
            case '"': {
                Cursor c{r.data_, r.size_, r.index_};
                if (out.kind() < Kind::String) {  // a kind that holds no memory
                    // Nothing to let go of: the string is built in place (a
                    // failed read writes nothing).
                    const auto read = read_string(r, c, out.s_, static_cast<unsigned char>(Kind::String));
                    r.index_ = c.i;
                    if (!read) return read;
                } else {
                    alignas(String) unsigned char raw[sizeof(String)];
                    const auto read =
                        read_string(r, c, *reinterpret_cast<String*>(raw), static_cast<unsigned char>(Kind::String));
                    r.index_ = c.i;
                    if (!read) return read;
                    clear(out);
                    std::memcpy(static_cast<void*>(&out.s_), raw, sizeof(String));
                }
                out.set_kind(Kind::String);
                return {};
            }
            case 'n':
                TRY(literal(r, "null"));
                clear(out);
                out.set_kind(Kind::Null);
                return {};
            case 't':
            case 'f': {
                const bool yes = b == 't';
                TRY(literal(r, yes ? "true" : "false"));
                clear(out);
                out.b_ = yes;
                out.set_kind(Kind::Bool);
                return {};
            }
            default:
                if (b == '-' || (b >= '0' && b <= '9')) {
                    Cursor c{r.data_, r.size_, r.index_};
                    if (short_number(c, out)) {
                        r.index_ = c.i;
                        return {};
                    }
                    store(out, TRY(r.read_number()));
                    return {};
                }
                if (b < 0) return std::unexpected(r.peek_error(kEofValue));
                return std::unexpected(r.peek_error("expected value"));
        }
    }

    [[gnu::always_inline]] static void store(Value& out, const Number& n) noexcept {
        clear(out);
        switch (n.kind) {
            case Number::Kind::U64: put_word(out, n.u, Kind::U64); return;
            case Number::Kind::I64: put_word(out, static_cast<std::uint64_t>(n.i), Kind::I64); return;
            // A number read is always finite.
            case Number::Kind::F64: put_word(out, std::bit_cast<std::uint64_t>(n.f), Kind::F64); return;
        }
    }

    // The common number in one pass: at most fifteen significant digits
    // (nineteen for a whole number) and a power of ten a double holds exactly,
    // so that one multiplication or division rounds as a full conversion
    // would. Anything else (and every malformed literal) is left untouched
    // for read_number.
    [[gnu::always_inline]] static bool short_number(Cursor& c, Value& out) noexcept {
        const unsigned char* d = c.d;
        const std::size_t n = c.n;
        std::size_t i = c.i;
        const bool negative = d[i] == '-';
        if (negative) ++i;
        auto digit = [&](std::size_t k) __attribute__((always_inline)) { return k < n && d[k] >= '0' && d[k] <= '9'; };
        if (!digit(i)) return false;
        std::uint64_t digits = 0;
        int count = 0;  // digits from the first that is not zero
        int length = 0;
        if (d[i] == '0') {
            ++i;
            if (digit(i)) return false;
        } else {
            while (digit(i)) {
                digits = digits * 10 + static_cast<unsigned>(d[i] - '0');
                ++i;
                if (++length > 19) return false;
            }
            count = length;
        }
        const bool whole = i >= n || (d[i] != '.' && d[i] != 'e' && d[i] != 'E');
        Number number;
        if (whole) {
            if (!whole_number(digits, negative, number)) return false;
            store(out, number);
            c.i = i;
            return true;
        }
        int exponent = 0;
        if (d[i] == '.') {
            ++i;
            if (!digit(i)) return false;
            while (digit(i)) {
                digits = digits * 10 + static_cast<unsigned>(d[i] - '0');
                if (digits) ++count;
                --exponent;
                ++i;
                if (++length > 19) return false;
            }
        }
        if (i < n && (d[i] == 'e' || d[i] == 'E')) {
            ++i;
            bool minus = false;
            if (i < n && (d[i] == '+' || d[i] == '-')) minus = d[i++] == '-';
            if (!digit(i)) return false;
            int e = 0;
            for (int k = 0; digit(i); ++i, ++k) {
                if (k == 3) return false;
                e = e * 10 + (d[i] - '0');
            }
            exponent += minus ? -e : e;
        }
        number.kind = Number::Kind::F64;
        if (!exact_double(digits, count, exponent, negative, number.f)) return false;
        store(out, number);
        c.i = i;
        return true;
    }

    // A literal whose first byte is next: whole in one compare when it is,
    // else byte by byte for the exact failure.
    static Expected<void> literal(Reader& r, std::string_view word) {
        if (r.size_ - r.index_ >= word.size() && std::memcmp(r.data_ + r.index_, word.data(), word.size()) == 0) {
            r.index_ += word.size();
            return {};
        }
        r.eat();
        return r.expect_ident(word.substr(1));
    }

    // Reads any value, b its first byte, into `out`, a built value (left as
    // it is on failure).
    // Reads the array or object whose bracket b is next; its block (null when
    // it is empty) in `block`.
    static Expected<void> read_container(Reader& r, int b, const void*& block) {
        if (b == '[') {
            block = TRY(read_array(r));
        } else {
            block = TRY(read_object(r));
        }
        return {};
    }

    static Expected<void> read_any(Reader& r, Value& out, int b) {
        if (b == '[') {
            Array* a = TRY(read_array(r));
            clear(out);
            out.a_ = a;
            out.set_kind(Kind::Array);
            return {};
        }
        if (b == '{') {
            Object* o = TRY(read_object(r));
            clear(out);
            out.o_ = o;
            out.set_kind(Kind::Object);
            return {};
        }
        return read_scalar(r, out, b);
    }

    // Moves the elements gathered from `base` into a new container's block
    // (none when there are none).
    template <class C, class E>
    static C* close(Reader& r, Gathered& g, std::size_t base) {
        const std::size_t n = g.used - base;
        if (n == 0) return nullptr;
        C* c = C::make_with_room(n, r.arena_);
        std::memcpy(static_cast<void*>(c->data_), static_cast<const void*>(at<E>(g, base)), n * sizeof(E));
        c->size_ = static_cast<std::uint32_t>(n);
        g.used = base;
        return c;
    }

    // Whether another element follows (its first byte next); false at the
    // end of the list or on a failure (then in `status`). Compact text takes
    // the short way; anything else the general one, with its exact failures.
    [[gnu::always_inline]] static bool next_element(Reader& r, Cursor& c, bool& first, Expected<void>& status) {
        const int b = skip_ws(r, c);
        if (b == ']') return false;
        if (first) {
            if (b >= 0) {
                first = false;
                return true;
            }
        } else if (b == ',' && c.n - c.i > 1) {
            const unsigned char after = c.d[c.i + 1];
            if (after != ']' && after != ' ' && after != '\n' && after != '\t' && after != '\r') {
                ++c.i;
                return true;
            }
        }
        auto more = by_reader(r, c, [&] { return r.next_element(first); });
        if (!more) status = std::unexpected(std::move(more).error());
        return more && *more;
    }

    // Whether another member follows (its key's quote next); likewise.
    [[gnu::always_inline]] static bool next_member(Reader& r, Cursor& c, bool& first, Expected<void>& status) {
        const int b = skip_ws(r, c);
        if (b == '}') return false;
        if (first) {
            if (b == '"') {
                first = false;
                return true;
            }
        } else if (b == ',' && c.n - c.i > 1 && c.d[c.i + 1] == '"') {
            ++c.i;
            return true;
        }
        auto more = by_reader(r, c, [&] { return r.next_member(first); });
        if (!more) status = std::unexpected(std::move(more).error());
        return more && *more;
    }

    static Expected<Array*> read_array(Reader& r) {
        TRY(enter(r));
        Cursor c{r.data_, r.size_, r.index_ + 1};
        // The elements gather above those of the arrays around this one.
        Gathered& g = r.elements_;
        const std::size_t base = g.used;
        bool first = true;
        Expected<void> status;
        while (true) {
            if (!next_element(r, c, first, status)) break;
            const int b = c.d[c.i];
            // A nested container gathers on the stacks itself: its block is
            // read first and the slot taken after.
            if (b == '[' || b == '{') {
                const void* block = nullptr;
                status = by_reader(r, c, [&] { return read_container(r, b, block); });
                if (!status) break;
                put_container(*top<Value>(g), block, b == '[' ? Kind::Array : Kind::Object);
                ++g.used;
            } else {
                Value* slot = new (top<Value>(g)) Value();
                ++g.used;
                status = read_scalar_here(r, c, *slot, b);
                if (!status) break;
            }
        }
        r.leave();
        // The closing bracket right there in one compare; anything else
        // (whitespace, a failure) the general way.
        if (status) {
            if (c.i < c.n && c.d[c.i] == ']') ++c.i;
            else status = by_reader(r, c, [&] { return r.end_array(); });
        }
        r.index_ = c.i;
        if (!status) {
            drop_from<Value>(g, base);
            return std::unexpected(std::move(status).error());
        }
        return close<Array, Value>(r, g, base);
    }

    // The member of the object being read (members from `base`) whose key
    // equals the one in `key`, or kNoSlot.
    [[gnu::always_inline]] static std::size_t find_small(Gathered& g, std::size_t base, const String& key) noexcept {
        const std::size_t end = g.used;
        if (key.is_inline()) {
            // Inline keys of this object are zero behind their text: equal
            // keys have equal words (the spare byte aside).
            std::uint64_t k0, k1;
            std::memcpy(&k0, &key, 8);
            std::memcpy(&k1, reinterpret_cast<const char*>(&key) + 8, 8);
            constexpr std::uint64_t kNoSpare = 0x00ffffffffffffffu;
            for (std::size_t m = base; m < end; ++m) {
                const auto* k = reinterpret_cast<const char*>(&at<Object::Member>(g, m)->first);
                std::uint64_t w0, w1;
                std::memcpy(&w0, k, 8);
                std::memcpy(&w1, k + 8, 8);
                if (w0 == k0 && ((w1 ^ k1) & kNoSpare) == 0) return m - base;
            }
            return kNoSlot;
        }
        const std::string_view want = key.view();
        for (std::size_t m = base; m < end; ++m) {
            const String& k = at<Object::Member>(g, m)->first;
            if (!k.is_inline() && k.view() == want) return m - base;
        }
        return kNoSlot;
    }

    static Expected<Object*> read_object(Reader& r) {
        TRY(enter(r));
        Cursor c{r.data_, r.size_, r.index_ + 1};
        // The members gather above those of the objects around this one.
        Gathered& g = r.members_;
        const std::size_t base = g.used;
        auto member = [&](std::size_t m) -> Object::Member& { return *at<Object::Member>(g, base + m); };
        // Repeated keys are found by comparing words among a few members, by
        // a hash table over the object's members once it has many; either way
        // the cost per member does not grow with the object.
        std::vector<std::uint32_t> table;
        auto table_put = [&](std::size_t m) {
            const std::size_t mask = table.size() - 1;
            std::size_t pos = std::hash<std::string_view>{}(member(m).first.view()) & mask;
            while (table[pos] != kNoSlot) pos = (pos + 1) & mask;
            table[pos] = static_cast<std::uint32_t>(m);
        };
        auto rebuild_table = [&] {
            const std::size_t count = g.used - base;
            std::size_t cap = 64;
            while (cap < count * 2) cap <<= 1;
            table.assign(cap, kNoSlot);
            for (std::size_t m = 0; m < count; ++m) table_put(m);
        };
        bool first = true;
        Expected<void> status;
        while (true) {
            if (!next_member(r, c, first, status)) break;
            Object::Member* fresh = top<Object::Member>(g);
            status = read_string(r, c, fresh->first, 0);
            if (!status) break;
            // A repeated key keeps its first place and takes the last value.
            std::size_t slot;
            if (table.empty()) {
                slot = find_small(g, base, fresh->first);
            } else {
                slot = kNoSlot;
                const std::string_view key = fresh->first.view();
                const std::size_t mask = table.size() - 1;
                std::size_t pos = std::hash<std::string_view>{}(key) & mask;
                while (table[pos] != kNoSlot) {
                    if (member(table[pos]).first.view() == key) {
                        slot = table[pos];
                        break;
                    }
                    pos = (pos + 1) & mask;
                }
            }
            if (slot == kNoSlot) {
                new (&fresh->second) Value();
                slot = g.used - base;
                ++g.used;
                const std::size_t count = g.used - base;
                if (table.empty()) {
                    if (count > Object::kIndexThreshold) rebuild_table();
                } else if (count * 2 > table.size()) {
                    rebuild_table();
                } else {
                    table_put(slot);
                }
            } else {
                fresh->first.~String();
            }
            if (c.i < c.n && c.d[c.i] == ':') {
                ++c.i;
            } else {
                status = by_reader(r, c, [&] { return r.expect_colon(); });
                if (!status) break;
            }
            const int b = skip_ws(r, c);
            if (b < 0) {
                status = by_reader(r, c, [&] { return Expected<void>(std::unexpected(r.peek_error(kEofValue))); });
                break;
            }
            // A nested container gathers on the stacks itself (which may
            // move them): its block is read first and stored after.
            if (b == '{' || b == '[') {
                const void* block = nullptr;
                status = by_reader(r, c, [&] { return read_container(r, b, block); });
                if (!status) break;
                Value& value = member(slot).second;
                clear(value);
                put_container(value, block, b == '[' ? Kind::Array : Kind::Object);
            } else {
                status = read_scalar_here(r, c, member(slot).second, b);
                if (!status) break;
            }
        }
        r.leave();
        if (status) {
            if (c.i < c.n && c.d[c.i] == '}') ++c.i;
            else status = by_reader(r, c, [&] { return r.end_object(); });
        }
        r.index_ = c.i;
        if (!status) {
            drop_from<Object::Member>(g, base);
            return std::unexpected(std::move(status).error());
        }
        Object* obj = close<Object, Object::Member>(r, g, base);
        if (obj && obj->size_ > Object::kIndexThreshold) obj->rebuild_index();
        return obj;
    }
};

Reader::~Reader() {
    // Only a failed allocation leaves values gathered.
    Build::drop_from<Value>(elements_, 0);
    Build::drop_from<Object::Member>(members_, 0);
    Build::release<Value>(elements_);
    Build::release<Object::Member>(members_);
    Build::release<unsigned char>(scratch_);
}

Expected<std::uint32_t> Reader::read_hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        if (index_ >= size_) return std::unexpected(error(kEofString));
        int v = hex_val(data_[index_++]);
        if (v < 0) return std::unexpected(error("invalid escape"));
        n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
}

// One pass: the bytes are scanned sixteen at a time, their UTF-8 checked
// with them. A broken sequence is only noted: the string is
// read to its end first, so that a control, a bad escape or the end of the
// input is reported before it, as a check of the finished string would.
Expected<std::string_view> Reader::read_str() {
    // The position in a local: the stores onto the scratch may alias any
    // member, which would be read again after each one. It goes back into
    // index_ before anything that reads it.
    const unsigned char* const d = data_;
    const std::size_t n = size_;
    const std::size_t start = index_ + 1;  // past the opening quote
    bool broken = false;
    std::size_t i = scan_text(d, start, n, broken);
    const auto ends = [&]() -> Expected<void> {
        if (i >= n) {
            index_ = i;
            return std::unexpected(error(kEofString));
        }
        if (d[i] == '"' || d[i] == '\\') return {};
        index_ = i + 1;
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    };
    TRY(ends());
    if (d[i] == '"') {
        index_ = i + 1;
        if (broken) return std::unexpected(error("invalid unicode code point"));
        return std::string_view(reinterpret_cast<const char*>(d + start), i - start);
    }
    // From the first escape on, the text is decoded onto the scratch. Each
    // block of sixteen bytes is stored there whole as it is scanned, and the
    // scratch's end then moves up to where the block's plain run stops.
    Gathered& g = scratch_;
    g.used = 0;
    Build::append(*this, d + start, i - start);
    while (true) {
        // At a backslash: the one-letter escapes in place (every step here
        // leaves room for four bytes); the rest, and every failure, in escape().
        ++i;
        if (const unsigned char b = i < n ? kEscapedByte[d[i]] : 0) {
            g.data[g.used++] = b;
            ++i;
        } else {
            index_ = i;
            TRY(Build::escape(*this));
            i = index_;
        }
        while (true) {
#if defined(__SSE2__)
            if (n - i >= 16) {
                if (g.room - g.used < 16 + 4) Build::grow<unsigned char>(g, g.used + 16 + 4);
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(g.data + g.used), x);
                const unsigned stop = stop_bits(x);
                const unsigned span = stop ? static_cast<unsigned>(__builtin_ctz(stop)) : 16;
                const unsigned run = static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << span) - 1)
                                         ? utf8_block(x, span, broken)
                                         : span;
                g.used += run;
                i += run;
                if (run < span || !stop) continue;
                break;
            }
#endif
            const std::size_t to = scan_text(d, i, n, broken);
            Build::append(*this, d + i, to - i);
            i = to;
            break;
        }
        TRY(ends());
        if (d[i] == '"') {
            index_ = i + 1;
            if (broken) return std::unexpected(error("invalid unicode code point"));
            return std::string_view(reinterpret_cast<const char*>(g.data), g.used);
        }
    }
}

std::size_t short_plain_text_end(const unsigned char* d, std::size_t n, std::size_t start) noexcept {
#if defined(__SSE2__)
    // Up to four blocks: ids and the longer names run past the first one.
    for (std::size_t from = start; from - start < 64 && n - from >= 16; from += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + from));
        // A quote before any backslash, control or byte of a longer sequence:
        // the text is what read_str would give, and it needs no check.
        if (const unsigned stop = stop_bits(x) | static_cast<unsigned>(_mm_movemask_epi8(x))) {
            const auto at = from + static_cast<std::size_t>(__builtin_ctz(stop));
            return d[at] == '"' ? at : kNoPlainTextEnd;
        }
    }
#else
    (void)d, (void)n, (void)start;
#endif
    return kNoPlainTextEnd;
}

Expected<std::string_view> Reader::read_short_str() {
    const std::size_t start = index_ + 1;  // past the opening quote
    if (const std::size_t at = short_plain_text_end(data_, size_, start); at != kNoPlainTextEnd) {
        index_ = at + 1;
        return std::string_view(reinterpret_cast<const char*>(data_ + start), at - start);
    }
    return read_str();
}

Expected<bool> Reader::skip_text() {
    bool unicode = false;
    TRY(skip_str(&unicode));
    return unicode;
}

Expected<void> Reader::skip_str(bool* unicode) {
    ++index_;
    while (true) {
        index_ = scan_run(data_, index_, size_);
        if (index_ >= size_) return std::unexpected(error(kEofString));
        unsigned char c = data_[index_++];
        if (c == '"') return {};
        if (c == '\\') {
            if (index_ >= size_) return std::unexpected(error(kEofString));
            const unsigned char e = data_[index_++];
            if (e == 'u') {
                TRY(read_hex4());
                if (unicode) *unicode = true;
            }
            else if (!kEscapedByte[e]) return std::unexpected(error("invalid escape"));
            continue;
        }
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

Expected<void> Reader::expect_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= size_) return std::unexpected(error(kEofValue));
        if (data_[index_++] != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
    }
    return {};
}

namespace {
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// The value of a well-formed literal when exact_double gives it; false for
// every other literal, which the full conversion reads.
bool exact_decimal(const char* p, const char* last, double& out) noexcept {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    for (; p < last && is_digit(*p); ++p) {
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
        if (digits) ++count;
    }
    if (p < last && *p == '.') {
        for (++p; p < last && is_digit(*p); ++p) {
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
            if (digits) ++count;
            --exponent;
        }
    }
    if (count > 15) return false;
    if (p < last) {  // the exponent part
        ++p;
        bool minus = false;
        if (*p == '+' || *p == '-') minus = *p++ == '-';
        int e = 0;
        for (; p < last; ++p) {
            if (e > 1000) return false;
            e = e * 10 + (*p - '0');
        }
        exponent += minus ? -e : e;
    }
    return exact_double(digits, count, exponent, negative, out);
}
}  // namespace

// Scans the grammar of a number literal; on success [start, index) is the literal.
Expected<void> Reader::skip_number(bool& integer) {
    integer = true;
    if (peek() == '-') eat();
    if (index_ >= size_) return std::unexpected(error(kEofValue));
    unsigned char c = data_[index_++];
    if (c == '0') {
        if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return std::unexpected(error("invalid number"));
    }
    if (peek() == '.') {
        integer = false;
        eat();
        if (!is_digit(peek())) {
            if (at_end()) return std::unexpected(peek_error(kEofValue));
            return std::unexpected(peek_error("invalid number"));
        }
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        integer = false;
        eat();
        if (peek() == '+' || peek() == '-') eat();
        if (index_ >= size_) return std::unexpected(error(kEofValue));
        if (!is_digit(data_[index_++])) return std::unexpected(error("invalid number"));
        while (is_digit(peek())) eat();
    }
    return {};
}

Expected<Number> Reader::read_number() {
    std::size_t start = index_;
    bool integer;
    TRY(skip_number(integer));
    const char* first = reinterpret_cast<const char*>(data_ + start);
    const char* last = reinterpret_cast<const char*>(data_ + index_);
    bool negative = *first == '-';
    Number n{};
    if (integer) {
        const char* digits = negative ? first + 1 : first;
        std::uint64_t v = 0;
        bool overflow = false;
        for (const char* p = digits; p < last; ++p) {
            auto d = static_cast<std::uint64_t>(*p - '0');
            if (v > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!overflow && whole_number(v, negative, n)) return n;
    }
    double d = 0;
    if (exact_decimal(first, last, d)) {
        n.kind = Number::Kind::F64;
        n.f = d;
        return n;
    }
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses both ends of the range; only overflow is a failure.
        std::string copy(first, last);
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return std::unexpected(error("number out of range"));
    } else if (ec != std::errc() || ptr != last || std::isinf(d)) {
        return std::unexpected(error("number out of range"));
    }
    n.kind = Number::Kind::F64;
    n.f = d;
    return n;
}

Expected<bool> Reader::next_member(bool& first) {
    int b = skip_ws();
    if (b == '}') return false;
    if (b == ',' && !first) {
        eat();
        b = skip_ws();
    } else if (b >= 0) {
        if (!first) return std::unexpected(peek_error("expected `,` or `}`"));
        first = false;
    } else {
        return std::unexpected(peek_error(kEofObject));
    }
    if (b == '"') return true;
    if (b == '}') return std::unexpected(peek_error("trailing comma"));
    if (b >= 0) return std::unexpected(peek_error("key must be a string"));
    return std::unexpected(peek_error(kEofValue));
}

Expected<void> Reader::expect_colon() {
    int b = skip_ws();
    if (b == ':') {
        eat();
        return {};
    }
    if (b >= 0) return std::unexpected(peek_error("expected `:`"));
    return std::unexpected(peek_error(kEofObject));
}

Expected<bool> Reader::next_element(bool& first) {
    int b = skip_ws();
    if (b == ']') return false;
    if (b == ',' && !first) {
        eat();
        b = skip_ws();
    } else if (b >= 0) {
        if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
        first = false;
    } else {
        return std::unexpected(peek_error(kEofList));
    }
    if (b == ']') return std::unexpected(peek_error("trailing comma"));
    if (b >= 0) return true;
    return std::unexpected(peek_error(kEofValue));
}

Expected<void> Reader::end_object() {
    int b = skip_ws();
    if (b == '}') {
        eat();
        return {};
    }
    if (b == ',') return std::unexpected(peek_error("trailing comma"));
    if (b >= 0) return std::unexpected(peek_error("trailing characters"));
    return std::unexpected(peek_error(kEofObject));
}

Expected<void> Reader::end_array() {
    int b = skip_ws();
    if (b == ']') {
        eat();
        return {};
    }
    if (b == ',') {
        eat();
        if (skip_ws() == ']') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }
    if (b >= 0) return std::unexpected(peek_error("trailing characters"));
    return std::unexpected(peek_error(kEofList));
}

Expected<std::string> Reader::describe_found() {
    int b = peek();
    switch (b) {
        case 'n': eat(); TRY(expect_ident("ull")); return std::string("null");
        case 't': eat(); TRY(expect_ident("rue")); return std::string("boolean `true`");
        case 'f': eat(); TRY(expect_ident("alse")); return std::string("boolean `false`");
        case '"': {
            auto s = TRY(read_str());
            return string_found_text(s);
        }
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        default:
            if (b == '-' || is_digit(b)) {
                auto n = TRY(read_number());
                return number_found_text(n);
            }
            return std::unexpected(peek_error("expected value"));
    }
}

Error Reader::invalid_type(std::string_view wanted) {
    auto found = describe_found();
    if (!found) return std::move(found).error();
    return error(invalid_type_text(*found, wanted));
}

namespace {

// `plain`: also false for what the value reader checks beyond the grammar.
template <bool plain>
bool skip_value_loop(const unsigned char* d, std::size_t n, std::size_t& at) noexcept {
    std::size_t i = at;
    std::uint64_t objects = 0;  // a bit a level, 1 for an object
    unsigned depth = 0;
    auto spaces = [&] { skip_json_space(d, n, i); };
    auto text = [&] {  // the quote at i
        ++i;
        while (true) {
            i = scan_run(d, i, n);
            if (i >= n) return false;
            const unsigned char c = d[i++];
            if (c == '"') return true;
            if (c != '\\' || i >= n) return false;
            const unsigned char e = d[i++];
            if (e == 'u') {
                if constexpr (plain) return false;  // its pairing is the reader's to check
                if (n - i < 4) return false;
                for (int k = 0; k < 4; ++k)
                    if (hex_val(d[i++]) < 0) return false;
            } else if (!kEscapedByte[e]) {
                return false;
            }
        }
    };
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n && d[i] >= '0' && d[i] <= '9') ++i;
        return i > from;
    };
    auto word = [&](std::string_view w) {
        if (n - i < w.size() || std::memcmp(d + i, w.data(), w.size()) != 0) return false;
        i += w.size();
        return true;
    };
value:
    spaces();
    if (i >= n) return false;
    switch (d[i]) {
        case '"':
            if (!text()) return false;
            break;
        case '{':
        case '[': {
            const bool object = d[i++] == '{';
            if (depth == 64) return false;
            objects = objects << 1 | (object ? 1 : 0);
            ++depth;
            spaces();
            if (i < n && d[i] == (object ? '}' : ']')) {
                ++i;
                --depth;
                objects >>= 1;
                break;
            }
            if (object) goto member;
            goto value;
        }
        case 't':
            if (!word("true")) return false;
            break;
        case 'f':
            if (!word("false")) return false;
            break;
        case 'n':
            if (!word("null")) return false;
            break;
        default: {
            if (d[i] == '-') ++i;
            if (i >= n) return false;
            if constexpr (plain) {
                // A whole number a word holds: no range for the reader to refuse.
                const std::size_t from = i;
                if (d[i] == '0') {
                    ++i;
                    if (i < n && d[i] >= '0' && d[i] <= '9') return false;
                } else if (!digits() || i - from > 18) {
                    return false;
                }
                if (i < n && (d[i] == '.' || d[i] == 'e' || d[i] == 'E')) return false;
                break;
            }
            if (d[i] == '0') {
                ++i;
                if (i < n && d[i] >= '0' && d[i] <= '9') return false;
            } else if (!digits()) {
                return false;
            }
            if (i < n && d[i] == '.') {
                ++i;
                if (!digits()) return false;
            }
            if (i < n && (d[i] == 'e' || d[i] == 'E')) {
                ++i;
                if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
                if (!digits()) return false;
            }
        }
    }
    // After a value: what closes here, then the next member or element.
    while (depth > 0) {
        spaces();
        if (i >= n) return false;
        const bool object = objects & 1;
        if (d[i] == ',') {
            ++i;
            if (object) goto member;
            goto value;
        }
        if (d[i] != (object ? '}' : ']')) return false;
        ++i;
        --depth;
        objects >>= 1;
    }
    at = i;
    return true;
member:
    spaces();
    if (i >= n || d[i] != '"' || !text()) return false;
    spaces();
    if (i >= n || d[i] != ':') return false;
    ++i;
    goto value;
}

}  // namespace

// Where it answers false, the checked skip reads the value again to say what
// is wrong.
bool skip_sound_value(const unsigned char* d, std::size_t n, std::size_t& at) noexcept {
    return skip_value_loop<false>(d, n, at);
}

bool skip_plain_value(const unsigned char* d, std::size_t n, std::size_t& at) noexcept {
    return skip_value_loop<true>(d, n, at);
}

bool Reader::skip_plain_value() noexcept {
    // The loop nests at most 64 deep: within what is left of the budget, so
    // the reader would not have run out either.
    if (budget_ <= 65) return false;
    return json::skip_plain_value(data_, size_, index_);
}

Expected<void> Reader::skip_value() {
    // Mostly the value is sound, and passed over in one loop; otherwise it
    // is read again below, which says where and what its fault is.
    if (skip_sound_value(data_, size_, index_)) return {};
    // Iterative: a stack of open brackets instead of recursion, so depth is
    // free; usual nesting fits in the stack's own room and allocates nothing.
    boost::container::small_vector<unsigned char, 32> stack;
    while (true) {
        int b = skip_ws();
        if (b < 0) return std::unexpected(peek_error(kEofValue));
        bool opened = false;
        switch (b) {
            case 'n': eat(); TRY(expect_ident("ull")); break;
            case 't': eat(); TRY(expect_ident("rue")); break;
            case 'f': eat(); TRY(expect_ident("alse")); break;
            case '"': TRY(skip_str()); break;
            case '[':
            case '{':
                eat();
                stack.push_back(static_cast<unsigned char>(b));
                opened = true;
                break;
            default:
                if (b == '-' || is_digit(b)) {
                    bool integer;
                    TRY(skip_number(integer));
                    break;
                }
                return std::unexpected(peek_error("expected value"));
        }
        // After a value (or an opening bracket): close what ends here, then find
        // where the next value starts.
        bool accept_comma = !opened;
        while (true) {
            if (stack.empty()) return {};
            unsigned char frame = stack.back();
            int c = skip_ws();
            unsigned char close = frame == '[' ? ']' : '}';
            if (c == close) {
                eat();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (c < 0) return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
            if (accept_comma) {
                if (c != ',')
                    return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
                eat();
                int d = skip_ws();
                if (d == close) return std::unexpected(peek_error("trailing comma"));
                if (d < 0) return std::unexpected(peek_error(kEofValue));
            }
            if (frame == '{') {
                int k = skip_ws();
                if (k != '"') return std::unexpected(peek_error("key must be a string"));
                TRY(skip_str());
                TRY(expect_colon());
            }
            break;
        }
    }
}

Expected<Value> Reader::read_value() {
    Value v;
    TRY(read_value_into(v));
    return v;
}

Expected<void> Reader::read_value_into(Value& out) {
    int b = skip_ws();
    if (b < 0) return std::unexpected(peek_error(kEofValue));
    return Build::read_any(*this, out, b);
}

Expected<void> Reader::finish() {
    if (skip_ws() >= 0) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// The writers' form (8.0, -0.0, 1e16, 1.5e-7): an error names the value as the
// front end would see it written.
std::string float_found_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    append_float(out, v);
    return out;
}

std::string invalid_type_text(std::string_view found, std::string_view wanted) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += wanted;
    return out;
}

std::string string_found_text(std::string_view s) {
    std::string out = "string \"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string number_found_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: return "floating point `" + float_found_text(n.f) + "`";
    }
    return {};
}

std::string one_of_list(const std::string_view* names, std::size_t count) {
    std::string out;
    auto tick = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    if (count == 1) {
        tick(names[0]);
    } else if (count == 2) {
        tick(names[0]);
        out += " or ";
        tick(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            tick(names[i]);
        }
    }
    return out;
}

Expected<Value> parse_json_value(std::string_view bytes) {
    Reader r(bytes);
    auto v = TRY(r.read_value());
    TRY(r.finish());
    return v;
}

Expected<Object> parse_json_object_from_text(std::string_view text) {
    Reader r(text);
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(r.peek_error(kEofValue));
    if (b != '{') return std::unexpected(r.invalid_type("a map"));
    auto v = TRY(r.read_value());
    TRY(r.finish());
    return std::move(*v.if_object());
}

}  // namespace kavex::json
