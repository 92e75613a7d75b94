#include "clients/group_c.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "clients/client_files.hpp"
#include "core/json/reader.hpp"
#include "core/jsonc/document.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kZcodeRestore = "ZCode 供应商配置已变化或仍被引用，已保留现有配置。";
constexpr std::string_view kCopilotEnvSet =
    "检测到 COPILOT_PROVIDER_BASE_URL 环境变量；Copilot 会忽略供应商文件，请先检查并移除该变量。";
constexpr std::string_view kCopilotEnvUncheckable = "无法检查 Copilot 系统环境变量，已停止配置。";
constexpr std::string_view kCodebuddyRestore = "CodeBuddy 模型已变化，已保留现有配置。";

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool string_is(const json::Value* v, std::string_view text) {
    return v && v->is_string() && *v->if_string() == text;
}

json::Value text(std::string_view s) { return json::Value(s); }

// ---- ZCode

bool is_zcode_own(const json::Value& entry) { return string_is(entry.get("providerId"), kZcodeProviderId); }

Result<json::Object> parse_zcode_document(std::string_view text) {
    if (text.size() > kGroupCFileCap) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    auto doc = json::parse_json_value(text);
    if (!doc || !doc->is_object()) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    return std::move(doc->as_object_mut());
}

Result<std::vector<json::Value>> zcode_own_entries(const json::Object& doc) {
    const json::Value root(doc);
    const json::Value* rules = json::pointer(root, "/config/providerConfigRules/providerRules");
    std::vector<json::Value> out;
    if (!rules) return out;
    if (!rules->is_array()) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    for (const auto& e : *rules->if_array())
        if (is_zcode_own(e)) out.push_back(e);
    if (out.size() > 1) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    return out;
}

bool rules_name_own(const json::Value* rules) {
    return std::any_of(rules->if_array()->begin(), rules->if_array()->end(), is_zcode_own);
}

// ---- Copilot

struct CopilotDialect {
    std::string_view type;
    std::optional<std::string_view> wire_api;
};

std::optional<CopilotDialect> copilot_dialect(std::string_view api_format) {
    if (api_format == "anthropic") return CopilotDialect{"anthropic", std::nullopt};
    if (api_format == "openai_chat") return CopilotDialect{"openai", "completions"};
    if (api_format == "openai_responses") return CopilotDialect{"openai", "responses"};
    return std::nullopt;
}

bool in_set(const json::Value* v, std::initializer_list<std::string_view> set) {
    if (!v) return true;
    if (!v->is_string()) return false;
    return std::find(set.begin(), set.end(), v->if_string()->view()) != set.end();
}

bool absent_or(const json::Value* v, bool (json::Value::*is)() const noexcept) { return !v || (v->*is)(); }

bool token_count_ok(const json::Value* v) {
    if (!v) return true;
    const std::uint64_t* u = v->if_u64();
    return u && *u <= 4294967295ull;
}

Status validate_copilot(const json::Object& root, std::set<std::string>& provider_names) {
    for (std::string_view list : {"providers", "models"})
        if (const json::Value* v = root.find(list); v && !v->is_array()) return fail(refusal("Copilot 配置列表格式无效。"));
    if (const json::Value* providers = root.find("providers")) {
        for (const auto& p : *providers->if_array()) {
            if (!p.is_object()) return fail(refusal("Copilot 供应商格式无效。"));
            if (!in_set(p.get("type"), {"openai", "azure", "anthropic"}) || !in_set(p.get("wireApi"), {"completions", "responses"}) ||
                !in_set(p.get("transport"), {"http", "websockets"}))
                return fail(refusal("Copilot 供应商协议格式无效。"));
            for (std::string_view k : {"apiKey", "bearerToken", "modelProvider"})
                if (!absent_or(p.get(k), &json::Value::is_string)) return fail(refusal("Copilot 供应商字段类型无效。"));
            bool extensions = absent_or(p.get("hasBearerTokenProvider"), &json::Value::is_bool) &&
                              absent_or(p.get("azure"), &json::Value::is_object);
            if (const json::Value* headers = p.get("headers")) {
                extensions = extensions && headers->is_object() &&
                             std::all_of(headers->if_object()->begin(), headers->if_object()->end(),
                                         [](const auto& m) { return m.second.is_string(); });
            }
            if (!extensions) return fail(refusal("Copilot 供应商扩展字段无效。"));
            auto name = valid_copilot_provider_name(p.get("name"));
            if (!name) return fail(refusal("Copilot 供应商名称无效。"));
            const json::Value* base = p.get("baseUrl");
            if (provider_names.contains(*name) || !base || !base->is_string() || trim_unicode_space(*base->if_string()).empty())
                return fail(refusal("Copilot 供应商重复或缺少地址。"));
            provider_names.insert(*name);
            if (string_is(p.get("transport"), "websockets") && !string_is(p.get("wireApi"), "responses"))
                return fail(refusal("Copilot 现有供应商协议格式无效。"));
        }
    }
    if (const json::Value* models = root.find("models")) {
        std::set<std::pair<std::string, std::string>> pairs;
        for (const auto& m : *models->if_array()) {
            if (!m.is_object()) return fail(refusal("Copilot 模型格式无效。"));
            for (std::string_view k : {"wireModel", "modelId", "name"})
                if (!absent_or(m.get(k), &json::Value::is_string)) return fail(refusal("Copilot 模型字段类型无效。"));
            for (std::string_view k : {"maxPromptTokens", "maxContextWindowTokens", "maxOutputTokens"})
                if (!token_count_ok(m.get(k))) return fail(refusal("Copilot 模型令牌数无效。"));
            for (std::string_view k : {"capabilities", "systemMessage", "metadata"})
                if (!absent_or(m.get(k), &json::Value::is_object)) return fail(refusal("Copilot 模型扩展字段无效。"));
            const json::Value* id = m.get("id");
            if (!id || !id->is_string() || trim_unicode_space(*id->if_string()).empty())
                return fail(refusal("Copilot 模型编号无效。"));
            const json::Value* provider = m.get("provider");
            if (!provider || !provider->is_string()) return fail(refusal("Copilot 模型缺少供应商。"));
            std::pair<std::string, std::string> pair{std::string(*provider->if_string()), std::string(*id->if_string())};
            if (!provider_names.contains(pair.first) || !pairs.insert(pair).second)
                return fail(refusal("Copilot 模型重复或引用了不存在的供应商。"));
        }
    }
    return {};
}

bool is_managed_provider(const json::Value& p) { return string_is(p.get("name"), kCopilotProviderName); }
bool is_managed_model(const json::Value& m) { return string_is(m.get("provider"), kCopilotProviderName); }

Status copilot_branch(json::Object& root, std::string_view base_url, std::string_view key, std::string_view model,
                      std::string_view api_format, bool replace_allowed) {
    auto dialect = copilot_dialect(api_format);
    if (!dialect) return fail(refusal_error("Copilot CLI 不支持此协议。", RefusalReason::unsupported));
    std::set<std::string> names;
    TRY(validate_copilot(root, names));
    if (!root.contains("providers")) root.insert_or_assign("providers", json::Value(json::Array{}));
    json::Array& providers = root.find("providers")->as_array_mut();
    json::Object entry{{"name", text(kCopilotProviderName)}, {"type", text(dialect->type)},
                       {"baseUrl", text(base_url)}, {"apiKey", text(key)}};
    if (dialect->wire_api) entry.insert_or_assign("wireApi", text(*dialect->wire_api));
    const auto managed = std::count_if(providers.begin(), providers.end(), is_managed_provider);
    if (managed > 1 || (managed == 1 && !replace_allowed))
        return fail(refusal_error("Copilot 已有同名供应商，请先检查原配置。", RefusalReason::already_exists));
    if (managed == 1) *std::find_if(providers.begin(), providers.end(), is_managed_provider) = json::Value(std::move(entry));
    else providers.push_back(json::Value(std::move(entry)));
    if (!root.contains("models")) root.insert_or_assign("models", json::Value(json::Array{}));
    json::Array& models = root.find("models")->as_array_mut();
    json::Array kept;
    for (auto& m : models)
        if (!is_managed_model(m)) kept.push_back(std::move(m));
    kept.push_back(json::Value(json::Object{{"id", text(model)}, {"provider", text(kCopilotProviderName)}}));
    models = std::move(kept);
    return {};
}

// ---- CodeBuddy

std::string codebuddy_endpoint(std::string_view base_url) {
    std::string out(without_trailing_slashes(base_url));
    if (!out.ends_with("/v1")) out += "/v1";
    return out + "/chat/completions";
}

Status codebuddy_branch(json::Object& root, std::string_view base_url, std::string_view key, std::string_view model,
                        std::string_view api_format, bool replace_allowed) {
    if (api_format != "openai_chat") return fail(refusal_error("CodeBuddy 需要 OpenAI Chat 格式。", RefusalReason::unsupported));
    if (!root.contains("models")) root.insert_or_assign("models", json::Value(json::Array{}));
    json::Array* models = root.find("models")->if_array();
    if (!models) return fail(refusal("CodeBuddy 模型列表格式无效。"));
    auto same = [&](const json::Value& e) { return string_is(e.get("id"), model); };
    const auto count = std::count_if(models->begin(), models->end(), same);
    if (count > 1 || (count == 1 && !replace_allowed)) return fail(refusal_error("CodeBuddy 已有同名模型，请先检查原配置。", RefusalReason::already_exists));
    auto found = std::find_if(models->begin(), models->end(), same);
    json::Value entry = json::Value::object();
    if (count == 1) {
        if (!found->is_object()) return fail(refusal("CodeBuddy 模型格式无效。"));
        entry = *found;
    }
    if (has_custom_auth_or_protocol_key(*entry.if_object()))
        return fail(refusal("CodeBuddy 模型含有自定义认证或协议，请先检查原配置。"));
    json::Object& e = entry.as_object_mut();
    e.insert_or_assign("id", text(model));
    e.insert_or_assign("name", text(model));
    e.insert_or_assign("vendor", text("Kavex"));
    e.insert_or_assign("url", json::Value(codebuddy_endpoint(base_url)));
    e.insert_or_assign("apiKey", text(key));
    e.insert_or_assign("supportsToolCall", json::Value(true));
    if (count == 1) *found = std::move(entry);
    else models->push_back(std::move(entry));
    if (json::Value* available = root.find("availableModels")) {
        json::Array* list = available->if_array();
        if (!list) return fail(refusal("CodeBuddy 可用模型列表格式无效。"));
        if (!list->empty() && std::none_of(list->begin(), list->end(), [&](const json::Value& v) { return string_is(&v, model); }))
            list->push_back(text(model));
    }
    return {};
}

enum class Availability { absent, unlisted, listed };

Result<Availability> availability(const json::Object& doc, std::string_view model) {
    const json::Value* list = doc.find("availableModels");
    if (!list) return Availability::absent;
    if (!list->is_array()) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    auto n = std::count_if(list->if_array()->begin(), list->if_array()->end(),
                           [&](const json::Value& v) { return string_is(&v, model); });
    if (n > 1) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    return n == 1 ? Availability::listed : Availability::unlisted;
}

// The text after leading U+FEFF, "{}" when blank; the caps and checks of a restore read.
Result<std::string> codebuddy_text(std::string_view raw) {
    if (raw.size() > kGroupCFileCap || !platform::is_valid_utf8(raw)) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    raw = without_leading_boms(raw);
    if (trim_unicode_space(raw).empty()) return std::string("{}");
    return std::string(raw);
}

Result<json::Object> codebuddy_document(std::string_view text) {
    auto doc = json::parse_json_value(text);
    if (!doc || !doc->is_object()) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    return std::move(doc->as_object_mut());
}

Result<std::vector<json::Value>> codebuddy_entries(const json::Object& doc, std::string_view model) {
    std::vector<json::Value> out;
    const json::Value* models = doc.find("models");
    if (!models || models->is_null()) return out;
    if (!models->is_array()) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    for (const auto& e : *models->if_array())
        if (string_is(e.get("id"), model)) out.push_back(e);
    if (out.size() > 1) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    return out;
}

// ---- Copilot restore

constexpr std::string_view kCopilotTooLarge = "Copilot 配置过大，已停止恢复。";
constexpr std::string_view kCopilotUnparsable = "Copilot 配置无法解析，已停止恢复。";
constexpr std::string_view kCopilotListInvalid = "Copilot 配置列表无效，已停止恢复。";

Result<json::Value> copilot_document(const std::optional<std::string>& text) {
    if (!text) return json::Value::object();
    if (text->size() > kGroupCFileCap) return fail(refusal_error(kCopilotTooLarge, RefusalReason::too_large));
    auto doc = json::parse_json_value(*text);
    if (!doc) return fail(refusal(kCopilotUnparsable));
    return std::move(*doc);
}

Result<std::vector<json::Value>> managed_of(const json::Value& doc, std::string_view list,
                                            bool (*managed)(const json::Value&)) {
    std::vector<json::Value> out;
    const json::Value* v = doc.get(list);
    if (!v) return out;
    if (!v->is_array()) return fail(refusal(kCopilotListInvalid));
    for (const auto& e : *v->if_array())
        if (managed(e)) out.push_back(e);
    return out;
}

bool same_lists(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), json_equal);
}

}  // namespace

Result<fs::path> group_c_config_path(std::string_view client_id) {
    fs::path path;
    if (client_id == "zcode") {
        path = home_dir() / ".zcode" / "v2" / "provider_config.json";
    } else if (client_id == "copilot") {
        if (auto file = env_nonempty("COPILOT_PROVIDERS_CONFIG")) path = *file;
        else if (auto dir = env_nonempty("COPILOT_HOME")) path = fs::path(*dir) / "providers.json";
        else path = home_dir() / ".copilot" / "providers.json";
    } else if (client_id == "codebuddy") {
        auto dir = env_nonempty("CODEBUDDY_CONFIG_DIR");
        path = (dir ? fs::path(*dir) : home_dir() / ".codebuddy") / "models.json";
    } else {
        return fail(refusal_error("不支持此客户端配置。", RefusalReason::unsupported));
    }
    if (!path.is_absolute()) return fail(refusal("客户端配置路径必须是绝对路径。"));
    return path;
}

Status validate_provider_endpoint(std::string_view base_url, std::string_view key, std::string_view model) {
    auto checked = check_secure_endpoint(base_url);
    if (checked.fault == EndpointFault::unparsable) return fail(refusal_error("接口地址无效。", RefusalReason::input_invalid));
    if (checked.fault == EndpointFault::not_secure || !is_usable_text(key) || !is_usable_text(model))
        return fail(refusal_error("接口地址、密钥或模型无效。", RefusalReason::input_invalid));
    return {};
}

Result<std::string> write_zcode_provider(const std::optional<std::string>& existing, std::string_view base_url,
                                         std::string_view key, std::string_view model, std::string_view api_format,
                                         bool replace_allowed) {
    TRY(validate_provider_endpoint(base_url, key, model));
    std::string_view kind;
    if (api_format == "anthropic") kind = "anthropic-messages";
    else if (api_format == "openai_chat") kind = "openai-chat-completions";
    else if (api_format == "openai_responses") kind = "openai-responses";
    else return fail(refusal_error("客户端不支持此协议。", RefusalReason::unsupported));

    json::Object root;
    if (existing && !existing->empty()) {
        if (existing->size() > kGroupCFileCap) return fail(refusal_error("ZCode 配置过大。", RefusalReason::too_large));
        auto doc = json::parse_json_value(*existing);
        if (!doc) return fail(refusal("ZCode 配置无法解析。"));
        if (!doc->is_object()) return fail(refusal("ZCode 配置格式无效。"));
        root = std::move(doc->as_object_mut());
    }
    if (const json::Value* version = root.find("schemaVersion")) {
        const std::uint64_t* v = version->if_u64();
        if (!v || *v != 1) return fail(refusal_error("ZCode 配置版本不支持。", RefusalReason::unsupported));
    } else {
        root.insert_or_assign("schemaVersion", json::Value::from_u64(1));
    }
    if (!root.contains("config")) root.insert_or_assign("config", json::Value::object());
    json::Value* config_v = root.find("config");
    if (!config_v->is_object()) return fail(refusal("ZCode 配置字段无效。"));
    json::Object& config = config_v->as_object_mut();
    if (!config.contains("modelConfigRules"))
        config.insert_or_assign("modelConfigRules",
                                json::Value(json::Object{{"providerModelRules", json::Value(json::Array{})},
                                                         {"manualProviderModelRules", json::Value(json::Array{})}}));
    const json::Value* model_rules = config.find("modelConfigRules");
    if (!model_rules->is_object()) return fail(refusal("ZCode 模型规则无效。"));
    for (std::string_view list : {"providerModelRules", "manualProviderModelRules"})
        if (const json::Value* v = model_rules->get(list); !v || !v->is_array())
            return fail(refusal("ZCode 模型规则不完整。"));
    if (!config.contains("providerConfigRules")) config.insert_or_assign("providerConfigRules", json::Value::object());
    json::Value* provider_rules_v = config.find("providerConfigRules");
    if (!provider_rules_v->is_object()) return fail(refusal("ZCode 供应商规则无效。"));
    json::Object& provider_rules = provider_rules_v->as_object_mut();
    if (!provider_rules.contains("providerRules")) provider_rules.insert_or_assign("providerRules", json::Value(json::Array{}));
    json::Array* rules = provider_rules.find("providerRules")->if_array();
    if (!rules) return fail(refusal("ZCode 供应商列表无效。"));
    const auto own = std::count_if(rules->begin(), rules->end(), is_zcode_own);
    if (own > 1 || (own == 1 && !replace_allowed)) return fail(refusal_error("ZCode 供应商编号已被占用。", RefusalReason::already_exists));

    json::Value entry(json::Object{
        {"providerId", text(kZcodeProviderId)},
        {"providerName", text("morvane")},
        {"enabled", json::Value(true)},
        {"config", json::Value(json::Object{
                       {"group", text("standard-personal")},
                       {"access", json::Value(json::Object{{"type", text("api-key")}, {"apiKey", text(key)}})},
                       {"personalModelIds", json::Value(json::Array{text(model)})},
                       {"modelOrder", json::Value(json::Array{text(model)})},
                       {"api", json::Value(json::Object{{"type", text(kind)}, {"baseUrl", text(base_url)}})}})}});
    if (own == 1) *std::find_if(rules->begin(), rules->end(), is_zcode_own) = std::move(entry);
    else rules->push_back(std::move(entry));
    return write_json_value_pretty(json::Value(std::move(root)));
}

Result<std::optional<std::string>> revert_zcode_provider(const std::optional<std::string>& current,
                                                         const std::optional<std::string>& before,
                                                         std::string_view applied, bool check_provider_order,
                                                         bool check_references) {
    if (!current) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    json::Object now = TRY(parse_zcode_document(*current));
    json::Object written = TRY(parse_zcode_document(applied));
    json::Object earlier;
    if (before && !before->empty()) earlier = TRY(parse_zcode_document(*before));
    auto earlier_own = TRY(zcode_own_entries(earlier));
    auto written_own = TRY(zcode_own_entries(written));
    auto now_own = TRY(zcode_own_entries(now));
    if (written_own.size() != 1 || now_own.size() != 1 || !json_equal(written_own[0], now_own[0]))
        return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    json::Value* config_v = now.find("config");
    if (!config_v || !config_v->is_object()) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    const json::Object& config = *config_v->if_object();
    if (check_references)
        if (const json::Value* selection = config.find("defaultModelSelection");
            selection && string_is(selection->get("providerId"), kZcodeProviderId))
            return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
    if (check_provider_order)
        if (const json::Value* order = config.find("providerOrder")) {
            if (!order->is_array()) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
            if (std::any_of(order->if_array()->begin(), order->if_array()->end(),
                            [](const json::Value& v) { return string_is(&v, kZcodeProviderId); }))
                return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
        }
    if (check_references)
        if (const json::Value* model_rules = config.find("modelConfigRules")) {
            if (!model_rules->is_object()) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
            for (std::string_view list : {"providerModelRules", "manualProviderModelRules"})
                if (const json::Value* rules = model_rules->get(list))
                    if (!rules->is_array() || rules_name_own(rules)) return fail(refusal_error(kZcodeRestore, RefusalReason::changed_meanwhile));
        }
    if (*current == applied) return before;
    json::Array& rules = config_v->as_object_mut()
                             .find("providerConfigRules")
                             ->as_object_mut()
                             .find("providerRules")
                             ->as_array_mut();
    auto own = std::find_if(rules.begin(), rules.end(), is_zcode_own);
    auto at = rules.erase(own);
    if (!earlier_own.empty()) rules.insert(at, earlier_own[0]);
    return std::optional<std::string>(write_json_value_pretty(json::Value(std::move(now))));
}

Result<std::optional<std::string>> restore_zcode_provider(const std::optional<std::string>& current,
                                                          const std::optional<std::string>& before,
                                                          std::string_view applied) {
    return revert_zcode_provider(current, before, applied, true, true);
}

Result<std::optional<std::string>> detach_zcode_provider(const std::optional<std::string>& current,
                                                         const std::optional<std::string>& before,
                                                         std::string_view applied, bool check_references) {
    return revert_zcode_provider(current, before, applied, false, check_references);
}

Status check_copilot_env_override() {
    if (auto v = env_nonempty("COPILOT_PROVIDER_BASE_URL")) return fail(refusal(kCopilotEnvSet));
    return visit_stored_environments(kCopilotEnvUncheckable, [](const platform::RegistryKey& key,
                                                                 const std::vector<std::string>& names) -> Status {
        for (const auto& name : names) {
            if (!ascii_iequals(name, "COPILOT_PROVIDER_BASE_URL")) continue;
            auto value = key.query_text(name);
            if (!value) return fail(refusal(kCopilotEnvUncheckable));
            if (!value->empty()) return fail(refusal(kCopilotEnvSet));
        }
        return {};
    });
}

Result<std::string> merge_group_c_provider(std::string_view client_id, const std::optional<std::string>& existing,
                                           std::string_view base_url, std::string_view key, std::string_view model,
                                           std::string_view api_format, bool replace_allowed) {
    if (!is_usable_text(key) || !is_usable_text(model)) return fail(refusal_error("密钥或模型无效。", RefusalReason::input_invalid));
    auto checked = check_secure_endpoint(base_url);
    if (checked.fault == EndpointFault::unparsable) return fail(refusal_error("接口地址无效。", RefusalReason::input_invalid));
    if (checked.fault == EndpointFault::not_secure) return fail(refusal_error("接口地址必须为安全的 HTTPS 地址。", RefusalReason::input_invalid));
    json::Object root;
    if (existing && !existing->empty()) {
        if (existing->size() > kGroupCFileCap) return fail(refusal_error("客户端配置过大。", RefusalReason::too_large));
        auto doc = json::parse_json_value(*existing);
        if (!doc) return fail(refusal("客户端配置无法解析，已保留原文件。"));
        if (!doc->is_object()) return fail(refusal("客户端配置格式无效。"));
        root = std::move(doc->as_object_mut());
    }
    if (client_id == "copilot") TRY(copilot_branch(root, base_url, key, model, api_format, replace_allowed));
    else if (client_id == "codebuddy") TRY(codebuddy_branch(root, base_url, key, model, api_format, replace_allowed));
    else return fail(refusal_error("不支持此客户端配置。", RefusalReason::unsupported));
    return write_json_value_pretty(json::Value(std::move(root)));
}

Result<std::optional<std::string>> restore_copilot_providers(const std::optional<std::string>& current,
                                                             const std::optional<std::string>& before,
                                                             std::string_view applied) {
    if (current && *current == applied) return before;
    json::Value now = TRY(copilot_document(current));
    json::Value earlier = TRY(copilot_document(before));
    json::Value written = TRY(copilot_document(std::optional<std::string>(applied)));
    auto earlier_providers = TRY(managed_of(earlier, "providers", is_managed_provider));
    auto earlier_models = TRY(managed_of(earlier, "models", is_managed_model));
    for (auto [list, managed] : {std::pair{"providers", &is_managed_provider}, std::pair{"models", &is_managed_model}}) {
        auto in_now = TRY(managed_of(now, list, managed));
        auto in_written = TRY(managed_of(written, list, managed));
        if (!same_lists(in_now, in_written)) return fail(refusal_error("Copilot 受管配置已被修改，已停止恢复。", RefusalReason::changed_meanwhile));
    }
    json::Object* root = now.if_object();
    if (!root) return fail(refusal("Copilot 配置格式无效。"));
    for (auto [list, managed, restored] : {std::tuple{"providers", &is_managed_provider, &earlier_providers},
                                           std::tuple{"models", &is_managed_model, &earlier_models}}) {
        if (!root->contains(list)) root->insert_or_assign(list, json::Value(json::Array{}));
        json::Array* items = root->find(list)->if_array();
        if (!items) return fail(refusal("Copilot 配置列表无效。"));
        json::Array kept;
        for (auto& e : *items)
            if (!managed(e)) kept.push_back(std::move(e));
        for (const auto& e : *restored) kept.push_back(e);
        *items = std::move(kept);
    }
    if (!before && !has_content_besides_empty_lists(*root)) return std::optional<std::string>();
    return std::optional<std::string>(write_json_value_pretty(now));
}

Result<std::optional<std::string>> restore_codebuddy_models(const std::optional<std::string>& current,
                                                            const std::optional<std::string>& before,
                                                            std::string_view applied, std::string_view model) {
    if (!current) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    if (*current == applied) return before;
    if (!is_usable_text(model)) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    const std::string current_text = TRY(codebuddy_text(*current));
    json::Object now = TRY(codebuddy_document(current_text));
    json::Object earlier = TRY(codebuddy_document(TRY(codebuddy_text(before ? std::string_view(*before) : "{}"))));
    json::Object written = TRY(codebuddy_document(TRY(codebuddy_text(applied))));
    auto now_entries = TRY(codebuddy_entries(now, model));
    auto earlier_entries = TRY(codebuddy_entries(earlier, model));
    auto written_entries = TRY(codebuddy_entries(written, model));
    if (now_entries.size() != 1 || written_entries.size() != 1 || !json_equal(now_entries[0], written_entries[0]))
        return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    const Availability now_state = TRY(availability(now, model));
    const Availability written_state = TRY(availability(written, model));
    const Availability earlier_state = TRY(availability(earlier, model));
    if (now_state != written_state) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));

    json::Value* models = now.find("models");
    if (!models || !models->is_array()) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    json::Array& list = models->as_array_mut();
    auto own = std::find_if(list.begin(), list.end(), [&](const json::Value& e) { return string_is(e.get("id"), model); });
    if (own == list.end()) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    auto at = list.erase(own);
    if (!earlier_entries.empty()) list.insert(at, earlier_entries[0]);
    if (!earlier.contains("models") && list.empty()) now.shift_remove("models");
    if (json::Value* available = now.find("availableModels"); available && available->is_array() &&
                                                               earlier_state != Availability::listed) {
        json::Array& names = available->as_array_mut();
        json::Array kept;
        for (auto& v : names)
            if (!string_is(&v, model)) kept.push_back(std::move(v));
        names = std::move(kept);
        if (earlier_state == Availability::absent && names.empty()) now.shift_remove("availableModels");
    }
    if (!before && now.empty()) return std::optional<std::string>();

    const json::Value merged(std::move(now));
    auto doc = TRY(jsonc::parse_jsonc(current_text));
    TRY(jsonc::edit_jsonc_in_place(doc, merged));
    std::string edited = TRY(jsonc::render_jsonc_checked(doc));
    auto back = json::parse_json_value(edited);
    if (!back || !json_equal(*back, merged)) return fail(refusal_error(kCodebuddyRestore, RefusalReason::changed_meanwhile));
    return std::optional<std::string>(std::move(edited));
}

std::optional<std::string> valid_copilot_provider_name(const json::Value* name) {
    if (!name || !name->is_string()) return std::nullopt;
    std::string_view text = *name->if_string();
    if (trim_unicode_space(text).empty() || text.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

bool has_content_besides_empty_lists(const json::Object& members) {
    return std::any_of(members.begin(), members.end(), [](const auto& m) {
        const bool empty_list = (m.first == "providers" || m.first == "models") && m.second.is_array() &&
                                m.second.if_array()->empty();
        return !empty_list;
    });
}

bool has_custom_auth_or_protocol_key(const json::Object& members) {
    return std::any_of(members.begin(), members.end(), [](const auto& m) {
        for (std::string_view k : {"api", "headers", "bearerToken", "authorization"})
            if (ascii_iequals(m.first, k)) return true;
        return false;
    });
}

}  // namespace kavex::clients
