/*
 * Registers the commands that move Codex conversations between the site and the official account,
 * switch Codex to that account, and undo earlier connections. The previews and the commands that
 * act share check_conversation_transition, which reads Codex's files, login, saved binding and
 * environment and plans the new config.toml text without writing it. The migrating and switching
 * commands take the app's operation lock, confirm Codex is stopped, run that check, and then hand
 * its context to the code that writes. File, vault and process work mostly goes to the blocking
 * pool, while settings guards live in short blocks so that none is held across it. A separate
 * start-up task settles moves and repairs that were interrupted earlier.
 */
#include "commands/transition_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "account/guard.hpp"
#include "agents/agent_ops.hpp"
#include "api/relay.hpp"
#include "app/app.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "codex/project_checks.hpp"
#include "codex/site_migration.hpp"
#include "codex/way_back.hpp"
#include "commands/connection_mode_commands.hpp"
#include "commands/official_commands.hpp"
#include "commands/repair_commands.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/thread_origins.hpp"
#include "official/codex_login.hpp"
#include "platform/environment.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"

#include <spdlog/spdlog.h>

namespace kavex::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoCodexHome = "未找到当前用户的 Codex 数据目录，请先打开一次 Codex。";
constexpr std::string_view kCodexHomeNotFolder = "Codex 数据路径不是目录。";
constexpr std::string_view kNeedsMemberLogin =
    "请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。";
constexpr std::string_view kIssuerMismatch = "助手账户来源与本站配置不一致，请重新登录。";
constexpr std::string_view kConnectFirst = "请先在助手首页连接一次 Codex 到本站，再回来迁移对话。";
constexpr std::string_view kConnectionForeign = "保存的 Codex 连接不属于当前站点或线路已失效，请先重新连接。";
constexpr std::string_view kSiteKeyMissing = "本站 Codex 密钥不可用，请先重新连接。";
constexpr std::string_view kProviderOverride = "检测到 CODEX_MODEL_PROVIDER 覆盖，请移除后重试。";
// Refuses the migration when the account's key already differs from the vault's at the first
// comparison. kKeyChangedDuringCheck is for a difference that shows up after the relay has been
// queried.
constexpr std::string_view kKeyChanged = "本站密钥已改变，请重新连接后迁移。";
constexpr std::string_view kModelGone = "已保存的模型不再可用，请先在首页重新连接 Codex。";
constexpr std::string_view kKeyChangedDuringCheck = "迁移检查期间本站账户或密钥发生变化，请重试。";
constexpr std::string_view kNoTargetFingerprint = "无法确认迁移目标的 Codex 连接配置，请先重新连接本站。";
constexpr std::string_view kSwitchHomeMoved = "Codex 数据目录已变化，请重试。";
constexpr std::string_view kAuthEncoding = "Codex 登录文件编码无效。";
// The auth_status of migration_recovery_status comes from this text and the next two: this one
// when the check failed, else kOfficialLoginSeen or kSiteKeyFound according to the target.
constexpr std::string_view kConditionsUnmet = "接入条件尚未满足";
constexpr std::string_view kOfficialLoginSeen = "已检测到官方登录记录";
constexpr std::string_view kSiteKeyFound = "已找到本站 Codex 密钥，迁移前将验证连接";
constexpr std::string_view kQuitCodexFirst = "请保存工作并完全退出 Codex，再重试检查。";

// Asks the override afresh on each call when one is set, so two calls within one command can give
// different folders. That is why the official switch compares the home again before it acts.
fs::path home_of(const TransitionCommandEnv& env) { return env.codex_home ? env.codex_home() : codex_home(); }

// An override replaces the process environment completely; the two are not merged.
std::vector<std::pair<std::string, std::string>> environment_of(const TransitionCommandEnv& env) {
    if (env.environment) return env.environment();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& v : platform::process_environment()) out.emplace_back(std::move(v.name), std::move(v.value));
    return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// The binding saved for Codex, when it is the site's and its key is in the vault.
Result<std::pair<settings::AppliedBinding, SecretString>> load_saved_codex_connection(
    const Vault& vault, const SiteConfig& site, const std::optional<settings::AppliedBinding>& binding) {
    // The checks run from cheap to costly, and the vault is opened only once the binding is known
    // to fit the site. Most refusals carry connect_first, because a new connection is what
    // replaces the binding.
    if (!binding) return refuse(kConnectFirst, RefusalReason::connect_first);
    // A binding counts in two states. "passed" needs a verification time; "configured" needs no
    // such time but a fingerprint of the written configuration. Any other mix, such as "passed"
    // without a time, is treated as no connection.
    const bool passed = binding->verification == "passed" && binding->verified_at;
    const bool configured = binding->verification == "configured" && !binding->verified_at &&
                            !binding->configuration_fingerprint.empty();
    if (!passed && !configured) return refuse(kConnectFirst, RefusalReason::connect_first);
    const std::string_view relay = without_trailing_slashes(binding->relay_base_url);
    const bool on_a_line = std::any_of(site.lines.begin(), site.lines.end(), [&](const LineConfig& line) {
        return without_trailing_slashes(line.base_url) == relay;
    });
    // Issuer, provider id and relay line must all match. A binding whose relay has since been
    // removed from the site's lines is refused even if its account is right.
    if (binding->credential_ref.issuer != site.issuer || binding->codex_provider_id != site.codex_provider_id ||
        !on_a_line)
        return refuse(kConnectionForeign, RefusalReason::connect_first);
    // A vault that fails to answer returns its own error here, whereas a missing or blank key
    // becomes the reconnect refusal below.
    auto stored = TRY(vault_get(vault, binding->vault_handle));
    if (!stored || trim_unicode_space(stored->view()).empty())
        return refuse(kSiteKeyMissing, RefusalReason::connect_first);
    // The key is returned trimmed, so later comparisons and requests see it without surrounding
    // white space.
    return std::pair{*binding, SecretString(std::string(trim_unicode_space(stored->view())))};
}

// Checks the overrides read by the codex module first, then CODEX_MODEL_PROVIDER. The name is
// compared without regard to ASCII case, and a variable set to blanks counts as unset.
Status check_environment(bool official, const std::vector<std::pair<std::string, std::string>>& env) {
    TRY(codex::read_codex_env_overrides(official, env));
    for (const auto& [name, value] : env)
        if (ascii_iequals(name, "CODEX_MODEL_PROVIDER") && !trim_unicode_space(value).empty())
            return refuse(kProviderOverride, RefusalReason::unsupported);
    return {};
}

// The texts as read from one resolved home. An empty optional is kept apart from an empty text,
// and the difference travels on into config_before and auth_before.
struct CodexFiles {
    fs::path home;
    std::optional<std::string> config, auth;
};

// Resolves the path before reading, so both files come from the same real folder and later steps
// can use that folder as the identity of the Codex home. The first failing step decides the
// refusal.
Result<CodexFiles> read_codex_files(const fs::path& given) {
    auto home = platform::canonical_path(given);
    if (!home) return refuse(kNoCodexHome, RefusalReason::codex_home_missing);
    auto info = platform::stat_follow(*home);
    if (!info || info->kind != platform::FileKind::directory)
        return refuse(kCodexHomeNotFolder, RefusalReason::unsafe_path);
    CodexFiles out{*home, {}, {}};
    out.config = TRY(migrate::read_codex_file(*home / "config.toml"));
    out.auth = TRY(migrate::read_codex_file(*home / "auth.json"));
    return out;
}

// Returns a copy so that the read guard ends with this coroutine and callers can await network or
// disk work while using the site's values.
async::Task<SiteConfig> site_copy(app::App& app) {
    auto site = co_await app.site.read();
    co_return *site;
}

// The report when the settings could not take the new state of Codex.
async::Task<migrate::RecoverReport> record_codex_state(app::App& app, MigrationTarget target,
                                                       std::optional<settings::AppliedBinding> updated,
                                                       migrate::RecoverReport report) {
    // The write guard is held until the save below is done, so no other settings writer can come
    // between the change in memory and the file.
    auto held = co_await app.settings.write();
    settings::AgentState& codex = held->agents[std::string(binding::kToolCodex)];
    codex.connected = target == MigrationTarget::Site;
    // The two flags are set as opposites: a move to the site gives connected true and unmanaged
    // false, a move to the official account the reverse.
    codex.unmanaged_after_migration = !codex.connected;
    // A move to the official account passes no binding, so the model and applied_binding already
    // saved stay in place.
    if (updated) {
        codex.model = updated->model;
        codex.applied_binding = std::move(updated);
    }
    // The conversations have already moved by now. A failed save is therefore added to the report
    // as an issue, not returned as an error that would suggest nothing had happened.
    if (!settings::save_settings(*held)) migrate::add_assistant_state_issue(report);
    co_return report;
}

// Whose model lines the official switch finds in config.toml: the program's
// when a binding (its manifest record) or a connection mode wrote the file,
// else the user's own, which the switch keeps.
async::Task<Result<codex::OfficialModelLines>> official_model_lines(app::App& app, boost::asio::thread_pool& pool) {
    {
        // The block ends the read guard before the manifest is loaded on the pool. A connection
        // mode decides the answer alone, without touching the manifest.
        auto settings = co_await app.settings.read();
        if (settings->connection_modes.contains(std::string(binding::kToolCodex)))
            co_return codex::OfficialModelLines::Removed;
    }
    auto manifest = co_await async::run_blocking(pool, [] { return clients::load_manifest(); });
    // An unreadable manifest is an error and not a guess of Kept, since the answer decides whether
    // the user's model lines stay in the file.
    if (!manifest) co_return fail(std::move(manifest).error());
    co_return manifest->files.contains(std::string(codex::kCodexConfigScope)) ? codex::OfficialModelLines::Removed
                                                                              : codex::OfficialModelLines::Kept;
}

// Whether the switch to the official account has anything to do: Codex is
// on another provider now, or this program still routes it.
async::Task<bool> official_switch_applies(app::App& app, const std::optional<std::string>& provider) {
    // No known provider counts as something to switch, so a config.toml that could not be read
    // leads to true. With "openai" the answer depends on the settings: a connection mode or the
    // connected flag still gives true.
    if (!provider || *provider != "openai") co_return true;
    auto settings = co_await app.settings.read();
    const auto codex = settings->agents.find(std::string(binding::kToolCodex));
    co_return settings->connection_modes.contains(std::string(binding::kToolCodex)) ||
        (codex != settings->agents.end() && codex->second.connected);
}

// The move back's answer when the record of where the conversations came
// from could not be read: none moved, and where the record went.
migrate::RecoverReport damaged_origins_report(const fs::path& aside) {
    migrate::RecoverReport report;
    migrate::add_issue(report, {std::string(migrate::kThreadOriginsName), "THREAD_ORIGINS_DAMAGED",
                                "接入前对话来源的记录已损坏，已另存为 " + utf8_lossy(aside.native()) +
                                    "。迁移过的对话无法据此移回，仍在本站服务商下；对话文件本身没有改动。"});
    return report;
}

// The lambda owns a share of the environment, so the result can outlive the command that built it.
// It carries no config writer or project check; migration_recover adds those itself.
migrate::TransitionEnv move_env_of(const std::shared_ptr<const TransitionCommandEnv>& shared) {
    migrate::TransitionEnv env;
    env.processes = shared->processes;
    env.codex_home = [shared] { return home_of(*shared); };
    env.recovery = shared->recovery;
    return env;
}

// The move back of the conversations a move took to the site, planned with
// nothing changed (Codex closed, its locks held, the indexes free), and run
// by that plan. A record that cannot be read moves nothing back: the run
// sets it aside, and the answer says where.
Result<agents::PlannedMoveBack> plan_move_back_now(const migrate::TransitionEnv& env) {
    // A planning failure returns here, before any closure exists, so the caller learns of it while
    // nothing has changed. The shared pointer lets the returned closure keep the plan alive until
    // it is run.
    auto plan = std::make_shared<migrate::MoveBackPlan>(TRY(migrate::plan_move_back(env)));
    return agents::PlannedMoveBack([plan, env]() -> Result<migrate::RecoverReport> {
        // Damage found while planning is acted on only now, when the plan runs. If a record was
        // set aside the report ends the move; if there was none to set aside, control goes on to
        // the ordinary move.
        if (plan->origins_damaged)
            if (auto aside = TRY(codex::set_aside_damaged_origins(plan->home))) return damaged_origins_report(*aside);
        return migrate::move_conversations_back(*plan, env);
    });
}

// Plans and runs in one step for migration_move_back, which has no other work to fit between the
// two. An error from planning means the run is not entered.
Result<migrate::RecoverReport> move_back_now(const migrate::TransitionEnv& env) { return TRY(plan_move_back_now(env))(); }

// The one way back of the commands: the move back (when asked), the
// connection modes' way back and the config's, under the operation lock.
agents::WayBackEnv way_back_env(const CommandCall& call, const std::shared_ptr<const TransitionCommandEnv>& shared) {
    agents::WayBackEnv env;
    env.binding.token = shared->tokens(call.states.core);
    env.binding.blocking = &call.runtime.blocking_pool();
    env.proxy = call.states.proxy.get();
    env.modes = mode_env(call.states.core, call.runtime, shared->tokens, official_reach(call.states));
    // This stores a callable, not a plan. Planning happens when the way back calls it, so it sees
    // the state of Codex at that time and not at the time the environment was built.
    env.plan_move_back = [move = move_env_of(shared)] { return plan_move_back_now(move); };
    return env;
}

// The shared tail of the four way-back commands. They do not take the operation lock themselves,
// because the way back runs under it; taking it here as well would make the command wait for
// itself.
async::Task<Result<agents::WayBackResult>> way_back_of(const CommandCall& call,
                                                       std::shared_ptr<const TransitionCommandEnv> shared,
                                                       agents::WayBackRequest request) {
    try {
        const agents::WayBackEnv env = way_back_env(call, shared);
        auto result = co_await agents::run_way_back(*call.states.core, env, std::move(request));
        // The event goes out whether the result is a success or an error, so listeners also
        // refresh after a way back that stopped partway. Without an app or host it is skipped.
        if (call.states.app && call.states.app->host)
            call.states.app->host->emit("local-providers-changed", json::Value());
        co_return result;
    } catch (...) {
        // Turns an exception into an ordinary refusal, so the command still gets an answer. An
        // error held in the result does not pass through here.
        co_return fail(refusal_error(kTransitionTaskLost, RefusalReason::system_unavailable));
    }
}

}  // namespace

// Decides whether Codex can go to the target and plans the config.toml for it. Nothing is written,
// so previews may call it freely. The lines argument matters only when for_official_switch is
// true. On success binding and saved_key are filled for the site target and stay empty for the
// official one.
async::Task<Result<CheckedTransition>> check_conversation_transition(app::App& app, const TransitionCommandEnv& env,
                                                                     boost::asio::thread_pool& pool,
                                                                     MigrationTarget target, bool for_official_switch,
                                                                     codex::OfficialModelLines lines) {
    const fs::path given = home_of(env);
    auto read = [given] { return read_codex_files(given); };
    KAVEX_AWAIT_TRY(files, async::run_blocking(pool, std::move(read)));
    // Called for its error alone: a config whose provider cannot be determined stops the check
    // before anything is planned from it.
    CO_TRY(migrate::effective_model_provider(files->config));
    const std::string_view raw = files->config ? std::string_view(*files->config) : std::string_view();
    if (!json::valid_utf8(raw)) co_return refuse(migrate::kCodexConfigEncoding);
    // Planning works on the text without byte order marks, while config_before keeps the text
    // exactly as read. The view in raw points into files, which must stay alive until this copy is
    // made.
    const std::string text(without_leading_boms(raw));

    CheckedTransition out;
    out.context.home = files->home;
    out.context.config_before = files->config;
    out.context.auth_before = files->auth;
    const SiteConfig site = co_await site_copy(app);
    if (target == MigrationTarget::Official) {
        // The two official paths differ on purpose in what login they accept. The switch refuses a
        // global API key login but lets a missing member login through, which its callers report
        // as login_required. Moving conversations demands the member login first.
        if (for_official_switch) CO_TRY(migrate::refuse_global_api_key_login(files->auth));
        else if (!official::has_chatgpt_member_login(files->auth))
            co_return refuse(kNeedsMemberLogin, RefusalReason::step_first);
        std::vector<std::string> relays;
        for (const LineConfig& line : site.lines) relays.push_back(line.base_url);
        // The switch plans from the inspected provider and the chosen model lines; the move plans
        // a cleanup of this site's provider id and its relay addresses.
        auto planned = for_official_switch ? codex::inspect_codex_openai_provider(text, lines)
                                           : codex::check_codex_site_cleanup(text, site.codex_provider_id, relays);
        if (!planned) co_return fail(std::move(planned).error());
        out.context.new_config = std::move(*planned);
        out.context.target_provider = "openai";
        out.context.official = true;
    } else {
        std::optional<settings::AppliedBinding> saved;
        {
            auto settings = co_await app.settings.read();
            // An assistant account from another issuer is refused before the binding is looked at,
            // so the user is told to sign in again and not to reconnect.
            if (settings->issuer != site.issuer) co_return refuse(kIssuerMismatch, RefusalReason::step_first);
        }
        {
            auto settings = co_await app.settings.read();
            if (auto it = settings->agents.find(std::string(binding::kToolCodex)); it != settings->agents.end())
                saved = it->second.applied_binding;
        }
        // Capturing locals by reference works because the coroutine awaits the pool before they go
        // out of scope. The settings guards above have ended by then, so a slow vault does not
        // hold up settings writers.
        auto load = [&app, &site, &saved] { return load_saved_codex_connection(*app.vault, site, saved); };
        KAVEX_AWAIT_TRY(connection, async::run_blocking(pool, std::move(load)));
        binding::ClientWriteInput input;
        input.provider_id = site.codex_provider_id;
        input.provider_name = site.display_name;
        input.relay_base_url = connection->first.relay_base_url;
        input.api_key = std::string(connection->second.view());
        input.model = connection->first.model;
        out.context.new_config = CO_TRY(codex::plan_codex_site_migration(text, input));
        out.context.target_provider = site.codex_provider_id;
        out.context.target_model = connection->first.model;
        // The moves come last because the input and the context above still read from the
        // connection.
        out.binding = std::move(connection->first);
        out.saved_key = std::move(connection->second);
    }
    // Checked last and for both targets, so a problem with files, login or binding is reported
    // before one with environment variables.
    CO_TRY(check_environment(target == MigrationTarget::Official, environment_of(env)));
    co_return out;
}

namespace {

// What the switch would change, and the way back of a move to the site.
void add_way_back_commands(CommandBodies& bodies, std::shared_ptr<const TransitionCommandEnv> shared) {
    // These handlers share one environment. The two that only report take no operation lock, so
    // they can answer while another operation runs, and their answer is a snapshot that the acting
    // commands check again.
    bodies.add_task_result(
        "codex_switch_official_preview",
        [shared](const CommandCall& call) -> async::Task<Result<OfficialSwitchPreview>> {
            app::App& app = *call.states.core;
            auto& pool = call.runtime.blocking_pool();
            OfficialSwitchPreview preview;
            const fs::path given = home_of(*shared);
            preview.config_path = given / "config.toml";
            auto read = [given, shared]() -> std::pair<std::optional<std::string>, std::vector<std::string>> {
                std::optional<std::string> provider;
                // A config that cannot be read or has no clear provider leaves the provider empty
                // without failing the preview. The full check further down then supplies the
                // reason to show.
                if (auto config = migrate::read_codex_file(given / "config.toml"))
                    if (auto p = migrate::effective_model_provider(*config)) provider = *p;
                return {provider, migrate::running_codex_processes(shared->processes)};
            };
            auto [provider, running] = co_await async::run_blocking(pool, std::move(read));
            preview.current_provider = std::move(provider);
            preview.running_processes = std::move(running);
            preview.applies = co_await official_switch_applies(app, preview.current_provider);
            KAVEX_AWAIT_TRY(lines, official_model_lines(app, pool));
            // Kept means that neither a connection mode nor a manifest record claims the file, so
            // the switch would be the program's first change to the user's own config.
            preview.first_change = *lines == codex::OfficialModelLines::Kept;
            auto checked = co_await check_conversation_transition(app, *shared, pool, MigrationTarget::Official, true, *lines);
            if (!checked) {
                // A failed check is still a successful answer: the preview returns with the
                // provider, processes and path gathered so far, plus the reason. A manifest error
                // above, by contrast, fails the command.
                preview.blocking_reason = checked.error().message();
                co_return preview;
            }
            const migrate::TransitionContext& context = checked->context;
            preview.config_path = context.home / "config.toml";
            preview.login_required = !official::has_chatgpt_member_login(context.auth_before);
            // The plan was made from text without byte order marks, so the old text is stripped
            // the same way before the two are compared.
            const std::string before(without_leading_boms(context.config_before.value_or(std::string())));
            // Sorts each setting by whether the switch alters it. A model that is "a" before and
            // "a" after goes to kept; "a" before and "b" after goes to changes. The comparison is
            // finished before the setting is moved.
            for (auto& setting : codex::official_switch_settings(before, context.new_config))
                (setting.before == setting.after ? preview.kept : preview.changes).push_back(std::move(setting));
            if (!preview.running_processes.empty()) preview.blocking_reason = std::string(kQuitCodexFirst);
            co_return preview;
        });

    bodies.add_task_result(
        "migration_move_back_status", [shared](const CommandCall& call) -> async::Task<Result<MoveBackStatus>> {
            auto& pool = call.runtime.blocking_pool();
            auto summarize = [shared]() -> Result<MoveBackStatus> {
                MoveBackStatus status;
                // The error is held back for a moment, because one cause, an unreadable origins
                // record, is shown as a status with the record's path. Any other error is returned
                // by the TRY further down.
                auto read = migrate::summarize_move_back(home_of(*shared));
                auto home = platform::canonical_path(home_of(*shared));
                if (!read && home && codex::thread_origins_unreadable(*home)) {
                    status.damaged_record = utf8_lossy((home_of(*shared) / migrate::kThreadOriginsName).native());
                    status.running_processes = migrate::running_codex_processes(shared->processes);
                    return status;
                }
                const migrate::MoveBackSummary summary = TRY(std::move(read));
                status.threads = summary.threads;
                // Flattens the counts per provider into a list, so a provider with 3 conversations
                // becomes one entry holding its name and 3.
                for (const auto& [provider, n] : summary.by_provider) status.providers.push_back({provider, n});
                status.from = summary.from;
                status.staying = summary.staying;
                status.running_processes = migrate::running_codex_processes(shared->processes);
                return status;
            };
            co_return co_await async::run_blocking(pool, std::move(summarize));
        });

    bodies.add_task_result(
        "migration_move_back", [shared](const CommandCall& call) -> async::Task<Result<migrate::RecoverReport>> {
            app::App& app = *call.states.core;
            auto& pool = call.runtime.blocking_pool();
            // Taken before planning and held to the end of the command, so no other operation
            // under this lock can change Codex between the plan and its run.
            auto operation = co_await app.operation_lock.lock();
            try {
                auto back = [env = move_env_of(shared)] { return move_back_now(env); };
                co_return co_await async::run_blocking(pool, std::move(back));
            } catch (...) {
                co_return fail(refusal_error(kTransitionTaskLost, RefusalReason::system_unavailable));
            }
        });

    // 断开接入, 恢复原始配置 and the revert before an uninstall, each with the
    // move-back choice; the older three run the same way back without it.
    bodies.add_task_result(
        "way_back", [shared](const CommandCall& call) -> async::Task<Result<agents::WayBackResult>> {
            // Here the caller chooses the action and the move back. The three commands below fix
            // the action and pass false for the move back, so conversations stay where they are.
            agents::WayBackRequest request{call.args.string("agent"), call.args.string("action"),
                                           call.args.boolean("keepProviderId"), call.args.boolean("moveBack")};
            co_return co_await way_back_of(call, shared, std::move(request));
        });
    bodies.add_task_result("disconnect_agent", [shared](const CommandCall& call) -> async::Task<Status> {
        agents::WayBackRequest request{call.args.string("agent"), std::string(agents::kWayBackDisconnect),
                                       call.args.boolean("keepProviderId"), false};
        // The details of the way back are dropped; only an error reaches the caller of this
        // command.
        KAVEX_AWAIT_TRY(done, way_back_of(call, shared, std::move(request)));
        co_return Status{};
    });
    bodies.add_task_result("restore_agent_original", [shared](const CommandCall& call) -> async::Task<Status> {
        // keepProviderId is fixed to true here and in the uninstall revert, whereas disconnecting
        // leaves it to the caller.
        agents::WayBackRequest request{call.args.string("agent"), std::string(agents::kWayBackRestore), true, false};
        KAVEX_AWAIT_TRY(done, way_back_of(call, shared, std::move(request)));
        co_return Status{};
    });
    bodies.add_task_result(
        "uninstall_revert", [shared](const CommandCall& call) -> async::Task<Result<std::vector<std::string>>> {
            agents::WayBackRequest request{"", std::string(agents::kWayBackUninstall), true, false};
            KAVEX_AWAIT_TRY(done, way_back_of(call, shared, std::move(request)));
            // The lines describing what was done are the whole answer; the rest of the result is
            // discarded.
            co_return std::move(done->lines);
        });
}

}  // namespace

// Moves the environment into one shared constant object. Each handler holds its own share, so the
// environment lives as long as any registered command does.
void add_transition_commands(CommandBodies& bodies, TransitionCommandEnv env) {
    auto shared = std::make_shared<const TransitionCommandEnv>(std::move(env));
    add_way_back_commands(bodies, shared);

    bodies.add_task_result(
        "migration_recovery_status", [shared](const CommandCall& call) -> async::Task<Result<MigrationRecoveryStatus>> {
            app::App& app = *call.states.core;
            auto& pool = call.runtime.blocking_pool();
            const MigrationTarget target = call.args.migration_target("target");
            std::vector<std::string> running;
            // Listing processes has its own guard, so a crash in it gets a refusal of its own,
            // distinct from the one for a lost transition.
            try {
                auto list = [shared] { return migrate::running_codex_processes(shared->processes); };
                running = co_await async::run_blocking(pool, std::move(list));
            } catch (...) {
                co_return fail(refusal_error(kProcessCheckLost, RefusalReason::system_unavailable));
            }
            MigrationRecoveryStatus status;
            status.target = target;
            const fs::path given = home_of(*shared);
            // Any failure here means an unknown current provider, not a failed status. The check
            // below reads the config again and reports the reason.
            auto current = [given]() -> std::optional<std::string> {
                auto config = migrate::read_codex_file(given / "config.toml");
                if (!config) return std::nullopt;
                auto provider = migrate::effective_model_provider(*config);
                return provider ? std::optional(*provider) : std::nullopt;
            };
            std::optional<std::string> provider = co_await async::run_blocking(pool, std::move(current));
            status.current_provider = std::move(provider);
            if (target == MigrationTarget::Official) {
                status.target_provider = "openai";
            } else {
                const SiteConfig site = co_await site_copy(app);
                status.target_provider = site.codex_provider_id;
            }
            auto checked = co_await check_conversation_transition(app, *shared, pool, target, false);
            // A failed condition takes precedence over a running Codex. Only when the check passes
            // does the running process become the reason, so the user sees one obstacle at a time.
            if (!checked) {
                status.auth_status = std::string(kConditionsUnmet);
                status.blocking_reason = checked.error().message();
            } else {
                status.auth_status = std::string(target == MigrationTarget::Official ? kOfficialLoginSeen : kSiteKeyFound);
                if (!running.empty()) status.blocking_reason = std::string(kQuitCodexFirst);
            }
            // Derived from the reason so the two cannot disagree: a passed check with one Codex
            // process running sets a reason and gives false; with none running it gives true.
            status.can_migrate = !status.blocking_reason;
            // A folder that cannot be resolved is shown as given, so the user can still see which
            // path was tried.
            auto canonical = platform::canonical_path(given);
            status.codex_home = canonical ? *canonical : given;
            status.running_processes = std::move(running);
            co_return status;
        });

    bodies.add_task_result(
        "migration_recover", [shared](const CommandCall& call) -> async::Task<Result<migrate::RecoverReport>> {
            auto core = call.states.core;
            app::App& app = *core;
            auto& pool = call.runtime.blocking_pool();
            const MigrationTarget target = call.args.migration_target("target");
            // Held until the settings are recorded at the end, so the check, the move and the
            // record form one operation to others that take this lock.
            auto operation = co_await app.operation_lock.lock();
            {
                auto settings = co_await app.settings.read();
                // While a connection mode manages Codex the move is refused. The block ends the
                // read guard early, because record_codex_state later needs the write lock on the
                // same settings.
                CO_TRY(binding::ensure_not_mode_managed(*settings, binding::kToolCodex));
            }
            // Codex must be stopped before its files are read, or it could rewrite the config and
            // login on which the plan is based.
            CO_TRY(migrate::ensure_codex_stopped_for_transition(shared->processes));
            KAVEX_AWAIT_TRY(checked, check_conversation_transition(app, *shared, pool, target, false));

            std::optional<settings::AppliedBinding> updated;
            if (target == MigrationTarget::Site) {
                // The check fills binding and saved_key whenever it succeeds for the site, so both
                // can be dereferenced here. The references stay valid because checked is not moved
                // from afterwards.
                const settings::AppliedBinding& saved = *checked->binding;
                const SecretString& key = *checked->saved_key;
                auto tokens = shared->tokens(core);
                // Compares the account's present key with the vault's copy. The plan was built
                // with the vault's key, so a replaced key would leave Codex configured with a
                // stale one.
                KAVEX_AWAIT_TRY(first, account::resolve_credential_key(app, saved.credential_ref, tokens));
                if (first->view() != key.view()) co_return refuse(kKeyChanged, RefusalReason::changed_meanwhile);
                api::ApiClient client =
                    api::with_relay_base_url(co_await account::copy_api_client(app), saved.relay_base_url);
                auto models = co_await api::fetch_relay_model_list(client, key);
                // The key is scrubbed from relay errors before they are returned, since a reply
                // could repeat it.
                if (!models) co_return fail(binding::scrub_error_secret(models.error(), key.view()));
                // The saved model must still be listed exactly. With "m1" saved and only "m2"
                // offered, the move stops here, before any conversation is touched.
                if (std::find(models->begin(), models->end(), saved.model) == models->end())
                    co_return refuse(kModelGone, RefusalReason::connect_first);
                auto answered = co_await api::verify_relay_responses(client, key, saved.model);
                if (!answered) co_return fail(binding::scrub_error_secret(answered.error(), key.view()));
                // Resolved again because the relay calls take time, in which the account could
                // have been given another key. The answer just verified would then belong to the
                // old one.
                KAVEX_AWAIT_TRY(second, account::resolve_credential_key(app, saved.credential_ref, tokens));
                if (second->view() != key.view())
                    co_return refuse(kKeyChangedDuringCheck, RefusalReason::changed_meanwhile);
                const auto& auth = checked->context.auth_before;
                // Taken from the planned config, not the one on disk, so the saved binding will
                // describe the configuration the move is about to put in place.
                auto fingerprint = codex::codex_connection_fingerprint(
                    checked->context.new_config, auth ? std::optional<std::string_view>(*auth) : std::nullopt);
                if (!fingerprint) co_return refuse(kNoTargetFingerprint, RefusalReason::connect_first);
                // This is a local copy until the move succeeds. For the official target it stays
                // empty, which tells record_codex_state to leave the saved binding alone.
                updated = saved;
                updated->configuration_fingerprint = *fingerprint;
                updated->verified_at = real_clock().rfc3339_utc_now(UtcStyle::numeric);
            }

            migrate::TransitionEnv move_env = move_env_of(shared);
            move_env.check_projects = [](const fs::path& home, const std::optional<std::string>& config, bool official) {
                return codex::check_codex_project_configs(home, config, official);
            };
            // The move's config.toml is recorded with the connection's, so that
            // a disconnect after it gives back the file from before connecting.
            // The move runs on the Codex home of the environment, checked
            // again before it writes: the owner's file.
            move_env.write_config = [vault = app.vault](const fs::path&, const std::optional<std::string>& before,
                                                        const std::string& after) {
                return codex::write_codex_config_recorded(before, after, *vault);
            };
            move_env.put_back_config = [vault = app.vault](const fs::path&, const std::string& written,
                                                           const std::optional<std::string>& before) {
                return codex::put_back_codex_config(written, before, *vault);
            };
            // Starts as a refusal because a Result must hold something before the try block
            // assigns the real outcome.
            Result<migrate::RecoverReport> moved =
                fail(refusal_error(kTransitionTaskLost, RefusalReason::system_unavailable));
            try {
                // The context is copied into the closure, so the pool thread works on its own
                // data.
                auto move = [context = checked->context, move_env] {
                    return migrate::move_conversations_to_target(context, move_env);
                };
                moved = co_await async::run_blocking(pool, std::move(move));
            } catch (...) {
                co_return fail(refusal_error(kTransitionTaskLost, RefusalReason::system_unavailable));
            }
            // A failed move returns before the settings are touched, so they go on describing the
            // earlier connection.
            if (!moved) co_return moved;
            co_return co_await record_codex_state(app, target, std::move(updated), std::move(*moved));
        });

    bodies.add_task_result(
        "codex_switch_official", [shared](const CommandCall& call) -> async::Task<Result<OfficialSwitchResult>> {
            auto core = call.states.core;
            app::App& app = *core;
            auto& pool = call.runtime.blocking_pool();
            auto operation = co_await app.operation_lock.lock();
            // The order matters: Codex is confirmed stopped, then the owner of the model lines is
            // found, and only then is the new config planned with that answer.
            CO_TRY(migrate::ensure_codex_stopped_for_transition(shared->processes));
            KAVEX_AWAIT_TRY(lines, official_model_lines(app, pool));
            KAVEX_AWAIT_TRY(checked,
                            check_conversation_transition(app, *shared, pool, MigrationTarget::Official, true, *lines));
            const migrate::TransitionContext& context = checked->context;
            OfficialSwitchResult result;
            // Read from the login as it was before the switch. A missing member login does not
            // stop the switch; the result merely tells the user to sign in afterwards.
            result.login_required = !official::has_chatgpt_member_login(context.auth_before);
            migrate::TransitionEnv same_home;
            same_home.codex_home = [shared] { return home_of(*shared); };
            // The home is asked for again and compared with the one that was checked. If it moved,
            // the plan belongs to another folder and is refused before locks are taken.
            CO_TRY(migrate::ensure_same_codex_home(context, same_home, kSwitchHomeMoved));
            // The variable must live to the end of the coroutine: it keeps the conversation locks
            // through the switch, although nothing refers to it again.
            auto lock = CO_TRY(migrate::lock_conversation_transition(context.home));
            if (context.config_before && !json::valid_utf8(*context.config_before))
                co_return refuse(migrate::kCodexConfigEncoding);
            // The check above validates the encoding of the config but not of the login file, so
            // that is refused here. Having no login file is accepted.
            if (context.auth_before && !json::valid_utf8(*context.auth_before)) co_return refuse(kAuthEncoding);

            agents::CodexProxySwitch request;
            // The planned text goes along with the texts it was planned from, so the receiver has
            // both the old and the new state at hand.
            request.config_text = context.new_config;
            request.config_before = context.config_before;
            request.auth_before = context.auth_before;
            // A callable and not a list, so that each query sees the processes running at that
            // time.
            request.codex_processes = [shared] { return migrate::running_codex_processes(shared->processes); };
            auto mode = mode_env(core, call.runtime, shared->tokens, official_reach(call.states));
            KAVEX_AWAIT_TRY(switched, agents::prepare_codex_proxy_switch(app, *call.states.proxy, mode, std::move(request)));
            co_return result;
        });
}

// Runs without a user waiting, so failures are logged and not returned. Conversation moves are
// settled first and legacy repairs second, and a failure in the first does not keep the second
// from running.
void settle_interrupted_at_start(const TransitionCommandEnv& env, std::shared_ptr<const Vault> vault) {
    std::vector<std::filesystem::path> left_changed;
    auto settled = migrate::settle_thread_recovery_at_start(home_of(env), env.processes, &left_changed);
    if (!settled) spdlog::warn("an interrupted conversation move was not settled: {}", settled.error().message());
    else if (*settled != migrate::Settled::Nothing) spdlog::info("an interrupted conversation move was settled");
    // Reported apart from the outcome above: files altered since the interruption are left as they
    // are, and only their number is logged.
    if (!left_changed.empty())
        spdlog::warn("{} conversation file(s) changed after an interrupted move were left as found", left_changed.size());
    settle_interrupted_legacy_repairs({env.codex_home, env.processes}, std::move(vault));
}

void settle_interrupted_recovery(async::Runtime& runtime, std::shared_ptr<const Vault> vault, TransitionCommandEnv env) {
    // Returns at once and leaves the work to the pool, so start-up does not wait for it. The
    // closure owns the environment and the vault handle, and is mutable because it passes the
    // handle on by moving it.
    boost::asio::post(runtime.blocking_pool(), [env = std::move(env), vault = std::move(vault)]() mutable {
        settle_interrupted_at_start(env, std::move(vault));
    });
}

}  // namespace kavex::commands
