#include "codex/connection_identity.hpp"

#include <algorithm>

#include "codex/toml_view.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::codex {

namespace {

constexpr std::string_view kProviderScopedAuth = "provider-scoped-auth";
constexpr std::array<std::string_view, 4> kLoginKeys{"preferred_auth_method", "forced_login_method",
                                                     "forced_chatgpt_workspace_id", "cli_auth_credentials_store"};
constexpr std::array<std::string_view, 8> kProviderIdentityKeys{
    "base_url", "wire_api", "env_key", "experimental_bearer_token", "requires_openai_auth",
    "http_headers", "env_http_headers", "query_params"};
constexpr std::array<std::string_view, 11> kV1TopKeys{
    "model", "model_provider", "model_reasoning_effort", "service_tier", "preferred_auth_method",
    "forced_login_method", "forced_chatgpt_workspace_id", "cli_auth_credentials_store", "approval_policy",
    "sandbox_mode", "profile"};

std::string canonical_digest(const json::Value& v) { return sha256_hex(json::canonical_text(v)); }

std::string pair_digest(const std::string& a, const std::string& b) {
    json::Array arr{json::Value(a), json::Value(b)};
    return sha256_hex(json::compact_text(json::Value(std::move(arr))));
}

// The login snapshot, or none when auth.json holds no usable global key; the
// outer none means the bytes are not a JSON object.
std::optional<std::optional<json::Value>> login_snapshot(std::string_view bytes) {
    auto parsed = json::parse_json_value(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* key = parsed->get("OPENAI_API_KEY");
    if (!key || !key->is_string() || trim_unicode_space(*key->if_string()).empty())
        return std::optional<json::Value>();
    json::Object snap;
    snap.insert_or_assign("key", *key);
    const json::Value* mode = parsed->get("auth_mode");
    snap.insert_or_assign("mode", mode && !mode->is_null() ? *mode : json::Value("apikey"));
    const json::Value* tokens = parsed->get("tokens");
    snap.insert_or_assign("tokens", tokens ? *tokens : json::Value());
    return std::optional<json::Value>(json::Value(std::move(snap)));
}

bool empty_or_absent(const toml::Table& t, std::string_view key) {
    const toml::Item* item = t.get(key);
    if (!item) return true;
    if (const toml::Table* tt = item->as_table_like()) return tt->empty();
    const toml::Value* v = item->as_value();
    const std::string* s = v ? v->as_string() : nullptr;
    return s && s->empty();
}

std::optional<std::string> config_identity(const CodexTomlView& view) {
    if (!view.profile_ok) return std::nullopt;
    const toml::Item* provider_item = view.lookup("model_provider");
    std::string provider = "openai";
    if (provider_item) {
        const toml::Value* v = provider_item->as_value();
        if (!v || !v->as_string()) return std::nullopt;
        provider = *v->as_string();
    }
    json::Object snap;
    snap.insert_or_assign("model_provider", json::Value(provider));
    for (std::string_view key : kLoginKeys)
        if (const toml::Item* item = view.lookup(key))
            snap.insert_or_assign(std::string(key), toml::to_json(*item, toml::KeyOrder::Sorted));
    if (const toml::Item* entry = view.provider_entry(provider)) {
        const toml::Table* t = entry->as_table_like();
        if (!t) return std::nullopt;
        json::Object active;
        for (std::string_view key : kProviderIdentityKeys)
            if (const toml::Item* item = t->get(key))
                active.insert_or_assign(std::string(key), toml::to_json(*item, toml::KeyOrder::Sorted));
        snap.insert_or_assign("active_provider", json::Value(std::move(active)));
    }
    return "codex-config-v2:" + canonical_digest(json::Value(std::move(snap)));
}

}  // namespace

std::optional<std::string> codex_config_identity(std::string_view config_bytes) {
    auto view = CodexTomlView::read(config_bytes);
    return view ? config_identity(*view) : std::nullopt;
}

std::optional<std::string> codex_config_identity(std::string_view config_bytes, const toml::Document& parsed) {
    if (!json::valid_utf8(config_bytes)) return std::nullopt;
    return config_identity(CodexTomlView::over(parsed));
}

std::optional<std::string> codex_auth_identity(const std::optional<std::string_view>& auth_bytes) {
    if (!auth_bytes) return "codex-auth-v2:" + sha256_hex(kProviderScopedAuth);
    auto snap = login_snapshot(*auth_bytes);
    if (!snap) return std::nullopt;
    if (!*snap) return "codex-auth-v2:" + sha256_hex(kProviderScopedAuth);
    return "codex-auth-v2:" + canonical_digest(**snap);
}

std::optional<std::string> codex_connection_fingerprint(std::string_view config_bytes,
                                                        const std::optional<std::string_view>& auth_bytes) {
    auto config = codex_config_identity(config_bytes);
    auto auth = codex_auth_identity(auth_bytes);
    if (!config || !auth) return std::nullopt;
    return "codex-connection-v2:" + pair_digest(*config, *auth);
}

std::optional<std::string> codex_config_digest_v1(std::string_view config_bytes) {
    auto view = CodexTomlView::read(config_bytes);
    if (!view) return std::nullopt;
    const toml::Table& root = view->doc->root();
    json::Object snap;
    for (std::string_view key : kV1TopKeys)
        if (const toml::Item* item = root.get(key))
            snap.insert_or_assign(std::string(key), toml::to_json(*item, toml::KeyOrder::Sorted));
    if (view->profile_item)
        snap.insert_or_assign("active_profile", toml::to_json(*view->profile_item, toml::KeyOrder::Sorted));
    if (const toml::Item* entry = view->provider_entry(view->effective_provider()))
        snap.insert_or_assign("active_provider", toml::to_json(*entry, toml::KeyOrder::Sorted));
    return sha256_hex(json::compact_text(json::Value(std::move(snap))));
}

std::optional<std::string> codex_auth_digest_v1(std::string_view auth_bytes) {
    auto snap = login_snapshot(auth_bytes);
    if (!snap) return std::nullopt;
    if (!*snap) return sha256_hex(kProviderScopedAuth);
    return sha256_hex(json::compact_text(**snap));
}

std::optional<std::string> codex_connection_fingerprint_v1(std::string_view config_bytes,
                                                           std::string_view auth_bytes) {
    auto config = codex_config_digest_v1(config_bytes);
    auto auth = codex_auth_digest_v1(auth_bytes);
    if (!config || !auth) return std::nullopt;
    return "codex-connection-v1:" + pair_digest(*config, *auth);
}

bool codex_config_uses_relay(std::string_view config_bytes, const std::optional<std::string_view>& auth_bytes,
                             std::string_view provider_id, std::string_view relay_url, std::string_view api_key) {
    while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
    return codex_config_routes_to(config_bytes, auth_bytes, provider_id, std::string(relay_url) + "/v1", api_key);
}

bool codex_config_routes_to(std::string_view config_bytes, const std::optional<std::string_view>& auth_bytes,
                            std::string_view provider_id, std::string_view expected_base_url,
                            std::string_view api_key) {
    if (trim_unicode_space(api_key).empty() || provider_id.empty()) return false;
    auto view = CodexTomlView::read(config_bytes);
    if (!view || !view->profile_ok) return false;
    if (view->effective_provider() != provider_id) return false;
    auto string_or_absent = [&](std::string_view key, std::string_view allowed) {
        const toml::Item* item = view->lookup(key);
        if (!item) return true;
        const toml::Value* v = item->as_value();
        return v && v->as_string() && *v->as_string() == allowed;
    };
    if (!string_or_absent("preferred_auth_method", "apikey") || !string_or_absent("forced_login_method", "api") ||
        view->lookup("forced_chatgpt_workspace_id"))
        return false;
    const toml::Item* entry_item = view->provider_entry(std::string(provider_id));
    const toml::Table* entry = entry_item ? entry_item->as_table_like() : nullptr;
    if (!entry) return false;
    const toml::Value* base = entry->get_value("base_url");
    const toml::Value* wire = entry->get_value("wire_api");
    if (!base || !base->as_string() || !same_base_url(*base->as_string(), expected_base_url)) return false;
    if (!wire || !wire->as_string() || *wire->as_string() != "responses") return false;
    for (std::string_view key : {"env_key", "http_headers", "env_http_headers", "query_params"})
        if (!empty_or_absent(*entry, key)) return false;
    bool requires_auth = false;
    if (const toml::Item* item = entry->get("requires_openai_auth")) {
        const toml::Value* v = item->as_value();
        if (!v || !v->as_bool()) return false;
        requires_auth = *v->as_bool();
    }
    const toml::Item* bearer = entry->get("experimental_bearer_token");
    if (!requires_auth) {
        const toml::Value* v = bearer ? bearer->as_value() : nullptr;
        return v && v->as_string() && *v->as_string() == api_key;
    }
    if (bearer || !string_or_absent("cli_auth_credentials_store", "file") || !auth_bytes) return false;
    auto auth = json::parse_json_value(*auth_bytes);
    if (!auth || !auth->is_object()) return false;
    const json::Value* key = auth->get("OPENAI_API_KEY");
    if (!key || !key->is_string() || *key->if_string() != api_key) return false;
    const json::Value* mode = auth->get("auth_mode");
    if (mode && !mode->is_null() && !(mode->is_string() && *mode->if_string() == "apikey")) return false;
    const json::Value* tokens = auth->get("tokens");
    return !tokens || tokens->is_null();
}

bool same_base_url(std::string_view a, std::string_view b) {
    auto parse = [](std::string_view text) {
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        return url::parse(text);
    };
    auto ua = parse(a);
    auto ub = parse(b);
    if (!ua || !ub) return false;
    if (ua->href() != ub->href()) return false;
    return ua->username().empty() && ua->password().empty() && !ua->query() && !ua->fragment();
}

clients::ConnectionIdentities codex_connection_identities() {
    clients::ConnectionIdentities ids;
    ids.current = [](std::string_view scope, const std::optional<std::string>& content) -> std::optional<std::string> {
        if (scope == "codex_config") return content ? codex_config_identity(*content) : std::nullopt;
        if (scope == "codex_auth")
            return codex_auth_identity(content ? std::optional<std::string_view>(*content) : std::nullopt);
        return std::nullopt;
    };
    ids.older = [](std::string_view scope, const std::optional<std::string>& content) -> std::optional<std::string> {
        if (!content) return std::nullopt;
        if (scope == "codex_config") return codex_config_digest_v1(*content);
        if (scope == "codex_auth") return codex_auth_digest_v1(*content);
        return std::nullopt;
    };
    return ids;
}

std::string resolve_codex_provider_id(const std::optional<settings::AgentState>& codex_state,
                                      const clients::Manifest& manifest, std::string_view compiled_site_provider_id,
                                      std::string_view site_record_provider_id) {
    if (codex_state && codex_state->applied_binding && codex_state->applied_binding->codex_provider_id)
        return *codex_state->applied_binding->codex_provider_id;
    if (auto it = manifest.files.find("codex_config"); it != manifest.files.end()) {
        if (const json::Object* prior = it->second.prior_values.if_object()) {
            std::optional<std::string> found;
            int seen = 0;
            for (const auto& [key, value] : *prior) {
                if (!key.starts_with("model_providers.")) continue;
                if (++seen == 1) found = key.substr(std::string_view("model_providers.").size());
            }
            if (seen == 1 && found && !found->empty()) return *found;
        }
    }
    if (codex_state && (codex_state->applied_binding || codex_state->connected))
        return std::string(compiled_site_provider_id);
    return std::string(site_record_provider_id);
}

}  // namespace kavex::codex
