#pragma once
// A request head of the usual form read in one pass over the bytes that came,
// straight into the connection's arena: the request line, the fields in the
// order the general parser lists them, and the body's announced length. Any
// head of another form (or not yet whole) is left to Beast's general parser,
// which judges it exactly as before, so the two accept and refuse the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "proxy/response.hpp"

namespace kavex::proxy {

struct RequestHead {
    std::string_view method;
    std::string_view target;
    int version = 11;  // 10 or 11
    // The body's length when a Content-Length announced it; none: no body.
    std::optional<std::uint64_t> content_length;
    std::size_t size = 0;  // the head's bytes, its blank line included
};

// The longest head read here; a longer one goes to the general parser.
inline constexpr std::size_t kUsualHeadLimit = 16 * 1024;

// Reads the head at the start of `in`. True when it is whole and of the usual
// form: HTTP/1.0 or 1.1, a token method, a target of visible bytes, fields of
// a token name and a value of visible bytes, blanks or bytes above ASCII,
// none folded; at most one Content-Length, of plain digits; no
// Transfer-Encoding or Upgrade; a Connection (or Proxy-Connection) of one
// token. Its texts are then copied into `arena` (once, side by side) and
// viewed there by `head` and `fields` (values without the blanks around
// them; a repeated name joins the last field of that name, as the general
// parser lists them). False for anything else, `fields` left empty.
bool read_usual_request_head(std::string_view in, std::pmr::memory_resource& arena, std::vector<HeaderView>& fields,
                             RequestHead& head);

// Whether the client asks to keep the connection: by the first Connection
// field and the version, as the general parser's message judges it.
bool keep_alive_asked(std::span<const HeaderView> fields, int version);

// Puts a field into the list as the general parser's field set lists it:
// after the last field of the same name (without ASCII case), else last.
void add_request_field(std::vector<HeaderView>& fields, HeaderView field);

namespace detail {
inline std::string_view view_of(boost::beast::string_view v) noexcept { return {v.data(), v.size()}; }
inline std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace detail

// The general parser: reads any request: its head into the connection's arena and field list, its
// body into a string. It keeps what a request message of the general parser
// would hold of them, without that message's field set (a tree of nodes,
// each one sorted in) for a list that is walked once or twice: the fields in
// the order they came, except that a repeated name joins the last field of
// that name, as that set lists them.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser(std::pmr::memory_resource& arena, std::vector<HeaderView>& fields) : arena_(arena), fields_(fields) {
        fields_.clear();
    }

    [[nodiscard]] std::string_view method_string() const noexcept { return method_; }
    [[nodiscard]] std::string_view target() const noexcept { return target_; }
    [[nodiscard]] int version() const noexcept { return version_; }
    [[nodiscard]] std::span<const HeaderView> fields() const noexcept { return fields_; }
    [[nodiscard]] std::string& body() noexcept { return body_; }

private:
    // Room in the arena, taken from it a piece at a time.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - free_) < n) {
            const std::size_t piece = std::max<std::size_t>(n, 512);
            free_ = static_cast<char*>(arena_.allocate(piece, 1));
            end_ = free_ + piece;
        }
        char* p = free_;
        free_ += n;
        return p;
    }
    // The two texts copied into the arena side by side.
    std::pair<std::string_view, std::string_view> keep(std::string_view a, std::string_view b) {
        char* p = room(a.size() + b.size());
        if (!a.empty()) std::memcpy(p, a.data(), a.size());
        if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
        return {std::string_view(p, a.size()), std::string_view(p + a.size(), b.size())};
    }
    void put_body(boost::beast::string_view bytes, boost::system::error_code& ec) {
        if (bytes.size() > body_.max_size() - body_.size()) {
            ec = boost::beast::http::error::buffer_overflow;
            return;
        }
        body_.append(bytes.data(), bytes.size());
        ec = {};
    }

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                         boost::system::error_code&) override {
        std::tie(method_, target_) = keep(detail::view_of(method), detail::view_of(target));
        version_ = version;
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::system::error_code&) override {
        // A chunked body's trailer fields are not the head's: the list was
        // handed to the request with the head and is not to change under it.
        if (is_header_done()) return;
        add_request_field(fields_, keep(detail::view_of(name), detail::trim_blanks(detail::view_of(value))));
    }
    void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override {
        if (length) {
            if (*length > body_.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            body_.reserve(static_cast<std::size_t>(*length));
        }
        ec = {};
    }
    std::size_t on_body_impl(boost::beast::string_view bytes, boost::system::error_code& ec) override {
        put_body(bytes, ec);
        return ec ? 0 : bytes.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, boost::system::error_code& ec) override {
        put_body(bytes, ec);
        return ec ? 0 : bytes.size();
    }
    void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

    std::pmr::memory_resource& arena_;
    char* free_ = nullptr;
    char* end_ = nullptr;
    std::vector<HeaderView>& fields_;
    std::string_view method_;
    std::string_view target_;
    int version_ = 11;
    std::string body_;
};

}  // namespace kavex::proxy
