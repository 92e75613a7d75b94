/*
 * Opens a new blocking connection for each call, sends one request and copies the status, body and
 * a few headers into a plain struct, with connect, write and read errors thrown as exceptions.
 */
#pragma once
// One HTTP/1.1 exchange with a server on 127.0.0.1, as a page's fetch makes
// it (the loopback host, a fake): the request written whole, the answer read
// whole.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavex::test {

// A header the answer lacks is left as an empty string, the same as one sent empty.
struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string csp;
    std::string set_cookie;
    std::string location;
};

inline HttpAnswer request(std::uint16_t port, boost::beast::http::verb verb, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body = {},
                          bool default_host = true) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    // Never run: the socket needs it to exist, but blocking calls do their work without it.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    if (default_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // `set` replaces, so a Host given here wins over the default, and of two equal names the last
    // stays.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Must follow the body, since Content-Length is computed from it.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(),
            res.body(),
            std::string(res[http::field::content_type]),
            std::string(res["Content-Security-Policy"]),
            std::string(res[http::field::set_cookie]),
            std::string(res[http::field::location])};
}

}  // namespace kavex::test
