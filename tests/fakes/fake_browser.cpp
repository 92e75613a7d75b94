/*
 * Loads pages with blocking HTTP GETs and follows redirects by hand, with a fresh connection for
 * each address. browse() loops over load() until an answer is no redirect, a load fails or the
 * redirect limit is passed. FakeBrowser runs one browse() on a thread for each opened address and
 * gathers the outcomes under one mutex, signalling a condition variable so that a test can wait
 * for them.
 */
#include "fakes/fake_browser.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kavex::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Target {
    std::string host;
    std::string port;
    std::string path;  // with the query
};

// An authority "h:8080" followed by "?x=1#f" gives host h, port 8080 and path "/?x=1": the
// fragment is not sent, and a path that is empty or starts with the query gets its slash. Without
// a colon the port is 80.
std::optional<Target> split_http_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto slash = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (path.empty() || path.front() == '?') path.insert(0, "/");
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return Target{std::string(authority), "80", path};
    return Target{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)), path};
}

std::expected<BrowserPage, std::string> load(const std::string& url, std::chrono::milliseconds limit,
                                             std::string& location) {
    auto target = split_http_url(url);
    if (!target) return std::unexpected("the fake browser loads only http:// addresses: " + url);
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        stream.expires_after(limit);
        stream.connect(resolver.resolve(target->host, target->port));
        http::request<http::empty_body> request{http::verb::get, target->path, 11};
        request.set(http::field::host, target->host + ":" + target->port);
        request.set(http::field::user_agent, "FakeBrowser/1.0");
        request.set(http::field::accept, "text/html");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        beast::error_code ec;
        http::read(stream, buffer, response, ec);
        // The receiver closes after its page; a close where the body ends is fine.
        if (ec && ec != http::error::end_of_stream && ec != asio::error::eof) return std::unexpected(ec.message());
        // Empty when the answer has no Location, which browse() takes as the end of the chain.
        location = std::string(response[http::field::location]);
        return BrowserPage{url, static_cast<int>(response.result_int()), response.body()};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<BrowserPage, std::string> browse(std::string_view url, int max_redirects,
                                               std::chrono::milliseconds per_request) {
    std::string current(url);
    for (int hop = 0;; ++hop) {
        std::string location;
        auto page = load(current, per_request, location);
        if (!page) return page;
        if (page->status < 300 || page->status > 399 || location.empty()) return page;
        // With max_redirects 5 up to six addresses are loaded; a redirect in the sixth answer is
        // the failure.
        if (hop >= max_redirects) return std::unexpected("too many redirects");
        // Taken as it stands, so a Location has to be a full http address; load() turns down a
        // relative one.
        current = location;
    }
}

FakeBrowser::~FakeBrowser() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads lock mutex_ to store their results, so they are moved out here and joined
        // without it; joining under the lock could wait forever.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void FakeBrowser::open(std::string url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    // Copied now, so a later set_rewrite() affects just later calls. opened_ keeps the address
    // from before the rewrite.
    Rewrite rewrite = rewrite_;
    threads_.emplace_back([this, url = std::move(url), rewrite = std::move(rewrite)]() mutable {
        if (rewrite) url = rewrite(std::move(url));
        auto result = browse(url);
        // Locked after the load, so slow pages run side by side; results_ is therefore in the
        // order of finishing, not of opening.
        std::lock_guard done(mutex_);
        results_.push_back(std::move(result));
        changed_.notify_all();
    });
}

void FakeBrowser::set_rewrite(Rewrite rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
}

bool FakeBrowser::wait_for_loads(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Failed loads count too, and n is the total since construction, not since this call.
    return changed_.wait_for(lock, timeout, [&] { return results_.size() >= n; });
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::expected<BrowserPage, std::string>> FakeBrowser::results() const {
    std::lock_guard lock(mutex_);
    return results_;
}

}  // namespace kavex::fakes
