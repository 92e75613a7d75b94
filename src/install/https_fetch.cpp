/*
 * Runs HTTPS requests for the installer and reads their bodies under limits of time and size. A
 * request passes a URL check, is raced against a timer, and its final URL is then compared with
 * the one asked for. The response goes on to the body readers, which collect chunks until the end,
 * the cap or a deadline; the text reader also insists on valid UTF-8. Network, limit and encoding
 * failures come back as DOWNLOAD_FAILED results. The desktop download has its own looser URL rule,
 * which allows a query, and decides on redirects one hop at a time.
 */
#include "install/https_fetch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kavex::install {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {


// Looks the phrase up in a fixed table, so the wording does not depend on what a server sent. The
// views point at string literals and stay valid for the whole run.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// Stricter than is_safe_desktop_url: a query is refused here too. https_get applies the same
// conditions again to the URL where the redirects ended, so a change here belongs there as well.
bool safe_request_url(const url::Url& u) {
    return u.scheme() == "https" && u.has_host() && u.username().empty() && u.password().empty() && !u.query() &&
           !u.fragment();
}

// Where the text stops being UTF-8: a decoded U+FFFD that is not written as one.
std::size_t first_invalid_utf8(std::string_view text) {
    // utf8_next moves i past what it decoded, so the start is kept in `at` to report it. For the
    // bytes 61 FF 62 the result is 1. A U+FFFD properly written as EF BF BD is valid text and is
    // passed over.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        if (utf8_next(text, i) == U'\uFFFD' && text.substr(at, 3) != "\xEF\xBF\xBD") return at;
    }
    // The size means that nothing invalid was found.
    return text.size();
}

}  // namespace

std::string http_status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

// The pool is kept as a plain pointer and not owned, so it has to outlive the returned client. The
// limits are copied in, and later changes to the caller's copy have no effect on this client.
Result<InstallClient> make_install_client(const http::Network& network, FetchLimits limits,
                                          boost::asio::thread_pool* blocking) {
    http::ClientConfig config;
    // The cast drops fractions of the target unit: the default 20 s passes exactly, but a limit
    // below one unit becomes zero.
    config.connect_timeout = std::chrono::duration_cast<http::Milliseconds>(limits.connect);
    config.redirects = http::RedirectPolicy::limited(10);
    auto client = http::Client::create(network, std::move(config));
    if (!client) return fail(ErrorCode::INTERNAL, client.error().display());
    return InstallClient{std::move(*client), limits, blocking};
}

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

async::Task<Result<http::Response>> https_get(const InstallClient& client, std::string url_text,
                                              std::chrono::nanoseconds head_limit) {
    auto parsed = url::parse(url_text);
    if (!parsed) co_return fail(download_failed("request URL is malformed"));
    if (!safe_request_url(*parsed))
        co_return fail(download_failed("requests require HTTPS without credentials, query or fragment"));
    // A copy, because `parsed` is moved into the request below while the host and port are still
    // needed for the check after the redirects.
    const url::Url requested = *parsed;

    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Set once before sending, so connecting, all redirects and the wait for the head share this
    // one limit.
    timer.expires_after(head_limit);
    // The first side to finish cancels the other. The result is a variant in operand order: index
    // 0 holds the response or its error, index 1 means that the timer won.
    auto race = client.http.send(http::Request::get(std::move(*parsed))) || timer.async_wait(asio::use_awaitable);
    auto raced = co_await async::on_one_strand(std::move(race));
    if (raced.index() == 1) co_return fail(download_failed("HTTP request timed out"));
    auto sent = std::get<0>(std::move(raced));
    if (!sent) co_return fail(download_failed(sent.error().display()));

    // Only where the request ended counts: the hops between are not looked at.
    auto final_url = url::parse(sent->head().url);
    // Ports are compared with the scheme's default filled in, so an explicit :443 equals no port
    // at all. The path is not compared: a redirect may lead to another path on the same host.
    if (!final_url || final_url->scheme() != "https" || final_url->host() != requested.host() ||
        final_url->port_or_known_default() != requested.port_or_known_default() ||
        !final_url->username().empty() || !final_url->password().empty() || final_url->query() ||
        final_url->fragment())
        co_return fail(download_failed("request redirect resolved to an unsafe URL"));
    co_return std::move(*sent);
}

// The response is held by reference and must stay alive until the task ends. On failure the bytes
// gathered so far are dropped; a partial body is not returned.
async::Task<Result<std::string>> read_body_capped(http::Response& response, std::uint64_t cap,
                                                  std::chrono::steady_clock::time_point deadline) {
    std::string body;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // The deadline is looked at only while no data is ready: a chunk that
        // is there is taken even just after it.
        timer.expires_after(time_left(deadline));
        // Both the timer and the race are made anew for each chunk, but the deadline is a fixed
        // point in time, so a slow trickle of data cannot extend the total wait.
        auto race = response.next_chunk() || timer.async_wait(asio::use_awaitable);
        auto raced = co_await async::on_one_strand(std::move(race));
        if (raced.index() == 1) co_return fail(download_failed("HTTP response timed out"));
        auto chunk = std::get<0>(std::move(raced));
        if (!chunk) co_return fail(download_failed(chunk.error().display()));
        // An empty chunk marks the end of the body.
        if (chunk->empty()) co_return body;
        const std::uint64_t held = body.size();
        const std::uint64_t more = chunk->size();
        // The sum stops at the largest value instead of wrapping round, since a wrapped total
        // would look small and pass the cap.
        const std::uint64_t total = held > UINT64_MAX - more ? UINT64_MAX : held + more;
        // Tested before appending, so `body` never grows beyond the cap. With a cap of 10 and 8
        // bytes held, a chunk of 2 is taken and a chunk of 3 is refused.
        if (total > cap) co_return fail(download_failed("HTTP response is too large"));
        body += *chunk;
    }
}

#pragma GCC diagnostic pop

// Takes the response by value so that it lives in this coroutine's frame while read_body_capped
// works on a reference to it.
async::Task<Result<std::string>> read_text_body(http::Response response, std::chrono::nanoseconds time_limit,
                                                std::uint64_t cap) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    auto body = co_await read_body_capped(response, cap, deadline);
    if (!body) co_return fail(std::move(body.error()));
    // Checked on the joined body and not per chunk, because a multi-byte character may be split
    // between two chunks.
    if (!json::valid_utf8(*body)) {
        co_return fail(download_failed("invalid utf-8 sequence starting at index " +
                                       std::to_string(first_invalid_utf8(*body))));
    }
    co_return std::move(*body);
}

bool is_safe_desktop_url(const url::Url& u) {
    return u.scheme() == "https" && u.has_host() && u.username().empty() && u.password().empty() && !u.fragment();
}

// The URL is judged before the count, so an unsafe target is reported as such even when the chain
// is also too long.
std::optional<std::string> desktop_redirect_policy(const url::Url& next, std::size_t requested_count) {
    if (!is_safe_desktop_url(next)) return "Unsafe Desktop download redirect";
    // The count includes the first request, so a chain makes at most 10 requests: with 9 made the
    // next hop is followed, with 10 it is refused.
    if (requested_count >= 10) return "Too many Desktop download redirects";
    return std::nullopt;
}

}  // namespace kavex::install
