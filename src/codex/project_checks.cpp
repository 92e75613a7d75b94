#include "codex/project_checks.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <vector>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "platform/file.hpp"

namespace kavex::codex {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 21> kOverrideKeys = {
    "model_provider",       "model_providers",
    "profile",              "preferred_auth_method",
    "forced_login_method",  "forced_chatgpt_workspace_id",
    "cli_auth_credentials_store", "openai_base_url",
    "chatgpt_base_url",     "experimental_realtime_ws_base_url",
    "experimental_realtime_model", "model",
    "review_model",         "model_reasoning_effort",
    "model_reasoning_summary", "model_verbosity",
    "model_context_window", "model_auto_compact_token_limit",
    "model_supports_reasoning_summaries", "model_catalog_json",
    "service_tier"};

constexpr std::size_t kProjectConfigCap = 1'048'576;

KavexError refuse(std::string_view message) { return new_error(ErrorCode::CONFIG_AMBIGUOUS, std::string(message)); }
KavexError refuse_at(std::string_view message, const fs::path& path) {
    return refuse(std::string(message) + "：" + path.string());
}

Status check_keys(const toml::Table& table) {
    for (std::string_view key : kOverrideKeys)
        if (table.contains(key))
            return fail(refuse("Codex project configuration overrides " + std::string(key) +
                               "; remove this project setting before migration"));
    return {};
}

// Entries of a table in key order.
std::vector<std::size_t> sorted_entries(const toml::Table& table) {
    std::vector<std::size_t> order(table.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return table.key_at(a) < table.key_at(b); });
    return order;
}

Status check_system_proxy_override(const fs::path& config, const toml::Table& table) {
    const toml::Item* features = table.get("features");
    if (!features) return {};
    const toml::Table* f = features->as_table_like();
    if (!f)
        return fail(refuse_at("项目 features 配置无效，无法确认 Codex 系统代理设置，请修正后再迁回官方", config));
    const toml::Item* respect = f->get("respect_system_proxy");
    if (!respect) return {};
    const toml::Value* v = respect->as_value();
    auto flag = v ? v->as_bool() : std::nullopt;
    if (flag && *flag) return {};
    if (flag)
        return fail(refuse_at("项目配置显式禁用了 Codex 系统代理，请移除 features.respect_system_proxy 覆盖后再迁回官方",
                              config));
    return fail(refuse_at(
        "项目配置的 Codex 系统代理设置不是布尔值，请移除 features.respect_system_proxy 覆盖后再迁回官方", config));
}

// The working folder of a session file's first record, when it is one.
std::optional<fs::path> session_cwd(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    char buffer[8192];
    bool ended = false;
    while (!ended && line.size() <= kProjectConfigCap) {
        in.read(buffer, sizeof buffer);
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
            chunk = chunk.substr(0, nl + 1);
            ended = true;
        }
        line.append(chunk);
    }
    if (line.empty() || line.size() > kProjectConfigCap || !json::valid_utf8(line)) return std::nullopt;
    auto value = json::parse_json_value(trim_unicode_space(without_leading_boms(line)));
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* type = value->get("type");
    if (!type || !type->is_string() || type->as_str() != "session_meta") return std::nullopt;
    const json::Value* payload = value->get("payload");
    const json::Value* cwd = payload ? payload->get("cwd") : nullptr;
    if (!cwd || !cwd->is_string() || cwd->as_str().empty()) return std::nullopt;
    fs::path p(std::string(cwd->as_str()));
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

Status collect_sessions(const fs::path& folder, std::set<fs::path>& candidates) {
    if (!TRY(check_local_dir_chain(folder))) return {};
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return fail(refuse_at("无法读取会话目录，请检查访问权限", dir));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            auto info = platform::stat_nofollow(entry);
            if (!info) return fail(refuse_at("无法读取会话文件信息", entry));
            if (info->kind == platform::FileKind::symlink)
                return fail(refuse_at("会话目录包含链接，未读取链接目标，请检查数据位置", entry));
            if (info->kind == platform::FileKind::directory) {
                stack.push_back(entry);
            } else if (entry.extension() == ".jsonl") {
                if (auto cwd = session_cwd(entry)) candidates.insert(*cwd);
            }
        }
        if (ec) return fail(refuse_at("无法枚举会话目录", dir));
    }
    return {};
}

Status check_project_config(const fs::path& config_path, bool require_system_proxy) {
    auto info = platform::stat_nofollow(config_path);
    if (!info) {
        if (info.error() == std::errc::no_such_file_or_directory) return {};
        return fail(refuse_at("无法读取项目配置，请检查访问权限", config_path));
    }
    if (info->kind != platform::FileKind::regular)
        return fail(refuse_at("项目配置不是普通文件，未读取链接目标", config_path));
    std::ifstream in(config_path, std::ios::binary);
    if (!in) return fail(refuse_at("无法打开项目配置，请检查访问权限", config_path));
    std::string bytes(kProjectConfigCap + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return fail(refuse_at("无法读取项目配置", config_path));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kProjectConfigCap) return fail(refuse_at("项目配置超过 1 MB，请检查配置文件", config_path));
    if (!json::valid_utf8(bytes)) return fail(refuse_at("项目配置编码无效，请修正后重试", config_path));
    std::string_view text = without_leading_boms(bytes);
    auto doc = toml::parse_document(text);
    if (!doc) return fail(refuse_at("项目配置格式无效，请修正后重试", config_path));
    const toml::Table& root = doc->root();
    if (require_system_proxy) TRY(check_system_proxy_override(config_path, root));
    std::vector<const toml::Table*> profiles;
    if (const toml::Item* p = root.get("profiles")) {
        const toml::Table* table = p->as_table_like();
        if (!table) return fail(refuse_at("项目配置档格式无效，请修正后重试", config_path));
        for (std::size_t i : sorted_entries(*table)) {
            const toml::Table* profile = table->item_at(i).as_table_like();
            if (!profile) return fail(refuse_at("项目配置档格式无效，请修正后重试", config_path));
            profiles.push_back(profile);
        }
    }
    if (require_system_proxy)
        for (const toml::Table* profile : profiles) TRY(check_system_proxy_override(config_path, *profile));
    if (!check_project_connection_overrides(text))
        return fail(refuse_at("项目配置覆盖了服务商、模型或登录设置，请先移除项目的接入覆盖，再迁移对话", config_path));
    return {};
}

}  // namespace

Status check_project_connection_overrides(std::string_view config_text) {
    auto doc = toml::parse_document(config_text);
    if (!doc) return fail(refuse("Codex project config.toml is invalid TOML; no changes were made"));
    const toml::Table& root = doc->root();
    TRY(check_keys(root));
    const toml::Item* profiles = root.get("profiles");
    if (!profiles) return {};
    const toml::Table* table = profiles->as_table_like();
    if (!table) return fail(refuse("Codex project profiles is not a table"));
    for (std::size_t i = 0; i < table->size(); ++i) {
        const toml::Table* profile = table->item_at(i).as_table_like();
        if (!profile) return fail(refuse("Codex project profile is not a table"));
        TRY(check_keys(*profile));
    }
    return {};
}

Result<bool> check_local_dir_chain(const fs::path& path) {
    if (!path.is_absolute()) return fail(refuse_at("项目路径不是本机绝对路径，无法检查项目配置", path));
    fs::path built;
    for (const auto& part : path) {
        if (part == ".") continue;
        if (part == "..") return fail(refuse_at("项目路径包含上级目录跳转，无法检查项目配置", path));
        built /= part;
        auto info = platform::stat_nofollow(built);
        if (!info) {
            if (info.error() == std::errc::no_such_file_or_directory) return false;
            return fail(refuse_at("无法读取项目目录，请检查访问权限", built));
        }
        if (info->kind == platform::FileKind::symlink)
            return fail(refuse_at("项目路径包含目录链接，未读取链接目标，请检查项目配置位置", built));
        if (info->kind != platform::FileKind::directory)
            return fail(refuse_at("项目配置的父路径不是目录", built));
    }
    return true;
}

Status check_codex_project_configs(const fs::path& codex_home, const std::optional<std::string>& user_config,
                                   bool require_system_proxy) {
    const std::string user = user_config.value_or(std::string());
    if (!json::valid_utf8(user)) return fail(refuse("Codex 用户配置编码无效，无法检查项目配置。"));
    auto doc = toml::parse_document(without_leading_boms(user));
    if (!doc) return fail(refuse("Codex 用户配置格式无效，无法检查项目配置。"));

    std::set<fs::path> candidates;
    if (const toml::Item* projects = doc->root().get("projects")) {
        const toml::Table* table = projects->as_table_like();
        if (!table) return fail(refuse("Codex projects 配置不是有效项目表。"));
        for (std::size_t i : sorted_entries(*table)) {
            const toml::Table* entry = table->item_at(i).as_table_like();
            if (!entry) return fail(refuse("Codex 项目设置格式无效：" + table->key_at(i)));
            const toml::Value* trust = entry->get_value("trust_level");
            const std::string* level = trust ? trust->as_string() : nullptr;
            if (level && *level == "trusted") candidates.insert(fs::path(table->key_at(i)));
        }
    }
    TRY(collect_sessions(codex_home / "sessions", candidates));
    TRY(collect_sessions(codex_home / "archived_sessions", candidates));

    std::error_code ec;
    const std::optional<fs::path> home_canonical = [&]() -> std::optional<fs::path> {
        auto c = fs::canonical(codex_home, ec);
        if (ec) return std::nullopt;
        return c;
    }();
    std::set<fs::path> visited;
    for (const auto& project : candidates) {
        if (!TRY(check_local_dir_chain(project))) continue;
        for (fs::path a = project;; a = a.parent_path()) {
            if (visited.insert(a).second) {
                const fs::path d = a / ".codex";
                bool skip = d.lexically_normal() == codex_home.lexically_normal();
                if (!skip && home_canonical) {
                    auto dc = fs::canonical(d, ec);
                    skip = !ec && dc == *home_canonical;
                }
                if (!skip && TRY(check_local_dir_chain(d)))
                    TRY(check_project_config(d / "config.toml", require_system_proxy));
            }
            if (a == a.parent_path()) break;
        }
    }
    return {};
}

}  // namespace kavex::codex
