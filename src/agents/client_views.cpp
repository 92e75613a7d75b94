#include "agents/client_views.hpp"

#include <array>

#include "agents/agents_view.hpp"
#include "agents/connection_modes.hpp"
#include "app/app.hpp"
#include "clients/additional_clients.hpp"
#include "clients/antigravity.hpp"
#include "codex/user_path.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "install/node_install.hpp"
#include "install/tool_environment.hpp"
#include "platform/file.hpp"

namespace kavex::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kClientTools = {"antigravity", "claude_desktop", "codex_cli", "gemini",
                                                          "workbuddy"};

std::string agent_key_of(std::string_view tool) { return tool == "codex_cli" ? "codex" : std::string(tool); }

std::optional<settings::AgentState> agent_state(const settings::Settings& s, std::string_view tool) {
    auto it = s.agents.find(agent_key_of(tool));
    if (it == s.agents.end()) return std::nullopt;
    return it->second;
}

// The fingerprint the client's binding is compared with; empty when none can be formed.
Result<std::string> client_fingerprint(std::string_view tool, const settings::AppliedBinding& binding) {
    if (tool == "workbuddy" && binding.credential_ref.source == "local_provider")
        return clients::fingerprint_workbuddy_models();
    return clients::fingerprint_additional_client(tool);
}

// A Windows verbatim prefix taken off a displayed path.
std::string without_verbatim_prefix(std::string text) {
    if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
    if (text.starts_with("\\\\?\\")) return text.substr(4);
    return text;
}

std::optional<std::string> configuration_path(std::string_view tool) {
    if (tool == "antigravity") return clients::antigravity_config_path().string();
    if (tool == "workbuddy") {
        auto loaded = clients::load_workbuddy_models();
        if (!loaded) return std::nullopt;
        return without_verbatim_prefix(clients::workbuddy_models_path(*loaded).string());
    }
    return std::nullopt;
}

KavexError refusal(std::string_view message, RefusalReason reason) { return refusal_error(message, reason); }

// The detected program when it is an absolute path to an existing file.
Result<fs::path> detected_program(const clients::Detection& d) {
    if (!d.path) return fail(refusal("未找到客户端，请先安装。", RefusalReason::step_first));
    const fs::path p = *d.path;
    auto info = platform::stat_follow(p);
    if (!p.is_absolute() || !info || info->kind != platform::FileKind::regular)
        return fail(refusal("未找到客户端，请先安装。", RefusalReason::step_first));
    return p;
}

template <class F>
async::Task<std::optional<std::invoke_result_t<F>>> on_pool(asio::thread_pool& pool, F f) {
    try {
        co_return co_await async::run_blocking(pool, std::move(f));
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace

Status check_known_client_tool(std::string_view tool) {
    for (auto known : kClientTools)
        if (tool == known) return {};
    return fail(refusal(clients::kUnknownClient, RefusalReason::unsupported));
}

bool is_client_check_passed(std::string_view tool, const settings::AppliedBinding& binding) {
    if (tool == "codex_cli") {
        if (binding.verification == "configured")
            return !binding.verified_at && !binding.configuration_fingerprint.empty();
        return binding.verification == "passed" && binding.verified_at.has_value();
    }
    return binding.verification == "passed";
}

ClientDetections detect_additional_clients(const ClientHosts& hosts) {
    ClientDetections out;
    out.emplace("codex_cli", codex::detect_codex_cli(hosts.codex));
    out.emplace("gemini", clients::detect_gemini_cli(hosts.gemini));
    out.emplace("antigravity", clients::detect_antigravity());
    out.emplace("workbuddy", clients::detect_workbuddy(hosts.workbuddy));
    out.emplace("claude_desktop", clients::detect_claude_desktop(hosts.claude_desktop));
    return out;
}

// Never destroyed: a view still waiting on it while the process exits must
// not find its lock gone.
async::AsyncMutexOf<std::optional<ClientDetectionCache>>& client_detection_cache() {
    static auto* cache = new async::AsyncMutexOf<std::optional<ClientDetectionCache>>;
    return *cache;
}

async::Task<Result<std::vector<ClientDetection>>> additional_clients_view(app::App& app, const ClientHosts& hosts,
                                                                          asio::thread_pool& pool, bool force) {
    ClientDetections detections;
    {
        auto cache = co_await client_detection_cache().lock();
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t generation = agent_detection_cache().generation.load();
        if (!force && cache->has_value() && client_detections_fresh(now - (*cache)->at) &&
            (*cache)->generation == generation) {
            detections = (*cache)->detections;
        } else {
            auto detected = co_await on_pool(pool, [&hosts] { return detect_additional_clients(hosts); });
            if (!detected) co_return fail(refusal("客户端检测未完成。", RefusalReason::system_unavailable));
            *cache = ClientDetectionCache{std::chrono::steady_clock::now(), *detected, generation};
            detections = std::move(*detected);
        }
    }
    settings::Settings copy;
    {
        auto held = co_await app.settings.read();
        copy = *held;
    }
    std::vector<ClientDetection> rows;
    for (auto& [tool, detection] : detections) {
        ClientDetection row;
        row.tool = tool;
        row.detection = shown_detection(detection);
        const auto state = agent_state(copy, tool);
        if (state && state->applied_binding) {
            row.model = state->applied_binding->model;
            row.relay_base_url = state->applied_binding->relay_base_url;
        }
        if (state && state->connected && state->applied_binding) {
            const settings::AppliedBinding& binding = *state->applied_binding;
            row.configured = is_client_check_passed(tool, binding);
            if (row.configured && tool == "codex_cli") {
                ModeEnv env;
                env.blocking = &pool;
                auto inspected = co_await inspect_tool_connection_state(app, env, "codex");
                row.changed = !inspected.has_value();
            } else if (row.configured) {
                auto now = co_await on_pool(pool, [&] { return client_fingerprint(tool, binding); });
                row.changed = !now || !*now || now->value().empty() || now->value() != binding.configuration_fingerprint;
            }
        }
        auto path = co_await on_pool(pool, [&tool] { return configuration_path(tool); });
        if (path) row.configuration_path = std::move(*path);
        rows.push_back(std::move(row));
    }
    co_return rows;
}

async::Task<Result<clients::Detection>> additional_client_install(app::App& app, const AgentInstallEnv& install,
                                                                  const ClientHosts& hosts, asio::thread_pool& pool,
                                                                  std::string tool, install::ProgressSink progress) {
    CO_TRY(check_known_client_tool(tool));
    auto operation = co_await app.operation_lock.lock();
    Result<clients::Detection> result = fail(refusal(clients::kUnknownClient, RefusalReason::unsupported));
    if (tool == "antigravity")
        co_return fail(refusal("请先从 Antigravity 官网安装桌面端。", RefusalReason::step_first));
    if (tool == "workbuddy") {
        auto found = co_await on_pool(pool, [&hosts] { return clients::detect_workbuddy(hosts.workbuddy); });
        if (!found || !found->installed)
            co_return fail(refusal("请先从 WorkBuddy 官网安装桌面端，然后返回助手连接。", RefusalReason::step_first));
        result = std::move(*found);
    } else if (tool == "codex_cli") {
        std::string pinned;
        {
            auto site = co_await app.site.read();
            pinned = site->codex_pinned_version;
        }
        // The agents view's Codex detection is stale after this, as after install_codex.
        Result<install::CodexCliInstallResult> cli =
            fail(refusal("客户端检测未完成。", RefusalReason::system_unavailable));
        {
            const AgentEnvironmentChange changes;
            cli = co_await install_codex_cli(install, pool, pinned, progress);
        }
        if (!cli) co_return fail(std::move(cli).error());
        auto found = co_await on_pool(pool, [&hosts] { return codex::detect_codex_cli(hosts.codex); });
        if (!found) co_return fail(refusal("客户端检测未完成。", RefusalReason::system_unavailable));
        result = std::move(*found);
    } else if (tool == "gemini") {
        const install::ToolHost tools = hosts.gemini.tools;
        auto node = co_await on_pool(pool, [&tools] { return install::probe_node(tools); });
        if (!node) co_return fail(refusal("Gemini 安装任务未完成。", RefusalReason::system_unavailable));
        bool ready = install::has_node_22_or_newer(*node);
        if (ready) {
            auto npm = co_await on_pool(pool, [&tools] { return install::probe_npm(tools); });
            if (!npm) co_return fail(refusal("Gemini 安装任务未完成。", RefusalReason::system_unavailable));
            ready = install::probe_usable(*npm);
        }
        if (!ready) {
            // Through the elevated worker when this process is not elevated,
            // as for Claude Code: installing here would only be refused.
            auto node_result = co_await install_node_22(
                install, pool, progress, refusal("无法准备安装下载。", RefusalReason::system_unavailable));
            if (!node_result) co_return fail(std::move(node_result).error());
            if (!node_result->ok || node_result->manual_handoff)
                co_return fail(ErrorCode::NODE_INSTALL_REQUIRED, "请完成 Node.js 安装后重试。");
        }
        auto installed = co_await on_pool(pool, [&hosts] { return clients::install_gemini_cli(hosts.gemini); });
        if (!installed) co_return fail(refusal("Gemini 安装任务未完成。", RefusalReason::system_unavailable));
        if (!*installed) co_return fail(std::move(*installed).error());
        auto path_step = co_await on_pool(pool, []() -> Status {
            auto manifest = TRY(clients::load_manifest());
            TRY(codex::add_codex_to_user_path(manifest));
            return {};
        });
        if (!path_step) co_return fail(refusal("Gemini 安装任务未完成。", RefusalReason::system_unavailable));
        if (!*path_step) co_return fail(std::move(*path_step).error());
        result = std::move(**installed);
    } else {
        auto installed =
            co_await on_pool(pool, [&hosts] { return clients::install_claude_desktop(hosts.claude_desktop); });
        if (!installed) co_return fail(refusal("Claude 桌面端安装任务未完成。", RefusalReason::system_unavailable));
        if (!*installed) co_return fail(std::move(*installed).error());
        result = std::move(**installed);
    }
    {
        auto cache = co_await client_detection_cache().lock();
        cache->reset();
    }
    co_return shown_detection(std::move(*result));
}

Status launch_additional_client(std::string_view tool, std::string_view key, std::string_view model,
                                std::string_view relay_base_url, const ClientHosts& hosts, const LaunchHost& launch) {
    if (tool == "gemini" || tool == "codex_cli") {
        const clients::Detection found =
            tool == "gemini" ? clients::detect_gemini_cli(hosts.gemini) : codex::detect_codex_cli(hosts.codex);
        const fs::path program = TRY(detected_program(found));
        platform::ChildCommand c = TRY(launch_tool_in_terminal(program, home_dir(), launch));
        if (tool == "gemini") {
            c.set_env("GEMINI_API_KEY", std::string(key));
            c.set_env("GOOGLE_GEMINI_BASE_URL", std::string(relay_base_url));
            c.set_env("GEMINI_MODEL", std::string(model));
            c.set_env("GOOGLE_GENAI_USE_VERTEXAI", "false");
            c.set_env("NODE_USE_SYSTEM_CA", "1");
        }
        if (auto ec = start_with(launch, c)) return fail(io_error(ec));
        return {};
    }
    const clients::Detection found = tool == "workbuddy" ? clients::detect_workbuddy(hosts.workbuddy)
                                                         : clients::detect_claude_desktop(hosts.claude_desktop);
    platform::ChildCommand c;
    c.program = TRY(detected_program(found));
    c.working_folder = home_dir();
    c.standard_input.kind = platform::StdioKind::null_device;
    c.standard_output.kind = platform::StdioKind::null_device;
    c.standard_error.kind = platform::StdioKind::null_device;
    if (auto ec = start_with(launch, c)) return fail(io_error(ec));
    return {};
}

async::Task<Status> additional_client_launch(app::App& app, const ClientHosts& hosts, const LaunchHost& launch,
                                             asio::thread_pool& pool, std::string tool) {
    CO_TRY(check_known_client_tool(tool));
    if (tool == "antigravity") co_return fail(refusal("请自行打开 Antigravity。", RefusalReason::unsupported));
    auto operation = co_await app.operation_lock.lock();
    settings::AppliedBinding binding;
    {
        auto held = co_await app.settings.read();
        auto state = agent_state(*held, tool);
        if (!state || !state->applied_binding)
            co_return fail(refusal("请先配置此客户端。", RefusalReason::connect_first));
        binding = *state->applied_binding;
    }
    if (!is_client_check_passed(tool, binding))
        co_return fail(refusal("请先完成连接验证。", RefusalReason::step_first));
    if (tool == "codex_cli") {
        ModeEnv env;
        env.blocking = &pool;
        auto inspected = co_await inspect_tool_connection_state(app, env, "codex");
        if (!inspected) co_return fail(std::move(inspected).error());
    } else {
        auto now = co_await on_pool(pool, [&] { return client_fingerprint(tool, binding); });
        if (!now) co_return fail(refusal("客户端配置已变化，请重新配置。", RefusalReason::changed_meanwhile));
        if (!*now) co_return fail(std::move(*now).error());
        if (now->value().empty() || now->value() != binding.configuration_fingerprint)
            co_return fail(refusal("客户端配置已变化，请重新配置。", RefusalReason::changed_meanwhile));
    }
    // The vault is a file read under its lock: on the pool with the launch
    // that needs the key, which then never reaches this thread.
    auto started = co_await on_pool(pool, [&]() -> Status {
        auto key = TRY(vault_get(*app.vault, binding.vault_handle));
        if (!key) return fail(refusal("客户端凭据不可用，请重新配置。", RefusalReason::record_damaged));
        return launch_additional_client(tool, key->view(), binding.model, binding.relay_base_url, hosts, launch);
    });
    if (!started) co_return fail(refusal("客户端启动未完成。", RefusalReason::system_unavailable));
    co_return std::move(*started);
}

}  // namespace kavex::agents
