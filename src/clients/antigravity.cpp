#include "clients/antigravity.hpp"

#include <cstdlib>

#include "clients/client_files.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/registry.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGatewayPrefix = "AGY_LLM_GATEWAY_";
constexpr std::string_view kGatewayVariable = "检测到 Antigravity 网关环境变量，请先检查并移除后再配置。";
constexpr std::string_view kEnvUncheckable = "无法检查 Antigravity 系统环境变量，已停止配置。";
constexpr std::string_view kAdminUncheckable = "无法检查 Antigravity 管理员策略，已停止配置。";

bool gateway_name(std::string_view name) {
    std::string text = utf8_lossy(name);
    if (text.size() < kGatewayPrefix.size()) return false;
    return ascii_iequals(std::string_view(text).substr(0, kGatewayPrefix.size()), kGatewayPrefix);
}

}  // namespace

fs::path antigravity_config_path() { return home_dir() / ".gemini" / "config" / "config.json"; }

Result<std::string> normalize_antigravity_base_url(std::string_view base_url) {
    auto checked = check_secure_endpoint(trim_unicode_space(base_url));
    if (checked.fault == EndpointFault::unparsable) return fail(refusal_error("Antigravity 线路地址无效。", RefusalReason::input_invalid));
    if (checked.fault == EndpointFault::not_secure) return fail(refusal_error("Antigravity 线路必须使用有效的 HTTPS 地址。", RefusalReason::input_invalid));
    std::string out(without_trailing_slashes(checked.parsed->href()));
    if (out.size() >= 7 && out.ends_with("/v1beta")) out.resize(out.size() - 7);
    else if (out.size() >= 3 && out.ends_with("/v1")) out.resize(out.size() - 3);
    else return out;
    return std::string(without_trailing_slashes(out));
}

Status check_antigravity_policy() {
    for (const auto& var : platform::process_environment())
        if (gateway_name(var.name)) return fail(refusal(kGatewayVariable));
    TRY(visit_stored_environments(kEnvUncheckable, [](const platform::RegistryKey&, const std::vector<std::string>& names) -> Status {
        for (const auto& name : names)
            if (gateway_name(name)) return fail(refusal(kGatewayVariable));
        return {};
    }));
    // ProgramData is the machine's shared data folder; here the machine's
    // settings live in /etc.
    auto program_data = env_text("ProgramData");
    const fs::path admin = fs::path(program_data ? *program_data : "/etc") / "Antigravity" / "admin_settings.json";
    auto info = platform::stat_nofollow(admin);
    if (info) return fail(refusal("检测到 Antigravity 管理员策略，请先检查策略后再配置。"));
    if (info.error() != std::errc::no_such_file_or_directory) return fail(refusal(kAdminUncheckable));
    return {};
}

Result<std::string> build_antigravity_config(const std::optional<std::string>& current, std::string_view base_url,
                                             std::string_view key, std::string_view model) {
    const std::string url = TRY(normalize_antigravity_base_url(base_url));
    if (!is_usable_text(key) || !is_usable_text(model)) return fail(refusal_error("Antigravity 密钥或模型无效。", RefusalReason::input_invalid));
    json::Object root = TRY(parse_client_json_object(current));
    for (std::string_view member : {"gateway", "models"})
        if (const json::Value* v = root.find(member); v && !v->is_object())
            return fail(refusal("Antigravity 配置字段类型无效，已保留原文件。"));
    if (!root.contains("gateway")) root.insert_or_assign("gateway", json::Value::object());
    json::Object& gateway = root.find("gateway")->as_object_mut();
    if (const json::Value* headers = gateway.find("customHeaders")) {
        const json::Object* h = headers->if_object();
        if (!h) return fail(refusal("Antigravity 自定义请求头格式无效。"));
        for (const auto& [name, _] : *h)
            if (!ascii_iequals(name, "x-goog-api-key"))
                return fail(refusal("Antigravity 已设置自定义请求头，请先检查并移除后再切换线路。"));
    }
    gateway.insert_or_assign("enabled", json::Value(true));
    gateway.insert_or_assign("url", json::Value(url));
    gateway.insert_or_assign("apiKey", json::Value(key));
    gateway.insert_or_assign("wireProtocol", json::Value("genai"));
    gateway.insert_or_assign("customHeaders", json::Value(json::Object{{"x-goog-api-key", json::Value(key)}}));

    if (!root.contains("models")) root.insert_or_assign("models", json::Value::object());
    json::Object& models = root.find("models")->as_object_mut();
    if (!models.contains("list")) models.insert_or_assign("list", json::Value(json::Array{}));
    json::Array* list = models.find("list")->if_array();
    if (!list) return fail(refusal("Antigravity 模型列表格式无效，已保留原文件。"));
    const bool listed = std::any_of(list->begin(), list->end(), [&](const json::Value& e) {
        const json::Value* id = e.get("modelId");
        return id && id->is_string() && *id->if_string() == model;
    });
    if (!listed) list->push_back(json::Value(json::Object{{"modelId", json::Value(model)}}));
    models.insert_or_assign("defaultModelId", json::Value(model));
    return write_json_value_pretty(json::Value(std::move(root)));
}

Result<ConfigUndo> write_antigravity_config(const fs::path& path, std::string_view base_url, std::string_view key,
                                            std::string_view model, const ConfigUndo* previous,
                                            const BeforeWrite& before_write) {
    for (const fs::path& folder : {path.parent_path(), path.parent_path().parent_path()}) {
        auto info = platform::stat_nofollow(folder);
        if (info && info->kind != platform::FileKind::directory)
            return fail(refusal_error("Antigravity 配置目录不是普通目录。", RefusalReason::unsafe_path));
    }
    const std::optional<std::string> before = TRY(read_client_file_checked(path));
    if (previous) {
        auto entry = std::find_if(previous->files.begin(), previous->files.end(),
                                  [&](const FileUndo& f) { return paths_equal(std::get<0>(f), path); });
        if (entry != previous->files.end()) {
            json::Object written = TRY(parse_client_json_object(undo_text(std::get<2>(*entry))));
            json::Object now = TRY(parse_client_json_object(before));
            auto list_of = [](const json::Object& o) -> const json::Value* {
                const json::Value* models = o.find("models");
                return models ? models->get("list") : nullptr;
            };
            if (!json_equal_opt(list_of(written), list_of(now)))
                return fail(refusal_error("Antigravity 模型列表已由其他程序修改，未覆盖；请先检查原配置。", RefusalReason::changed_meanwhile));
        }
    }
    const std::string text = TRY(build_antigravity_config(before, base_url, key, model));
    auto unchanged = [&]() -> Status {
        if (TRY(read_client_file_checked(path)) != before)
            return fail(refusal_error("Antigravity 配置在写入期间发生变化，请重试。", RefusalReason::changed_meanwhile));
        return {};
    };
    ConfigUndo undo;
    undo.files.push_back(file_undo(path.string(), before, text));
    TRY(unchanged());
    TRY(announce_write(before_write, undo));
    TRY(atomic_write_checked(path, text, true, unchanged));
    return undo;
}

const json::Value* find_selected_model(const json::Array& models, const json::Value* default_model_id) {
    for (const auto& element : models) {
        const json::Value* id = element.get("modelId");
        if (json_equal_opt(id, default_model_id)) return &element;
    }
    return nullptr;
}

Detection detect_antigravity() {
    std::vector<fs::path> candidates;
    if (auto local = env_text("LOCALAPPDATA")) candidates.push_back(fs::path(*local) / "Programs" / "antigravity" / "Antigravity.exe");
    if (auto files = env_text("ProgramFiles")) candidates.push_back(fs::path(*files) / "antigravity" / "Antigravity.exe");
    for (const auto& c : candidates) {
        if (!is_regular_path(c) || is_regular_path(c.parent_path() / "resources" / "app" / "product.json")) continue;
        return Detection{true, c.string(), std::nullopt, {"Antigravity Desktop installation"}, {}};
    }
    return Detection{};
}

}  // namespace kavex::clients
