#include "clients/community.hpp"

#include <cstdlib>
#include <system_error>

#include "clients/client_files.hpp"
#include "core/jsonc/document.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/yaml/section.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsupported = "不支持此客户端。";
constexpr std::string_view kNotAbsolute = "客户端配置目录必须是绝对路径。";
constexpr std::string_view kBadProfile = "Oh My Pi 配置名称无效。";
constexpr std::string_view kNotMigrated = "Oh My Pi 尚未迁移旧模型文件，请先在客户端完成迁移。";
constexpr std::string_view kBadUrl = "客户端线路地址无效。";
constexpr std::string_view kBadKey = "客户端密钥或模型无效。";
constexpr std::string_view kBadFormat = "客户端协议格式不支持。";
constexpr std::string_view kTooLarge = "客户端配置过大，已保留原文件。";
constexpr std::string_view kNotUtf8 = "客户端配置不是 UTF-8，已保留原文件。";
constexpr std::string_view kNotObject = "客户端配置必须是对象。";
constexpr std::string_view kProvidersFormat = "客户端供应商配置格式不支持，已保留原文件。";
constexpr std::string_view kSameName = "客户端中已有同名供应商，已保留原配置。";
constexpr std::string_view kEntryFormat = "客户端供应商格式无效，已保留原配置。";
constexpr std::string_view kHeaders = "客户端供应商已有自定义请求头，请先检查原配置。";
constexpr std::string_view kHermesProviders = "Hermes 已在 providers 配置同名供应商，请先检查。";

bool is_json_client(std::string_view id) { return id == "pi" || id == "openclaw"; }
bool is_community(std::string_view id) { return is_json_client(id) || id == "omp" || id == "hermes"; }
std::string_view section_key(std::string_view id) { return id == "omp" ? "providers" : "custom_providers"; }

// ---- paths

std::optional<std::string> env_set(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_unicode(const char* name) {
    auto v = env_set(name);
    if (v && !platform::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

bool is_device_name(std::string_view stem) {
    for (std::string_view d : {"con", "prn", "aux", "nul"})
        if (ascii_iequals(stem, d)) return true;
    if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9')
        return ascii_iequals(stem.substr(0, 3), "com") || ascii_iequals(stem.substr(0, 3), "lpt");
    return false;
}

Result<fs::path> checked_absolute(fs::path p) {
    if (!p.is_absolute()) return fail(refusal(kNotAbsolute));
    return p;
}

// A file counts as there when its metadata can be read.
bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    auto status = fs::symlink_status(p, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

Result<fs::path> omp_path() {
    std::string profile;
    if (auto v = env_unicode("OMP_PROFILE")) profile = *v;
    else if (auto p = env_unicode("PI_PROFILE")) profile = *p;
    profile = std::string(trim_unicode_space(profile));

    fs::path root = home_dir();
    auto dir = env_unicode("PI_CONFIG_DIR");
    if (dir && !dir->empty()) {
        // The folder is taken under the home folder, never as a root of its own.
        std::string_view rel = *dir;
        while (!rel.empty() && (rel.front() == '\\' || rel.front() == '/')) rel.remove_prefix(1);
        root /= fs::path(rel);
    } else {
        root /= ".omp";
    }

    fs::path agent;
    auto agent_dir = env_set("PI_CODING_AGENT_DIR");
    if (!profile.empty() && profile != "default") {
        if (!valid_omp_profile(profile)) return fail(refusal(kBadProfile));
        agent = root / "profiles" / profile / "agent";
    } else if (!agent_dir || agent_dir->empty()) {
        agent = root / "agent";
    } else {
        agent = *agent_dir;
        auto pi_profile = env_unicode("PI_PROFILE");
        std::string named = pi_profile ? std::string(trim_unicode_space(*pi_profile)) : std::string();
        if (named != "default" && valid_omp_profile(named, false) &&
            fs::path(*agent_dir).lexically_normal() == (root / "profiles" / named / "agent").lexically_normal())
            agent = root / "agent";
    }
    if (metadata_readable(agent / "models.yml")) return checked_absolute(agent / "models.yml");
    if (metadata_readable(agent / "models.yaml")) return checked_absolute(agent / "models.yaml");
    if (metadata_readable(agent / "models.json")) return fail(refusal_error(kNotMigrated, RefusalReason::step_first));
    return checked_absolute(agent / "models.yml");
}

// ---- the entry

std::optional<std::string_view> api_kind(std::string_view id, std::string_view format) {
    const bool hermes = id == "hermes";
    if (format == "openai_responses") return hermes ? "codex_responses" : "openai-responses";
    if (format == "openai_chat") return hermes ? "chat_completions" : "openai-completions";
    if (format == "anthropic") return hermes ? "anthropic_messages" : "anthropic-messages";
    if (format == "gemini_native" && !hermes) return "google-generative-ai";
    return std::nullopt;
}

struct EntryValues {
    std::string url;
    std::string key;
    std::string model;
    std::string api;
};

void set_entry(std::string_view id, json::Object& entry, const EntryValues& v) {
    json::Object model;
    model.insert_or_assign("id", json::Value(v.model));
    model.insert_or_assign("name", json::Value(v.model));
    if (id == "hermes") {
        entry.insert_or_assign("name", json::Value(kCommunityProvider));
        entry.insert_or_assign("base_url", json::Value(v.url));
        entry.insert_or_assign("api_key", json::Value(v.key));
        entry.insert_or_assign("api_mode", json::Value(v.api));
        entry.insert_or_assign("model", json::Value(v.model));
        return;
    }
    entry.insert_or_assign("baseUrl", json::Value(v.url));
    entry.insert_or_assign("apiKey", json::Value(v.key));
    entry.insert_or_assign("api", json::Value(v.api));
    entry.insert_or_assign("models", json::Value(json::Array{json::Value(std::move(model))}));
}

bool has_headers(const json::Object& entry) {
    const json::Value* h = entry.find("headers");
    return h && !(h->is_object() && h->if_object()->empty());
}

// ---- JSONC: Pi and OpenClaw

// The providers object of a JSONC root, levels added where missing.
Result<json::Object*> reach_providers(std::string_view id, json::Object& root, bool add_mode) {
    json::Object* host = &root;
    if (id == "openclaw") {
        if (!root.contains("models")) root.insert_or_assign("models", json::Value::object());
        json::Value* models = root.find("models");
        if (!models->is_object()) return fail(refusal(kProvidersFormat));
        host = &models->as_object_mut();
        if (add_mode && !host->contains("mode")) host->insert_or_assign("mode", json::Value("merge"));
    }
    if (!host->contains("providers")) host->insert_or_assign("providers", json::Value::object());
    json::Value* providers = host->find("providers");
    if (!providers->is_object()) return fail(refusal(kProvidersFormat));
    return &providers->as_object_mut();
}

const json::Value* json_entry_of(std::string_view id, const json::Value& root) {
    const json::Value* host = &root;
    if (id == "openclaw") {
        host = root.get("models");
        if (!host || !host->is_object()) return nullptr;
    }
    const json::Value* providers = host->get("providers");
    return providers && providers->is_object() ? providers->get(kCommunityProvider) : nullptr;
}

Result<std::string> write_json_client(std::string_view id, std::string_view text, const EntryValues& v, bool replace) {
    // A text that reads but is no object gets the client's own sentence, not the editor's.
    if (auto plain = jsonc::parse_json5_value(text); plain && !plain->is_object()) return fail(refusal(kNotObject));
    jsonc::JsoncDocument doc = TRY(jsonc::parse_jsonc(text));
    json::Value copy = doc.current;
    json::Object* providers = TRY(reach_providers(id, copy.as_object_mut(), true));
    json::Object entry;
    if (const json::Value* existing = providers->find(kCommunityProvider)) {
        if (!replace) return fail(refusal_error(kSameName, RefusalReason::already_exists));
        if (!existing->is_object()) return fail(refusal(kEntryFormat));
        entry = *existing->if_object();
    }
    if (has_headers(entry)) return fail(refusal(kHeaders));
    set_entry(id, entry, v);
    providers->insert_or_assign(std::string(kCommunityProvider), json::Value(std::move(entry)));
    TRY(jsonc::edit_jsonc_in_place(doc, copy));
    return jsonc::render_jsonc_checked(doc);
}

Result<std::string> restore_json_client(std::string_view id, std::string_view current, const std::optional<std::string>& before,
                                        std::string_view applied) {
    const std::string before_text = before.value_or("{}");
    for (std::string_view t : {std::string_view(before_text), applied, current})
        if (!platform::is_valid_utf8(t)) return fail(refusal_error(kCommunityChanged, RefusalReason::changed_meanwhile));
    jsonc::JsoncDocument earlier = TRY(jsonc::parse_jsonc(before_text));
    jsonc::JsoncDocument written = TRY(jsonc::parse_jsonc(applied));
    jsonc::JsoncDocument now = TRY(jsonc::parse_jsonc(current));
    if (!json_equal_opt(json_entry_of(id, now.current), json_entry_of(id, written.current)))
        return fail(refusal_error(kCommunityChanged, RefusalReason::changed_meanwhile));
    if (!now.current.is_object()) return fail(refusal_error(kCommunityChanged, RefusalReason::changed_meanwhile));
    json::Value copy = now.current;
    json::Object* providers = TRY(reach_providers(id, copy.as_object_mut(), false));
    if (const json::Value* was = json_entry_of(id, earlier.current))
        providers->insert_or_assign(std::string(kCommunityProvider), *was);
    else
        providers->shift_remove(kCommunityProvider);
    TRY(jsonc::edit_jsonc_in_place(now, copy));
    return jsonc::render_jsonc_checked(now);
}

// ---- YAML: Oh My Pi and Hermes

yaml::Value& untag(yaml::Value& v) {
    yaml::Value* p = &v;
    while (p->kind() == yaml::Value::Kind::Tagged) p = &p->items().front();
    return *p;
}

std::unexpected<KavexError> yaml_refusal() { return fail(refusal(kCommunityYamlRefusal)); }

Result<json::Object> entry_from_yaml(const yaml::Value& existing) {
    auto j = yaml::to_json(existing);
    if (!j || !j->is_object()) return yaml_refusal();
    json::Object entry = std::move(j->as_object_mut());
    if (has_headers(entry)) return yaml_refusal();
    return entry;
}

Result<std::string> write_yaml_client(std::string_view id, std::string_view text, const EntryValues& v, bool replace) {
    yaml::Value doc = TRY(yaml::read_yaml_document(text, kCommunityYamlRefusal));
    const std::string_view key = section_key(id);
    if (id == "hermes") {
        if (const yaml::Value* providers = doc.find("providers"))
            if (providers->untagged().is_mapping() && providers->untagged().find(kCommunityProvider))
                return fail(refusal_error(kHermesProviders, RefusalReason::already_exists));
    }
    if (!doc.find(key)) doc.set(key, id == "omp" ? yaml::Value::mapping() : yaml::Value::sequence());
    yaml::Value& section = untag(*doc.find(key));
    json::Object entry;
    if (id == "omp") {
        if (!section.is_mapping()) return yaml_refusal();
        if (const yaml::Value* existing = section.find(kCommunityProvider)) {
            if (!replace) return fail(refusal_error(kSameName, RefusalReason::already_exists));
            entry = TRY(entry_from_yaml(*existing));
        }
        set_entry(id, entry, v);
        section.set(kCommunityProvider, yaml::from_json(json::Value(std::move(entry))));
    } else {
        if (!section.is_sequence()) return yaml_refusal();
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < section.items().size(); ++i) {
            const yaml::Value& item = section.items()[i].untagged();
            const yaml::Value* name = item.is_mapping() ? item.find("name") : nullptr;
            if (name && name->untagged().is_string() && name->untagged().text() == kCommunityProvider) found.push_back(i);
        }
        if (found.size() >= 2 || (found.size() == 1 && !replace)) return fail(refusal_error(kSameName, RefusalReason::already_exists));
        if (!found.empty()) entry = TRY(entry_from_yaml(section.items()[found.front()]));
        set_entry(id, entry, v);
        yaml::Value item = yaml::from_json(json::Value(std::move(entry)));
        if (found.empty()) section.items().push_back(std::move(item));
        else section.items()[found.front()] = std::move(item);
    }
    return yaml::replace_yaml_section(text, key, doc, yaml::SectionMode::Write, kCommunityYamlRefusal);
}

Result<std::optional<std::string>> restore_yaml_client(std::string_view id, const std::string& current,
                                                       const std::optional<std::string>& before, std::string_view applied) {
    const std::string_view key = section_key(id);
    yaml::Value earlier = TRY(yaml::read_recorded_yaml(before, kCommunityChanged));
    yaml::Value written = TRY(yaml::read_recorded_yaml(std::string(applied), kCommunityChanged));
    yaml::Value now = TRY(yaml::read_recorded_yaml(current, kCommunityChanged));
    const yaml::Value* a = now.find(key);
    const yaml::Value* b = written.find(key);
    if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) return fail(refusal_error(kCommunityChanged, RefusalReason::changed_meanwhile));
    if (const yaml::Value* was = earlier.find(key)) now.set(key, *was);
    else now.remove(key);
    std::string text = TRY(yaml::replace_yaml_section(current, key, now, yaml::SectionMode::Restore, kCommunityChanged));
    if (!before && now.entries().empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

}  // namespace

bool valid_omp_profile(std::string_view name, bool check_device_names) {
    if (name.empty() || name.size() > 64 || name.back() == '.') return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name.front())) return false;
    for (char c : name)
        if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
    return !check_device_names || !is_device_name(name.substr(0, name.find('.')));
}

Result<fs::path> community_config_path(std::string_view id) {
    if (id == "pi") {
        auto dir = env_set("PI_CODING_AGENT_DIR");
        return checked_absolute((dir && !dir->empty() ? fs::path(*dir) : home_dir() / ".pi" / "agent") / "models.json");
    }
    if (id == "omp") return omp_path();
    if (id == "hermes") {
        auto dir = env_set("HERMES_HOME");
        if (dir && !trim_unicode_space(utf8_lossy(*dir)).empty()) return checked_absolute(fs::path(*dir) / "config.yaml");
        auto local = env_set("LOCALAPPDATA");
        fs::path base = local ? fs::path(*local) : home_dir() / "AppData" / "Local";
        return checked_absolute(base / "hermes" / "config.yaml");
    }
    if (id == "openclaw") return checked_absolute(home_dir() / ".openclaw" / "openclaw.json");
    return fail(refusal_error(kUnsupported, RefusalReason::unsupported));
}

Result<std::string> write_community_provider(std::string_view id, const LocalProviderWrite& w) {
    if (!is_community(id)) return fail(refusal_error(kUnsupported, RefusalReason::unsupported));
    EndpointCheck url = check_secure_endpoint(w.base_url);
    if (url.fault != EndpointFault::none) return fail(refusal_error(kBadUrl, RefusalReason::input_invalid));
    EntryValues v;
    v.url = url.parsed->href();
    while (v.url.ends_with('/')) v.url.pop_back();
    if (!is_usable_text(w.key) || !is_usable_text(w.model) || w.key.starts_with('!') || w.key.starts_with('$'))
        return fail(refusal_error(kBadKey, RefusalReason::input_invalid));
    v.key = w.key;
    v.model = w.model;
    if (w.api_format != "openai_responses" && w.api_format != "openai_chat" && w.api_format != "anthropic" &&
        w.api_format != "gemini_native")
        return fail(refusal(kBadFormat));
    if (w.current) {
        if (w.current->size() > kCommunityFileCap) return fail(refusal_error(kTooLarge, RefusalReason::too_large));
        if (!platform::is_valid_utf8(*w.current)) return fail(refusal(kNotUtf8));
    }
    auto api = api_kind(id, w.api_format);
    if (!api) return fail(refusal(kBadFormat));
    v.api = *api;
    if (is_json_client(id)) return write_json_client(id, w.current.value_or("{}"), v, w.replace_allowed);
    return write_yaml_client(id, w.current.value_or(""), v, w.replace_allowed);
}

Result<std::optional<std::string>> restore_community_provider(std::string_view id, const LocalProviderRestore& r) {
    if (!r.current) return fail(refusal_error(kCommunityChanged, RefusalReason::changed_meanwhile));
    if (*r.current == r.applied) return r.before;
    if (!is_community(id)) return fail(refusal_error(kUnsupported, RefusalReason::unsupported));
    if (is_json_client(id)) return std::optional<std::string>(TRY(restore_json_client(id, *r.current, r.before, r.applied)));
    return restore_yaml_client(id, *r.current, r.before, r.applied);
}

}  // namespace kavex::clients
