#pragma once
// A fake system browser for the sign-in: opened at the authorization URL it
// loads it, follows the provider's redirects (which end at the desktop's
// loopback redirect URI with the code and state) and keeps the last page.
// Plain HTTP on loopback only, as the fake provider and the receiver speak it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavex::fakes {

struct BrowserPage {
    std::string url;      // the address that answered last
    int status = 0;
    std::string body;
};

// GET the URL and every redirect's Location (at most max_redirects), with
// the given time limit per request. A failure is its text.
std::expected<BrowserPage, std::string> browse(std::string_view url, int max_redirects = 5,
                                               std::chrono::milliseconds per_request = std::chrono::milliseconds(5000));

class FakeBrowser {
public:
    // Changes the address before it is loaded (tests tamper with state, say).
    using Rewrite = std::function<std::string(std::string url)>;

    FakeBrowser() = default;
    ~FakeBrowser();
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // Loads the URL on a thread of its own and returns at once, as a system
    // opener does.
    void open(std::string url);
    void set_rewrite(Rewrite rewrite);

    // Waits until n loads have finished; false after the time-out.
    bool wait_for_loads(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    [[nodiscard]] std::vector<std::string> opened() const;
    [[nodiscard]] std::vector<std::expected<BrowserPage, std::string>> results() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Rewrite rewrite_;
    std::vector<std::string> opened_;
    std::vector<std::expected<BrowserPage, std::string>> results_;
    std::vector<std::thread> threads_;
};

}  // namespace kavex::fakes
