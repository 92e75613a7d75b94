#pragma once
// The rules every installation fetch obeys: the one HTTP client of an
// installation run, GET over https with the final URL checked after
// redirects, small text documents read within a time limit and a size cap,
// and the redirect rule of the desktop-app download.
//
// The client's own time limit is left unset: each fetch bounds the wait for
// its response head itself, and a download bounds its body by a stall limit
// and a total deadline, so a download that still receives data is never cut
// by a whole-request time-out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/url.hpp"

namespace kavex::install {

using namespace std::chrono_literals;

// DOWNLOAD_FAILED, the code of every network, download and npm failure.
inline KavexError download_failed(std::string message) {
    return new_error(ErrorCode::DOWNLOAD_FAILED, std::move(message));
}
// The time from now to `deadline`, zero once it has passed.
inline std::chrono::steady_clock::duration time_left(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    return deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
}

// The limits of the installation fetches; tests shorten them.
struct FetchLimits {
    std::chrono::nanoseconds connect = 20s;
    std::chrono::nanoseconds metadata_head = 20s;  // index.json and SHASUMS256.txt
    std::chrono::nanoseconds metadata_body = 20s;
    std::chrono::nanoseconds artifact_head = 30s;  // an installer package
    std::chrono::nanoseconds artifact_stall = 30s;
    std::chrono::nanoseconds artifact_total = 900s;
    std::chrono::nanoseconds report_every = 200ms;
    std::uint64_t text_cap = 33'554'432;
    std::uint64_t artifact_cap = 2'147'483'648;
};

// The HTTP client of one installation run, with its limits and the pool that
// takes its file writes.
struct InstallClient {
    http::Client http;
    FetchLimits limits;
    boost::asio::thread_pool* blocking = nullptr;  // none: file work runs in place
};

// Runs blocking work (files, child processes) on the client's pool, or in
// place without one, and resumes the caller on its own executor.
template <class F>
async::Task<std::invoke_result_t<F>> blocking_section(const InstallClient& client, F f) {
    if (client.blocking == nullptr) co_return f();
    co_return co_await async::run_blocking(*client.blocking, std::move(f));
}

// Connect time-out, redirects followed by the client (at most 10), no user
// agent, no default header, default certificate checks; INTERNAL when the
// client cannot be built.
Result<InstallClient> make_install_client(const http::Network& network, FetchLimits limits = {},
                                          boost::asio::thread_pool* blocking = nullptr);

// One GET of an https URL without credentials, query or fragment; waits at
// most `head_limit` for the response head (connection, redirects included),
// then checks that the request ended at the same scheme, host and port. The
// response comes back whatever its status. Failures are DOWNLOAD_FAILED.
async::Task<Result<http::Response>> https_get(const InstallClient& client, std::string url,
                                              std::chrono::nanoseconds head_limit);

// The whole body within `time_limit`, at most `cap` bytes, as strict UTF-8.
async::Task<Result<std::string>> read_text_body(http::Response response, std::chrono::nanoseconds time_limit,
                                                std::uint64_t cap);
// The body's bytes, at most `cap`, read until `deadline`.
async::Task<Result<std::string>> read_body_capped(http::Response& response, std::uint64_t cap,
                                                  std::chrono::steady_clock::time_point deadline);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string http_status_text(int status);

// https, a host, no user name, no password, no fragment (a query and any port allowed).
bool is_safe_desktop_url(const url::Url& url);
// The desktop download's decision on a redirect to `next` after
// `requested_count` requests of its chain (the first one included): none to
// follow, else why it stops.
std::optional<std::string> desktop_redirect_policy(const url::Url& next, std::size_t requested_count);

}  // namespace kavex::install
