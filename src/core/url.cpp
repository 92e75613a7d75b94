/*
 * Parses text into a Url whose parts are held already serialised, following the state machine of
 * the WHATWG URL Standard, and offers encoding, editing and comparison helpers around it.
 * Url::parse without a base tries Parser::plain_http first and runs the full parser only when that
 * returns false. Parser::run walks the input byte by byte, writes most parts straight into the Url
 * and hands host text to parse_host, which yields a domain, IPv4, IPv6, opaque or empty host. The
 * setters enter the same machine at a later state through `override`, and append_href joins the
 * stored parts without encoding them again.
 */
#include "core/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstddef>

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kavex::url {

namespace {

// Lies outside 0 to 255, so the end of input can share an int with the bytes. The character tests
// below answer false for it.
constexpr int kEof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(int c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepted: 'b' gives 'b' - 'a' + 10 = 11, while anything else
// gives a meaningless number.
int hex_value(int c) noexcept {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool contains_any(std::string_view chars, int c) noexcept {
    // The sign test keeps kEof from being cast to a char and searched for as the byte 0xFF.
    return c >= 0 && chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// For each byte, one bit per encode set that holds it.
constexpr auto kEncodeSets = [] {
    // An entry has 16 bits, so a set whose enum value is 16 or more would be cut off by the cast
    // in `add` and never match.
    std::array<std::uint16_t, 256> table{};
    auto add = [&table](EncodeSet set, std::string_view chars) {
        const auto bit = static_cast<std::uint16_t>(1u << static_cast<unsigned>(set));
        // Each set takes the control bytes, 0x7F and the non-ASCII bytes; `chars` adds the
        // printable ones. A multi-byte character is therefore escaped byte by byte: "é" becomes
        // "%C3%A9".
        for (unsigned b = 0; b < 256; ++b)
            if (b < 0x20 || b > 0x7E || chars.find(static_cast<char>(b)) != std::string_view::npos)
                table[b] = static_cast<std::uint16_t>(table[b] | bit);
    };
    add(EncodeSet::C0Control, "");
    add(EncodeSet::Fragment, " \"<>`");
    add(EncodeSet::Query, " \"#<>");
    add(EncodeSet::SpecialQuery, " \"#<>'");
    // '%' is absent here and from the query, fragment and userinfo sets, so an escape already in
    // the input stays as it stands: "%20" does not become "%2520".
    add(EncodeSet::Path, " \"#<>?`{}");
    add(EncodeSet::Userinfo, " \"#<>?`{}/:;=@[\\]^|");
    add(EncodeSet::Component, " \"#<>?`{}/:;=@[\\]^|$%&+,");
    add(EncodeSet::FormUrlencoded, " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
    // The segment sets hold '%' and '/', as a segment is raw text: "a/b%" becomes "a%2Fb%25" and
    // cannot open a further segment.
    add(EncodeSet::PathSegment, " \"#<>?`{}/%");
    // Adds the backslash, which the parser reads as a slash in special URLs.
    add(EncodeSet::SpecialPathSegment, " \"#<>?`{}/%\\");
    return table;
}();

bool in_set(unsigned char b, EncodeSet set) noexcept {
    return (kEncodeSets[b] >> static_cast<unsigned>(set)) & 1u;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
    if (in_set(b, set)) {
        out.push_back('%');
        out.push_back(kHexUpper[b >> 4]);
        out.push_back(kHexUpper[b & 0x0F]);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

bool is_utf8(std::string_view s) noexcept { return json::valid_utf8(s); }


// Accepts "C|" as well as "C:". The parser rewrites the first form to the second when it closes
// the first segment of a file path.
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when the text ends there or a delimiter follows: "C:" and "C:/x"
// qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) && (s.size() == 2 || contains_any("/\\?#", s[2]));
}

// The path keeps "%2e" undecoded, so the escaped spelling must be recognised too, or such a dot
// segment would stay in the path unresolved.
bool is_single_dot(std::string_view s) noexcept { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) noexcept {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// ---------------------------------------------------------------------------
// Hosts

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets. `piece` is the next of the eight slots to fill, and
// `compress` is the slot after the "::" gap, or -1 while no gap was seen. Pieces are stored from
// the left first; those after the gap move to the right end once their number is known.
ParseResult<Ipv6> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t k) -> int { return k < input.size() ? static_cast<unsigned char>(input[k]) : kEof; };
    auto bad = std::unexpected(ParseError::InvalidIpv6Address);
    // A leading colon must be the first half of "::". The gap takes slot 0, so the next piece goes
    // to slot 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        // All slots are taken, so more text would be written past the array.
        if (piece == 8) return bad;
        // A colon seen here is the second of a pair, since the one after a piece is consumed
        // below. Another "::" is refused because the length of each gap could not be told.
        if (at(p) == ':') {
            if (compress != -1) return bad;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad;
            // The digits just read as hexadecimal begin a dotted IPv4 tail, so they are read again
            // as decimal.
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so slot 6 is the last one it can start in.
            if (piece > 6) return bad;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                // From the second number on a dot must come first; after the fourth number any
                // further character is refused.
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return bad;
                }
                if (!is_digit(at(p))) return bad;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // A number that is 0 so far takes no further digit, which refuses leading
                    // zeros such as "01".
                    if (v4 == -1)
                        v4 = number;
                    else if (v4 == 0)
                        return bad;
                    else
                        v4 = v4 * 10 + number;
                    if (v4 > 255) return bad;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end lacks its piece. A trailing "::" passes, because its
            // second colon is read at the top of the loop.
            if (at(p) == kEof) return bad;
        } else if (at(p) != kEof) {
            return bad;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces after the gap to the end, last one first. For "1::2" slots 0 and 2 are
    // filled, `piece` is 3 and `compress` is 2, so one swap takes slot 2 to slot 7 and leaves
    // zeros between.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& a) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        // `best` starts at 1 and the test is strict, so a lone zero stays and the earlier of two
        // equal runs wins: 1:0:0:2:0:0:3:4 gives "1::2:0:0:3:4".
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        std::uint16_t piece = a[static_cast<std::size_t>(i)];
        if (ignore0 && piece == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // After an earlier piece one colon is already written, so only the second of the pair
            // is added; at the start both are.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, piece, 16);
        out.append(buf, r.ptr);
        if (i != 7) out.push_back(':');
    }
    return out;
}

// Numbers beyond any IPv4 range saturate here; only comparisons follow.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// Reads one part as decimal, as octal after "0" or as hexadecimal after "0x"; none means that it
// is no number. "010" gives 8, "0x10" gives 16 and "08" gives none, since 8 is no octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Only the "0x" prefix can leave nothing here, and it counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : s) {
        int c = static_cast<unsigned char>(ch);
        unsigned d = 0;
        if (radix == 16 && is_hex(c))
            d = static_cast<unsigned>(hex_value(c));
        else if (radix == 10 && is_digit(c))
            d = static_cast<unsigned>(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            d = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        v = v * radix + d;
        // Capping in each round keeps the next multiplication within 64 bits however many digits
        // follow, and the capped value still fails the range tests of parse_ipv4.
        if (v > kIpv4NumberCap) v = kIpv4NumberCap;
    }
    return v;
}

// The value of at most `most` decimal digits from `i`, which moves past them.
unsigned read_digits(std::string_view s, std::size_t& i, std::size_t most) noexcept {
    const std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < most) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    return v;
}

// An IPv4 address exactly as it serialises: four decimal parts of 0 to 255,
// without leading zeros. Any other spelling of an address is rewritten.
bool is_serialized_ipv4(std::string_view host) {
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i == host.size() || host[i] != '.') return false;
            ++i;
        }
        const std::size_t start = i;
        // Reading stops after three digits, so a fourth one fails the test for a dot or for the
        // end of the text.
        const unsigned v = read_digits(host, i, 3);
        if (i == start || v > 255 || (i - start > 1 && host[start] == '0')) return false;
    }
    return i == host.size();
}

bool ends_in_number(std::string_view domain) {
    // Only the last label counts (the one before a final dot, when there is one).
    std::string_view rest = domain;
    if (rest.ends_with('.')) {
        if (rest.size() == 1) return false;
        rest.remove_suffix(1);
    }
    std::size_t dot = rest.rfind('.');
    std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    // A label of digits counts even when parse_ipv4_number refuses it, as it does "09".
    bool digits = !last.empty();
    for (char c : last) digits = digits && is_digit(c);
    return digits || parse_ipv4_number(last).has_value();
}

// The last part fills the bytes that the others leave, so fewer than four parts are accepted:
// "1.256" gives (1 << 24) + 256, which is 1.0.1.0.
ParseResult<std::uint32_t> parse_ipv4(std::string_view input) {
    auto bad = std::unexpected(ParseError::InvalidIpv4Address);
    // One final dot is allowed ("1.2.3.4.").
    if (input.ends_with('.')) input.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Refuses a fifth part before it could be written past the array.
        if (count == numbers.size()) return bad;
        auto n = parse_ipv4_number(part);
        if (!n) return bad;
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return bad;
    // With `count` parts the last one may take 5 - count bytes: it must be below 2^32 when alone
    // and below 256 as the fourth.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return bad;
    std::uint64_t v = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(v);
}

std::string serialize_ipv4(std::uint32_t v) {
    char buf[16];
    char* end = buf;
    for (int shift = 24; shift >= 0; shift -= 8) {
        end = std::to_chars(end, buf + sizeof buf, (v >> shift) & 0xFF).ptr;
        if (shift) *end++ = '.';
    }
    return std::string(buf, end);
}

// UTS #46 with the standard's options: non-transitional, CheckBidi and
// CheckJoiners on; hyphen and DNS-length checks and STD3 rules off (the
// forbidden-code-point test below takes the place of STD3).
const UIDNA* uts46() {
    // Opened by the first caller and kept from then on. If opening fails the null is kept as well,
    // and names that need IDNA are then refused with IdnaError.
    static const UIDNA* idna = [] {
        UErrorCode ec = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &ec);
        return U_SUCCESS(ec) ? p : nullptr;
    }();
    return idna;
}

// ICU reports these conditions, but they do not make a host invalid here: "a..b" or a label of
// more than 63 characters passes.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Gives the lower-case ASCII form of a domain. ICU is called only for non-ASCII text or when a
// label starts with "xn--"; other names need nothing but lower-casing.
ParseResult<std::string> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    bool punycode = false;
    // Looks at the start of each label. A `start` equal to the size is still valid for substr and
    // stands for an empty last label; one past the size ends the loop.
    for (std::size_t start = 0; start <= domain.size() && !punycode;) {
        punycode = ascii_iequals(domain.substr(start, 4), "xn--");
        std::size_t dot = domain.find('.', start);
        start = dot == std::string_view::npos ? domain.size() + 1 : dot + 1;
    }
    std::string result;
    if (ascii && !punycode) {
        result.reserve(domain.size());
        for (char c : domain) result.push_back(ascii_lower(c));
    } else {
        const UIDNA* idna = uts46();
        // The bytes come from percent_decode and need not be UTF-8, so they are checked before ICU
        // reads them. The size limit keeps size * 4 + 64 within the int32_t lengths that ICU
        // takes.
        if (!idna || !is_utf8(domain) || domain.size() > 0x7FFFFFF) return std::unexpected(ParseError::IdnaError);
        result.resize(domain.size() * 4 + 64);
        while (true) {
            UErrorCode ec = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                               static_cast<int32_t>(result.size()), &info, &ec);
            // On overflow `n` is the length needed, so the next round has room for the name and
            // its terminator.
            if (ec == U_BUFFER_OVERFLOW_ERROR) {
                result.resize(static_cast<std::size_t>(n) + 1);
                continue;
            }
            if (U_FAILURE(ec) || (info.errors & ~kIgnoredIdnaErrors) != 0)
                return std::unexpected(ParseError::IdnaError);
            result.resize(static_cast<std::size_t>(n));
            break;
        }
    }
    // A name can map to nothing, for example one made only of soft hyphens, and must not pass as a
    // domain.
    if (result.empty()) return std::unexpected(ParseError::IdnaError);
    return result;
}

// The length is given because the text begins with a NUL, at which a view built from the literal
// alone would end.
constexpr std::string_view kForbiddenHost{"\0\t\n\r #/:<>?@[\\]^|", 17};

bool forbidden_host_byte(unsigned char b) noexcept {
    return kForbiddenHost.find(static_cast<char>(b)) != std::string_view::npos;
}
// A '%' can still be there after decoding: "a%25b" becomes "a%b", which is refused here and not
// decoded twice.
bool forbidden_domain_byte(unsigned char b) noexcept {
    return forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// `text` is the host as href writes it, including the brackets of an IPv6 address.
struct Host {
    HostKind kind;
    std::string text;
};

// `opaque` is set for schemes that are not special: their host is checked and escaped, but not
// decoded, lower-cased or read as IPv4. Brackets are tested before decoding, so an IPv6 address is
// recognised for either kind of scheme, but not when its brackets are escaped.
ParseResult<Host> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::InvalidIpv6Address);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return Host{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
    }
    if (opaque) {
        for (char c : input)
            if (forbidden_host_byte(static_cast<unsigned char>(c)))
                return std::unexpected(ParseError::InvalidDomainCharacter);
        if (input.empty()) return Host{HostKind::Empty, ""};
        return Host{HostKind::Opaque, percent_encode(input, EncodeSet::C0Control)};
    }
    // Most hosts hold no escape and are read where they stand.
    std::string decoded;
    if (input.find('%') != std::string_view::npos) {
        // `decoded` is declared outside the branch because `input` points into it for the rest of
        // the function.
        decoded = percent_decode(input);
        input = decoded;
    }
    auto ascii = domain_to_ascii(input);
    if (!ascii) return std::unexpected(ascii.error());
    for (char c : *ascii)
        if (forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::unexpected(ParseError::InvalidDomainCharacter);
    // Tested on the mapped name, so escaped or full-width digits count as well. "0x7f.1" becomes
    // 127.0.0.1.
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(v4.error());
        return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser

enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    // Entered when no slash follows a scheme that is not special, as in "mailto:x"; the text is
    // not split into segments.
    OpaquePath,
    Query,
    Fragment,
};

// Serves one run over one input and writes into the caller's Url. The input, `url` and `base` must
// outlive it, and input_ may point into owned_, so a parser is used where it was built and not
// copied.
class Parser {
public:
    Parser(std::string_view input, Url& url, const Url* base, std::optional<State> override)
        : url_(url), base_(base), override_(override) {
        // Most inputs are ASCII, or valid UTF-8, without tab or line break:
        // those are read where they stand.
        std::size_t i = 0;
        while (i < input.size()) {
            const auto b = static_cast<unsigned char>(input[i]);
            if (b >= 0x80 || b == '\t' || b == '\n' || b == '\r') break;
            ++i;
        }
        // The bytes before `i` are plain ASCII, so only the rest needs the UTF-8 check.
        const std::string_view rest = input.substr(i);
        std::string_view in = input;
        if (!rest.empty() && (rest.find_first_of("\t\n\r") != std::string_view::npos || !is_utf8(rest))) {
            // Decoded first: a tab between two halves of a broken sequence must not join them.
            owned_ = utf8_lossy(input);
            in = owned_;
        }
        // A setter passes one part and not a whole URL, so its outer spaces belong to the value;
        // the states escape or refuse them.
        if (!override) {
            while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
            while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
        }
        // This applies to setters too: a line break inside the text given to set_path vanishes and
        // is not escaped.
        if (in.find_first_of("\t\n\r") != std::string_view::npos) {
            // Built aside first, because `in` may be a view of owned_.
            std::string kept;
            kept.reserve(in.size());
            for (char c : in)
                if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
            owned_ = std::move(kept);
            in = owned_;
        }
        input_ = in;
    }

    ParseResult<void> run();
    // The common http(s) URL already in its written-back form, read at a
    // fraction of run()'s cost; false for anything else.
    // `as_written` tells whether the input is exactly its serialisation.
    static bool plain_http(std::string_view input, Url& url, bool& as_written);

private:
    [[nodiscard]] bool special() const noexcept { return is_special_scheme(url_.scheme_); }
    // The path is held serialised: each segment after its "/".
    void shorten_path() {
        auto& path = url_.path_;
        if (path.empty()) return;
        const std::size_t last = path.rfind('/');
        if (url_.scheme_ == "file" && last == 0 && is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
            return;
        path.resize(last);
    }
    // Needs a base; the two states that call it are reached only when there is one.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    void set_host(Host h) {
        url_.host_kind_ = h.kind;
        url_.host_ = std::move(h.text);
    }

    Url& url_;
    const Url* base_;
    std::optional<State> override_;
    std::string_view input_;  // the input itself, or owned_
    std::string owned_;       // the input repaired or cleaned, when it needed that
};

// Each round reads the byte at `p`, or kEof at the end, and one state handles it. A state that
// leaves the byte to the next state does --p, which the loop's ++p undoes. A failure can leave
// url_ half written, so a caller must drop it then.
ParseResult<void> Parser::run() {
    using enum State;
    State state = override_ ? *override_ : SchemeStart;
    std::string buffer;
    // Where the authority's or host's text began in the input (-1: not yet),
    // and where the open path segment begins in the path (npos: none open).
    std::ptrdiff_t mark = -1;
    std::size_t segment = std::string::npos;
    bool sp = special();  // kept with the scheme as it changes
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(input_.size());
    auto fail = [](ParseError e) { return std::unexpected(e); };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p)]) : kEof;
        auto remaining = [&]() -> std::string_view {
            return p + 1 < n ? input_.substr(static_cast<std::size_t>(p + 1)) : std::string_view();
        };
        switch (state) {
            case SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = Scheme;
                } else {
                    state = NoScheme;
                    --p;
                }
                break;

            case Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer);
                    sp = special();
                    // A moved-from string has no promised content, so it is cleared before a later
                    // state fills it.
                    buffer.clear();
                    if (url_.scheme_ == "file") {
                        state = File;
                    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                        state = SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state = PathOrAuthority;
                        // Skips the first slash; PathOrAuthority looks at the byte after it, and
                        // Path writes that slash again when it opens a segment.
                        ++p;
                    } else {
                        url_.opaque_path_ = true;
                        url_.path_.clear();
                        state = OpaquePath;
                    }
                } else {
                    // There was no scheme after all: "a/b" is read again from its first byte, as
                    // the loop's ++p turns -1 into 0.
                    buffer.clear();
                    state = NoScheme;
                    p = -1;
                }
                break;

            case NoScheme:
                if (!base_) return fail(ParseError::RelativeUrlWithoutBase);
                // A base such as "mailto:x" has no segments to resolve against, so only a fragment
                // can be applied to it.
                if (base_->opaque_path_ && c != '#') return fail(ParseError::RelativeUrlWithCannotBeABaseBase);
                if (base_->opaque_path_) {
                    url_.scheme_ = base_->scheme_;
                    sp = special();
                    url_.opaque_path_ = true;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = std::string();
                    state = Fragment;
                } else if (base_->scheme_ != "file") {
                    state = Relative;
                    --p;
                } else {
                    state = File;
                    --p;
                }
                break;

            case SpecialRelativeOrAuthority:
                if (c == '/' && remaining().starts_with('/')) {
                    state = SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = Relative;
                    --p;
                }
                break;

            case PathOrAuthority:
                if (c == '/') {
                    state = Authority;
                } else {
                    state = Path;
                    --p;
                }
                break;

            case Relative:
                url_.scheme_ = base_->scheme_;
                sp = special();
                if (c == '/' || (sp && c == '\\')) {
                    state = RelativeSlash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = Query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state = Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        state = Path;
                        --p;
                    }
                }
                break;

            case RelativeSlash:
                if (sp && (c == '/' || c == '\\')) {
                    state = SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = Authority;
                } else {
                    copy_authority_from_base();
                    state = Path;
                    --p;
                }
                break;

            case SpecialAuthoritySlashes:
                state = SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining().starts_with('/'))
                    ++p;
                else
                    --p;
                break;

            case SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = Authority;
                    --p;
                }
                break;

            case Authority:
                if (mark < 0) mark = p;
                if (c == '@') {
                    // An earlier "@" belongs to the user information.
                    if (at_sign_seen) (password_token_seen ? url_.password_ : url_.username_) += "%40";
                    at_sign_seen = true;
                    for (char ch : input_.substr(static_cast<std::size_t>(mark), static_cast<std::size_t>(p - mark))) {
                        // Only the first colon separates: in "u:p:q@h" the password is "p:q",
                        // stored as "p%3Aq".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password_ : url_.username_,
                                       static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    // Moves past each '@', so that in the end `mark` stands where the host begins.
                    mark = p + 1;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (sp && c == '\\')) {
                    if (at_sign_seen && p == mark) return fail(ParseError::EmptyHost);
                    // The last '@' is known only at the end of the authority, so the host text is
                    // now read again from `mark`.
                    p = mark - 1;
                    mark = -1;
                    state = Host;
                }
                break;

            case Host: {
                // A file URL takes no port, so its new host is read by FileHost, where a colon
                // does not separate anything.
                if (override_ && url_.scheme_ == "file") {
                    --p;
                    state = FileHost;
                    break;
                }
                if (mark < 0) mark = p;
                const std::string_view host =
                    input_.substr(static_cast<std::size_t>(mark), static_cast<std::size_t>(p - mark));
                // Between brackets a colon belongs to an IPv6 address; elsewhere it ends the host
                // and starts the port.
                if (c == ':' && !inside_brackets) {
                    if (host.empty()) return fail(ParseError::EmptyHost);
                    auto h = parse_host(host, !sp);
                    if (!h) return fail(h.error());
                    set_host(std::move(*h));
                    mark = -1;
                    state = Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (sp && c == '\\')) {
                    --p;
                    if (sp && host.empty()) return fail(ParseError::EmptyHost);
                    // An empty host cannot stand beside credentials or a port, so set_host("")
                    // leaves such a URL as it was and still reports success.
                    if (override_ && host.empty() && (url_.has_credentials() || url_.port_)) return {};
                    auto h = parse_host(host, !sp);
                    if (!h) return fail(h.error());
                    set_host(std::move(*h));
                    mark = -1;
                    state = PathStart;
                    // set_host ends at the first delimiter: of "h/x" only "h" is used.
                    if (override_) return {};
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                }
                break;
            }

            case Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (sp && c == '\\') || override_) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Tested after each digit, so a long number fails before it can
                            // overflow.
                            if (port > 65535) return fail(ParseError::InvalidPort);
                        }
                        auto def = default_port(url_.scheme_);
                        if (def && *def == port)
                            url_.port_.reset();
                        else
                            url_.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                        if (override_) return {};
                    }
                    // set_host gets to Port through a colon: "h:81" sets the port as well, while
                    // "h:" has no digits and is refused here.
                    if (override_) return fail(ParseError::InvalidPort);
                    state = PathStart;
                    --p;
                } else {
                    return fail(ParseError::InvalidPort);
                }
                break;

            case File:
                url_.scheme_ = "file";
                sp = true;
                url_.host_kind_ = HostKind::Empty;
                url_.host_.clear();
                if (c == '/' || c == '\\') {
                    state = FileSlash;
                } else if (base_ && base_->scheme_ == "file") {
                    url_.host_kind_ = base_->host_kind_;
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = Query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state = Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(input_.substr(static_cast<std::size_t>(p))))
                            shorten_path();
                        else
                            url_.path_.clear();
                        state = Path;
                        --p;
                    }
                } else {
                    state = Path;
                    --p;
                }
                break;

            case FileSlash:
                if (c == '/' || c == '\\') {
                    state = FileHost;
                } else {
                    if (base_ && base_->scheme_ == "file") {
                        url_.host_kind_ = base_->host_kind_;
                        url_.host_ = base_->host_;
                        const std::string_view base_path = base_->path_;
                        // When the base path has no second slash, find gives npos, and npos - 1
                        // still reaches the end of the text.
                        const std::string_view first =
                            base_path.empty() ? base_path : base_path.substr(1, base_path.find('/', 1) - 1);
                        if (!starts_with_windows_drive_letter(input_.substr(static_cast<std::size_t>(p))) &&
                            !base_path.empty() && is_normalized_windows_drive_letter(first)) {
                            url_.path_ += '/';
                            url_.path_ += first;
                        }
                    }
                    state = Path;
                    --p;
                }
                break;

            case FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (!override_ && is_windows_drive_letter(buffer)) {
                        state = Path;  // the buffer becomes the first path segment
                    } else if (buffer.empty()) {
                        url_.host_kind_ = HostKind::Empty;
                        url_.host_.clear();
                        if (override_) return {};
                        state = PathStart;
                    } else {
                        auto h = parse_host(buffer, false);
                        if (!h) return fail(h.error());
                        if (h->kind == HostKind::Domain && h->text == "localhost") *h = {HostKind::Empty, ""};
                        set_host(std::move(*h));
                        if (override_) return {};
                        buffer.clear();
                        state = PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case PathStart:
                if (sp) {
                    state = Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!override_ && c == '?') {
                    url_.query_ = std::string();
                    state = Query;
                } else if (!override_ && c == '#') {
                    url_.fragment_ = std::string();
                    state = Fragment;
                } else if (c != kEof) {
                    state = Path;
                    if (c != '/') --p;
                } else if (override_ && url_.host_kind_ == HostKind::None) {
                    url_.path_ += '/';
                }
                break;

            case Path: {
                auto& path = url_.path_;
                if (segment == std::string::npos) {
                    // The segment is written straight into the path; the buffer
                    // holds a drive letter that a file host turned out to be.
                    segment = path.size();
                    // The '/' is written when the byte after it is read, or at the end of the
                    // input, so "/a/" closes with an empty segment and keeps its last slash.
                    path += '/';
                    path += buffer;
                    buffer.clear();
                }
                const bool slash = c == '/' || (sp && c == '\\');
                // With an override '?' and '#' do not end the path; set_path gets them escaped as
                // part of a segment.
                if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
                    const std::string_view text = std::string_view(path).substr(segment + 1);
                    if (is_double_dot(text)) {
                        // Drops the ".." and the segment before it. In "/a/../b" the path shrinks
                        // from "/a/.." to "/a" and then to "", and "b" opens "/b". When ".." ends
                        // the path a '/' is added, so "/a/.." gives "/".
                        path.resize(segment);
                        shorten_path();
                        if (!slash) path += '/';
                    } else if (is_single_dot(text)) {
                        path.resize(segment);
                        if (!slash) path += '/';
                    } else if (url_.scheme_ == "file" && segment == 0 && is_windows_drive_letter(text)) {
                        // Index 2 follows the slash and the letter: "/C|" becomes "/C:". The path
                        // set leaves '|' unescaped, so the test still sees it.
                        path[2] = ':';
                    }
                    segment = std::string::npos;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = Query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state = Fragment;
                    }
                } else {
                    append_encoded(path, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }

            case OpaquePath:
                if (c == '?') {
                    url_.query_ = std::string();
                    state = Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = Fragment;
                } else if (c != kEof) {
                    append_encoded(url_.path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case Query:
                // For set_query a '#' is data: it does not end the query, and both query sets
                // escape it to "%23".
                if ((!override_ && c == '#') || c == kEof) {
                    if (c == '#') {
                        url_.fragment_ = std::string();
                        state = Fragment;
                    }
                } else {
                    append_encoded(*url_.query_, static_cast<unsigned char>(c),
                                   sp ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case Fragment:
                if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // Tested after the state has run. A state that did --p at the end of the input leaves `p`
        // below `n`, so the next state sees kEof too and can finish its part.
        if (p >= n) break;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Public functions

std::string_view parse_error_text(ParseError e) noexcept {
    switch (e) {
        case ParseError::EmptyHost: return "empty host";
        case ParseError::IdnaError: return "invalid international domain name";
        case ParseError::InvalidPort: return "invalid port number";
        case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case ParseError::InvalidDomainCharacter: return "invalid domain character";
        case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    }
    return "invalid URL";
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Decodes once, from left to right: "%2541" gives "%41". A '%' without two hexadecimal digits
// after it stays, and the result can hold arbitrary bytes, not only UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string form_urlencode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Handled before the table, whose form set would turn a space into "%20". A literal '+' is
        // in that set and becomes "%2B", so the two stay distinct.
        if (c == ' ')
            out.push_back('+');
        else
            append_encoded(out, static_cast<unsigned char>(c), EncodeSet::FormUrlencoded);
    }
    return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least "=", so `out` is empty only before the first one, even when
        // names and values are empty.
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(name);
        out.push_back('=');
        out += form_urlencode(value);
    }
    return out;
}

// Splits at '&' and then at the first '=': "a=b=c&&d" gives ("a", "b=c") and ("d", ""), as empty
// pieces are skipped. Order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        // Done before decoding, so that "%2B" ends as a plus and not as a space.
        for (char& c : plus)
            if (c == '+') c = ' ';
        return utf8_lossy(percent_decode(plus));
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(start, amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(decode(piece), std::string());
            else
                out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
        }
        // After the last piece this is one past the size, which ends the loop.
        start = amp + 1;
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The result points into `text` and lives no longer than it.
std::string_view trim_trailing_slashes(std::string_view text) noexcept {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

std::string_view without_api_version(std::string_view base_url) noexcept {
    base_url = trim_trailing_slashes(base_url);
    while (base_url.ends_with("/v1")) base_url = trim_trailing_slashes(base_url.substr(0, base_url.size() - 3));
    return base_url;
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// An opaque origin matches nothing, not even itself, although two of them serialise to the same
// "null".
bool Origin::same_origin(const Origin& other) const noexcept {
    return !opaque && !other.opaque && scheme == other.scheme && host == other.host && port == other.port;
}

// Nearly every URL the program builds or is given is an http(s) URL in the
// form the parser would write back: lower-case scheme and host, no
// credentials, no escapes in the host, no dot segments, nothing to
// percent-encode. Those are split where they stand, at a small part of the
// full parser's cost; anything else (or anything unsure) returns false and
// goes through the full parser, which gives the same URL for every input
// accepted here.
bool Parser::plain_http(std::string_view in, Url& url, bool& as_written) {
    std::size_t i;
    if (in.starts_with("http://"))
        i = 7;
    else if (in.starts_with("https://"))
        i = 8;
    else
        return false;
    const std::string_view scheme_text = in.substr(0, i - 3);
    // The host: lower-case letters, digits, "-" and "."; no "xn--" label (IDNA checks those).
    const std::size_t host_start = i;
    bool label_start = true;
    for (; i < in.size(); ++i) {
        const char c = in[i];
        if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '-') {
            if (label_start && in.substr(i).starts_with("xn--")) return false;
            label_start = false;
        } else if (c == '.') {
            label_start = true;
        } else {
            break;
        }
    }
    const std::string_view host_text = in.substr(host_start, i - host_start);
    if (host_text.empty()) return false;
    HostKind host_kind = HostKind::Domain;
    // "127.1" is left to the full parser, which rewrites it to 127.0.0.1.
    if (ends_in_number(host_text)) {
        if (!is_serialized_ipv4(host_text)) return false;
        host_kind = HostKind::Ipv4;
    }
    std::optional<std::uint16_t> port_value;
    // An empty path, an empty or default port and a port's leading zeros are
    // not written back as they stand.
    bool written = true;
    if (i < in.size() && in[i] == ':') {
        const std::size_t start = ++i;
        const unsigned v = read_digits(in, i, 5);
        // A number with a sixth digit can still be a valid port, such as 000081, so the full
        // parser decides.
        if (v > 65535 || (i < in.size() && is_digit(in[i]))) return false;
        if (i > start && v != default_port(scheme_text)) port_value = static_cast<std::uint16_t>(v);
        // ":8080" is written back as it stands and ":0081" is not. The single digit of ":0" is no
        // leading zero.
        written = port_value && (i - start == 1 || in[start] != '0');
    }
    // The path: printable ASCII outside the path encode set; no "\\" and no
    // dot segment ("%2e" spellings included).
    const std::size_t path_start = i;
    // Another byte after the host or port, such as an upper-case letter, '@' or '#', sends the
    // input to the full parser.
    if (i < in.size() && in[i] != '/' && in[i] != '?') return false;
    // The index of the slash before the open segment, whose text therefore starts at segment + 1.
    std::size_t segment = i;
    auto dot_segment = [&in](std::size_t from, std::size_t to) {
        const std::string_view seg = in.substr(from, to - from);
        return is_single_dot(seg) || is_double_dot(seg);
    };
    for (; i < in.size() && in[i] != '?'; ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b == '/') {
            if (i > path_start && dot_segment(segment + 1, i)) return false;
            segment = i;
            continue;
        }
        if (in_set(b, EncodeSet::Path) || b == '\\') return false;
    }
    if (i > path_start && dot_segment(segment + 1, i)) return false;
    const std::string_view path_text = in.substr(path_start, i - path_start);
    std::optional<std::string_view> query_text;
    if (i < in.size()) {
        const std::size_t start = ++i;
        // The path and query sets both hold '#', so a URL with a fragment is left to the full
        // parser.
        for (; i < in.size(); ++i)
            if (in_set(static_cast<unsigned char>(in[i]), EncodeSet::SpecialQuery)) return false;
        query_text = in.substr(start);
    }
    // Nothing is written to `url` before this point, so after a false the full parser starts from
    // an untouched Url.
    url.scheme_.assign(scheme_text);
    url.host_kind_ = host_kind;
    url.host_.assign(host_text);
    url.port_ = port_value;
    if (path_text.empty())
        url.path_.assign(1, '/');
    else
        url.path_.assign(path_text);
    if (query_text) url.query_.emplace(*query_text);
    as_written = written && !path_text.empty();
    return true;
}

ParseResult<Url> Url::parse(std::string_view input) {
    bool as_written;
    return parse(input, as_written);
}

ParseResult<Url> Url::parse(std::string_view input, bool& as_written) {
    Url url;
    as_written = false;
    if (Parser::plain_http(input, url, as_written)) return url;
    auto r = Parser(input, url, nullptr, std::nullopt).run();
    if (!r) return std::unexpected(r.error());
    return url;
}

ParseResult<Url> Url::parse(std::string_view input, const Url& base) {
    Url url;
    auto r = Parser(input, url, &base, std::nullopt).run();
    if (!r) return std::unexpected(r.error());
    return url;
}

void Url::append_href(std::string& out, bool fragment) const {
    // The 16 spare bytes cover the separators: "://", ':', '@', ":65535", '?' and '#' take 13 at
    // most.
    out.reserve(out.size() + scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
                (query_ ? query_->size() : 0) + (fragment && fragment_ ? fragment_->size() : 0) + 16);
    out += scheme_;
    out += ':';
    if (host_kind_ != HostKind::None) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out.push_back('@');
        }
        out += host_;
        if (port_) {
            out += ':';
            append_decimal(out, *port_);
        }
    } else if (!opaque_path_ && path_.starts_with("//")) {
        // Keeps "web+demo:/.//x" from reading back with "" as its host.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment && fragment_) {
        out += '#';
        out += *fragment_;
    }
}

std::string Url::href_without_fragment() const {
    std::string out;
    append_href(out, false);
    return out;
}

std::string Url::href() const {
    std::string out;
    append_href(out, true);
    return out;
}

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
    return port_ ? port_ : default_port(scheme_);
}

Origin Url::origin() const {
    Origin o;
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        o.opaque = false;
        o.scheme = scheme_;
        o.host = host_;
        o.port = port_;
    }
    return o;
}

bool Url::set_path(std::string_view path) {
    // Parsing works on a copy, so a refusal leaves this URL unchanged. The old path is cleared
    // first and has no influence: ".." cannot climb into it, and a missing first '/' is added.
    if (opaque_path_) return false;
    Url copy = *this;
    copy.path_.clear();
    if (!Parser(path, copy, nullptr, State::PathStart).run()) return false;
    *this = std::move(copy);
    return true;
}

bool Url::set_host(std::string_view host) {
    if (opaque_path_) return false;
    // The copy is needed because parsing can fail after the host was set, as with "h:99999". The
    // old port stays unless the text brings its own.
    Url copy = *this;
    if (!Parser(host, copy, nullptr, State::Host).run()) return false;
    *this = std::move(copy);
    return true;
}

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        query_.reset();
        return;
    }
    // An empty text leaves a bare '?', while none removed the query above. No copy is needed, as
    // the Query state cannot fail.
    query_ = std::string();
    (void)Parser(*query, *this, nullptr, State::Query).run();
}

// Does not look for an earlier pair of the same name, so a repeated name yields two pairs.
void Url::append_query_pair(std::string_view name, std::string_view value) {
    if (!query_)
        query_ = std::string();
    else if (!query_->empty())
        query_->push_back('&');
    *query_ += form_urlencode(name);
    query_->push_back('=');
    *query_ += form_urlencode(value);
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!query_) return {};
    return form_urldecode(*query_);
}

// Called before push_path_segment, it turns "/a/" into "/a", so that pushing "b" gives "/a/b" and
// not "/a//b".
bool Url::pop_path_segment_if_empty() {
    if (opaque_path_) return false;
    // "/a/" and "//" end in an empty segment that is not the only one.
    if (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    return true;
}

bool Url::push_path_segment(std::string_view segment) {
    if (opaque_path_) return false;
    std::string encoded =
        percent_encode(segment, is_special() ? EncodeSet::SpecialPathSegment : EncodeSet::PathSegment);
    // '%' was escaped above, so the segment "%2e" is stored as "%252e" and accepted. A literal "."
    // or ".." is refused, because parsing the URL again would resolve it away.
    if (is_single_dot(encoded) || is_double_dot(encoded)) return false;
    // The one empty segment of "/" is replaced.
    if (path_ != "/") path_ += '/';
    path_ += encoded;
    return true;
}

std::optional<Url> file_url_from_path(std::string_view absolute_path) {
    if (!absolute_path.starts_with('/') || !is_utf8(absolute_path)) return std::nullopt;
    auto parsed = Url::parse("file:///");
    if (!parsed) return std::nullopt;
    Url url = std::move(*parsed);
    std::size_t start = 1;
    while (start <= absolute_path.size()) {
        std::size_t slash = absolute_path.find('/', start);
        if (slash == std::string_view::npos) slash = absolute_path.size();
        std::string_view component = absolute_path.substr(start, slash - start);
        if (!component.empty() && !url.push_path_segment(component)) return std::nullopt;
        start = slash + 1;
    }
    return url;
}

// Compares the serialised host, so "127.1" and "[0:0:0:0:0:0:0:1]" in an http URL are recognised
// too. The kind is tested because a domain such as "127.example.com" also starts with "127.".
bool has_loopback_host(const Url& u) {
    const std::string& host = u.host();
    return host == "localhost" || host == "[::1]" || (u.host_kind() == HostKind::Ipv4 && host.starts_with("127."));
}

}  // namespace kavex::url
