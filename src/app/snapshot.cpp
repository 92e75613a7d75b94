/*
 * Gathers the application state the front end shows and answers a few read-only questions about
 * the App. The snapshot comes in two stages: blocking vault reads give a small set of facts, then
 * a coroutine adds settings, status, discovery and site, copying them out of one lock at a time.
 * The result therefore joins successive moments, not one frozen state. The other queries copy what
 * they need from the settings first, then wait on a cache, a file or the site.
 */
#include "app/snapshot.hpp"

#include <algorithm>

#include "api/platform_client.hpp"
#include "auth/session.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"

namespace kavex::app {

namespace {

// Compares whole strings with their letter case, so "Keys.Read" does not satisfy "keys.read".
bool contains(const std::vector<std::string>& list, std::string_view wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

// Steps 4 and 6 of the snapshot: what the vault tells.
struct VaultFacts {
    std::optional<auth::Session> session;
    bool has_cli_key = false;
};

// Synchronous and free of App locks, so build_snapshot can run it on the blocking pool.
VaultFacts read_vault_facts(const Vault& vault) {
    VaultFacts f;
    f.session = auth::read_stored_oidc_session(vault);
    auto cli = vault_get(vault, "cli-key");
    // A failed read and an absent entry both come out as false; a vault error does not fail the
    // snapshot.
    f.has_cli_key = cli && cli->has_value();
    return f;
}

async::Task<Snapshot> assemble(App& app, VaultFacts facts) {
    Snapshot s;
    // 1. Settings, copied out of their lock.
    {
        auto g = co_await app.settings.read();
        s.settings = *g;
    }
    // 2. Status: from the cache when it is free, else the last stored one.
    if (auto cache = app.desktop_config.try_lock()) {
        s.desktop_config = settings::desktop_config_status(**cache);
    } else {
        auto g = co_await app.desktop_config_status.read();
        s.desktop_config = *g;
    }
    // 3. A settings issuer of another backend shows that backend, unavailable.
    auto backend = api::desktop_config_url(s.settings.issuer);
    // An issuer that gives no URL also lands here, and is shown with an empty backend URL.
    if (!backend || *backend != s.desktop_config.backend_url)
        s.desktop_config = backend_changed_status(backend ? *backend : std::string());
    // 4-6. Session, discovery and the vault facts.
    std::optional<Discovery> discovery;
    {
        auto g = co_await app.discovery.read();
        discovery = *g;
    }
    // Signed in means that a stored session was read; no request confirms it here.
    s.signed_in = facts.session.has_value();
    if (facts.session) {
        s.username = facts.session->username;
        s.account_subject = facts.session->sub;
        s.display_name = facts.session->display_name;
        s.user_key_read_available = contains(facts.session->scopes, "keys.read");
        s.user_key_write_available = contains(facts.session->scopes, "keys.write");
    }
    s.vault_backend = std::string(app.vault->backend_label());
    s.has_cli_key = facts.has_cli_key;
    // False until a discovery document is held, whatever scopes the session has.
    s.key_minting_available = discovery && auth::advertises_keys_write(*discovery);
    // 7. Site.
    {
        auto g = co_await app.site.read();
        s.site = *g;
    }
    co_return s;
}

}  // namespace

settings::DesktopConfigStatus backend_changed_status(std::string backend_url) {
    settings::DesktopConfigStatus st;
    st.backend_url = std::move(backend_url);
    st.status = "unavailable";
    st.error = new_error(ErrorCode::DESKTOP_CONFIG_UNAVAILABLE,
                         "desktop configuration backend has changed; refresh it first");
    return st;
}

async::Task<Snapshot> build_snapshot(App& app, async::asio::thread_pool& blocking) {
    // A plain pointer (the caller keeps the App): g++ 12 destroys a temporary
    // of a co_await expression twice, which a captured shared_ptr does not survive.
    const Vault* vault = app.vault.get();
    VaultFacts facts = co_await async::run_blocking(blocking, [vault] { return read_vault_facts(*vault); });
    co_return co_await assemble(app, std::move(facts));
}

Snapshot build_snapshot_blocking(App& app) {
    async::asio::io_context ctx;
    std::optional<Snapshot> out;
    // The lambda captures nothing and takes references as parameters: parameters live in the
    // coroutine frame, while captures would die with the temporary lambda before ctx.run() resumes
    // it.
    async::asio::co_spawn(
        ctx,
        [](App& app, std::optional<Snapshot>& out) -> async::Task<void> {
            out = co_await assemble(app, read_vault_facts(*app.vault));
        }(app, out),
        async::asio::detached);
    // Runs the coroutine on the calling thread, vault reads included, and returns once it has
    // filled the result.
    ctx.run();
    return std::move(*out);
}

std::string snapshot_to_json(const Snapshot& snapshot) { return json::to_compact(snapshot).value(); }

async::Task<Result<settings::PublishedDesktopConfig>> current_desktop_config(App& app) {
    auto pair = co_await current_desktop_config_pair(app);
    if (!pair) co_return std::unexpected(std::move(pair).error());
    co_return std::move(pair->second);
}

async::Task<Result<settings::PublishedConfigPair>> current_desktop_config_pair(App& app) {
    std::string issuer;
    {
        // The issuer is copied so that the settings lock is free again before the wait for the
        // cache, which a refresh may hold for long.
        auto g = co_await app.settings.read();
        issuer = g->issuer;
    }
    auto backend = api::desktop_config_url(issuer);
    if (!backend) co_return std::unexpected(std::move(backend).error());
    // Unlike the snapshot, this waits for the cache, because the answer has to come from it.
    auto cache = co_await app.desktop_config.lock();
    co_return settings::published_desktop_config(*cache, *backend);
}

bool claude_models_eq(const settings::ClaudeModels& a, const settings::ClaudeModels& b) {
    return a.default_model == b.default_model && a.opus == b.opus && a.sonnet == b.sonnet && a.haiku == b.haiku;
}

bool desktop_config_eq(const settings::DesktopConfig& a, const settings::DesktopConfig& b) { return a == b; }

}  // namespace kavex::app

namespace kavex::app {

std::optional<std::string> provider_from_manifest(const json::Value& manifest) {
    constexpr std::string_view prefix = "model_providers.";
    const auto* entries = manifest["files"]["codex_config"]["prior_values"].if_array();
    if (!entries) return std::nullopt;
    // The first key that names a provider decides, unless a later key also
    // starts with the prefix; a bare prefix before it names nothing.
    std::optional<std::string> found;
    for (const auto& entry : *entries) {
        std::string_view key = entry["key"].as_str();
        if (!key.starts_with(prefix)) continue;
        if (found) return std::nullopt;
        // "model_providers.kavex" gives "kavex"; a key of just the 16 prefix characters leaves
        // nothing to take.
        if (key.size() > prefix.size()) found = std::string(key.substr(prefix.size()));
    }
    return found;
}

async::Task<Result<std::string>> inspect_codex_provider_config(App& app, async::asio::thread_pool& blocking) {
    // A copy, so that no settings lock is held while the manifest is read.
    std::optional<settings::AgentState> codex;
    {
        auto g = co_await app.settings.read();
        if (auto it = g->agents.find("codex"); it != g->agents.end()) codex = it->second;
    }
    if (codex && codex->applied_binding && codex->applied_binding->codex_provider_id)
        co_return *codex->applied_binding->codex_provider_id;

    // The agents' manifest: missing or unparsable reads as empty.
    auto manifest = co_await async::run_blocking(blocking, []() -> Result<std::optional<std::string>> {
        return read_optional_file(data_dir() / "manifest.json");
    });
    if (!manifest) co_return std::unexpected(std::move(manifest).error());
    if (*manifest) {
        // Text that does not parse, or that decides no provider, falls through to the site's id.
        if (auto parsed = json::parse_json_value(**manifest))
            if (auto id = provider_from_manifest(*parsed)) co_return *id;
    }
    if (codex && (codex->applied_binding || codex->connected)) co_return site_config().codex_provider_id;
    auto site = co_await app.site.read();
    co_return site->codex_provider_id;
}

}  // namespace kavex::app
