/*
 * Builds the agents view in two stages: the slow detections of installed tools, then the reading
 * of files, manifest and vault. build_agents_view copies the settings, takes the detections from
 * the process-wide cache or runs them while it holds the cache entry, and then assembles the view
 * on the blocking pool. A cached entry counts only while its environment key, generation and age
 * all fit. Detections are cached with their words as found; the home folder and secrets are
 * replaced in the copies that go into the view.
 */
#include "agents/agents_view.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agents/claude_detect.hpp"
#include "agents/tool_config.hpp"
#include "app/app.hpp"
#include "codex/cli_detection.hpp"
#include "codex/cli_install.hpp"
#include "codex/config_writer.hpp"
#include "codex/desktop_app.hpp"
#include "codex/provider_settings.hpp"
#include "codex/way_back.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::agents {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ToolCheck tool_check(const install::ToolProbe& probe) {
    ToolCheck check{std::nullopt, probe.version, probe.error};
    // A probe that found no path leaves executable as none, not as an empty path.
    if (probe.path) check.executable = std::filesystem::path(*probe.path);
    return check;
}

// Never destroyed: a view still waiting on it while the process exits must
// not find its lock gone.
AgentDetectionCache& agent_detection_cache() {
    static auto* cache = new AgentDetectionCache;
    return *cache;
}

// Takes no lock, so it can be called while a detection run holds the entry. The entry itself
// stays, but its stored generation no longer matches.
void bump_agent_environment_generation() { agent_detection_cache().generation.fetch_add(1); }

std::string agent_environment_key() {
    // A JSON array keeps the parts apart whatever characters they hold, where joined text could
    // make two environments look alike. An unset variable becomes null and an empty one "".
    json::Array parts;
    parts.emplace_back(home_dir().string());
    parts.emplace_back(codex_home().string());
    parts.emplace_back(claude_config_dir().string());
    for (const char* name : {"PATH", "PATHEXT", "npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
        const char* value = std::getenv(name);
        parts.emplace_back(value ? json::Value(std::string(value)) : json::Value());
    }
    return json::compact_text(json::Value(std::move(parts)));
}

namespace {

// The desktop app's detection, or none where it cannot exist.
async::Task<std::optional<clients::Detection>> detect_desktop_where_it_exists(const codex::DesktopHost& desktop,
                                                                              asio::thread_pool& pool) {
    // The lambda holds a pointer into desktop, which lives in the frame of run_agent_detections;
    // that frame stays until this task is done.
    const install::ToolHost* tools = &desktop.tools;
    auto look = [tools] { return codex::codex_desktop_available(*tools); };
    const bool available = co_await async::run_blocking(pool, std::move(look));
    if (!available) co_return std::nullopt;
    co_return co_await codex::detect_codex_desktop_app(desktop);
}

}  // namespace

async::Task<AgentDetections> run_agent_detections(const AgentsViewEnv& env, asio::thread_pool& pool) {
    const install::ToolHost tools = env.tools;
    codex::CodexCliHost cli;
    cli.tools = tools;
    codex::DesktopHost desktop;
    desktop.tools = tools;
    desktop.pool = &pool;
    desktop.network.executor = co_await asio::this_coro::executor;
    desktop.query_limit = env.desktop_query_limit;
    // The lambdas refer to locals of this coroutine, which is valid because it stays suspended
    // until all five detections have ended.
    auto codex = [&cli] { return codex::detect_codex_cli(cli); };
    auto node = [&tools] { return install::probe_node(tools); };
    auto npm = [&tools] { return install::probe_npm(tools); };
    auto claude = [&tools] { return detect_claude_code(tools); };
    auto all = async::run_blocking(pool, codex) && async::run_blocking(pool, node) && async::run_blocking(pool, npm) &&
               async::run_blocking(pool, claude) && detect_desktop_where_it_exists(desktop, pool);
    // The results come in the order of the operands above: Codex CLI, Node.js, npm, Claude Code,
    // desktop app. Change both orders together, since node and npm have the same type and a swap
    // would still compile.
    auto [c, n, m, cc, d] = co_await async::on_one_strand(std::move(all));
    AgentDetections out;
    out.codex = std::move(c);
    out.node = tool_check(n);
    out.npm = tool_check(m);
    out.claude = std::move(cc);
    out.codex_desktop_available = d.has_value();
    out.codex_desktop = std::move(d);
    co_return out;
}

namespace {

std::optional<settings::AgentState> agent_entry(const std::map<std::string, settings::AgentState>& agents,
                                                std::string_view key) {
    auto it = agents.find(std::string(key));
    if (it == agents.end()) return std::nullopt;
    return it->second;
}

bool drifted(std::string_view tool, const std::optional<settings::AgentState>& state,
             const clients::Manifest& manifest, const Vault& vault) {
    auto d = detect_tool_drift(tool, state, manifest, vault);
    // A check that gives no answer counts as drift, so a failure is not shown as an unchanged
    // configuration.
    return !d || *d;
}

// The home folder as "~" where a text names it as a whole component.
std::string shorten_home(std::string text, const std::string& home) {
    // An empty home would match at every position without moving on, and "/" would turn each slash
    // into "~". A home that does not start with "/" leaves the text as it is.
    if (home.size() < 2 || home.front() != '/') return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, from)) {
        const std::size_t end = at + home.size();
        // With home "/home/u", "/home/u/.codex" has "/" after the match and becomes "~/.codex",
        // while "/home/u2" has "2" there and is kept in full.
        const bool whole = end == text.size() || text[end] == '/' || text[end] == '\\' || text[end] == '"' ||
                           text[end] == '\'' || text[end] == ' ' || text[end] == ':' || text[end] == ')';
        out.append(text, from, at - from);
        out += whole ? std::string("~") : home;
        from = end;
    }
    out.append(text, from);
    return out;
}

}  // namespace

std::string shown_text(std::string text) { return redact_secrets(shorten_home(std::move(text), home_dir().string())); }

// Works on its own copy, so the caller's detection keeps the full words.
clients::Detection shown_detection(clients::Detection detection) {
    for (auto* list : {&detection.evidence, &detection.warnings})
        for (auto& line : *list) line = shown_text(std::move(line));
    return detection;
}

ToolCheck shown_tool_check(ToolCheck check) {
    if (check.error) check.error = shown_text(std::move(*check.error));
    return check;
}

namespace {

OriginalCopy original_copy(const clients::ManagedFile& file) {
    OriginalCopy out;
    out.path = file.path;
    out.existed = codex::original_existed(file);
    if (file.pinned_original) out.saved_at = file.pinned_original->created_at;
    return out;
}

}  // namespace

Result<AgentsView> assemble_agents_view(const AgentDetections& detections, std::string_view provider_id,
                                        std::string_view relay_base_url,
                                        const std::map<std::string, settings::AgentState>& agents, app::App& app) {
    // Loaded once, so that drift, managed files and originals all describe the same state. If it
    // cannot be loaded, the whole view fails.
    const clients::Manifest manifest = TRY(clients::load_manifest());
    AgentsView view;
    view.configuration_drift.codex = drifted("codex", agent_entry(agents, "codex"), manifest, *app.vault);
    // The settings keep this agent under "claude_code", while the drift check knows the tool as
    // "claude".
    view.configuration_drift.claude = drifted("claude", agent_entry(agents, "claude_code"), manifest, *app.vault);
    view.codex_home_usable = codex::check_codex_home_is_directory().has_value();
    // Only a note: the view goes on, and codex_home_usable is decided by the separate check above.
    if (auto recovery = diagnose::resolve_recovery_codex_home(); !recovery)
        view.codex_home_note = shown_text(recovery.error().message());
    // A Codex home that is a file holds no config.toml or auth.json: both
    // read as missing rather than failing the whole view.
    if (view.codex_home_usable) {
        view.codex_config = TRY(codex::inspect_codex_connection(provider_id, relay_base_url));
        view.codex_auth = TRY(codex::read_codex_auth_json());
    }
    view.env_conflicts = clients::scan_environment_conflicts();
    // A file both a connection and a connection mode keep a record of is one file.
    for (const auto& [scope, file] : manifest.files)
        if (std::find(view.managed.begin(), view.managed.end(), file.path) == view.managed.end())
            view.managed.push_back(file.path);
    for (std::string_view scope : clients::agent_scopes("codex"))
        if (auto it = manifest.files.find(std::string(scope)); it != manifest.files.end())
            view.codex_originals.push_back(original_copy(it->second));
    if (view.codex_originals.empty()) view.codex_restore_note = codex::nothing_to_restore_reason();
    view.drifted = view.configuration_drift.codex || view.configuration_drift.claude;
    view.codex = shown_detection(detections.codex);
    if (detections.codex_desktop) view.codex_desktop = shown_detection(*detections.codex_desktop);
    view.codex_desktop_available = detections.codex_desktop_available;
    view.node = shown_tool_check(detections.node);
    view.npm = shown_tool_check(detections.npm);
    view.claude = shown_detection(detections.claude);
    view.user_tools_bin = utf8_lossy((user_tools_dir() / "bin").string());
    return view;
}

async::Task<Result<AgentsView>> build_agents_view(app::App& app, const AgentsViewEnv& env, asio::thread_pool& pool,
                                                  bool force) {
    settings::Settings copy;
    {
        // The read lock ends with this block, so writers of the settings need not wait for the
        // detections.
        auto held = co_await app.settings.read();
        copy = *held;
    }
    auto provider = co_await codex::load_codex_provider_settings(app);
    if (!provider) co_return fail(std::move(provider).error());
    std::string relay = copy.relay_base_url;
    // An applied binding takes the place of the setting, so Codex's config is compared with the
    // address that was applied, even if the setting has changed since.
    if (auto codex = agent_entry(copy.agents, "codex"); codex && codex->applied_binding)
        relay = codex->applied_binding->relay_base_url;

    const std::string key = agent_environment_key();
    // Taken before waiting for the entry. A forced call that starts at second 10 and waits for a
    // run ending at second 14 reuses it, as 14 is not before 10; an entry from second 9 is
    // detected anew.
    const auto start = std::chrono::steady_clock::now();
    AgentDetectionCache& cache = agent_detection_cache();
    AgentDetections detections;
    {
        auto entry = co_await cache.entry.lock();
        // Read before the run and stored with its results. If an install raises it from 4 to 5
        // meanwhile, the entry keeps 4 and the next call detects again.
        const std::uint64_t generation = cache.generation.load();
        const auto now = std::chrono::steady_clock::now();
        const bool reusable = entry->has_value() && (*entry)->key == key && (*entry)->generation == generation &&
                              now - (*entry)->created_at < kAgentDetectionsLifetime &&
                              (!force || (*entry)->created_at >= start);
        if (reusable) {
            detections = (*entry)->detections;
        } else {
            std::exception_ptr failed;
            try {
                detections = co_await run_agent_detections(env, pool);
            } catch (...) {
                failed = std::current_exception();
            }
            // Returns before the entry is written, so a failed run is not cached and the next call
            // tries again.
            if (failed) co_return fail(ErrorCode::INTERNAL, "环境检测未完成：" + async::exception_text(failed));
            *entry = CachedAgentDetections{key, detections, std::chrono::steady_clock::now(), generation};
        }
    }
    auto assemble = [&]() { return assemble_agents_view(detections, *provider, relay, copy.agents, app); };
    std::exception_ptr failed;
    // A starting value, replaced unless the assembly throws. An error it returns is passed on as
    // it is; an exception becomes INTERNAL below.
    Result<AgentsView> view = fail(ErrorCode::INTERNAL, "配置检测未完成");
    try {
        view = co_await async::run_blocking(pool, assemble);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return fail(ErrorCode::INTERNAL, "配置检测未完成：" + async::exception_text(failed));
    co_return view;
}

}  // namespace kavex::agents
