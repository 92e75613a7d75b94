#pragma once
// Runs the API client's coroutines against loopback fakes from plain tests,
// and remembers every error they return: at the end of the run each one is
// scanned for every key and token the tests used (none may appear).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "core/error.hpp"

namespace kavex::api::apitest {

// Secrets that must appear in no error, and the errors seen so far.
void register_secret(std::string secret);
void record_error(const KavexError& e);

template <class T>
void record(const Result<T>& r) {
    if (!r) record_error(r.error());
}

class Loop {
public:
    Loop() : guard_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
        network_.executor = io_.get_executor();
        network_.system_proxy_allowed = false;
    }
    ~Loop() {
        guard_.reset();
        runner_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    [[nodiscard]] const http::Network& network() const { return network_; }
    // The CA the clients made from now on trust instead of the system's roots.
    void trust(std::string ca_pem) { network_.ca_bundle_pem = std::move(ca_pem); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        T out = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
        if constexpr (requires { out.has_value(); out.error().code(); }) record(out);
        return out;
    }

    // A client of the fakes: the issuer, account origin and relay line as given.
    ApiClient client(const std::string& issuer, const std::string& relay = "",
                     http::Milliseconds total = http::Milliseconds(10000)) {
        auto follow = platform_http_config(true);
        auto no_redirect = platform_http_config(false);
        follow.total_timeout = no_redirect.total_timeout = total;
        follow.proxy = no_redirect.proxy = {};
        return new_api_client(network_, issuer, relay, follow, no_redirect).value();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread runner_;
    http::Network network_;
};

}  // namespace kavex::api::apitest
