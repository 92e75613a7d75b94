#include "codex/inspection.hpp"

#include "codex/auth_json.hpp"
#include "codex/config_plan.hpp"
#include "codex/multi_agent.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::codex {

namespace {

std::optional<std::string> string_at(const toml::Table& t, std::string_view key) {
    const toml::Value* v = t.get_value(key);
    if (v && v->as_string()) return *v->as_string();
    return std::nullopt;
}

// A fresh copy of a string, integer or boolean value; none for other kinds.
std::optional<toml::Value> fresh_scalar(const toml::Table& t, std::string_view key) {
    const toml::Value* v = t.get_value(key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->as_string()) return toml::Value::string(*s);
    if (v->type() == toml::ValueType::Integer) return toml::Value::integer(*v->as_integer());
    if (auto b = v->as_bool()) return toml::Value::boolean(*b);
    return std::nullopt;
}

}  // namespace

ConfigState codex_config_state(const std::optional<std::string>& config_text, std::string_view expected_provider_id,
                               std::string_view expected_relay_url, const std::optional<std::string>& auth_mode) {
    ConfigState state;
    if (!config_text) return state;
    state.exists = true;
    auto doc = toml::parse_document(*config_text);
    if (!doc) {
        state.parse_error = doc.error().message();
        return state;
    }
    const toml::Table& root = doc->root();
    state.model_provider = string_at(root, "model_provider");
    state.model = string_at(root, "model");
    const std::string active = state.model_provider.value_or("openai");
    const toml::Table* providers = root.get_table_like("model_providers");
    if (const toml::Table* entry = providers ? providers->get_table_like(active) : nullptr) {
        state.provider_base_url = string_at(*entry, "base_url");
        auto bearer = string_at(*entry, "experimental_bearer_token");
        auto env_key = string_at(*entry, "env_key");
        state.provider_has_bearer = (bearer && !bearer->empty()) || (env_key && !env_key->empty());
        const toml::Value* requires_auth = entry->get_value("requires_openai_auth");
        state.provider_requires_openai_auth = requires_auth && requires_auth->as_bool() == std::optional<bool>(true);
    }
    const bool expected_active = active == expected_provider_id;
    if (expected_active && state.provider_base_url && state.provider_has_bearer) {
        state.installer_provisioned =
            url::without_api_version(*state.provider_base_url) == url::trim_trailing_slashes(expected_relay_url);
    }
    state.chatgpt_leak_risk = active != "openai" && state.provider_requires_openai_auth && !state.provider_has_bearer &&
                              auth_mode == std::optional<std::string>("chatgpt");
    state.credential_missing =
        expected_active && !state.provider_has_bearer && !state.provider_requires_openai_auth;
    return state;
}

Result<ConfigState> inspect_codex_connection(std::string_view expected_provider_id,
                                             std::string_view expected_relay_url) {
    auto bytes = TRY(read_optional_file(codex_config_path()));
    if (!bytes) return ConfigState{};
    std::optional<std::string> mode;
    if (auto auth = read_codex_auth_json()) mode = auth->auth_mode;
    return codex_config_state(utf8_lossy(*bytes), expected_provider_id, expected_relay_url, mode);
}

std::optional<std::string> codex_connection_projection(std::string_view config_text, std::string_view provider_id) {
    auto source = toml::parse_document(config_text);
    if (!source) return std::nullopt;
    toml::Document out;
    if (!copy_codex_multi_agent(*source, out)) return std::nullopt;
    const toml::Table& root = source->root();
    toml::Table& target = out.root();
    for (std::string_view key : kManagedTopLevelKeys)
        if (auto v = fresh_scalar(root, key)) target.insert(key, toml::Item(std::move(*v)));
    const toml::Table* providers = root.get_table_like("model_providers");
    if (const toml::Table* entry = providers ? providers->get_table_like(provider_id) : nullptr) {
        toml::Table copy;
        for (std::string_view key : {"name", "base_url", "wire_api", "requires_openai_auth"})
            if (auto v = fresh_scalar(*entry, key)) copy.insert(key, toml::Item(std::move(*v)));
        if (!copy.empty()) {
            toml::Table mp;
            mp.set_implicit(true);
            mp.insert(provider_id, toml::Item(std::move(copy)));
            target.insert("model_providers", toml::Item(std::move(mp)));
        }
    }
    if (const toml::Table* windows = root.get_table_like("windows")) {
        if (auto v = fresh_scalar(*windows, "sandbox")) {
            toml::Table w;
            w.insert("sandbox", toml::Item(std::move(*v)));
            target.insert("windows", toml::Item(std::move(w)));
        }
    }
    return out.render();
}

}  // namespace kavex::codex
