/*
 * Builds requests, keeps and searches the head of an answer, and turns methods and failures into
 * fixed names and a may-it-be-sent-again verdict. The string-based post_json sets up the JSON body
 * for its two sibling overloads, which then add their own form of the address. A ResponseHead is
 * filled with its status line first and header lines after, all in one text; each lookup walks its
 * lines through value_if_named and copies nothing, so a value found is a view that lives no longer
 * than the text it points into.
 */
#include "core/http/types.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::http {

namespace {

// Only spaces and tabs go, so a CR or any other control byte stays in the value; a value of blanks
// alone becomes empty.
std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> value_if_named(std::string_view line, std::string_view name) noexcept {
    // The name's length says where the colon must stand: most lines are
    // ruled out by that byte alone, before any search or comparison.
    const std::size_t colon = name.size();
    // The size test keeps the index in range and the later substr(colon + 1) from throwing: for
    // "etag", byte 4 must exist and be the colon.
    if (line.size() <= colon || line[colon] != ':') return std::nullopt;
    if (!header_name_equals(line.substr(0, colon), name)) return std::nullopt;
    // A name "a:b" would otherwise match the line "a:b: c", whose own name is just "a".
    if (name.find(':') != std::string_view::npos) return std::nullopt;  // the line's first colon is the one
    // "ETag: \tx " yields "x", while "ETag:" yields an empty view, which is not the same as no
    // match.
    return trim_blanks(line.substr(colon + 1));
}

std::string_view method_name(Method m) noexcept {
    switch (m) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Patch:
            return "PATCH";
        case Method::Delete:
            return "DELETE";
        case Method::Mkcol:
            return "MKCOL";
        case Method::Propfind:
            return "PROPFIND";
        case Method::Options:
            return "OPTIONS";
        case Method::Lock:
            return "LOCK";
        case Method::Unlock:
            return "UNLOCK";
        case Method::Move:
            return "MOVE";
    }
    return "GET";
}

// Reading methods give false whatever headers they carry, since a condition on them guards no
// change.
bool conditional_write(const Request& r) noexcept {
    if (r.method == Method::Get || r.method == Method::Head || r.method == Method::Propfind ||
        r.method == Method::Options)
        return false;
    return std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) {
        return header_name_equals(h.name, "if-match") || header_name_equals(h.name, "if-none-match") ||
               header_name_equals(h.name, "if-unmodified-since") || header_name_equals(h.name, "if");
    });
}

// A conditional PUT or DELETE is held back because its first sending may have taken effect with
// the answer lost: a PUT with If-Match "a" changes the tag to "b", and the repeat then fails with
// 412 though the write succeeded.
bool resendable(const Request& r) noexcept {
    switch (r.method) {
        case Method::Get:
        case Method::Head:
        case Method::Propfind:
        case Method::Options:
        case Method::Mkcol:
        case Method::Unlock:
            return true;
        case Method::Put:
        case Method::Delete:
            return !conditional_write(r);
        case Method::Post:
        case Method::Patch:
        case Method::Lock:
        case Method::Move:
            return false;
    }
    return false;
}

std::string_view error_kind_name(ErrorKind k) noexcept {
    switch (k) {
        case ErrorKind::Dns:
            return "dns";
        case ErrorKind::Connect:
            return "connect";
        case ErrorKind::Tls:
            return "tls";
        case ErrorKind::Timeout:
            return "timeout";
        case ErrorKind::Reset:
            return "reset";
        case ErrorKind::TooLarge:
            return "too_large";
        case ErrorKind::RedirectRefused:
            return "redirect_refused";
        case ErrorKind::Protocol:
            return "protocol";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::InvalidRequest:
            return "invalid_request";
        case ErrorKind::Internal:
            return "internal";
    }
    return "internal";
}

// A stall, for one, reads "Timeout was reached; no byte of the answer came for 5000 ms".
std::string TransportError::display() const {
    std::string out = text;
    for (const auto& c : causes) {
        out += "; ";
        out += c;
    }
    return out;
}

// The detail, where it has a name of its own, wins over the kind: nothing_received() has kind
// Reset but gives "no_answer", while both stalls fall through to their kind, "timeout".
std::string_view failure_cause_name(const TransportError& e) noexcept {
    switch (e.detail) {
        case FailureDetail::Refused: return "refused";
        case FailureDetail::Certificate: return "certificate";
        case FailureDetail::NothingReceived: return "no_answer";
        // A stall is a time-out to the window.
        case FailureDetail::StalledSending:
        case FailureDetail::StalledAnswer:
        case FailureDetail::None: break;
    }
    return error_kind_name(e.kind);
}

bool header_name_equals(std::string_view a, std::string_view b) noexcept { return ascii_iequals(a, b); }

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::get(url::Url url) {
    Request r;
    // The text must be taken before the next line moves the url away.
    r.url = url.href();
    r.parsed_url = std::move(url);
    return r;
}

Request Request::post_json(url::Url url, std::string json_text) {
    Request r = post_json(url.href(), std::move(json_text));
    r.parsed_url = std::move(url);
    return r;
}

Request Request::post_json(std::shared_ptr<const SharedUrl> url, std::string json_text) {
    // The url text stays empty here; the address travels in shared_url alone.
    Request r = post_json(std::string(), std::move(json_text));
    r.shared_url = std::move(url);
    return r;
}

Request Request::post_json(std::string url, std::string json_text) {
    Request r;
    r.method = Method::Post;
    r.url = std::move(url);
    r.body = std::move(json_text);
    r.content_type = "application/json";
    return r;
}

Request Request::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    Request r;
    r.method = Method::Post;
    r.url = std::move(url);
    r.body = url::form_urlencode_pairs(fields);
    r.content_type = "application/x-www-form-urlencoded";
    return r;
}

// Appends without looking for an equal name, so setting a header twice keeps both.
Request& Request::header(std::string name, std::string value) & {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

// For chains on a temporary, such as Request::get(u).header(a, b): the result can be moved into
// its destination instead of copied. It still refers to that temporary, so it must be taken before
// the full expression ends.
Request&& Request::header(std::string name, std::string value) && {
    headers.push_back({std::move(name), std::move(value)});
    return std::move(*this);
}

// Replaces the whole text, so header lines added earlier are lost. For "HTTP/1.1 200 OK"
// status_end_ becomes 15, the offset of the line end, and end_size_ records that ends are a lone
// LF.
void ResponseHead::set_status_line(std::string_view line) {
    text_.assign(line);
    text_ += '\n';
    status_end_ = line.size();
    end_size_ = 1;
}

// Takes a line without its end; an empty one, like the blank line closing a head, is ignored.
void ResponseHead::add_line(std::string_view line) {
    if (line.empty()) return;
    // Keeps the first header out of the status line's place: "a: b" on an empty head gives "\na:
    // b\n".
    if (text_.empty()) {  // no status line yet: an empty one
        text_ += '\n';
        status_end_ = 0;
        end_size_ = 1;
    }
    text_ += line;
    // In the form of the lines before: a line ending in CR stays whole, as
    // only the CR of its CR LF is dropped when it is read.
    text_ += end_size_ == 2 ? std::string_view("\r\n") : std::string_view("\n");
}

void ResponseHead::set_crlf_lines(std::string_view lines) {
    // The lines are kept as they came, their CR LF ends included.
    const std::size_t cr = lines.find('\r');
    // The first CR ends the status line; with none, the whole text counts as status line.
    set_crlf_lines(lines, cr == std::string_view::npos ? lines.size() : cr);
}

// The first line of that name wins; headers() gives the later ones too.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (std::string_view line : lines()) {
        if (auto v = value_if_named(line, name)) return v;
    }
    return std::nullopt;
}

// A value with a byte outside tab and printable ASCII, such as a UTF-8 "é", is reported just like
// a missing header, and no later line of that name is tried.
std::optional<std::string_view> ResponseHead::header_text(std::string_view name) const {
    auto v = header(name);
    if (!v) return std::nullopt;
    for (unsigned char c : *v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return v;
}

std::vector<std::string_view> ResponseHead::headers(std::string_view name) const {
    std::vector<std::string_view> out;
    for (std::string_view line : lines()) {
        if (auto v = value_if_named(line, name)) out.push_back(*v);
    }
    return out;
}

std::optional<std::uint64_t> content_length_value(std::string_view v) noexcept {
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be digits: "12, 12" stops at the comma, "+5" and "-1" do not parse, and
    // 18446744073709551616 overflows; all give nullopt.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// An absent length and an unreadable one look the same to the caller.
std::optional<std::uint64_t> ResponseHead::content_length() const {
    auto v = header("content-length");
    if (!v) return std::nullopt;
    return content_length_value(*v);
}

}  // namespace kavex::http
