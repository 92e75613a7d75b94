#include "clients/dsh_profiles.hpp"

#include <algorithm>

#include "clients/client_files.hpp"
#include "clients/dsh_yaml.hpp"
#include "clients/group_c.hpp"

namespace kavex::clients {

namespace {

constexpr std::string_view kDshDefaultProfile = "[]\n";
constexpr std::string_view kDshProfileFormat = "DSH 档案格式无效。";
constexpr std::string_view kDshPluginFormat = "DSH 插件格式无效。";
constexpr std::string_view kDshPluginSettings = "DSH 插件设置无效。";
constexpr std::string_view kDshProvidersFormat = "DSH 供应商格式无效。";
constexpr std::string_view kDshProfileChanged = "DSH 档案在应用后发生变化，已保留当前文件。";

bool dsh_id_is(const json::Value& entry, std::string_view id) {
    const json::Value* v = entry.is_object() ? entry.get("id") : nullptr;
    return v && v->is_string() && v->as_str() == id;
}

bool dsh_disabled(const json::Value& entry) {
    const json::Value* v = entry.is_object() ? entry.get("disabled") : nullptr;
    return v && v->is_bool() && v->as_bool();
}

std::vector<std::size_t> dsh_positions_of(const json::Array& list, std::string_view id) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (dsh_id_is(list[i], id)) out.push_back(i);
    return out;
}

json::Value dsh_untouched_plugin() {
    json::Object providers_holder;
    providers_holder.insert_or_assign("providers", json::Value::object());
    json::Object entry;
    entry.insert_or_assign("id", json::Value(kDshProviderPlugin));
    entry.insert_or_assign("config", json::Value(std::move(providers_holder)));
    return json::Value(std::move(entry));
}

json::Value dsh_credentials_plugin() {
    json::Object entry;
    entry.insert_or_assign("id", json::Value(kDshCredentialsPlugin));
    entry.insert_or_assign("disabled", json::Value(false));
    return json::Value(std::move(entry));
}

yaml::Value dsh_yaml_plugin() {
    yaml::Value config = yaml::Value::mapping();
    config.set("providers", yaml::Value::mapping());
    yaml::Value entry = yaml::Value::mapping();
    entry.set("id", yaml::Value::string(kDshProviderPlugin));
    entry.set("config", std::move(config));
    return entry;
}

yaml::Value dsh_yaml_credentials() {
    yaml::Value entry = yaml::Value::mapping();
    entry.set("id", yaml::Value::string(kDshCredentialsPlugin));
    entry.set("disabled", yaml::Value::boolean(false));
    return entry;
}

std::optional<std::string_view> dsh_api_name(std::string_view format) {
    if (format == "anthropic") return "anthropic-messages";
    if (format == "openai_responses") return "openai-responses";
    if (format == "openai_chat") return "openai-completions";
    return std::nullopt;
}

json::Value dsh_provider_entry(const DshProviderSettings& s, std::string_view api) {
    json::Object model;
    model.insert_or_assign("id", json::Value(s.model));
    model.insert_or_assign("name", json::Value(s.model));
    json::Object entry;
    entry.insert_or_assign("displayName", json::Value("morvane"));
    entry.insert_or_assign("api", json::Value(api));
    entry.insert_or_assign("baseURL", json::Value(s.base_url));
    entry.insert_or_assign("apiKeyEnv", json::Value(kDshCredentialRef));
    entry.insert_or_assign("models", json::Value(json::Array{json::Value(std::move(model))}));
    return json::Value(std::move(entry));
}

bool dsh_profile_name_ok(std::string_view name) {
    return name == "web" || name == "desktop" || name == "headless" || name == "acp";
}

// The item at `index` of the document's root sequence.
const yaml::Node* dsh_item_at(const yaml::Document& doc, std::size_t index) {
    const yaml::Node* root = doc.root();
    return root && root->is_sequence() && index < root->items.size() ? &root->items[index] : nullptr;
}

// Adds the provider "kavex-desktop" to one profile's plugin list.
Status dsh_add_provider(json::Array& list, std::string_view name, const json::Value& entry, std::size_t& position) {
    auto found = dsh_positions_of(list, kDshProviderPlugin);
    if (found.size() >= 2) return fail(refusal("DeepSeek Harness 档案含重复插件。"));
    if (found.empty()) {
        list.push_back(dsh_untouched_plugin());
        position = list.size() - 1;
    } else {
        position = found.front();
    }
    json::Value& plugin = list[position];
    if (dsh_disabled(plugin)) return fail(refusal("DSH 档案已禁用供应商插件，请先在客户端启用。"));
    json::Object& fields = plugin.as_object_mut();
    if (!fields.contains("config")) fields.insert_or_assign("config", json::Value::object());
    json::Value& config = *fields.find("config");
    if (!config.is_object()) return fail(refusal("DeepSeek Harness 插件设置无效。"));
    if (!config.as_object_mut().contains("providers")) config.as_object_mut().insert_or_assign("providers", json::Value::object());
    json::Value& providers = *config.as_object_mut().find("providers");
    if (!providers.is_object()) return fail(refusal("DeepSeek Harness 供应商格式无效。"));
    if (providers.as_object_mut().contains(kDshProviderId)) return fail(refusal_error("DeepSeek Harness 供应商编号已被占用。", RefusalReason::already_exists));
    providers.as_object_mut().insert_or_assign(std::string(kDshProviderId), entry);

    if (name == "headless") {
        auto stores = dsh_positions_of(list, kDshCredentialsPlugin);
        if (stores.size() >= 2 || (stores.size() == 1 && dsh_disabled(list[stores.front()])))
            return fail(refusal("DeepSeek Harness headless 凭据存储已禁用或重复，请先检查配置。"));
        if (stores.empty()) list.push_back(dsh_credentials_plugin());
    }
    return {};
}

}  // namespace

Result<DshProviderFiles> render_dsh_provider(const std::optional<std::string>& credentials,
                                             const std::vector<DshProfileSource>& profiles,
                                             const DshProviderSettings& settings) {
    TRY(validate_provider_endpoint(settings.base_url, settings.key, settings.model));
    if (profiles.empty()) return fail(refusal_error("未找到 DeepSeek Harness 配置档案。", RefusalReason::not_found));
    auto api = dsh_api_name(settings.api_format);
    if (!api) return fail(refusal_error("客户端不支持此协议。", RefusalReason::unsupported));

    json::Value empty_credentials = json::Value::object();
    empty_credentials.as_object_mut().insert_or_assign("version", json::Value::from_u64(1));
    empty_credentials.as_object_mut().insert_or_assign("refs", json::Value::object());
    empty_credentials.as_object_mut().insert_or_assign("records", json::Value::object());
    json::Value creds = TRY(read_dsh_yaml_value(credentials, empty_credentials));
    const json::Value* version = creds.is_object() ? creds.get("version") : nullptr;
    if (!version || !version->if_u64() || *version->if_u64() != 1)
        return fail(refusal_error("DeepSeek Harness 凭据版本不支持。", RefusalReason::unsupported));
    json::Object& root = creds.as_object_mut();
    if (!root.contains("refs")) root.insert_or_assign("refs", json::Value::object());
    json::Value& refs = *root.find("refs");
    if (!refs.is_object()) return fail(refusal("DeepSeek Harness 凭据引用格式无效。"));
    if (refs.as_object_mut().contains(kDshCredentialRef)) return fail(refusal_error("DeepSeek Harness 凭据编号已被占用。", RefusalReason::already_exists));
    refs.as_object_mut().insert_or_assign(std::string(kDshCredentialRef), json::Value(settings.key));

    const json::Value entry = dsh_provider_entry(settings, *api);
    DshProviderFiles out;
    for (const auto& profile : profiles) {
        if (!dsh_profile_name_ok(profile.name)) return fail(refusal_error("不支持 DeepSeek Harness 档案。", RefusalReason::unsupported));
        json::Value list = TRY(read_dsh_yaml_value(profile.content, json::Value::array()));
        if (!list.is_array()) return fail(refusal("DeepSeek Harness 档案必须是列表。"));
        std::size_t position = 0;
        TRY(dsh_add_provider(list.as_array_mut(), profile.name, entry, position));
        const std::string file = "profiles/" + profile.name + "/cordis.patch.yml";
        out.profiles.push_back(TRY(render_dsh_profile(profile.content, list, position, profile.name == "headless", file)));
    }
    out.credentials = TRY(render_dsh_credentials(credentials, creds, settings.key));
    return out;
}

Result<std::string> render_dsh_profile(const std::optional<std::string>& content, const json::Value& edited,
                                       std::size_t position, bool headless, std::string_view file) {
    yaml::Document doc = TRY(parse_dsh_profile_document(content));
    auto layout = [&](const KavexError& e, std::string_view sentence) {
        return fail(dsh_layout_refusal(e, sentence, file));
    };
    if (position >= doc.root()->items.size())
        if (auto s = doc.append({}, dsh_yaml_plugin()); !s) return layout(s.error(), kDshPluginFormat);
    const yaml::Node* plugin = dsh_item_at(doc, position);
    if (!plugin || !plugin->is_mapping()) return fail(refusal(kDshPluginFormat));
    const yaml::Path at{position};
    if (!plugin->value_of("config"))
        if (auto s = doc.set(at, "config", yaml::Value::mapping()); !s) return layout(s.error(), kDshPluginSettings);
    const yaml::Node* config = dsh_item_at(doc, position)->value_of("config");
    if (!config || !config->is_mapping()) return fail(refusal(kDshPluginSettings));
    const yaml::Path at_config{position, std::string("config")};
    if (!config->value_of("providers"))
        if (auto s = doc.set(at_config, "providers", yaml::Value::mapping()); !s) return layout(s.error(), kDshProvidersFormat);
    const yaml::Node* providers = dsh_item_at(doc, position)->value_of("config")->value_of("providers");
    if (!providers || !providers->is_mapping()) return fail(refusal(kDshProvidersFormat));

    const json::Array* list = edited.if_array();
    const json::Value* entry = list && position < list->size()
                                   ? json::pointer((*list)[position], "/config/providers/kavex-desktop")
                                   : nullptr;
    if (!entry || !entry->is_object()) return fail(refusal(kDshProvidersFormat));
    yaml::Value mapping = yaml::Value::mapping();
    for (std::string_view key : {"displayName", "api", "baseURL", "apiKeyEnv"}) {
        const json::Value* v = entry->get(key);
        if (!v || !v->is_string()) return fail(refusal("DSH 供应商字段无效。"));
        mapping.set(key, yaml::Value::string(v->as_str()));
    }
    const json::Value* model = json::pointer(*entry, "/models/0/id");
    if (!model || !model->is_string()) return fail(refusal("DSH 模型无效。"));
    yaml::Value listed = yaml::Value::mapping();
    listed.set("id", yaml::Value::string(model->as_str()));
    listed.set("name", yaml::Value::string(model->as_str()));
    yaml::Value models = yaml::Value::sequence();
    models.items().push_back(std::move(listed));
    mapping.set("models", std::move(models));
    const yaml::Path at_providers{position, std::string("config"), std::string("providers")};
    if (auto s = doc.set(at_providers, kDshProviderId, mapping); !s) return layout(s.error(), kDshProvidersFormat);

    if (headless && list && doc.root()->items.size() < list->size())
        if (auto s = doc.append({}, dsh_yaml_credentials()); !s) return layout(s.error(), kDshPluginFormat);
    return verify_dsh_rendering(doc, edited);
}

Result<yaml::Document> parse_dsh_profile_document(const std::optional<std::string>& content) {
    yaml::Document doc = TRY(parse_dsh_yaml_document(content, kDshDefaultProfile));
    if (!doc.root() || !doc.root()->is_sequence()) return fail(refusal(kDshProfileFormat));
    for (const auto& item : doc.root()->items) {
        if (!item.is_mapping()) return fail(refusal(kDshPluginFormat));
        // Another plugin's own settings may hold "!!js" values; the program's plugins and every key may not.
        const yaml::Node* id = item.value_of("id");
        const bool foreign = id && id->is_scalar() && !id->is_tagged() && id->text != kDshCredentialsPlugin &&
                             id->text != kDshProviderPlugin;
        for (const auto& e : item.entries) {
            const bool is_config = e.key.is_scalar() && !e.key.is_tagged() && e.key.text == "config";
            if (yaml_node_has_unsafe_construct(e.key, false) ||
                yaml_node_has_unsafe_construct(e.value, foreign && is_config))
                return fail(refusal(kDshUnsafeConstruct));
        }
    }
    return doc;
}

Result<bool> dsh_profile_disables_provider_plugin(const std::optional<std::string>& content) {
    json::Value list = TRY(read_dsh_yaml_value(content, json::Value::array()));
    const json::Array* items = list.if_array();
    if (!items) return fail(refusal(kDshProfileFormat));
    return std::any_of(items->begin(), items->end(),
                       [](const json::Value& e) { return dsh_id_is(e, kDshProviderPlugin) && dsh_disabled(e); });
}

Result<std::optional<std::size_t>> find_dsh_provider_plugin(const json::Value& profile) {
    const json::Array* list = profile.if_array();
    if (!list) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    auto found = dsh_positions_of(*list, kDshProviderPlugin);
    if (found.size() >= 2) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    if (found.empty()) return std::optional<std::size_t>();
    return std::optional<std::size_t>(found.front());
}

std::optional<json::Value> dsh_profile_provider_entry(const json::Value& profile, std::size_t position) {
    const json::Array* list = profile.if_array();
    if (!list || position >= list->size()) return std::nullopt;
    const json::Value* entry = json::pointer((*list)[position], "/config/providers/kavex-desktop");
    if (!entry) return std::nullopt;
    return *entry;
}

Result<std::optional<std::string>> restore_dsh_profile(const std::optional<std::string>& current,
                                                       const std::optional<std::string>& before,
                                                       std::string_view written) {
    if (!current) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    if (*current == written) return before;
    const json::Value none = json::Value::array();
    json::Value now = TRY(read_dsh_yaml_value(current, none));
    const json::Value earlier = TRY(read_dsh_yaml_value(before, none));
    const json::Value applied = TRY(read_dsh_yaml_value(std::string(written), none));

    auto c = TRY(find_dsh_provider_plugin(now));
    auto w = TRY(find_dsh_provider_plugin(applied));
    auto b = TRY(find_dsh_provider_plugin(earlier));
    if (!c || !w) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    auto ours_now = dsh_profile_provider_entry(now, *c);
    auto ours_written = dsh_profile_provider_entry(applied, *w);
    if (ours_now.has_value() != ours_written.has_value() || (ours_now && !json_equal(*ours_now, *ours_written)))
        return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    if (b && dsh_profile_provider_entry(earlier, *b)) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));

    json::Array& list = now.as_array_mut();
    json::Value* held = list[*c].is_object() ? list[*c].as_object_mut().find("config") : nullptr;
    held = held && held->is_object() ? held->as_object_mut().find("providers") : nullptr;
    if (!held || !held->is_object()) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    held->as_object_mut().shift_remove(kDshProviderId);

    yaml::Document doc = TRY(parse_dsh_profile_document(current));
    const yaml::Node* plugin = dsh_item_at(doc, *c);
    const yaml::Node* config = plugin && plugin->is_mapping() ? plugin->value_of("config") : nullptr;
    const yaml::Node* providers = config && config->is_mapping() ? config->value_of("providers") : nullptr;
    if (!providers || !providers->is_mapping()) return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    constexpr std::string_view file = "cordis.patch.yml";
    const yaml::Path at_providers{*c, std::string("config"), std::string("providers")};
    if (auto r = doc.remove(at_providers, kDshProviderId); !r)
        return fail(dsh_layout_refusal(r.error(), kDshProfileChanged, file));

    std::vector<std::size_t> marked;
    if (!b && json_equal(list[*c], dsh_untouched_plugin())) marked.push_back(*c);
    auto stores_before = dsh_positions_of(*earlier.if_array(), kDshCredentialsPlugin);
    auto stores_written = dsh_positions_of(*applied.if_array(), kDshCredentialsPlugin);
    auto stores_now = dsh_positions_of(list, kDshCredentialsPlugin);
    if (stores_before.size() > 1 || stores_written.size() > 1 || stores_now.size() > 1)
        return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
    if (stores_before.empty() && stores_written.size() == 1) {
        if (stores_now.size() != 1 || !json_equal(list[stores_now.front()], (*applied.if_array())[stores_written.front()]))
            return fail(refusal_error(kDshProfileChanged, RefusalReason::changed_meanwhile));
        marked.push_back(stores_now.front());
    }
    std::sort(marked.rbegin(), marked.rend());
    for (std::size_t position : marked) {
        if (auto r = doc.remove_item({}, position); !r) return fail(dsh_layout_refusal(r.error(), kDshProfileChanged, file));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    }
    return std::optional<std::string>(TRY(verify_dsh_rendering(doc, now)));
}

}  // namespace kavex::clients
