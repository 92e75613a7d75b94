#pragma once
// Device-code sign-in to official ChatGPT and GitHub Copilot accounts: the
// registry of open flows (in memory only, at most four), their start, poll
// and cancel, and the final save of the account into the store.
//
// A poll's requests to the official services run outside the registry's
// lock, so that a cancel or a new start answers at once: the polled flow is
// marked busy meanwhile (another poll of it answers "wait" and sends
// nothing), and what the requests learnt is written back only when the flow
// is still the same one, not cancelled or replaced. The save at the end runs
// under the registry's lock (it is vault work, not network work), so that a
// cancel never races an account being stored.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "official/account.hpp"
#include "official/endpoints.hpp"

namespace kavex::official {

inline constexpr std::size_t kMaxDeviceFlows = 4;

// What start_official_auth answers.
struct DeviceLogin {
    std::string handle;
    std::string kind;
    std::string user_code;
    std::string verification_url;
    std::uint64_t interval = 5;  // seconds between polls
    std::int64_t expires_at = 0;  // Unix seconds

    static auto json_record() {
        using D = DeviceLogin;
        return json::record<D>("DeviceLogin", json::lenient, json::field("handle", &D::handle),
                               json::field("kind", &D::kind), json::field("user_code", &D::user_code),
                               json::field("verification_url", &D::verification_url),
                               json::field("interval", &D::interval), json::field("expires_at", &D::expires_at));
    }
    friend bool operator==(const DeviceLogin&, const DeviceLogin&) = default;
};

// What poll_official_auth answers: the saved account once the sign-in is
// done, and how long to wait before polling again.
struct OfficialAuthPoll {
    std::optional<AccountView> account;
    std::uint64_t interval = 5;

    static auto json_record() {
        using P = OfficialAuthPoll;
        return json::record<P>("OfficialAuthPoll", json::lenient, json::field("account", &P::account),
                               json::field("interval", &P::interval));
    }
    friend bool operator==(const OfficialAuthPoll&, const OfficialAuthPoll&) = default;
};

// One open flow. Never written to disk; its secrets are wiped when it goes.
struct DeviceFlow {
    std::string kind;            // "codex" or "copilot"
    SecretString device_code;    // the provider's secret name of the flow
    std::string user_code;       // what the user types on the verification page
    std::optional<SecretString> github_token;  // "copilot": once obtained
    std::optional<Account> account;            // built, not saved yet
    std::int64_t expires_at = 0;
    std::uint64_t interval = 5;  // 5 to 60 seconds
    std::int64_t next_poll_at = 0;
    bool exchange_started = false;  // "codex": the one-time code was sent for exchange
    // Ours: a poll's requests are running for this flow outside the lock.
    bool busy = false;
    // Ours: tells this flow apart from a later one under the same handle.
    std::uint64_t serial = 0;
};

// How the sign-in reaches the official services and the store; tests point
// it at fakes, with a clock of their own.
struct SignInEnv {
    OfficialEndpoints endpoints;
    http::Network network;
    const Clock* clock = &real_clock();
    AccountStore store;
    // The handle's random bytes; none: the system's secure random source.
    std::function<bool(unsigned char* bytes, std::size_t n)> random;
};

// Where the official services are and how this program reaches them: the
// real services, unless a test points them at fakes (with their CA, loopback
// names and a clock of its own).
struct OfficialReach {
    OfficialEndpoints endpoints;
    std::string ca_bundle_pem;  // trusted instead of the system's roots; empty: the system's
    std::vector<http::PinnedHost> host_overrides;
    bool system_proxy_allowed = true;
    const Clock* clock = &real_clock();
};

// The network of the official services' requests on an executor.
http::Network official_network(const OfficialReach& reach, boost::asio::any_io_executor executor);

// The official-auth manager (a managed state of the shell): the open flows
// by handle, under one lock, and where the services are.
struct SignInManager {
    async::AsyncMutexOf<std::map<std::string, DeviceFlow>> flows;
    std::uint64_t serials = 0;  // under the lock of `flows`

    // Set at start-up (tests: before the first command).
    void set_reach(OfficialReach reach) {
        std::lock_guard g(reach_lock_);
        reach_ = std::move(reach);
    }
    [[nodiscard]] OfficialReach reach() const {
        std::lock_guard g(reach_lock_);
        return reach_;
    }

private:
    mutable std::mutex reach_lock_;
    OfficialReach reach_;
};

// The page where the user types the code: "/codex/device" of the OpenAI
// sign-in, "/login/device" of the GitHub web sign-in.
Result<std::string> verification_url(const OfficialEndpoints& endpoints, std::string_view kind);

// 24 random bytes in base64url without padding (32 characters).
Result<std::string> new_flow_handle(const SignInEnv& env);

async::Task<Result<DeviceLogin>> start_official_auth(SignInManager& manager, const SignInEnv& env, std::string kind);
async::Task<Result<OfficialAuthPoll>> poll_official_auth(SignInManager& manager, const SignInEnv& env,
                                                        std::string handle);
// A handle that names no flow is no error.
async::Task<void> cancel_official_auth(SignInManager& manager, std::string handle);

}  // namespace kavex::official
