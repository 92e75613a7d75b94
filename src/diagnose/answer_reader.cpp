#include "diagnose/answer_reader.hpp"

#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavex::diagnose {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct SocketDeadline::State {
    explicit State(boost::asio::ip::tcp::socket* s) : socket(s) {}
    boost::asio::ip::tcp::socket* socket;  // null once the deadline is gone
    Clock::time_point when;
    bool expired = false;
};

SocketDeadline::SocketDeadline(boost::asio::ip::tcp::socket& socket)
    : timer_(socket.get_executor()), state_(std::make_shared<State>(&socket)) {}

SocketDeadline::~SocketDeadline() { state_->socket = nullptr; }

void SocketDeadline::set(Clock::time_point when) {
    state_->when = when;
    timer_.expires_at(when);
    // A wait that ended just before the time was moved on finds it later and leaves the socket.
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || state->socket == nullptr || Clock::now() < state->when) return;
        state->expired = true;
        boost::system::error_code ignored;
        state->socket->close(ignored);
    });
}

bool SocketDeadline::expired() const noexcept { return state_->expired; }

struct AnswerReader::Impl {
    bhttp::response_parser<bhttp::string_body> parser;
    bool with_body = false;
    std::string pending;  // bytes the parser has not taken yet (it takes a head only whole)
};

AnswerReader::AnswerReader(std::size_t head_limit, std::optional<std::size_t> body_limit)
    : impl_(std::make_unique<Impl>()) {
    impl_->parser.header_limit(static_cast<std::uint32_t>(head_limit));
    impl_->with_body = body_limit.has_value();
    if (body_limit) {
        impl_->parser.body_limit(*body_limit);
        impl_->parser.eager(true);
    }
}

AnswerReader::~AnswerReader() = default;

bool AnswerReader::feed(std::string_view bytes) {
    impl_->pending.append(bytes);
    while (!done()) {
        boost::system::error_code ec;
        const std::size_t used = impl_->parser.put(boost::asio::buffer(impl_->pending), ec);
        impl_->pending.erase(0, used);
        if (ec == bhttp::error::need_more) return true;
        if (ec) return false;
        if (used == 0) return true;
    }
    return true;
}

bool AnswerReader::finish() {
    if (done()) return true;
    if (!impl_->pending.empty() || !impl_->parser.got_some()) return false;
    boost::system::error_code ec;
    impl_->parser.put_eof(ec);
    return !ec && done();
}

bool AnswerReader::done() const {
    return impl_->with_body ? impl_->parser.is_done() : impl_->parser.is_header_done();
}

int AnswerReader::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

AnswerHeaders AnswerReader::headers() const {
    AnswerHeaders out;
    for (const auto& field : impl_->parser.get()) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

std::string AnswerReader::take_body() { return std::move(impl_->parser.get().body()); }

}  // namespace kavex::diagnose
