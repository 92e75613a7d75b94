/*
 * Binds a coding tool (Codex or Claude Code) to a relay line and key in two stages. Building a
 * preview renders the tool files with a placeholder key, records digests of what is on disk and
 * holds the request under a preview id. Applying takes that entry once, rechecks what the preview
 * rested on, then handles each tool in turn: restore point, journaled write, read-back, live
 * check, settings commit. A tool that fails is put back from its restore point without stopping
 * the next one. App state sits behind async locks, and file work runs on the blocking executor in
 * env.
 */
#include "agents/binding_flow.hpp"

#include <algorithm>

#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "account/credentials.hpp"
#include "account/personal_key_cache.hpp"
#include "agents/claude_code.hpp"
#include "agents/claude_detect.hpp"
#include "agents/claude_verify.hpp"
#include "agents/connection_modes.hpp"
#include "agents/tool_config.hpp"
#include "api/relay.hpp"
#include "app/snapshot.hpp"
#include "binding/baselines.hpp"
#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "binding/restore_point.hpp"
#include "binding/shared_provider_lock.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/cli_detection.hpp"
#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "codex/project_checks.hpp"
#include "core/async/runtime.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "diagnose/read_guards.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/site_config.hpp"
#include "core/text.hpp"
#include "core/transaction.hpp"
#include "platform/file.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;

// Shown in place of the general warnings when the request targets the Codex app alone.
constexpr std::string_view kCodexAppWarning = "保存后请重启 Codex App，使所选配置生效。";
constexpr std::array<std::string_view, 3> kGeneralWarnings = {
    "应用前将保存本次操作备份；失败时尝试恢复操作前配置。",
    "新配置在工具的新会话中生效；验证请求可能产生用量。",
    "预览仅显示应用管理的非敏感字段；其他配置将予以保留。",
};

// Reports a named point of progress to the optional hook in env; with no hook set it does nothing.
// The names mark the boundaries between durable steps, so keep each call where its step has really
// finished.
void reach(const BindingEnv& env, std::string_view step) {
    if (env.step) env.step(step);
}

// True only for a single Codex target without the CLI-only flag. This one answer decides that no
// model list is fetched, no live request is sent and the binding is recorded as "configured", not
// "passed". Codex together with Claude Code gives false.
bool codex_app_only(const ConfigRequest& request) {
    return request.target_tools.size() == 1 && request.target_tools[0] == binding::kToolCodex &&
           !request.codex_cli_only;
}

bool has_tool(const ConfigRequest& request, std::string_view tool) {
    return std::find(request.target_tools.begin(), request.target_tools.end(), tool) != request.target_tools.end();
}

// Drops every trailing slash, so "x//" and "x" compare equal; a string of slashes becomes empty.
// The view points into the caller's string.
std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// SHA-256 of the file's bytes, none when missing; folders and links refused.
Result<std::optional<std::string>> file_digest(const std::filesystem::path& path) {
    return diagnose::read_config_file_digest(path);
}

// Refuses as soon as one tool is managed by a connection mode. It runs when the preview is built
// and again on apply, since a mode may be switched on between the two.
async::Task<Status> guard_tools(app::App& app, const std::vector<std::string>& tools) {
    auto settings = co_await app.settings.read();
    for (const auto& tool : tools) {
        auto st = binding::ensure_not_mode_managed(*settings, binding::tool_settings_key(tool));
        if (!st) co_return st;
    }
    co_return Status{};
}

// Digests the same paths again, taking only the keys of the held map. A missing file gives an
// empty value, so comparing the two maps also notices a file that has appeared or vanished. One
// unreadable path fails the whole read.
Result<std::map<std::string, std::optional<std::string>>> read_digests(
    const std::map<std::string, std::optional<std::string>>& held) {
    std::map<std::string, std::optional<std::string>> now;
    for (const auto& [path, _] : held) now.emplace(path, TRY(file_digest(path)));
    return now;
}

// A verification error with the key hidden wherever it was quoted.
KavexError hide_key(KavexError e, std::string_view key) { return binding::scrub_error_secret(e, key); }

std::string codex_home_text() { return codex_home().string(); }

// Codex's home must be a folder (a missing one is made by the writer).
Status check_codex_home_is_directory() {
    // The stat does not follow links, so a link in place of the home is refused even if it leads
    // to a folder.
    auto info = platform::stat_nofollow(codex_home());
    if (!info) return {};
    if (info->kind != platform::FileKind::directory)
        return fail(refusal_error("Codex 主目录不是文件夹：" + codex_home_text(), RefusalReason::unsafe_path));
    return {};
}

// Compares parsed values, so {"a":1} and { "a": 1 } are equal. Text that does not parse equals
// nothing, not even itself.
bool json_equal(std::string_view a, std::string_view b) {
    auto va = json::parse_json_value(a);
    auto vb = json::parse_json_value(b);
    return va && vb && json::canonical_text(*va) == json::canonical_text(*vb);
}

// What one tool's write, live check and commit share. The pointers are borrowed from
// apply_binding_to_tool, which keeps their targets alive until the awaited work is done.
struct WriteContext {
    std::string tool;
    std::string relay_base_url;
    const SecretString* key = nullptr;
    const PendingPreview* held = nullptr;
    // Result of codex_app_only for the whole request: skips the live check and leaves verified_at
    // unset.
    bool app_only = false;
    // Vault entry name for this tool and operation; the committed binding refers to the key by it.
    std::string handle;
    // When true, the credential reference is also remembered as the tool's configuration key, and
    // an external or CLI key is stored locally.
    bool retain = true;
    // Set once the tool's writer calls have all returned, so a later failed check still reports
    // files as written. A successful restore clears it again.
    bool* configuration_written = nullptr;
    std::optional<std::string>* diagnostics_report = nullptr;
};

// Writes the tool's files through its writer, reads them back and checks them.
Status write_files(const WriteContext& c, const binding::ClientWriteInput& input,
                   const std::vector<RenderedFile>& rendered, clients::Manifest& manifest, const Vault& vault,
                   const BindingEnv& env) {
    if (c.tool == binding::kToolCodex) {
        // Checked before the first write, so a refusal here leaves both Codex files as they were.
        TRY(check_codex_home_is_directory());
        TRY(codex::write_codex_config_toml(input, manifest, vault, !c.app_only, std::nullopt));
        reach(env, "config-written");
        TRY(codex::write_codex_auth_json(input.api_key, manifest, vault, !c.app_only));
    } else {
        TRY(write_claude_code_connection(input, manifest, vault, *env.clock));
    }
    *c.configuration_written = true;
    reach(env, "files-written");

    // The first path is the tool's main configuration and must exist after the write; the second
    // may be missing and is then passed on as absent.
    auto paths = binding::tool_config_paths(c.tool);
    auto primary = TRY(binding::read_client_config_file(paths[0]));
    if (!primary) return fail(refusal_error("工具配置写入后缺失", RefusalReason::changed_meanwhile));
    auto aux = TRY(binding::read_client_config_file(paths[1]));
    const std::string_view key = c.key->view();
    // Matching file text is not enough: another provider or auth setting in the same files could
    // still win. This asks whether the configuration as a whole leads to the chosen relay with
    // this key.
    const bool routed = c.tool == binding::kToolCodex
                            ? codex::codex_config_uses_relay(
                                  *primary, aux ? std::optional<std::string_view>(*aux) : std::nullopt,
                                  input.provider_id, c.relay_base_url, key)
                            : is_claude_settings_applied(*primary, aux, c.relay_base_url, key);
    if (!routed)
        return fail(config_ambiguous_error("当前配置中的服务商或认证覆盖项与所选连接不一致，请先检查工具配置"));
    // Compares each file with its rendering, to notice another program writing in between or a
    // writer whose output differs from what was journaled.
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        auto back = TRY(binding::read_client_config_file(rendered[i].path));
        if (!back) return fail(refusal_error("配置写入后文件缺失", RefusalReason::changed_meanwhile));
        // The second file is compared as JSON, so layout may differ; the first must match byte for
        // byte.
        const bool json_file = i == 1;
        if (json_file) {
            auto a = json::parse_json_value(*back);
            if (!a) return fail(internal_error(a.error().display()));
            if (!json_equal(*back, rendered[i].content))
                return fail(refusal_error("配置文件写入校验失败", RefusalReason::changed_meanwhile));
        } else if (*back != rendered[i].content) {
            return fail(refusal_error("配置文件写入校验失败", RefusalReason::changed_meanwhile));
        }
    }
    return {};
}

// Sends a real request through the relay with the key just written. It runs after the files are in
// place and before settings are committed, so a refusal here leaves the old binding on record.
async::Task<Status> verify_live(app::App& app, const WriteContext& c, const BindingEnv& env,
                                const binding::ClientWriteInput& input) {
    if (c.app_only) co_return Status{};
    api::ApiClient client = co_await relay_client(app, c.relay_base_url);
    if (c.tool == binding::kToolCodex) {
        // Only a CLI-only request requires the command line to be installed; other Codex bindings
        // go straight to the relay check. A detector set in env replaces the built-in one.
        if (c.held->request.codex_cli_only) {
            auto detection = co_await async::run_blocking(env.blocking, [&env] {
                return env.detect_codex_cli ? env.detect_codex_cli() : codex::detect_codex_cli();
            });
            if (!detection.installed)
                co_return fail(ErrorCode::CODEX_NOT_INSTALLED, "未检测到 Codex CLI，请先安装命令端。");
        }
        // Bound together with Claude Code the line is checked the same way.
        co_return co_await api::verify_relay_responses(client, *c.key, input.model);
    }
    auto detection = co_await async::run_blocking(env.blocking, [&env] {
        return env.detect_claude_code ? env.detect_claude_code() : detect_claude_code();
    });
    if (!detection.installed) co_return fail(ErrorCode::API_ERROR, "未检测到 Claude Code，请先完成手动安装");
    // The Claude default model wins over the general one, the same choice that is recorded as
    // applied.model later.
    const std::string model = input.claude_models.default_model.empty() ? input.model : input.claude_models.default_model;
    co_return co_await verify_claude_messages(client, c.relay_base_url, std::string(c.key->view()), model);
}

// The held locks of the tool's files, shared with other assistant applications.
Result<std::vector<binding::SharedProviderLock>> lock_tool_files(const std::vector<std::filesystem::path>& paths) {
    // If one lock cannot be had, the vector is destroyed on return and the locks already taken go
    // with it.
    std::vector<binding::SharedProviderLock> locks;
    for (const auto& path : paths) locks.push_back(TRY(binding::acquire_shared_provider_lock(path)));
    return locks;
}

// Takes one tool from rendering to committed settings. It does not undo anything itself: on any
// error it returns, and apply_binding_to_tool restores the files and removes the vault entry.
// Order matters: journal, files, live check, vault entry, settings.
async::Task<Status> write_and_verify_tool_config(app::App& app, const WriteContext& c, const BindingEnv& env) {
    const PendingPreview& held = *c.held;
    // Built as in the preview but with the real key in place of the placeholder.
    binding::ClientWriteInput input =
        build_tool_binding(held.desktop_config, held.request, c.relay_base_url, c.key->view());
    // Gathered before settings change, so the list still holds the relay of the binding about to
    // be replaced.
    if (c.tool == binding::kToolCodex) input.site_relays = co_await codex_site_relays(app);
    const auto paths = binding::tool_config_paths(c.tool);
    const auto labels = binding::tool_target_labels(c.tool);

    // Files: rendered, journaled, written by the writer, read back.
    std::optional<OpenConfigTransaction> journal;
    // The lambda borrows locals of this coroutine, which stays suspended until it finishes. The
    // journal is declared outside because commit needs it after the live check, while the file
    // locks are released when the lambda returns.
    auto written = co_await async::run_blocking(env.blocking, [&]() -> Status {
        auto locks = TRY(lock_tool_files(paths));
        std::vector<RenderedFile> rendered = TRY(render_tool_config_files(c.tool, input));
        clients::Manifest manifest = TRY(clients::load_manifest(*env.clock));
        std::vector<ConfigChange> changes;
        // Each change pairs the content on disk now with the content to be written; an absent file
        // has no old content. Reading happens under the locks, so the pair describes one moment.
        for (std::size_t i = 0; i < rendered.size(); ++i)
            changes.push_back({i == 0 ? labels.first : labels.second, rendered[i].path,
                               TRY(binding::read_client_config_file(rendered[i].path)), rendered[i].content});
        // The manifest is journaled too, since the writers receive it as something they may
        // change.
        changes.push_back(TRY(binding::manifest_change()));
        // The journal must exist before write_files touches anything: from then on the old and new
        // contents are both recorded.
        journal.emplace(TRY(OpenConfigTransaction::begin(settings_path(), changes)));
        reach(env, "journal-written");
        return write_files(c, input, rendered, manifest, *app.vault, env);
    });
    if (!written) co_return written;

    KAVEX_AWAIT_TRY(step1, verify_live(app, c, env, input));
    reach(env, "verified");

    // Stored before the commit, so settings never reach disk naming a vault entry that has not
    // been written yet.
    CO_TRY(vault_put(*app.vault, c.handle, c.key->view()));
    const settings::CredentialRef& credential = held.request.credential_ref;
    if (c.retain && (credential.source == "external" || credential.source == "cli"))
        CO_TRY(account::store_local_credential(*app.vault, credential, *c.key));

    const std::string now = env.clock->rfc3339_utc_now();
    // Taken from the files as they stand after the write and the live check, so later drift can be
    // measured against what was verified.
    auto fingerprint = co_await async::run_blocking(env.blocking, [&c] { return current_connection_fingerprint(c.tool); });
    if (!fingerprint) co_return fail(std::move(fingerprint).error());
    settings::AppliedBinding applied;
    applied.desktop_config = settings::published_config_version({held.backend_url, held.desktop_config});
    if (c.tool == binding::kToolCodex) applied.codex_provider_id = input.provider_id;
    applied.credential_ref = credential;
    applied.claude_models = input.claude_models;
    applied.vault_handle = c.handle;
    applied.model = c.tool == binding::kToolClaude && !input.claude_models.default_model.empty()
                        ? input.claude_models.default_model
                        : held.request.model;
    applied.relay_base_url = c.relay_base_url;
    applied.applied_at = now;
    // Only a binding that passed a live request gets a verification time; an app-only one stays
    // "configured", which verified_tool_model accepts only when its caller allows it.
    if (!c.app_only) applied.verified_at = now;
    applied.verification = c.app_only ? "configured" : "passed";
    applied.configuration_fingerprint = std::move(*fingerprint);

    const std::string settings_key = binding::tool_settings_key(c.tool);
    // The write lock is held from this copy until the commit has ended, so no other change to
    // settings can slip in and be overwritten. Changes go into the copy, and the shared settings
    // take it over only after the commit succeeds.
    auto settings = co_await app.settings.write();
    settings::Settings next = *settings;
    // The key entry of the binding this one replaces, which goes once it is committed.
    std::optional<std::string> replaced;
    // Remembers the old handle only when it differs from the new one; otherwise the cleanup below
    // would delete the key just stored.
    if (auto it = next.agents.find(settings_key); it != next.agents.end() && it->second.applied_binding &&
                                                  it->second.applied_binding->vault_handle != c.handle)
        replaced = it->second.applied_binding->vault_handle;
    // Starts from an empty state, so anything not set below is dropped from the tool's old entry.
    // For Codex the multi-agent choice is carried over first, and a request that sets it then
    // replaces it.
    settings::AgentState state;
    if (auto it = next.agents.find(settings_key); it != next.agents.end() && c.tool == binding::kToolCodex)
        state.codex_multi_agent = it->second.codex_multi_agent;
    if (c.tool == binding::kToolCodex && held.request.codex_multi_agent)
        state.codex_multi_agent = held.request.codex_multi_agent;
    state.model = applied.model;
    state.applied_binding = std::move(applied);
    state.connected = true;
    state.full_access = held.request.full_access;
    if (c.retain) next.configuration_keys.insert_or_assign(settings_key, credential);
    next.agents.insert_or_assign(settings_key, std::move(state));
    const std::string text = settings::settings_file_text(next);
    reach(env, "settings-ready");
    // Commits the settings text through the journal. On failure the shared settings are still the
    // old ones and the replaced key entry has not been touched.
    auto committed = co_await async::run_blocking(env.blocking, [&] { return journal->commit(text); });
    if (!committed) co_return committed;
    *settings = std::move(next);
    // Not dropped now is not lost: the start drops an entry nothing names.
    if (replaced && !replaced->empty() && !settings::settings_name_entry(*settings, *replaced))
        (void)vault_delete(*app.vault, *replaced);
    co_return Status{};
}

}  // namespace

// Lists the relay addresses that count as the site's own: the default, every published line, the
// one in settings and that of the current Codex binding. Empty ones are removed at the end;
// duplicates stay.
async::Task<std::vector<std::string>> codex_site_relays(app::App& app) {
    std::vector<std::string> out;
    {
        // The inner block ends the site lock before the settings lock is requested, so the two are
        // not held together.
        auto site = co_await app.site.read();
        out.push_back(site->relay_base_url);
        for (const LineConfig& line : site->lines) out.push_back(line.base_url);
    }
    auto settings = co_await app.settings.read();
    out.push_back(settings->relay_base_url);
    // A connection mode's binding points at the user's provider or the local
    // proxy: its entry in config.toml is no older release's site connection.
    if (auto it = settings->agents.find(std::string(binding::kToolCodex));
        it != settings->agents.end() && it->second.applied_binding &&
        it->second.applied_binding->codex_provider_id != kModeProviderId)
        out.push_back(it->second.applied_binding->relay_base_url);
    std::erase_if(out, [](const std::string& url) { return url.empty(); });
    co_return out;
}

// Returns a client derived from the shared one but aimed at the given relay; the shared client is
// only read.
async::Task<api::ApiClient> relay_client(app::App& app, std::string_view relay_base_url) {
    auto held = co_await app.api_client.read();
    co_return api::with_relay_base_url(*held, relay_base_url);
}

// Picks the relay in this order: the line asked for by id, the address in settings if it is still
// published, the site default. An unknown id is an error and does not fall back to the default.
Result<std::string> choose_relay_base_url(const SiteConfig& site, const settings::Settings& settings,
                                          const std::optional<std::string>& line_id, bool trailing_slash_tolerant) {
    std::string chosen;
    if (line_id) {
        auto it = std::find_if(site.lines.begin(), site.lines.end(), [&](const LineConfig& l) { return l.id == *line_id; });
        if (it == site.lines.end()) return fail(refusal_error("所选线路已不在已发布配置中", RefusalReason::not_found));
        chosen = it->base_url;
    } else {
        const bool known = std::any_of(site.lines.begin(), site.lines.end(),
                                       [&](const LineConfig& l) { return l.base_url == settings.relay_base_url; });
        chosen = known ? settings.relay_base_url : site.relay_base_url;
    }
    // The first two choices come from the published lines and pass at once, so this really tests
    // the site default. With tolerance on, default "x" matches a line "x/", and the default is
    // returned as spelled.
    const bool listed = std::any_of(site.lines.begin(), site.lines.end(), [&](const LineConfig& l) {
        return trailing_slash_tolerant ? trim_slashes(l.base_url) == trim_slashes(chosen)
                                       : l.base_url == chosen;
    });
    if (!listed)
        return fail(refusal_error(
            trailing_slash_tolerant ? "当前线路不在已发布配置中，请重新选择线路" : "当前线路不在已发布配置中",
            RefusalReason::not_found));
    return chosen;
}

// Validates the request, renders each tool's files without writing them and holds everything apply
// needs under a new id. The digests gathered here are the baseline apply compares with.
async::Task<Result<binding::BindingPreview>> build_agent_config_preview(app::App& app, const BindingEnv& env,
                                                                       ConfigRequest request) {
    KAVEX_AWAIT_TRY(step2, guard_tools(app, request.target_tools));
    CO_TRY(binding::check_multi_agent_target(request.target_tools, request.codex_multi_agent));
    KAVEX_AWAIT_TRY(published, app::current_desktop_config_pair(app));
    if (request.target_tools.empty() || request.target_tools.size() > 2 ||
        trim_unicode_space(request.model).empty())
        co_return fail(refusal_error("请选择目标工具与模型", RefusalReason::input_invalid));
    for (const auto& tool : request.target_tools) CO_TRY(binding::ensure_configurable_tool(tool));
    if (request.target_tools.size() == 2 && request.target_tools[0] == request.target_tools[1])
        co_return fail(refusal_error("目标工具重复", RefusalReason::input_invalid));
    // The policy is kept with the preview, and apply refuses if the key's policy no longer equals
    // it.
    KAVEX_AWAIT_TRY(key_policy, account::check_credential_ref(app, request.credential_ref, request.model, env.token));
    if (request.claude_models) {
        if (trim_unicode_space(request.claude_models->default_model).empty())
            co_return fail(refusal_error("Claude 默认模型不能为空", RefusalReason::input_invalid));
        // Only acceptance matters here: the Claude default model may differ from the general
        // model, so the same key must be allowed to use both.
        KAVEX_AWAIT_TRY(unused, account::check_credential_ref(app, request.credential_ref,
                                                              request.claude_models->default_model, env.token));
    }
    // Settings and site are copied in separate blocks, so no lock is held during the file work
    // that follows.
    settings::Settings settings_copy;
    {
        auto held = co_await app.settings.read();
        settings_copy = *held;
    }
    SiteConfig site_copy;
    {
        auto held = co_await app.site.read();
        site_copy = *held;
    }
    auto relay = choose_relay_base_url(site_copy, settings_copy, request.relay_line_id, true);
    if (!relay) co_return fail(std::move(relay).error());
    // The placeholder stands in for the key, so the preview can be rendered without fetching the
    // secret.
    binding::ClientWriteInput input =
        build_tool_binding(published->second, request, *relay, kPreviewKeyPlaceholder);

    binding::BindingPreview preview;
    PendingPreview pending;
    auto files = co_await async::run_blocking(env.blocking, [&]() -> Status {
        for (const auto& tool : request.target_tools) {
            auto rendered = TRY(render_tool_config_files(tool, input));
            binding::AgentFilesPreview target;
            target.agent = tool;
            for (auto& file : rendered) {
                auto current = TRY(binding::read_client_config_file(file.path));
                target.files.push_back({file.path, render_config_file_display(file.path, current, input),
                                        render_config_file_display(file.path, file.content, input),
                                        !current.has_value()});
                // The digest comes from the same bytes the preview displays, so the user confirms
                // exactly the state that is recorded. A missing file is stored as an empty value
                // and must still be missing on apply.
                pending.digests.insert_or_assign(file.path.string(),
                                                 current ? std::optional(sha256_hex(*current)) : std::nullopt);
            }
            preview.targets.push_back(std::move(target));
        }
        pending.digests.insert_or_assign(manifest_path().string(), TRY(file_digest(manifest_path())));
        return Status{};
    });
    if (!files) co_return fail(std::move(files).error());

    const std::int64_t now = now_unix_seconds(*env.clock);
    preview.desktop_config = settings::published_config_version(*published);
    preview.preview_id = binding::make_unique_suffix(*env.clock);
    preview.credential_ref = request.credential_ref;
    preview.model = request.model;
    preview.relay_base_url = *relay;
    preview.expires_at = format_rfc3339_utc(env.clock->now() + std::chrono::seconds(kPreviewLifetimeSeconds),
                                            UtcStyle::numeric);
    if (codex_app_only(request)) {
        preview.warnings.emplace_back(kCodexAppWarning);
    } else {
        for (auto w : kGeneralWarnings) preview.warnings.emplace_back(w);
    }
    if (has_tool(request, binding::kToolCodex)) {
        // A project's own .codex/config.toml can take over what the binding writes.
        auto project = co_await async::run_blocking(env.blocking, [] {
            auto user = read_restore_target_bytes(codex_config_path());
            return codex::check_codex_project_configs(codex_home(), user ? *user : std::nullopt, false);
        });
        if (!project) preview.warnings.push_back(project.error().message());
    }

    // Moved only now: the preview fields and the warnings above still read the request. The same
    // goes for the published configuration, whose version was taken earlier.
    pending.request = std::move(request);
    pending.backend_url = published->first;
    pending.desktop_config = std::move(published->second);
    pending.relay_base_url = *relay;
    pending.key_policy = std::move(*key_policy);
    pending.expires_at = now + kPreviewLifetimeSeconds;
    auto value = json::to_value(pending);
    if (!value) co_return fail(internal_error(value.error().display()));
    {
        auto held = co_await app.config_previews.lock();
        // Entries that have expired or no longer parse are dropped first. If more than the limit
        // still remain, all are cleared before the new one goes in: with a limit of 4, four
        // survivors become five entries, while five survivors become one.
        std::erase_if(*held, [now](const auto& entry) {
            auto p = json::from_value<PendingPreview>(entry.second);
            return !p || p->expires_at <= now;
        });
        if (held->size() > kHeldPreviewSurvivors) held->clear();
        held->insert_or_assign(preview.preview_id, std::move(*value));
    }
    co_return preview;
}

namespace {

// Starts as failed with no rollback needed, so a path that stops before any write can return it
// with just an error added.
binding::AgentApplyResult fresh_result(std::string_view tool) {
    binding::AgentApplyResult r;
    r.agent = std::string(tool);
    r.status = "failed";
    r.rollback = "not_needed";
    return r;
}

}  // namespace

async::Task<binding::AgentApplyResult> apply_binding_to_tool(app::App& app, const BindingEnv& env,
                                                             std::string_view operation_id, std::string_view tool,
                                                             const std::string& relay_base_url, const SecretString& key,
                                                             const PendingPreview& held, bool retain) {
    binding::AgentApplyResult result = fresh_result(tool);
    const bool app_only = codex_app_only(held.request);
    settings::Settings before;
    {
        auto s = co_await app.settings.read();
        before = *s;
    }
    // Must come before any write: it is what a failure further down is restored from. If it cannot
    // be made, the tool is reported as failed with nothing changed.
    auto point = co_await async::run_blocking(env.blocking, [&] {
        return binding::begin_tool_restore_point(operation_id, tool, binding::tool_config_paths(tool), app_only,
                                                 *env.clock);
    });
    if (!point) {
        result.error = std::move(point).error();
        co_return result;
    }
    result.backup_id = point->backup_id;
    reach(env, "restore-point");

    WriteContext c;
    c.tool = std::string(tool);
    c.relay_base_url = relay_base_url;
    c.key = &key;
    c.held = &held;
    c.app_only = app_only;
    // Includes the operation id, so each apply gets its own entry and the previous binding's key
    // stays in place until the new one is committed. Tool "t" with operation "42" gives
    // "tool-credential-t-42".
    c.handle = "tool-credential-" + std::string(tool) + "-" + std::string(operation_id);
    c.retain = retain;
    c.configuration_written = &result.configuration_written;
    c.diagnostics_report = &result.diagnostics_report;
    auto done = co_await write_and_verify_tool_config(app, c, env);
    if (done) {
        result.status = "success";
        // An app-only binding succeeds without being verified, as no request was sent.
        result.verified = !app_only;
        result.applied_config = settings::published_config_version({held.backend_url, held.desktop_config});
        co_return result;
    }

    KavexError error = hide_key(std::move(done).error(), key.view());
    // Read after hide_key has run, so the report comes from the error with the key already hidden.
    if (const json::Value* report = error.param("diagnostics_report"); report && report->is_string())
        result.diagnostics_report = std::string(report->as_str());
    // Runs for every failure of the write, even one that stopped before a file was touched. If the
    // restore itself fails, its message is attached to the original error instead of replacing it.
    auto restored = co_await async::run_blocking(env.blocking, [&] { return binding::restore_tool_restore_point(*point); });
    if (restored) {
        result.rollback = "restored";
        result.configuration_written = false;
        auto s = co_await app.settings.write();
        *s = std::move(before);
    } else {
        result.rollback = "failed";
        error.with_param("restore_error", json::Value(restored.error().message()));
    }
    result.error = std::move(error);
    (void)vault_delete(*app.vault, c.handle);
    co_return result;
}

namespace {

// Makes the key the device's default; on failure everything goes back.
async::Task<Status> make_default_key(app::App& app, const settings::CredentialRef& credential, const SecretString& key,
                                     KavexError* restore_failures) {
    // The old key is read first, as it is needed to undo the store. No previous key means that
    // undoing deletes the new one.
    auto previous = app::read_cli_key(app);
    settings::Settings copy;
    {
        auto s = co_await app.settings.read();
        copy = *s;
    }
    // The key store comes first and settings second; outcome carries the first failure of either
    // to the undo below.
    Status outcome = app::store_cli_key(app, key.view());
    if (outcome) {
        auto s = co_await app.settings.write();
        s->cli_key_id = credential.id;
        s->cli_key_masked = mask_secret(key.view());
        s->cli_key_source = credential.source;
        s->cli_key_issuer = credential.issuer;
        s->cli_key_subject = credential.subject.empty() ? std::nullopt : std::optional(credential.subject);
        outcome = settings::save_settings(*s);
    }
    if (outcome) co_return outcome;
    KavexError error = std::move(outcome).error();
    auto vault_back = previous ? app::store_cli_key(app, previous->view()) : app::delete_cli_key(app);
    if (!vault_back) error.with_param("default_restore_error", json::Value(vault_back.error().message()));
    {
        auto s = co_await app.settings.write();
        // Puts back only the five default-key fields, so changes made to other settings in the
        // meantime survive. They are saved again because the failed attempt had already altered
        // the shared copy.
        s->cli_key_id = copy.cli_key_id;
        s->cli_key_masked = copy.cli_key_masked;
        s->cli_key_source = copy.cli_key_source;
        s->cli_key_issuer = copy.cli_key_issuer;
        s->cli_key_subject = copy.cli_key_subject;
        if (auto saved = settings::save_settings(*s); !saved)
            error.with_param("default_settings_restore_error", json::Value(saved.error().message()));
    }
    *restore_failures = std::move(error);
    co_return fail(*restore_failures);
}

}  // namespace

// Carries out a held preview. Everything that can refuse the whole operation is checked before the
// first write; after that, results are reported per tool and one tool's failure leaves the others'
// outcome alone.
async::Task<Result<binding::ApplyResult>> apply_previewed_agent_config(app::App& app, const BindingEnv& env,
                                                                      std::string preview_id,
                                                                      std::optional<PreVerified> pre_verified) {
    std::optional<PendingPreview> taken;
    {
        // The entry is removed under the lock before any check, so an id works once: a second call
        // with it, or a retry after a later refusal, needs a new preview.
        auto held = co_await app.config_previews.lock();
        auto it = held->find(preview_id);
        if (it != held->end()) {
            auto p = json::from_value<PendingPreview>(it->second);
            held->erase(it);
            if (p) taken = std::move(*p);
        }
    }
    if (!taken) co_return fail(refusal_error("预览已失效，请重新预览并确认", RefusalReason::changed_meanwhile));
    const PendingPreview& held = *taken;
    const ConfigRequest& request = held.request;
    KAVEX_AWAIT_TRY(step3, guard_tools(app, request.target_tools));
    // The expiry second itself is already too late: with an expiry of 1000, 999 passes and 1000 is
    // refused.
    if (now_unix_seconds(*env.clock) >= held.expires_at)
        co_return fail(refusal_error("预览已过期，请重新确认", RefusalReason::changed_meanwhile));
    KAVEX_AWAIT_TRY(published, app::current_desktop_config_pair(app));
    if (published->first != held.backend_url || !(published->second == held.desktop_config))
        co_return fail(ErrorCode::DESKTOP_CONFIG_CHANGED, "平台配置版本已改变，请重新预览");
    // Used twice, before and after the network calls below, because those can take long enough for
    // the files to change.
    auto unchanged = [&](std::string_view message) -> async::Task<Status> {
        auto now = co_await async::run_blocking(env.blocking, [&] { return read_digests(held.digests); });
        if (!now) co_return fail(std::move(now).error());
        if (*now != held.digests) co_return fail(refusal_error(message, RefusalReason::changed_meanwhile));
        co_return Status{};
    };
    KAVEX_AWAIT_TRY(step4, unchanged("配置文件在预览后已改变，请重新预览"));
    KAVEX_AWAIT_TRY(policy, account::check_credential_ref(app, request.credential_ref, request.model, env.token));
    if (*policy != held.key_policy)
        co_return fail(refusal_error("密钥策略已改变，请重新预览", RefusalReason::changed_meanwhile));
    {
        // The exact address must still be published. If the user picked a line by id, that same
        // line must still carry it; another line with the same address does not count.
        auto site = co_await app.site.read();
        const bool still = std::any_of(site->lines.begin(), site->lines.end(), [&](const LineConfig& l) {
            return l.base_url == held.relay_base_url && (!request.relay_line_id || l.id == *request.relay_line_id);
        });
        if (!still) co_return fail(refusal_error("线路配置已改变，请重新预览", RefusalReason::changed_meanwhile));
    }
    KAVEX_AWAIT_TRY(key, account::obtain_user_key_secret(app, request.credential_ref, env.token));

    if (!codex_app_only(request)) {
        api::ApiClient client = co_await relay_client(app, held.relay_base_url);
        // Confirms that the relay lists the model for this key before any file is changed, so a
        // wrong choice costs no rollback. The app-only case skips this block.
        auto models = co_await api::fetch_relay_model_list(client, *key);
        if (!models) co_return fail(hide_key(std::move(models).error(), key->view()));
        auto listed = [&](std::string_view m) { return std::find(models->begin(), models->end(), m) != models->end(); };
        if (!listed(request.model))
            co_return fail(ErrorCode::GROUP_OR_MODEL_UNAVAILABLE, "所选密钥在线路上未返回此模型，请重新选择");
        // An earlier check by the caller counts only if relay, model and key are all the same. It
        // spares the request here; the live check after the write still runs.
        const bool verified = pre_verified && pre_verified->relay_base_url == held.relay_base_url &&
                              pre_verified->model == request.model && pre_verified->key == *key;
        if (has_tool(request, binding::kToolCodex) && !verified) {
            auto checked = co_await api::verify_relay_responses(client, *key, request.model);
            if (!checked) co_return fail(hide_key(std::move(checked).error(), key->view()));
        }
        if (request.claude_models && !listed(request.claude_models->default_model))
            co_return fail(ErrorCode::GROUP_OR_MODEL_UNAVAILABLE, "Claude 默认模型不在所选密钥返回的目录中");
    }
    KAVEX_AWAIT_TRY(step5, unchanged("保存期间配置已改变，请重新预览"));

    binding::ApplyResult result;
    result.operation_id = preview_id;
    for (const auto& tool : request.target_tools) {
        bool changed = false;
        // Each tool is checked once more just before its turn, as the tool before it may have
        // taken a while. Only its own files are compared, not the manifest, which an earlier
        // tool's write may have changed. An unreadable file counts as changed.
        for (const auto& path : binding::tool_config_paths(tool)) {
            auto it = held.digests.find(path.string());
            auto now = co_await async::run_blocking(env.blocking, [&path] { return file_digest(path); });
            if (it == held.digests.end() || !now || *now != it->second) changed = true;
        }
        if (changed) {
            binding::AgentApplyResult r = fresh_result(tool);
            r.error = refusal_error("此工具配置在保存期间已改变，请重新预览", RefusalReason::changed_meanwhile);
            result.targets.push_back(std::move(r));
            continue;
        }
        result.targets.push_back(
            co_await apply_binding_to_tool(app, env, preview_id, tool, held.relay_base_url, *key, held, true));
    }
    // An empty list would satisfy all_of, so it is excluded explicitly.
    const bool all_ok = !result.targets.empty() && std::all_of(result.targets.begin(), result.targets.end(),
                                                                [](const auto& t) { return t.status == "success"; });
    // The key becomes the default only when every tool succeeded. If that step fails, the tools
    // keep their "success" status and the error is placed on the last one.
    if (request.make_default && all_ok) {
        KavexError failure(ErrorCode::INTERNAL, "");
        auto made = co_await make_default_key(app, request.credential_ref, *key, &failure);
        if (made) result.default_updated = true;
        else result.targets.back().error = hide_key(std::move(failure), key->view());
    }
    co_return result;
}

// Prefers the model of the applied binding and falls back to the one in the agent state; no entry
// for the tool gives none.
std::optional<std::string> applied_claude_code_model(const std::map<std::string, settings::AgentState>& agents) {
    auto it = agents.find("claude_code");
    if (it == agents.end()) return std::nullopt;
    if (it->second.applied_binding) return it->second.applied_binding->model;
    return it->second.model;
}

// Gives a model only for a binding that passed the live check. A "configured" one counts solely
// for Codex and when the caller accepts it, so the same state yields none for Claude Code.
std::optional<std::string> verified_tool_model(const std::map<std::string, settings::AgentState>& agents,
                                               bool accept_configured, std::string_view tool) {
    auto it = agents.find(binding::tool_settings_key(tool));
    if (it == agents.end() || !it->second.applied_binding) return std::nullopt;
    const auto& b = *it->second.applied_binding;
    if (b.verification == "passed") return b.model;
    if (tool == binding::kToolCodex && accept_configured && b.verification == "configured") return b.model;
    return std::nullopt;
}

}  // namespace kavex::agents
