#pragma once
// Values of the outgoing HTTP client: what a client is configured with, what a
// request asks for, what an answer's head holds and how a transfer fails.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/url.hpp"

namespace kavex::http {

using Milliseconds = std::chrono::milliseconds;
using Microseconds = std::chrono::microseconds;

// Mkcol, Propfind, Options, Unlock and Move (WebDAV) send no body; Lock sends its lockinfo.
enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Mkcol, Propfind, Options, Lock, Unlock, Move };
std::string_view method_name(Method m) noexcept;  // "GET", ...

struct Header {
    std::string name;
    std::string value;
};
using HeaderList = std::vector<Header>;

// Whether and how far redirects are followed. A refused redirect fails the
// request with ErrorKind::RedirectRefused; with `None` a 3xx answer is handed
// back unchanged. Whatever the mode: only http and https targets, never from
// https down to http, and Authorization and Cookie are dropped once the origin
// (scheme, host, port) changes.
enum class RedirectMode : std::uint8_t {
    None,
    Limited,     // at most max_hops, any origin
    SameOrigin,  // at most max_hops, only to the origin of the first request
};
struct RedirectPolicy {
    RedirectMode mode = RedirectMode::None;
    unsigned max_hops = 10;

    static RedirectPolicy none() { return {}; }
    static RedirectPolicy limited(unsigned hops = 10) { return {RedirectMode::Limited, hops}; }
    static RedirectPolicy same_origin(unsigned hops = 10) { return {RedirectMode::SameOrigin, hops}; }
};

enum class ProxyMode : std::uint8_t {
    Off,       // always direct, whatever the environment says
    System,    // the environment's http_proxy / https_proxy / no_proxy
    Explicit,  // the given proxy URL
};
struct ProxySetting {
    ProxyMode mode = ProxyMode::Off;
    std::string url;  // Explicit only
};

// A host name and port answered from the given addresses instead of the
// resolver (IPv4 dotted or IPv6 without brackets), tried in that order.
struct PinnedHost {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    // Not 0: the connection goes to the first address on this port instead,
    // while the URL's host and port still name the server (TLS name, Host
    // header, certificate). Tests reach a fixed https name on port 443 this way.
    std::uint16_t connect_port = 0;
};

// What all clients of the process share: the executor that drives transfers,
// and what tests replace (trust roots, name resolution, system proxy).
struct Network {
    boost::asio::any_io_executor executor;  // an io_context's (any thread count)
    // PEM certificates trusted instead of the system's roots; empty: the system's roots.
    std::string ca_bundle_pem;
    // Applied before each client's own pins (tests point public names at loopback).
    std::vector<PinnedHost> host_overrides;
    // False: ProxyMode::System behaves as Off (tests must not leave the machine).
    bool system_proxy_allowed = true;
    // Keeps the executor's io_context for as long as a client made on it
    // lives, where nothing else is sure to outlive them (a ClientLoop's);
    // none where the context's owner outlives its clients (a runtime's).
    std::shared_ptr<const void> context_holder;
};

// The file of trust roots that a transfer without ca_bundle_pem reads (the
// system's bundle the transport was built with); none when it names none.
std::optional<std::string> default_ca_file();

// The network of a service's requests on an executor, from what a service's
// reach holds of it (ca_bundle_pem, host_overrides, system_proxy_allowed).
template <class Reach>
Network network_of(const Reach& reach, boost::asio::any_io_executor executor) {
    Network network;
    network.executor = std::move(executor);
    network.ca_bundle_pem = reach.ca_bundle_pem;
    network.host_overrides = reach.host_overrides;
    network.system_proxy_allowed = reach.system_proxy_allowed;
    return network;
}

// The settings of one client; every request made through it uses them unless
// the request overrides a time-out.
struct ClientConfig {
    std::string user_agent;           // empty: no User-Agent header
    HeaderList default_headers;       // a request header of the same name (any case) replaces one
    Milliseconds connect_timeout{0};  // 0: the transport's default (300 s)
    Milliseconds total_timeout{0};    // connecting, sending, answer and body; 0: none
    RedirectPolicy redirects;
    bool http1_only = false;  // HTTP/1.1, TLS offering only the protocol name "http/1.1"
    ProxySetting proxy;
    std::vector<PinnedHost> pinned;
};

// A URL and its text, made once by an owner that sends to it again and again
// (the proxy's upstreams): each request shares it instead of copying both.
// Never changed once made; a transfer holds it for as long as it runs, so
// the owner may let it go at any time.
struct SharedUrl {
    explicit SharedUrl(url::Url u) : url(std::move(u)), href(url.href()) {}
    url::Url url;
    std::string href;  // url.href()
};

struct Request {
    Method method = Method::Get;
    std::string url;
    // `url` parsed, when the caller had parsed it already: the client takes
    // this instead of parsing the text again. The constructors from a Url set
    // both; a caller that changes `url` afterwards resets this.
    std::optional<url::Url> parsed_url;
    // Set, it stands for `url` and `parsed_url`, which are then left empty
    // (and not read).
    std::shared_ptr<const SharedUrl> shared_url;
    HeaderList headers;
    std::optional<std::string> body;  // sent as is, with content_type
    // A body shared with its owner instead, used when `body` is empty: the
    // owner may send it again later (so it is not copied for each request)
    // and leaves it unchanged while any request holds it.
    std::shared_ptr<const std::string> shared_body;
    std::string content_type;
    std::optional<Milliseconds> connect_timeout;  // overrides the client's; 0: default
    std::optional<Milliseconds> total_timeout;    // overrides the client's; 0: none
    // Once the connection stands, fewer than kStallFloor bytes (stall.hpp)
    // moved over this long ends the transfer (a Timeout,
    // FailureDetail::StalledSending or StalledAnswer): until the answer's
    // head, and for a whole answer (fetch) until its body ends; a body read
    // chunk by chunk is the reader's to time. What moves is what the peer
    // acknowledged of the request and what came of the answer, not what the
    // system took to send. However slow a link, a transfer that moves goes on.
    // None or 0: no such limit.
    std::optional<Milliseconds> stall_timeout;
    // Largest body accepted: an announced Content-Length above it fails before
    // any body byte is read, and so does the running total once it passes it.
    std::optional<std::uint64_t> max_body_bytes;
    // The headers or the body carry a credential, or the answer will: what the
    // client keeps of them is wiped once the exchange is over (a buffer that
    // grows is wiped as it goes), and nothing set up with them is kept for
    // another request. (libcurl's and OpenSSL's own copies are theirs.)
    bool holds_secrets = false;

    static Request get(std::string url);
    static Request get(url::Url url);
    static Request post_json(std::string url, std::string json_text);
    static Request post_json(url::Url url, std::string json_text);
    static Request post_json(std::shared_ptr<const SharedUrl> url, std::string json_text);
    // application/x-www-form-urlencoded
    static Request post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
    // The bytes to send: `body`, else `shared_body`; none without either.
    [[nodiscard]] const std::string* body_bytes() const noexcept { return body ? &*body : shared_body.get(); }
    // The URL's text: the shared URL's, else `url`.
    [[nodiscard]] std::string_view url_text() const noexcept {
        return shared_url ? std::string_view(shared_url->href) : std::string_view(url);
    }
    Request& header(std::string name, std::string value) &;
    Request&& header(std::string name, std::string value) &&;
};

// Whether the request changes its target only under a precondition
// (If-Match, If-None-Match, If-Unmodified-Since, WebDAV's If): a first
// attempt that went through may spend it, so the same request sent again
// would fail on the change it made itself, or go through where it should not.
bool conditional_write(const Request& r) noexcept;
// Whether a request whose connection broke after it went out, before any
// answer came, may be sent once more: a safe method, or PUT or DELETE
// without a precondition (RFC 9110, 9.2.2), or MKCOL or UNLOCK, which a
// second time find their collection made or their lock gone and change
// nothing (RFC 4918). A POST, PATCH, LOCK or MOVE may have acted (a LOCK
// sent again meets its own lock, a MOVE finds its source gone), and a
// conditional write would report its own change as another's.
bool resendable(const Request& r) noexcept;

enum class ErrorKind : std::uint8_t {
    Dns,              // the name did not resolve
    Connect,          // no TCP connection (refused, unreachable) or the proxy failed
    Tls,              // handshake or certificate check failed
    Timeout,          // the connect or the total time-out ran out
    Reset,            // the connection broke during the exchange (body cut short included)
    TooLarge,         // the body passed max_body_bytes
    RedirectRefused,  // the redirect policy refused to follow
    Protocol,         // the peer's answer is not HTTP as expected
    Cancelled,        // the caller cancelled the wait
    InvalidRequest,   // unusable URL, scheme or header bytes
    Internal,         // the transport itself failed (for example out of memory)
};
std::string_view error_kind_name(ErrorKind k) noexcept;  // "dns", "connect", ...

// What a user is told apart within a kind, where the transport knows it.
enum class FailureDetail : std::uint8_t {
    None,
    Refused,          // Connect: the peer refused the connection
    Certificate,      // Tls: the peer's certificate did not verify
    NothingReceived,  // Reset or Protocol: the connection closed before a byte of an answer
    StalledSending,   // Timeout: too little of the request reached the peer over its stall_timeout
    StalledAnswer,    // Timeout: the peer took the request whole, then too little of the answer came over its stall_timeout
};

// A failure before a complete answer was in hand.
struct TransportError {
    ErrorKind kind = ErrorKind::Internal;
    std::string text;                 // the failure itself
    std::vector<std::string> causes;  // what lay beneath, outermost first (may be empty)
    bool before_connected = false;    // no connection stood yet (DNS, TCP, TLS or a time-out then)
    FailureDetail detail = FailureDetail::None;
    // A stall in which bytes still moved, fewer than the floor; false: none moved.
    bool trickled = false;

    [[nodiscard]] bool is_timeout() const noexcept { return kind == ErrorKind::Timeout; }
    // Name resolution, TCP connect or TLS handshake failed, or timed out.
    [[nodiscard]] bool is_connect_failure() const noexcept {
        return kind == ErrorKind::Dns || kind == ErrorKind::Connect || kind == ErrorKind::Tls ||
               (kind == ErrorKind::Timeout && before_connected);
    }
    // The connection stood, so the request may have reached the server, and
    // no answer came: one that may have acted may have done so.
    [[nodiscard]] bool sent_unanswered() const noexcept {
        return !before_connected &&
               (kind == ErrorKind::Reset || kind == ErrorKind::Protocol || kind == ErrorKind::Timeout);
    }
    // "text; cause; cause"
    [[nodiscard]] std::string display() const;
};

// The failure's cause by one stable name, for the window to headline:
// "refused", "certificate" or "no_answer" where the detail is known, else the
// kind's name ("dns", "connect", "tls", "timeout", "reset", "protocol", ...).
std::string_view failure_cause_name(const TransportError& e) noexcept;

template <class T>
using Expected = std::expected<T, TransportError>;

// Points of one exchange (its last redirect hop), each counted from its start;
// zero for a phase that did not happen (a reused connection has no DNS, TCP or TLS).
struct Timings {
    Microseconds dns_done{0};
    Microseconds connected{0};   // TCP connection stood
    Microseconds tls_done{0};    // handshake finished (https only)
    Microseconds first_byte{0};  // first byte of the answer
    Microseconds total{0};       // end of the body (known once it ended)
    bool reused_connection = false;

    [[nodiscard]] Microseconds dns() const noexcept { return dns_done; }
    [[nodiscard]] Microseconds tcp() const noexcept {
        return connected > dns_done ? connected - dns_done : Microseconds{0};
    }
    [[nodiscard]] Microseconds tls() const noexcept {
        return tls_done > connected ? tls_done - connected : Microseconds{0};
    }
};

// The head of the final answer, as received: the status line and each header
// line, bytes as they came, without line ends. The lines sit in one block,
// each closed by '\n' (which no line holds), so a head costs one allocation
// however many headers it has; a head taken whole as it came keeps its CR LF
// ends instead, so taking it is one copy.
struct ResponseHead {
    int status = 0;
    std::string url;  // the URL that answered (after redirects)
    unsigned redirects = 0;

    // The header lines in order, as views into the head.
    class Lines {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::string_view*;
            using reference = std::string_view;

            iterator() = default;
            // `end_size`: 1 for lines closed by '\n', 2 for lines closed by CR LF.
            iterator(std::string_view rest, std::size_t end_size) noexcept
                : rest_(rest), line_(first_line(rest, end_size)), end_size_(end_size) {}
            std::string_view operator*() const noexcept { return line_; }
            const std::string_view* operator->() const noexcept { return &line_; }
            iterator& operator++() noexcept {
                *this = iterator(rest_.substr(line_.size() + end_size_), end_size_);
                return *this;
            }
            iterator operator++(int) noexcept {
                auto before = *this;
                ++*this;
                return before;
            }
            friend bool operator==(const iterator& a, const iterator& b) noexcept {
                return a.rest_.size() == b.rest_.size();
            }

        private:
            static std::string_view first_line(std::string_view rest, std::size_t end_size) noexcept {
                const std::size_t end = rest.find('\n');
                return end == std::string_view::npos ? rest : rest.substr(0, end + 1 - end_size);
            }
            std::string_view rest_;  // this line and those after it
            std::string_view line_;
            std::size_t end_size_ = 1;
        };

        explicit Lines(std::string_view text, std::size_t end_size = 1) noexcept : text_(text), end_size_(end_size) {}
        [[nodiscard]] iterator begin() const noexcept { return iterator(text_, end_size_); }
        [[nodiscard]] iterator end() const noexcept { return iterator(); }
        [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

    private:
        std::string_view text_;
        std::size_t end_size_;
    };

    // "HTTP/1.1 200 OK"
    [[nodiscard]] std::string_view status_line() const noexcept {
        return std::string_view(text_).substr(0, status_end_);
    }
    [[nodiscard]] Lines lines() const noexcept {
        return Lines(text_.size() > status_end_ ? std::string_view(text_).substr(status_end_ + end_size_)
                                                : std::string_view(),
                     end_size_);
    }

    // Building a head: its status line, which drops any lines before it (an
    // interim answer's), then each header line. An empty line is not kept;
    // a line holds no line end.
    void set_status_line(std::string_view line);
    void add_line(std::string_view line);
    // The whole head at once, as set_status_line and add_line would make it
    // line by line: `lines` is the status line and each header line, each
    // closed by CR LF, none empty and none holding another CR or LF (a head
    // that was checked so as it was read), without the blank line after them.
    void set_crlf_lines(std::string_view lines);
    // The same, from a reader that found where the status line ends (its CR)
    // as it checked the lines.
    void set_crlf_lines(std::string_view lines, std::size_t status_end) {
        text_.assign(lines);
        status_end_ = status_end;
        end_size_ = lines.empty() ? 1 : 2;
    }
    // Room for this many bytes of lines, taken at once.
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

    // The first header of that name (ASCII case ignored), its value without
    // the blanks (space, tab) around it.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // The same, present only when every byte is visible ASCII (0x20-0x7E) or a tab.
    [[nodiscard]] std::optional<std::string_view> header_text(std::string_view name) const;
    // Every header of that name, in order.
    [[nodiscard]] std::vector<std::string_view> headers(std::string_view name) const;
    // Content-Length when present and a plain decimal number.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;

private:
    std::string text_;            // the status line and each header line, each closed by '\n' (or CR LF)
    std::size_t status_end_ = 0;  // where the status line ends
    std::size_t end_size_ = 1;    // of each line's end: 1, '\n'; 2, CR LF (set_crlf_lines)
};

// Case-insensitive comparison of ASCII header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;
// The value of a "Name: value" header line, blanks trimmed, when its name matches.
std::optional<std::string_view> value_if_named(std::string_view line, std::string_view name) noexcept;
// A Content-Length value as ResponseHead::content_length reads it: a plain decimal number.
std::optional<std::uint64_t> content_length_value(std::string_view value) noexcept;

}  // namespace kavex::http
