#include "auth/loopback.hpp"

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/async/runtime.hpp"
#include "core/constant_time.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRequestBuffer = 8192;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;"
    "margin:0;background:#f6f7f4;color:#1b1f26}main{text-align:center}h1{font-weight:600;font-size:22px}"
    "p{color:#4e5766}";

// The tag comes from a setting; inside the attribute it must stay text.
std::string attribute_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

struct RequestLine {
    std::string method;
    std::string path;
    std::string query;
};

// Method and target of the first line: up to the first LF (one CR before it
// dropped), split at runs of white space.
RequestLine read_request_line(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::array<std::string, 2> pieces;
    std::size_t piece = 0;
    bool in_piece = false;
    for (std::size_t i = 0; i < line.size() && piece < pieces.size();) {
        std::size_t start = i;
        char32_t c = utf8_next(line, i);
        if (is_unicode_space(c)) {
            if (in_piece) ++piece;
            in_piece = false;
            continue;
        }
        in_piece = true;
        pieces[piece].append(line.substr(start, i - start));
    }
    RequestLine out;
    out.method = std::move(pieces[0]);
    std::string_view target = pieces[1];
    auto q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    return out;
}

KavexError timed_out() {
    return new_error(ErrorCode::TOKEN_EXCHANGE_FAILED, "login timed out waiting for the browser");
}

// What one request gets: the answer, and whether the wait ends with a result.
struct Verdict {
    std::uint16_t status = 404;
    bool success_page = false;
    std::optional<Result<CallbackOutcome>> end;  // none: keep waiting
};

Verdict judge(std::string_view request_bytes, std::string_view expected_state) {
    RequestLine request = read_request_line(request_bytes);
    if (request.method != "GET" || request.path != "/oauth/callback") return {};

    auto params = parse_callback_query(request.query);
    auto state = params.find("state");
    std::string_view got_state = state == params.end() ? std::string_view{} : std::string_view(state->second);
    if (params.empty() || !compare_bytes_constant_time(got_state, expected_state))
        return {400, false, fail(new_error(ErrorCode::STATE_MISMATCH, "state mismatch on the OAuth callback"))};

    auto code = params.find("code");
    auto error = params.find("error");
    CallbackOutcome outcome;
    if (code != params.end() && !code->second.empty() && error == params.end()) {
        outcome.kind = CallbackOutcome::Kind::Code;
        outcome.code = code->second;
        return {200, true, std::move(outcome)};
    }
    if (code == params.end() && error != params.end()) {
        outcome.kind = CallbackOutcome::Kind::Error;
        outcome.error = error->second;
        if (auto d = params.find("error_description"); d != params.end()) outcome.error_description = d->second;
        return {200, false, std::move(outcome)};
    }
    return {400, false, fail(new_error(ErrorCode::TOKEN_EXCHANGE_FAILED, "callback carried neither code nor error"))};
}

void close(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

}  // namespace

Result<RedirectListener> bind_redirect_listener(const asio::any_io_executor& executor) {
    RedirectListener listener(executor);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(KavexError(io_failure_from_code(ec)));
    return listener;
}

std::string redirect_uri_for(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
}

std::map<std::string, std::string> parse_callback_query(std::string_view query) {
    std::map<std::string, std::string> out;
    for (auto& [name, value] : url::form_urldecode(query)) out.insert_or_assign(std::move(name), std::move(value));
    return out;
}

std::string callback_page(std::string_view language, bool success) {
    bool chinese = language.starts_with("zh");
    std::string_view title, text;
    if (chinese) {
        title = success ? "登录成功" : "登录未完成";
        text = success ? "你可以关闭这个页面，回到 morvane 桌面版继续。" : "请回到 morvane 桌面版重试。";
    } else {
        title = success ? "Signed in" : "Sign-in not completed";
        text = success ? "You can close this page and return to Kavex Desktop."
                       : "Please return to Kavex Desktop and try again.";
    }
    std::string page = "<!doctype html><html lang=\"";
    page += attribute_escaped(language);
    page += "\"><head><meta charset=\"utf-8\"><title>";
    page += title;
    page += "</title><style>";
    page += kStyle;
    page += "</style></head><body><main><h1>";
    page += title;
    page += "</h1><p>";
    page += text;
    page += "</p></main></body></html>";
    return page;
}

std::string callback_response(std::uint16_t status, std::string_view page) {
    std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reason;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size());
    out += "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    out += page;
    return out;
}

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<CallbackOutcome>> wait_for_callback(RedirectListener& listener, std::string expected_state,
                                                           std::string language,
                                                           std::chrono::milliseconds time_limit,
                                                           ReceiverLimits limits) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    asio::steady_timer timer(listener.get_executor());
    std::string buffer(kRequestBuffer, '\0');
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) co_return fail(timed_out());
        timer.expires_at(deadline);
        auto race = listener.async_accept(kAwait) || timer.async_wait(kAwait);
        auto waited = co_await async::on_one_strand(std::move(race));
        if (waited.index() == 1) co_return fail(timed_out());
        auto [accept_error, socket] = std::move(std::get<0>(waited));
        if (accept_error) co_return fail(KavexError(io_failure_from_code(accept_error)));

        beast::tcp_stream stream(std::move(socket));
        stream.expires_after(limits.read);
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(buffer), kAwait);
        if (read_error || n == 0) {
            close(stream);
            continue;
        }
        Verdict verdict = judge(std::string_view(buffer).substr(0, n), expected_state);
        // A failure to write changes nothing: the request decided the outcome.
        std::string reply = callback_response(verdict.status, callback_page(language, verdict.success_page));
        stream.expires_after(limits.read);
        (void)co_await asio::async_write(stream, asio::buffer(reply), kAwait);
        if (verdict.status == 200) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        close(stream);
        if (verdict.end) co_return std::move(*verdict.end);
    }
}
#pragma GCC diagnostic pop

}  // namespace kavex::auth
