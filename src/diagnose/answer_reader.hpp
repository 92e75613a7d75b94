#pragma once
// What the checks need of HTTP/1.1 on the connections they open themselves:
// a time limit that closes the socket, and an answer read as its bytes come
// through Boost.Beast's HTTP/1 parser. The parser is compiled in a source of
// its own (answer_reader.cpp), so that the checks themselves only write text
// and read bytes.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diagnose/strict_probe.hpp"

namespace kavex::diagnose {

// Closes the socket once the time last set is up, so that whatever waits on
// it ends; says whether it did. It must not outlive the socket.
class SocketDeadline {
public:
    explicit SocketDeadline(boost::asio::ip::tcp::socket& socket);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    void set(std::chrono::steady_clock::time_point when);
    [[nodiscard]] bool expired() const noexcept;

private:
    struct State;
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// One answer, its bytes fed as they come: its head alone, or its body too.
class AnswerReader {
public:
    // A head of at most `head_limit` bytes; with `body_limit`, the body too,
    // of at most that many bytes (chunked, counted, or up to the end of the
    // connection).
    AnswerReader(std::size_t head_limit, std::optional<std::size_t> body_limit);
    ~AnswerReader();
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // False once the bytes cannot be an answer (or one within the limits).
    bool feed(std::string_view bytes);
    // The connection ended: false unless the answer is whole then.
    bool finish();
    // Whether the head (or, with a body, the whole answer) was read.
    [[nodiscard]] bool done() const;
    [[nodiscard]] int status() const;
    // The fields as they came, names and values as sent (values without the blanks around them).
    [[nodiscard]] AnswerHeaders headers() const;
    [[nodiscard]] std::string take_body();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads from the stream until the reader has what it reads; false when the
// connection fails or ends first, or its bytes are not such an answer. The
// bytes read past it are dropped.
template <class Stream>
boost::asio::awaitable<bool> read_answer(Stream& stream, AnswerReader& reader) {
    std::array<char, 4096> buffer;
    while (!reader.done()) {
        auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        if (n > 0 && !reader.feed(std::string_view(buffer.data(), n))) co_return false;
        if (ec == boost::asio::error::eof) co_return reader.finish();
        if (ec) co_return false;
    }
    co_return true;
}

}  // namespace kavex::diagnose
