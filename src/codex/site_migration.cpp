#include "codex/site_migration.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavex::codex {

namespace {

constexpr std::array<std::string_view, 10> kModelKeys{
    "model",         "review_model",         "model_reasoning_effort",         "model_reasoning_summary",
    "model_verbosity", "model_context_window", "model_auto_compact_token_limit", "model_supports_reasoning_summaries",
    "model_catalog_json", "service_tier"};
constexpr std::array<std::string_view, 4> kBuiltInProviders{"openai", "ollama", "lmstudio", "amazon-bedrock"};
constexpr std::array<std::string_view, 7> kOfficialRedefinitions{
    "env_key", "experimental_bearer_token", "auth", "http_headers", "env_http_headers", "query_params",
    "model_catalog_url"};
constexpr std::array<std::string_view, 7> kDestinationRemovals{
    "env_key", "env_key_instructions", "auth", "http_headers", "env_http_headers", "query_params", "model_catalog_url"};

constexpr std::string_view kInvalidToml = "Codex config.toml is invalid TOML; no changes were made";

KavexError ambiguous(std::string_view message) { return ambiguous_error(std::string(message)); }

bool is_built_in(std::string_view id) {
    return std::find(kBuiltInProviders.begin(), kBuiltInProviders.end(), id) != kBuiltInProviders.end();
}

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

const std::string* string_of(const toml::Item* item) {
    const toml::Value* v = item ? item->as_value() : nullptr;
    return v ? v->as_string() : nullptr;
}

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// An https origin with a host and nothing else (a path of "/" at most).
bool bare_https_origin(const url::Url& u) {
    return u.scheme() == "https" && u.has_host() && !u.has_credentials() && !u.query() && !u.fragment() &&
           (u.path().empty() || u.path() == "/");
}

bool official_host(std::string_view host) {
    return std::find(kChatGptHosts.begin(), kChatGptHosts.end(), host) != kChatGptHosts.end() ||
           std::find(kOpenAiApiHosts.begin(), kOpenAiApiHosts.end(), host) != kOpenAiApiHosts.end();
}

Result<toml::Document> parse(std::string_view text) {
    auto doc = toml::parse_document(text);
    if (!doc) return fail(ambiguous(kInvalidToml));
    return std::move(*doc);
}

void set_text(toml::Table& table, std::string_view key, std::string_view text) {
    table.set_keeping_decor(key, toml::Value::string(text));
}

void set_codex_model_keys(toml::Table& table, bool official, const binding::ClientWriteInput* input,
                          OfficialModelLines lines = OfficialModelLines::Removed) {
    for (std::string_view key : kModelKeys) {
        const bool kept = official ? lines == OfficialModelLines::Kept
                                   : key == "model" || (key == "model_reasoning_effort" && input->model_reasoning_effort) ||
                                         (key == "service_tier" && input->service_tier);
        if (!kept) table.remove(key);
    }
    if (official) {
        set_text(table, "model_provider", "openai");
        set_text(table, "preferred_auth_method", "chatgpt");
        if (table.contains("forced_login_method")) set_text(table, "forced_login_method", "chatgpt");
        return;
    }
    set_text(table, "model_provider", input->provider_id);
    set_text(table, "model", input->model);
    set_text(table, "preferred_auth_method", "apikey");
    table.remove("forced_login_method");
    if (input->model_reasoning_effort) set_text(table, "model_reasoning_effort", *input->model_reasoning_effort);
    if (input->service_tier) set_text(table, "service_tier", *input->service_tier);
}

Status ensure_respect_system_proxy(toml::Table& table) {
    if (!table.contains("features")) table.insert("features", toml::Item(toml::Value::inline_table()));
    toml::Table* features = table.get_table_like("features");
    if (!features) return fail(ambiguous("Codex features is not a table; no changes were made"));
    if (const toml::Item* flag = features->get("respect_system_proxy")) {
        const toml::Value* v = flag->as_value();
        if (!v || !v->as_bool()) return fail(ambiguous("Codex features.respect_system_proxy must be a boolean; no changes were made"));
    }
    features->set_keeping_decor("respect_system_proxy", toml::Value::boolean(true));
    return {};
}

Status apply_codex_route_settings(toml::Document& doc, const std::optional<std::string>& profile, bool official,
                                  const binding::ClientWriteInput* input,
                                  OfficialModelLines lines = OfficialModelLines::Removed) {
    toml::Table& root = doc.root();
    TRY(check_route_overrides(root, official));
    if (profile) {
        toml::Table& active = *root.get_table_like("profiles")->get_table_like(*profile);
        TRY(check_route_overrides(active, official));
        set_codex_model_keys(active, official, input, lines);
        if (official) TRY(ensure_respect_system_proxy(active));
    }
    set_codex_model_keys(root, official, input, lines);
    if (official) TRY(ensure_respect_system_proxy(root));
    return {};
}

// Takes out the routing keys that point at a relay; whether any went.
bool remove_relay_route_overrides(toml::Table& table, const std::vector<url::Origin>& relays) {
    bool removed = false;
    for (auto [key, realtime] : {std::pair{"openai_base_url", false}, std::pair{"chatgpt_base_url", false},
                                 std::pair{"experimental_realtime_ws_base_url", true}}) {
        if (points_at_relay_origin(table.get(key), relays, realtime)) {
            table.remove(key);
            removed = true;
        }
    }
    return removed;
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

KavexError migration_blocked_error(std::string_view name) {
    return KavexError(ErrorCode::OFFICIAL_AUTH_FALLBACK_REFUSED,
                      "Codex migration is blocked by an incompatible " + std::string(name) + " override");
}

bool is_official_openai_url(std::string_view text, bool chatgpt) {
    auto u = url::parse(text);
    if (!u || u->scheme() != "https" || !u->username().empty() || !u->password().empty() ||
        u->port_or_known_default() != std::optional<std::uint16_t>(443) || u->query() || u->fragment())
        return false;
    const std::string path = without_trailing_slashes(u->path());
    if (chatgpt)
        return std::find(kChatGptHosts.begin(), kChatGptHosts.end(), u->host()) != kChatGptHosts.end() &&
               (path.empty() || path == "/backend-api");
    return std::find(kOpenAiApiHosts.begin(), kOpenAiApiHosts.end(), u->host()) != kOpenAiApiHosts.end() &&
           path == "/v1";
}

bool points_at_relay_origin(const toml::Item* item, const std::vector<url::Origin>& relays, bool realtime) {
    const std::string* text = string_of(item);
    if (!text) return false;
    auto u = url::parse(*text);
    if (!u) return false;
    url::Origin origin = u->origin();
    if (realtime && u->scheme() == "wss") {
        // Both schemes imply port 443: the origin is the https twin's.
        origin.scheme = "https";
    } else if (u->scheme() != "https") {
        return false;
    }
    return std::any_of(relays.begin(), relays.end(), [&](const url::Origin& r) { return r.same_origin(origin); });
}

Result<std::optional<std::string>> resolve_active_profile(const toml::Document& doc) {
    const toml::Table& root = doc.root();
    const toml::Item* profile = root.get("profile");
    if (!profile) return std::optional<std::string>();
    const std::string* name = string_of(profile);
    if (!name || blank(*name)) return fail(ambiguous("Codex profile must name an existing configuration profile"));
    const toml::Table* profiles = root.get_table_like("profiles");
    const toml::Table* active = profiles ? profiles->get_table_like(*name) : nullptr;
    if (!active) return fail(ambiguous("Codex active profile is missing or external; migrate its configuration first"));
    if (active->contains("model_providers") || active->contains("profile"))
        return fail(ambiguous("Codex active profile contains unsupported routing overrides"));
    return std::optional<std::string>(*name);
}

Status check_route_overrides(const toml::Table& table, bool official_target) {
    if (const toml::Item* chatgpt = table.get("chatgpt_base_url")) {
        const std::string* text = string_of(chatgpt);
        if (!text || !is_official_openai_url(*text, true)) return fail(migration_blocked_error("chatgpt_base_url"));
    }
    if (official_target)
        if (const toml::Item* api = table.get("openai_base_url")) {
            const std::string* text = string_of(api);
            if (!text || !is_official_openai_url(*text, false)) return fail(migration_blocked_error("openai_base_url"));
        }
    if (table.contains("experimental_realtime_ws_base_url"))
        return fail(migration_blocked_error("experimental_realtime_ws_base_url"));
    return {};
}

Status check_official_provider_entry(const toml::Document& doc) {
    const toml::Item* providers = doc.root().get("model_providers");
    if (!providers) return {};
    const toml::Table* table = providers->as_table_like();
    if (!table) return fail(ambiguous("Codex model_providers is not a table"));
    const toml::Item* openai = table->get("openai");
    if (!openai) return {};
    const toml::Table* entry = openai->as_table_like();
    if (!entry) return fail(ambiguous("Codex openai provider is not a table"));
    for (std::string_view key : kOfficialRedefinitions)
        if (entry->contains(key)) return fail(migration_blocked_error("model_providers.openai." + std::string(key)));
    if (const toml::Item* base = entry->get("base_url")) {
        const std::string* text = string_of(base);
        if (!text || !is_official_openai_url(*text, false))
            return fail(migration_blocked_error("model_providers.openai.base_url"));
    }
    if (const toml::Item* auth = entry->get("requires_openai_auth")) {
        const toml::Value* v = auth->as_value();
        if (!v || v->as_bool() != std::optional<bool>(true))
            return fail(migration_blocked_error("model_providers.openai.requires_openai_auth"));
    }
    if (const toml::Item* wire = entry->get("wire_api")) {
        const std::string* text = string_of(wire);
        if (!text || *text != "responses") return fail(migration_blocked_error("model_providers.openai.wire_api"));
    }
    return {};
}

Status read_codex_env_overrides(bool official_target, const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [raw_name, value] : env) {
        if (blank(value)) continue;
        const std::string name = ascii_upper(raw_name);
        const bool blocked =
            name == "CODEX_PROFILE" || (official_target && (name == "CODEX_API_KEY" || name == "OPENAI_API_KEY")) ||
            (official_target && name == "OPENAI_BASE_URL" && !is_official_openai_url(value, false)) ||
            ((name == "CHATGPT_BASE_URL" || name == "CODEX_CHATGPT_BASE_URL") && !is_official_openai_url(value, true));
        if (blocked) return fail(migration_blocked_error(name));
    }
    return {};
}

Result<std::string> plan_codex_site_migration(std::string_view config_text, const binding::ClientWriteInput& input) {
    if (blank(input.provider_id) || is_built_in(input.provider_id) || blank(input.api_key) || blank(input.model))
        return fail(ambiguous("Codex site migration requires a non-built-in provider, verified key, and model"));
    auto relay = url::parse(input.relay_base_url);
    if (!relay || !bare_https_origin(*relay)) return fail(ambiguous("Codex site relay must be an HTTPS origin"));
    toml::Document doc = TRY(parse(config_text));
    const auto profile = TRY(resolve_active_profile(doc));
    TRY(apply_codex_route_settings(doc, profile, false, &input));
    toml::Table& root = doc.root();
    if (!root.contains("model_providers")) {
        toml::Table providers;
        providers.set_implicit(true);
        root.insert("model_providers", toml::Item(std::move(providers)));
    }
    toml::Table* providers = root.get_table_like("model_providers");
    if (!providers) return fail(ambiguous("Codex model_providers is not a table"));
    if (!providers->contains(input.provider_id))
        providers->insert(input.provider_id, providers->is_inline() ? toml::Item(toml::Value::inline_table())
                                                                    : toml::Item(toml::Table()));
    toml::Table* entry = providers->get_table_like(input.provider_id);
    if (!entry) return fail(ambiguous("Codex destination provider is not a table"));
    for (std::string_view key : kDestinationRemovals) entry->remove(key);
    set_text(*entry, "name", input.provider_name);
    set_text(*entry, "base_url", without_trailing_slashes(input.relay_base_url) + "/v1");
    set_text(*entry, "wire_api", "responses");
    entry->set_keeping_decor("supports_websockets", toml::Value::boolean(true));
    set_text(*entry, "experimental_bearer_token", input.api_key);
    entry->set_keeping_decor("requires_openai_auth", toml::Value::boolean(false));
    return doc.render();
}

Result<std::string> check_codex_site_cleanup(std::string_view config_text, std::string_view site_provider_id,
                                             const std::vector<std::string>& relay_urls) {
    if (blank(site_provider_id) || is_built_in(site_provider_id))
        return fail(ambiguous("Codex cleanup requires a non-built-in site provider id"));
    std::vector<url::Origin> relays;
    for (const std::string& text : relay_urls) {
        auto u = url::parse(text);
        if (!u) return fail(ambiguous("Codex cleanup relay must be an HTTPS origin"));
        if (!bare_https_origin(*u) || official_host(u->host()))
            return fail(ambiguous("Codex cleanup relay must be a non-official HTTPS origin"));
        url::Origin origin = u->origin();
        if (std::none_of(relays.begin(), relays.end(), [&](const url::Origin& o) { return o.same_origin(origin); }))
            relays.push_back(std::move(origin));
    }
    toml::Document doc = TRY(parse(config_text));
    TRY(resolve_active_profile(doc));
    toml::Table& root = doc.root();

    std::vector<std::string> removal{std::string(site_provider_id)};
    if (const toml::Item* item = root.get("model_providers")) {
        toml::Table* providers = root.get_table_like("model_providers");
        if (!providers || !item->is_table_like()) return fail(ambiguous("Codex model_providers is not a table"));
        for (std::size_t i = 0; i < providers->size(); ++i) {
            const toml::Table* entry = providers->item_at(i).as_table_like();
            if (entry && points_at_relay_origin(entry->get("base_url"), relays, false) &&
                !listed(removal, providers->key_at(i)))
                removal.push_back(providers->key_at(i));
        }
        for (const std::string& key : removal) providers->remove(key);
    }

    const std::string* top = string_of(root.get("model_provider"));
    const std::string top_provider = top ? *top : "openai";
    const bool top_route_removed = remove_relay_route_overrides(root, relays);

    if (const toml::Item* item = root.get("profiles")) {
        toml::Table* profiles = root.get_table_like("profiles");
        if (!profiles || !item->is_table_like()) return fail(ambiguous("Codex profiles is not a table"));
        for (std::size_t i = 0; i < profiles->size(); ++i) {
            toml::Table* profile = profiles->item_at(i).as_table_like();
            if (!profile) return fail(ambiguous("Codex profile is not a table"));
            const std::string* own = string_of(profile->get("model_provider"));
            const std::string provider = own ? *own : top_provider;
            const bool affected = listed(removal, provider) || (!own && top_provider == "openai" && top_route_removed);
            const bool route_removed = remove_relay_route_overrides(*profile, relays);
            if (!affected && !(provider == "openai" && route_removed)) continue;
            if (profile->contains("model_providers") || profile->contains("profile"))
                return fail(ambiguous("Codex site profile contains unsupported routing overrides"));
            TRY(check_route_overrides(*profile, true));
            set_codex_model_keys(*profile, true, nullptr);
            TRY(ensure_respect_system_proxy(*profile));
        }
    }
    return inspect_codex_openai_provider(doc.render());
}

Result<std::string> inspect_codex_openai_provider(std::string_view config_text, OfficialModelLines lines) {
    toml::Document doc = TRY(parse(config_text));
    const auto profile = TRY(resolve_active_profile(doc));
    TRY(check_official_provider_entry(doc));
    TRY(apply_codex_route_settings(doc, profile, true, nullptr, lines));
    return doc.render();
}

std::vector<RouteSetting> official_switch_settings(std::string_view before, std::string_view after) {
    std::vector<RouteSetting> out;
    auto old_doc = toml::parse_document(before);
    auto new_doc = toml::parse_document(after);
    if (!old_doc || !new_doc) return out;
    std::vector<std::pair<std::string, std::string>> places{{"", ""}};
    if (auto profile = resolve_active_profile(*new_doc); profile && *profile)
        places.emplace_back("profiles." + **profile + ".", **profile);
    auto table_of = [](toml::Document& doc, std::string_view profile) -> const toml::Table* {
        if (profile.empty()) return &doc.root();
        const toml::Table* profiles = doc.root().get_table_like("profiles");
        return profiles ? profiles->get_table_like(profile) : nullptr;
    };
    auto shown = [](const toml::Table* table, std::string_view key) -> std::optional<std::string> {
        const toml::Table* in = table;
        std::string_view name = key;
        if (key.starts_with("features.")) {
            in = table ? table->get_table_like("features") : nullptr;
            name = key.substr(9);
        }
        const toml::Item* item = in ? in->get(name) : nullptr;
        const toml::Value* value = item ? item->as_value() : nullptr;
        if (!value) return std::nullopt;
        // The value as written, without the comment that follows it.
        if (!value->repr().empty()) return std::string(value->repr());
        return std::string(trim_unicode_space(value->render()));
    };
    std::vector<std::string_view> keys{"model_provider", "preferred_auth_method", "forced_login_method",
                                       "features.respect_system_proxy"};
    keys.insert(keys.end(), kModelKeys.begin(), kModelKeys.end());
    for (const auto& [prefix, profile] : places) {
        const toml::Table* was = table_of(*old_doc, profile);
        const toml::Table* will = table_of(*new_doc, profile);
        for (std::string_view key : keys) {
            auto a = shown(was, key), b = shown(will, key);
            if (a || b) out.push_back({prefix + std::string(key), std::move(a), std::move(b)});
        }
    }
    return out;
}

}  // namespace kavex::codex
