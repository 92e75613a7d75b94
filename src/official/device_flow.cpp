#include "official/device_flow.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/base64.hpp"
#include "official/auth_client.hpp"
#include "official/sign_in_steps.hpp"

namespace kavex::official {

namespace {

using Failure = std::unexpected<KavexError>;
using Flows = std::map<std::string, DeviceFlow>;

bool known_kind(std::string_view kind) { return kind == "codex" || kind == "copilot"; }

// 5 to 60 seconds; 5 when the start answer gives no usable number.
std::uint64_t start_interval(const json::Value& answer) {
    const json::Value* v = answer.get("interval");
    const std::optional<std::uint64_t> n = v ? json::parse_signed_integer_value(*v) : std::nullopt;
    if (!n) return 5;
    return std::clamp<std::uint64_t>(*n, 5, 60);
}

// 30 to 1800 seconds; 900 when the answer gives no integer.
std::int64_t start_lifetime(const json::Value& answer) {
    const json::Value* v = answer.get("expires_in");
    const std::optional<std::int64_t> n = v ? v->as_i64() : std::nullopt;
    if (!n) {
        // An integer too large for i64 is still an integer: the longest life.
        if (v && v->if_u64()) return 1800;
        return 900;
    }
    return std::clamp<std::int64_t>(*n, 30, 1800);
}

std::uint64_t seconds_until(std::int64_t at, std::int64_t now) {
    return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

}  // namespace

http::Network official_network(const OfficialReach& reach, boost::asio::any_io_executor executor) {
    return http::network_of(reach, std::move(executor));
}

Result<std::string> verification_url(const OfficialEndpoints& endpoints, std::string_view kind) {
    if (kind == "codex") return endpoints.openai_auth + "/codex/device";
    if (kind == "copilot") return endpoints.github_web + "/login/device";
    return refuse("不支持的官方授权类型。", RefusalReason::unsupported);
}

Result<std::string> new_flow_handle(const SignInEnv& env) {
    unsigned char bytes[24];
    const bool drawn = env.random ? env.random(bytes, sizeof bytes) : RAND_bytes(bytes, sizeof bytes) == 1;
    if (!drawn) {
        OPENSSL_cleanse(bytes, sizeof bytes);
        return refuse("无法生成授权流程标识。", RefusalReason::system_unavailable);
    }
    std::string handle = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    OPENSSL_cleanse(bytes, sizeof bytes);
    return handle;
}

async::Task<Result<DeviceLogin>> start_official_auth(SignInManager& manager, const SignInEnv& env, std::string kind) {
    if (!known_kind(kind)) co_return refuse("不支持的官方授权类型。", RefusalReason::unsupported);
    auto client = official_auth_client(env.network);
    if (!client) co_return Failure(std::move(client.error()));
    // The request goes out before the registry is locked: a slow service
    // holds up nobody else.
    http::Request request =
        kind == "codex" ? openai_device_code_request(env.endpoints) : github_device_code_request(env.endpoints);
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return refuse("设备授权启动请求失败，请检查网络。", RefusalReason::source_unreachable);
    if (sent->status() < 200 || sent->status() > 299)
        co_return refuse("设备授权启动失败（HTTP " + std::to_string(sent->status()) + "）。",
                         RefusalReason::authorization_failed);
    auto answer = co_await read_official_secret_json(*sent);
    if (!answer) co_return Failure(std::move(answer.error()));

    const json::Value* user_code = (*answer)->get("user_code");
    if (!user_code || !user_code->is_string() || user_code->as_str().empty() || user_code->as_str().size() > 79)
        co_return refuse("设备授权未返回用户码。", RefusalReason::authorization_failed);
    const json::Value* device_code = (*answer)->get(kind == "codex" ? "device_auth_id" : "device_code");
    if (!device_code || !device_code->is_string())
        co_return refuse("设备授权未返回流程标识。", RefusalReason::authorization_failed);
    const std::uint64_t interval = start_interval(**answer);
    const std::int64_t lifetime = start_lifetime(**answer);
    std::string handle = CO_TRY(new_flow_handle(env));
    std::string page = CO_TRY(verification_url(env.endpoints, kind));

    DeviceFlow flow;
    flow.kind = kind;
    flow.device_code = SecretString(device_code->as_str());
    flow.user_code = std::string(user_code->as_str());
    flow.interval = interval;

    auto flows = co_await manager.flows.lock();
    const std::int64_t now = now_unix_seconds(*env.clock);
    std::erase_if(*flows, [now](const auto& entry) { return entry.second.expires_at <= now; });
    if (flows->size() >= kMaxDeviceFlows)
        co_return refuse("设备授权流程过多，请取消旧流程后重试。", RefusalReason::too_large);
    flow.expires_at = now + lifetime;
    flow.next_poll_at = now + static_cast<std::int64_t>(interval);
    flow.serial = ++manager.serials;
    DeviceLogin login{handle, kind, flow.user_code, std::move(page), interval, flow.expires_at};
    flows->insert_or_assign(std::move(handle), std::move(flow));
    co_return login;
}

namespace {

// The save that ends a flow, under the registry's lock: the account goes into
// the store and the flow is removed; a failed save keeps the account in the
// flow, and later polls retry only the save.
async::Task<Result<OfficialAuthPoll>> finish(Flows& flows, const std::string& handle, const SignInEnv& env) {
    DeviceFlow& flow = flows.at(handle);
    auto saved = co_await store_official_account(env.store, *flow.account);
    if (!saved) co_return Failure(std::move(saved.error()));
    flows.erase(handle);
    co_return OfficialAuthPoll{std::move(*saved), 5};
}

}  // namespace

async::Task<Result<OfficialAuthPoll>> poll_official_auth(SignInManager& manager, const SignInEnv& env,
                                                        std::string handle) {
    DeviceFlow work;
    {
        auto flows = co_await manager.flows.lock();
        auto it = flows->find(handle);
        if (it == flows->end()) co_return refuse("授权流程已取消，请重新开始。", RefusalReason::authorization_failed);
        DeviceFlow& flow = it->second;
        const std::int64_t now = now_unix_seconds(*env.clock);
        // Another poll of this flow is asking the provider: wait for it.
        if (flow.busy) co_return OfficialAuthPoll{std::nullopt, std::max<std::uint64_t>(1, seconds_until(flow.next_poll_at, now))};
        if (now >= flow.expires_at) {
            flows->erase(it);
            co_return refuse("设备授权已过期，请重新开始。", RefusalReason::authorization_failed);
        }
        if (now < flow.next_poll_at) co_return OfficialAuthPoll{std::nullopt, seconds_until(flow.next_poll_at, now)};
        flow.next_poll_at = now + static_cast<std::int64_t>(flow.interval);
        if (flow.account) co_return co_await finish(*flows, handle, env);
        flow.busy = true;
        work = flow;
    }

    // The provider's requests, with the registry free for cancels and starts.
    StepOutcome outcome = std::nullopt;
    if (auto client = official_auth_client(env.network); !client)
        outcome = Failure(std::move(client.error()));
    else if (work.kind == "codex")
        outcome = co_await poll_openai_step(work, *client, env);
    else
        outcome = co_await poll_github_step(work, *client, env);

    auto flows = co_await manager.flows.lock();
    auto it = flows->find(handle);
    // Cancelled (or expired and replaced) meanwhile: what came back is dropped.
    if (it == flows->end() || it->second.serial != work.serial)
        co_return refuse("授权流程已取消，请重新开始。", RefusalReason::authorization_failed);
    DeviceFlow& flow = it->second;
    flow.busy = false;
    flow.interval = work.interval;
    flow.next_poll_at = work.next_poll_at;
    flow.exchange_started = work.exchange_started;
    flow.github_token = std::move(work.github_token);
    if (!outcome) co_return Failure(std::move(outcome.error()));
    if (!*outcome) co_return OfficialAuthPoll{std::nullopt, flow.interval};
    flow.account = std::move(**outcome);
    co_return co_await finish(*flows, handle, env);
}

async::Task<void> cancel_official_auth(SignInManager& manager, std::string handle) {
    auto flows = co_await manager.flows.lock();
    flows->erase(handle);
}

}  // namespace kavex::official
