#pragma once
// Reads of a stream socket that wait for the socket to be readable first
// whenever the read before them left it empty.
//
//     socket.non_blocking(true);
//     platform::count_bytes_left(socket.native_handle());  // once
//     async::async_read_some_ready(socket, asio::buffer(room), handler);
//
// Asio's own read tries the socket at once and, finding nothing, queues
// itself until the socket is readable. In an exchange of requests and
// answers the bytes asked for have mostly not come when the read starts: the
// read of each answer, and of a kept-alive connection's next request, cost a
// failed read (EAGAIN) before the one that got them. Asio's reactor keeps,
// for each socket, whether a read may find bytes without waiting, and clears
// that only at the end of the stream. These reads also clear it after a read
// that left the socket empty, as the kernel counts it (neither bytes nor the
// peer's end of stream left): the next read is then queued without asking,
// and the socket's next readiness (the reactor watches its sockets
// edge-triggered, and new bytes or an end always bring one) sets the mark
// again and performs it. Without the kernel's count (count_bytes_left not
// asked, or refused) they are Asio's reads. The completion, its executor,
// cancellation and errors are those of async_read_some.
//
// The kernel's count has no place for a reset: a peer's reset that came
// together with the bytes of a read that emptied the socket is not signalled
// again. At the end of a message that never matters, as the peer's next
// bytes come only after our next write to it, and a write to a peer that
// reset fails at once. A read that continues a message after a read that
// took less than its room (and so may have emptied the socket) is therefore
// async_read_some_rearmed: it asks the kernel for the socket's readiness
// again (one system call, as Asio's failed try was), which reports a reset.
//
// This reaches into Boost 1.81's reactor (its operation type and that mark);
// with any other version or reactor these are async_read_some itself.

#include <cerrno>
#include <cstddef>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP)
#define KAVEX_READY_READ 1
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "platform/socket_read.hpp"
#endif

namespace kavex::async {

#if defined(KAVEX_READY_READ)
namespace ready_read_detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;

// The socket's implementation, a protected member of Asio's socket, reached
// through a pointer to it formed in a derived class.
template <class Protocol, class Executor>
struct ImplOf : asio::basic_stream_socket<Protocol, Executor> {
    static constexpr auto member = &ImplOf::impl_;
};

class RecvOpBase : public ad::reactor_op {
public:
    RecvOpBase(ad::socket_type socket, ad::socket_ops::state_type state, asio::mutable_buffer buffer,
               func_type complete)
        : reactor_op(boost::system::error_code(), &RecvOpBase::do_perform, complete),
          socket_(socket),
          state_(state),
          buffer_(buffer) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<RecvOpBase*>(base);
        const platform::SocketRead r = platform::read_counting_left(o->socket_, o->buffer_.data(), o->buffer_.size());
        if (r.bytes < 0 && (r.error == EAGAIN || r.error == EWOULDBLOCK)) return not_done;
        if (r.bytes < 0) {
            o->ec_ = boost::system::error_code(r.error, asio::error::get_system_category());
            o->bytes_transferred_ = 0;
            return done;
        }
        o->bytes_transferred_ = static_cast<std::size_t>(r.bytes);
        // The end of the stream clears the mark, as in Asio's read.
        if (r.bytes == 0 && (o->state_ & ad::socket_ops::stream_oriented) != 0) {
            o->ec_ = asio::error::eof;
            return done_and_exhausted;
        }
        return r.emptied ? done_and_exhausted : done;
    }

private:
    ad::socket_type socket_;
    ad::socket_ops::state_type state_;
    asio::mutable_buffer buffer_;
};

template <class Handler, class IoExecutor>
class RecvOp : public RecvOpBase {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

    RecvOp(ad::socket_type socket, ad::socket_ops::state_type state, asio::mutable_buffer buffer, Handler& handler,
           const IoExecutor& io_ex)
        : RecvOpBase(socket, state, buffer, &RecvOp::do_complete), handler_(std::move(handler)), work_(handler_, io_ex) {}

    // As Asio's own receive operation completes.
    static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<RecvOp*>(base);
        ptr p = {ad::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                             o->bytes_transferred_);
        p.h = ad::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

// What the socket service keeps to itself, reached through pointers to its
// members formed in a derived class: the start of an operation (which sets
// the socket non-blocking and hands it to the reactor) and the cancellation
// of one queued operation.
struct ServiceAccess : ad::reactive_socket_service_base {
    static constexpr auto start = &ServiceAccess::start_op;
    using cancellation = ServiceAccess::reactor_op_cancellation;
};

// `rearm`: the reactor asks the kernel for the socket's readiness instead of
// trying a read at once.
template <class Protocol, class Executor, class Handler>
void start(asio::basic_stream_socket<Protocol, Executor>& socket, asio::mutable_buffer buffer, bool rearm,
           Handler&& handler) {
    using H = std::decay_t<Handler>;
    // An empty read completes at once, as Asio's does.
    if (buffer.size() == 0) return socket.async_read_some(buffer, std::forward<Handler>(handler));
    auto& io = socket.*ImplOf<Protocol, Executor>::member;
    auto& impl = io.get_implementation();
    H h(std::forward<Handler>(handler));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(h);
    auto slot = asio::get_associated_cancellation_slot(h);
    using Op = RecvOp<H, Executor>;
    typename Op::ptr p = {ad::addressof(h), Op::ptr::allocate(h), 0};
    p.p = new (p.v) Op(impl.socket_, impl.state_, buffer, h, io.get_executor());
    if (slot.is_connected()) {
        auto& reactor = asio::use_service<ad::reactor>(asio::query(io.get_executor(), asio::execution::context));
        p.p->cancellation_key_ = &slot.template emplace<ServiceAccess::cancellation>(
            &reactor, &impl.reactor_data_, impl.socket_, ad::reactor::read_op);
    }
    ad::reactive_socket_service_base& service = io.get_service();
    (service.*ServiceAccess::start)(impl, ad::reactor::read_op, p.p, is_continuation, !rearm, false);
    p.v = p.p = 0;
}

}  // namespace ready_read_detail
#endif

namespace ready_read_detail {

// `rearm`: as in start; Asio's own read where the reactor is not reached.
template <class Protocol, class Executor, class Token>
auto initiate(boost::asio::basic_stream_socket<Protocol, Executor>& socket, boost::asio::mutable_buffer buffer,
              bool rearm, Token&& token) {
#if defined(KAVEX_READY_READ)
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, boost::asio::basic_stream_socket<Protocol, Executor>* s, boost::asio::mutable_buffer b,
           bool r) { ready_read_detail::start(*s, b, r, std::move(handler)); },
        token, &socket, buffer, rearm);
#else
    (void)rearm;
    return socket.async_read_some(buffer, std::forward<Token>(token));
#endif
}

}  // namespace ready_read_detail

// Reads what the socket has into `buffer`, waiting for readiness first after
// a read that emptied the socket; completes as async_read_some does.
template <class Protocol, class Executor, class Token>
auto async_read_some_ready(boost::asio::basic_stream_socket<Protocol, Executor>& socket,
                           boost::asio::mutable_buffer buffer, Token&& token) {
    return ready_read_detail::initiate(socket, buffer, false, std::forward<Token>(token));
}

// The same for a read that goes on with a message after a read that took
// less than its room: the kernel is asked for the socket's readiness first,
// so a reset that came with the bytes already read is seen.
template <class Protocol, class Executor, class Token>
auto async_read_some_rearmed(boost::asio::basic_stream_socket<Protocol, Executor>& socket,
                             boost::asio::mutable_buffer buffer, Token&& token) {
    return ready_read_detail::initiate(socket, buffer, true, std::forward<Token>(token));
}

}  // namespace kavex::async
