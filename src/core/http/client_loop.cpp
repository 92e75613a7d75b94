#include "core/http/client_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/thread.hpp"

namespace kavex::http {

struct ClientLoop::Context : boost::asio::io_context {
    Context() : io_context(1) {}
    // What the destructor does first, done early: the context's engines give
    // their waiting transfers back and its queues drop what they hold.
    using io_context::shutdown;
    boost::asio::executor_work_guard<io_context::executor_type> keep_running{get_executor()};
};

ClientLoop::ClientLoop() : context_(std::make_shared<Context>()) {
    // The thread keeps the context too: a loop ended from its own thread is
    // left to it, and the context may not go while the thread still runs it.
    thread_ = std::thread([context = context_] {
        platform::name_this_thread("kavex-http");
        context->run();
        // Ended here rather than on the owner's thread, which may be a
        // requester's own (a handler given back must not run inside the
        // owner's teardown): the engines give each waiting transfer back to
        // its requester's executor, and the work still queued is dropped, its
        // handlers' tasks ending on their own executors.
        context->shutdown();
    });
}

ClientLoop::~ClientLoop() {
    context_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Ends once the handler that ended the loop returns.
        thread_.detach();
        return;
    }
    thread_.join();
}

Network ClientLoop::network() const {
    Network network;
    network.executor = context_->get_executor();
    network.context_holder = context_;
    return network;
}

}  // namespace kavex::http
