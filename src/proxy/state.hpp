#pragma once
// The state of a running proxy: built whole by start_proxy_server, never
// changed afterwards (apart from the replacement slot, the permits and the
// breakers' counters), and shared by every connection and relay that uses it.
// A reconfiguration builds a fresh state and installs it in the running
// state's replacement slot; requests that begin afterwards use it, requests
// already running keep the state they began with.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/secret.hpp"
#include "core/vault.hpp"
#include "proxy/breaker.hpp"
#include "proxy/config.hpp"
#include "proxy/gate.hpp"
#include "proxy/official.hpp"
#include "proxy/usage_db.hpp"

namespace kavex::proxy {

using Ms = std::chrono::milliseconds;

inline constexpr std::string_view kAccessTokenEntry = "local-proxy-access-token-v1";

// Every time limit and bound of the proxy, injectable so tests take milliseconds.
struct ProxyLimits {
    Ms body_read{30'000};      // the whole request body
    Ms response_head{90'000};  // from sending to the upstream's head
    Ms chunk_idle{90'000};     // between upstream body chunks
    Ms connection{1'800'000};  // a connection's whole life
    Ms request_head{10'000};   // a request head must arrive within this, so idle sockets free their slot
    Ms connect{15'000};        // the upstream connect
    unsigned max_requests = 32;
    unsigned max_connections = 64;
    std::size_t max_body = 8'388'608;
    std::size_t max_cross_answer = 16'777'216;
};

// A counting semaphore taken without waiting.
class RequestPermits {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<std::atomic<int>> free) : free_(std::move(free)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& o) noexcept {
            release();
            free_ = std::move(o.free_);
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (free_) free_->fetch_add(1);
            free_.reset();
        }
        [[nodiscard]] bool held() const noexcept { return free_ != nullptr; }

    private:
        std::shared_ptr<std::atomic<int>> free_;
    };

    explicit RequestPermits(unsigned n) : free_(std::make_shared<std::atomic<int>>(static_cast<int>(n))) {}
    std::optional<Permit> try_acquire() {
        int v = free_->load();
        while (v > 0)
            if (free_->compare_exchange_weak(v, v - 1)) return Permit(free_);
        return std::nullopt;
    }
    [[nodiscard]] int available() const noexcept { return free_->load(); }

private:
    std::shared_ptr<std::atomic<int>> free_;
};

// The App's platform-session counter and its value when the state was built.
struct SessionEpoch {
    std::shared_ptr<const std::atomic<std::uint64_t>> counter;
    std::uint64_t value = 0;
    [[nodiscard]] bool changed() const noexcept { return counter && counter->load() != value; }
};

struct UpstreamEntry {
    settings::LocalProvider provider;
    SecretString key;  // empty for an official account
    bool is_official = false;
    std::shared_ptr<const UsageSource> usage;  // the provider as its usage rows name it
    // The provider's upstream URLs by endpoint (none for an official account,
    // whose base comes with its authorisation).
    PreparedUrls urls;
};

struct ProxyState : std::enable_shared_from_this<ProxyState> {
    SecretString access_token;
    std::filesystem::path usage_dir;
    LocalProxyConfig config;
    http::Client http;
    std::shared_ptr<RequestPermits> requests;
    std::optional<SessionEpoch> session_epoch;
    std::shared_ptr<const Vault> vault;
    std::map<std::string, UpstreamEntry> upstreams;
    std::map<std::string, CircuitBreaker> breakers;
    // Ours: the usage writer shared by every state of one proxy, the limits
    // and the monotonic clock of the breakers.
    std::shared_ptr<UsageWriter> usage;
    ProxyLimits limits;
    MonoNow now;
    // Official accounts: where their services are, what refreshes them, and
    // the network their authorisation calls use.
    OfficialEndpoints official_endpoints;
    OfficialServices official_services;
    http::Network official_network;
    // Where vault and file work of the official accounts runs; none: inline.
    boost::asio::thread_pool* blocking = nullptr;

    ProxyState(http::Client client) : http(std::move(client)) {}

    // The state a request that begins now is served with.
    [[nodiscard]] std::shared_ptr<const ProxyState> in_force() const {
        if (auto r = replacement()) return r;
        return shared_from_this();
    }
    void install_replacement(std::shared_ptr<const ProxyState> next) const {
        {
            std::lock_guard lock(replacement_mutex_);
            replacement_.swap(next);
        }
        // `next` holds the state replaced, released outside the lock.
    }
    [[nodiscard]] std::shared_ptr<const ProxyState> replacement() const {
        std::lock_guard lock(replacement_mutex_);
        return replacement_;
    }

private:
    // Swapped whole. The lock is held only to copy or swap the pointer, never
    // across other work. (The standard library's atomic shared pointer here
    // releases its inner lock after a read without ordering the read before
    // it, which ThreadSanitizer rightly reports.)
    mutable std::mutex replacement_mutex_;
    mutable std::shared_ptr<const ProxyState> replacement_;
};

// What a start needs, gathered by the caller (the App's settings copy, its
// vault and session counter, the official accounts as providers).
struct StartInputs {
    ProviderTable local_providers;
    // The signed-in official accounts as providers; none: there are none.
    std::function<Result<ProviderTable>()> official_providers;
    // The platform-binding check of a provider that carries one; none: accepted.
    std::function<Status(const settings::LocalProvider&)> validate_binding;
    std::shared_ptr<const Vault> vault;
    std::shared_ptr<const std::atomic<std::uint64_t>> session_epoch;
    http::Network network;
    std::filesystem::path usage_dir;
    std::shared_ptr<UsageWriter> usage;  // none: a writer of its own for usage_dir
    ProxyLimits limits;
    MonoNow now;
    OfficialEndpoints official_endpoints;
    OfficialServices official_services;
    boost::asio::thread_pool* blocking = nullptr;
};

// The local providers and the official accounts in one table, which a route
// names by id; an official id already taken by a local provider is refused.
Status add_official_providers(ProviderTable& providers, ProviderTable official);

// Builds the state of a proxy for the configuration; binds nothing. Creates
// the access token in the vault on the first start (and replaces a stored one
// too short to be a token).
Result<std::shared_ptr<ProxyState>> start_proxy_server(StartInputs inputs, LocalProxyConfig config);

// 64 lower-case hexadecimal characters from the system's secure random source.
Result<std::string> new_access_token();
// The stored access token, or a new one stored first (also in place of a
// stored text too short to be a token): what a client routed to the proxy
// carries, and what every state of the proxy checks.
Result<SecretString> ensure_local_proxy_token(const Vault& vault);

}  // namespace kavex::proxy
