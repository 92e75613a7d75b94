#pragma once
// URLs by the WHATWG URL Standard: the one parser and serialiser of the system.
//
// Special schemes (http, https, ws, wss, ftp, file) get the standard's host
// handling (percent-decoding, IDNA through ICU's UTS #46, lower-casing, IPv4
// number forms, IPv6 compression), default-port removal and dot-segment
// removal; other schemes keep an opaque host or an opaque path. Parsing never
// throws; a failure names the fault in the parser's own words.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex::url {

enum class ParseError : std::uint8_t {
    EmptyHost,                         // a special URL without host, or userinfo followed by nothing
    IdnaError,                         // the host is not a valid international domain name
    InvalidPort,                       // not digits, or above 65535
    InvalidIpv4Address,                // a host ending in a number that is not an IPv4 address
    InvalidIpv6Address,                // a bracketed host that is not an IPv6 address
    InvalidDomainCharacter,            // a forbidden code point in the host
    RelativeUrlWithoutBase,            // no scheme and no base
    RelativeUrlWithCannotBeABaseBase,  // no scheme, and the base has an opaque path
};

// "relative URL without a base", "invalid port number", ...
std::string_view parse_error_text(ParseError e) noexcept;

template <class T>
using ParseResult = std::expected<T, ParseError>;

enum class HostKind : std::uint8_t {
    None,    // no host at all (for example "mailto:x")
    Empty,   // the empty host ("file:///p")
    Domain,  // an ASCII domain after IDNA, lower case
    Ipv4,
    Ipv6,    // serialised with its brackets
    Opaque,  // the host of a non-special URL, percent-encoded
};

// Percent-encode sets of the standard, plus the two segment sets that
// appending a path segment uses (path set with "/" and "%", and "\" for
// special URLs).
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
    PathSegment,
    SpecialPathSegment,
};

std::string percent_encode(std::string_view bytes, EncodeSet set);
// "%" and two hex digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: "+" for a space, upper-case hex escapes,
// pairs joined by "&" with "=" inside.
std::string form_urlencode(std::string_view bytes);
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Splits at "&", skips empty pieces, "+" to space, percent-decodes; bytes that
// are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

// 80, 443, 21, ... for the special schemes with a default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

// Removes every "/" at the end ("a//" gives "a").
std::string_view trim_trailing_slashes(std::string_view text) noexcept;
// A relay's base URL as connections to it are compared: without trailing
// slashes or the API version path "/v1" a connection adds
// ("https://r/v1/" and "https://r" give "https://r").
std::string_view without_api_version(std::string_view base_url) noexcept;

// The origin of a URL: a (scheme, host, port) tuple, or opaque.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;                   // serialised host
    std::optional<std::uint16_t> port;  // none for the scheme's default port

    // "https://host[:port]", or "null" when opaque.
    [[nodiscard]] std::string serialize() const;
    // Same tuple; an opaque origin equals no other origin.
    [[nodiscard]] bool same_origin(const Origin& other) const noexcept;
};

class Url {
public:
    // Parses an absolute URL.
    static ParseResult<Url> parse(std::string_view input);
    // As above; `as_written` is set when the input is already exactly its
    // serialisation (as a request URL mostly is: http or https with nothing
    // to rewrite), so that the input can stand for its href.
    static ParseResult<Url> parse(std::string_view input, bool& as_written);
    // Parses a URL, relative references resolved against `base`.
    static ParseResult<Url> parse(std::string_view input, const Url& base);

    // The serialisation ("href").
    [[nodiscard]] std::string href() const;
    [[nodiscard]] std::string href_without_fragment() const;

    // Lower case, without ":".
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    [[nodiscard]] bool is_special() const noexcept { return is_special_scheme(scheme_); }
    // Percent-encoded; empty when absent (the standard keeps no empty password).
    [[nodiscard]] const std::string& username() const noexcept { return username_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }
    [[nodiscard]] bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }
    [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
    [[nodiscard]] bool has_host() const noexcept { return host_kind_ != HostKind::None; }
    // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty without one.
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    // The explicit port; none when absent or equal to the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const noexcept;
    // The serialised path: "/a/b", "/" for an empty special path, or the opaque path.
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
    // Without "?" and "#"; an empty query or fragment is present.
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    [[nodiscard]] Origin origin() const;

    // The setters follow the standard's setters; each is a no-op (false) where
    // the standard leaves the URL unchanged.
    // Replaces the path ("x" on a special URL gives "/x"). False for an opaque path.
    bool set_path(std::string_view path);
    // Replaces host (and port, when "host:port" is given). False when the URL
    // has an opaque path or the host does not parse; the URL is then unchanged.
    bool set_host(std::string_view host);
    // Replaces the query as given (percent-encoded, no leading "?" stripped); none removes it.
    void set_query(std::optional<std::string_view> query);
    // Appends name=value form-encoded, after "&" when the query is not empty.
    void append_query_pair(std::string_view name, std::string_view value);
    // The query read as form-encoded pairs; empty without a query.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;

    // Path segment editing; false for an opaque path (a URL that cannot be a base).
    // Removes the last segment when it is empty ("/a/" becomes "/a").
    bool pop_path_segment_if_empty();
    // Appends one segment, percent-encoded as a segment ("/" and "%" included).
    bool push_path_segment(std::string_view segment);

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    friend class Parser;
    void append_href(std::string& out, bool fragment) const;
    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    // Serialised: each segment after its "/" ("" for no segment), or the opaque path.
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

inline ParseResult<Url> parse(std::string_view input) { return Url::parse(input); }
inline ParseResult<Url> parse(std::string_view input, const Url& base) { return Url::parse(input, base); }

// Whether the URL's host is this machine by name or address: "localhost",
// "[::1]" or an IPv4 address of 127.0.0.0/8.
bool has_loopback_host(const Url& u);

// The "file:" URL of an absolute POSIX path, each component encoded as a path
// segment. None for a relative path, a component that is not UTF-8, or a "."
// or ".." component (the URL would not name the same file).
std::optional<Url> file_url_from_path(std::string_view absolute_path);

}  // namespace kavex::url
