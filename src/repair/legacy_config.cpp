#include "repair/legacy_config.hpp"

#include <algorithm>
#include <vector>

#include "core/json/reader.hpp"
#include "core/url.hpp"

namespace kavex::repair {

namespace {

constexpr std::string_view kReservedProviders[] = {"openai", "OpenAI", "ollama", "custom", "lmstudio"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

const std::string* string_at(const toml::Table& table, std::string_view key) {
    const toml::Value* v = table.get_value(key);
    return v ? v->as_string() : nullptr;
}

// The text as a plain value tree (comments and layout do not count).
Result<toml::Document> value_tree(std::string_view text, std::string_view refusal) {
    auto doc = toml::parse_document(text);
    if (!doc) return refuse(refusal);
    return std::move(*doc);
}

// The table-like entry with its "name" set to the route name.
void name_as_route(toml::Item& entry, std::string_view provider) {
    if (toml::Table* t = entry.as_table_like()) t->set_keeping_decor("name", toml::Value::string(legacy_route_name(provider)));
}

Status check_authentication(const toml::Table& entry, const std::optional<std::string>& auth, const SecretString& key) {
    std::optional<bool> requires_auth;
    if (const toml::Value* r = entry.get_value("requires_openai_auth")) requires_auth = r->as_bool();
    const toml::Item* bearer = entry.get("experimental_bearer_token");
    if (bearer && !requires_auth) return refuse(kLegacyAuthDiffers, RefusalReason::connect_first);
    const toml::Value* bearer_value = bearer ? bearer->as_value() : nullptr;
    if (const std::string* token = bearer_value ? bearer_value->as_string() : nullptr) {
        if (*requires_auth || *token != key.view()) return refuse(kLegacyAuthDiffers, RefusalReason::connect_first);
        return {};
    }
    if (requires_auth != std::optional<bool>(true)) return refuse(kLegacyAuthDiffers, RefusalReason::connect_first);
    // The older form: the key in auth.json, with no ChatGPT login beside it.
    if (!auth) return refuse(kLegacyAuthMissing, RefusalReason::connect_first);
    auto parsed = json::parse_json_value(*auth);
    if (!parsed) return refuse(kLegacyAuthUnreadable, RefusalReason::connect_first);
    const json::Value* tokens = parsed->get("tokens");
    const json::Value* mode = parsed->get("auth_mode");
    const json::Value* stored = parsed->get("OPENAI_API_KEY");
    const bool no_tokens = !tokens || tokens->is_null();
    const bool api_mode = !mode || !mode->is_string() || mode->as_str() == "apikey";
    const bool same_key = stored && stored->is_string() && stored->as_str() == key.view();
    if (!no_tokens || !api_mode || !same_key) return refuse(kLegacyAuthFileDiffers, RefusalReason::connect_first);
    return {};
}

// An existing "custom" entry may be replaced only when it is ours or points nowhere but the official API.
Status check_existing_custom(const toml::Item& custom, const LegacyRepairContext& context) {
    if (is_legacy_route_for(custom, context.provider)) return {};
    const toml::Table* t = custom.as_table_like();
    const std::string* base = t ? string_at(*t, "base_url") : nullptr;
    const std::string_view trimmed = url::trim_trailing_slashes(base ? std::string_view(*base) : std::string_view());
    if (!trimmed.empty() && trimmed != kOfficialApiBase) return refuse(kLegacyCustomIsUsers, RefusalReason::not_ours);
    const std::string* token = t ? string_at(*t, "experimental_bearer_token") : nullptr;
    if (token && *token != context.api_key.view()) return refuse(kLegacyCustomOtherKey, RefusalReason::not_ours);
    return {};
}

}  // namespace

std::string legacy_route_name(std::string_view provider) { return std::string(kLegacyRoutePrefix) + std::string(provider); }

bool is_legacy_route_for(const toml::Item& custom, std::string_view provider) {
    if (provider == "custom") return false;
    const toml::Table* t = custom.as_table_like();
    const std::string* name = t ? string_at(*t, "name") : nullptr;
    return name && *name == legacy_route_name(provider);
}

toml::Item legacy_route_entry(const toml::Item& provider_entry, std::string_view provider, const toml::Item* replaced) {
    toml::Item entry = provider_entry;
    if (toml::Table* t = entry.as_table(); t && replaced && replaced->as_table()) t->take_header_decor(*replaced->as_table());
    else if (t) t->drop_header_comments();  // the user's notes above the entry are the entry's, not the alias's
    name_as_route(entry, provider);
    return entry;
}

Result<toml::Document> parse_config_text(std::string_view bytes, std::string_view not_utf8, std::string_view not_toml) {
    if (!json::valid_utf8(bytes)) return refuse(not_utf8);
    while (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    return value_tree(bytes, not_toml);
}

Result<toml::Document> parse_legacy_config(std::string_view bytes) {
    return parse_config_text(bytes, kLegacyConfigNotUtf8, kLegacyConfigNotToml);
}

Result<std::string> normalize_relay_endpoint(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return refuse(kLegacyEndpointInvalid, RefusalReason::connect_first);
    url::Url u = std::move(*parsed);
    if (u.scheme() != "https" || !u.has_host() || u.host() == kOfficialApiHost || u.has_credentials() || u.query() ||
        u.fragment())
        return refuse(kLegacyEndpointNotRelay, RefusalReason::unsupported);
    std::string path(url::trim_trailing_slashes(u.path()));
    if (!path.ends_with("/v1")) path += "/v1";
    if (!u.set_path(path)) return refuse(kLegacyEndpointInvalid, RefusalReason::connect_first);
    return u.href();
}

Result<std::string> plan_legacy_config(std::string_view config, const std::optional<std::string>& auth,
                                       const LegacyRepairContext& context) {
    if (context.api_key.empty() ||
        std::find(std::begin(kReservedProviders), std::end(kReservedProviders), context.provider) !=
            std::end(kReservedProviders))
        return refuse(kLegacyNotConnected, RefusalReason::connect_first);
    toml::Document doc = TRY(parse_legacy_config(config));
    {
        const toml::Table& root = doc.root();
        const std::string* active = string_at(root, "model_provider");
        if (!active || *active != context.provider) return refuse(kLegacyProviderDiffers, RefusalReason::connect_first);
        const toml::Table* providers = root.get_table_like("model_providers");
        const toml::Item* found = providers ? providers->get(context.provider) : nullptr;
        if (!found || !found->is_table_like()) return refuse(kLegacyProviderMissing, RefusalReason::connect_first);
        const toml::Item entry_item = *found;
        const toml::Table& entry = *entry_item.as_table_like();
        const std::string* wire = string_at(entry, "wire_api");
        if (!wire || *wire != "responses") return refuse(kLegacyNotResponses, RefusalReason::unsupported);
        const std::string* base = string_at(entry, "base_url");
        if (!base) return refuse(kLegacyBaseUrlMissing, RefusalReason::connect_first);
        const std::string current = TRY(normalize_relay_endpoint(*base));
        const std::string verified = TRY(normalize_relay_endpoint(context.endpoint));
        if (current != verified) return refuse(kLegacyEndpointDiffers, RefusalReason::connect_first);
        for (std::string_view key : {"env_key", "auth", "env_http_headers"})
            if (entry.contains(key)) return refuse(kLegacyOtherAuth, RefusalReason::unsupported);
        TRY(check_authentication(entry, auth, context.api_key));
        if (const toml::Item* custom = providers->get("custom")) TRY(check_existing_custom(*custom, context));
    }

    // The edit, and proof that it lands on the "custom" entry alone.
    const std::string t0 = doc.render();
    toml::Document expected = TRY(value_tree(t0, kLegacyRenderUnreadable));
    toml::Table& providers = *doc.root().get_table_like("model_providers");
    providers.insert("custom", legacy_route_entry(*providers.get(context.provider), context.provider, providers.get("custom")));
    const std::string t1 = doc.render();
    const toml::Document edited = TRY(value_tree(t1, kLegacyEditUnreadable));
    toml::Table* expected_providers = expected.root().get_table_like("model_providers");
    if (!expected_providers) return refuse(kLegacyProvidersNotTable);
    const toml::Item* expected_entry = expected_providers->get(context.provider);
    if (!expected_entry) return refuse(kLegacyProvidersLackEntry);
    toml::Item named = *expected_entry;
    name_as_route(named, context.provider);
    expected_providers->insert("custom", std::move(named));
    if (!toml::plain_equal(expected.root(), edited.root())) return refuse(kLegacyTableBoundary);

    // A managed entry already current keeps the file's exact bytes.
    const toml::Document unchanged = TRY(value_tree(TRY(parse_legacy_config(config)).render(), kLegacyRenderUnreadable));
    if (toml::plain_equal(unchanged.root(), edited.root())) return std::string(config);
    return t1;
}

Result<bool> has_legacy_route_marker(std::string_view config, const LegacyRepairContext& context) {
    const toml::Document doc = TRY(parse_legacy_config(config));
    const toml::Table* providers = doc.root().get_table_like("model_providers");
    const toml::Table* custom = providers ? providers->get_table_like("custom") : nullptr;
    const std::string* name = custom ? string_at(*custom, "name") : nullptr;
    return name && *name == legacy_route_name(context.provider);
}

void strip_custom_provider(toml::Table& root) {
    if (toml::Table* providers = root.get_table_like("model_providers")) providers->remove("custom");
}

std::optional<std::string> without_route_key(std::string_view config) {
    std::string_view body = config;
    while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    auto doc = toml::parse_document(body);
    if (!doc) return std::nullopt;
    toml::Table& root = doc->root();
    const std::string* named = string_at(root, "model_provider");
    toml::Table* providers = root.get_table_like("model_providers");
    if (!named || !providers) return std::nullopt;
    const std::string active = *named;
    std::vector<std::string> keys;
    auto empty_key = [&](toml::Item* entry) {
        toml::Table* table = entry ? entry->as_table_like() : nullptr;
        const std::string* key = table ? string_at(*table, "experimental_bearer_token") : nullptr;
        if (!key || key->empty()) return;
        keys.push_back(*key);
        table->set_keeping_decor("experimental_bearer_token", toml::Value::string(""));
    };
    empty_key(providers->get(active));
    if (toml::Item* custom = providers->get("custom"); custom && is_legacy_route_for(*custom, active)) empty_key(custom);
    if (keys.empty()) return std::nullopt;
    // A copy of the key in a comment goes too.
    std::string out = doc->render();
    for (const std::string& key : keys)
        for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) out.erase(at, key.size());
    return std::string(config.substr(0, config.size() - body.size())) + out;
}

}  // namespace kavex::repair
