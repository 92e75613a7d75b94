#include "clients/claude_desktop.hpp"

#include <algorithm>
#include <cstdlib>

#include "clients/client_files.hpp"
#include "clients/config_restore.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr std::array<std::string_view, 7> kManagedPolicyNames = {
    "inferenceCredentialKind", "inferenceGatewayApiKey", "inferenceGatewayAuthScheme", "inferenceGatewayBaseUrl",
    "inferenceModels",         "inferenceProvider",      "modelDiscoveryEnabled"};
// The order in which a differing managed value is looked for.
constexpr std::array<std::string_view, 7> kConflictOrder = {
    "inferenceProvider", "inferenceGatewayBaseUrl", "inferenceGatewayAuthScheme", "inferenceGatewayApiKey",
    "inferenceModels",   "modelDiscoveryEnabled",   "inferenceCredentialKind"};
constexpr std::array<std::string_view, 10> kProfileNames = {
    "inferenceProvider",     "inferenceGatewayBaseUrl", "inferenceGatewayApiKey", "inferenceGatewayAuthScheme",
    "inferenceModels",       "modelDiscoveryEnabled",   "inferenceCredentialHelper", "inferenceGatewayOidc",
    "configServerUrl",       "bootstrapUrl"};
constexpr std::string_view kStoreScript =
    "$p=Get-AppxPackage -Name Claude -ErrorAction SilentlyContinue | Where-Object {$_.PackageFamilyName -eq "
    "'Claude_pzs8sxrjxfjjc'} | Select-Object -First 1; if($p){$m=Get-AppxPackageManifest -Package $p; "
    "$a=$m.Package.Applications.Application | Select-Object -First 1; if($a -and $p.Status -eq "
    "'Ok'){[pscustomobject]@{id=$a.Id;version=$p.Version.ToString()} | ConvertTo-Json -Compress}}";
constexpr std::string_view kStoreLaunchPrefix = "shell:AppsFolder\\Claude_pzs8sxrjxfjjc!";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

json::Value member_or_null(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v ? *v : json::Value();
}

std::vector<std::string> limited_models(std::string_view model, const std::vector<std::string>& offered) {
    auto list = build_claude_desktop_models(model, offered);
    if (list.size() > kClaudeModelLimit) list.resize(kClaudeModelLimit);
    return list;
}

bool is_managed_name(std::string_view name) {
    return std::find(kManagedPolicyNames.begin(), kManagedPolicyNames.end(), name) != kManagedPolicyNames.end();
}

// The policy value's text, none when it or its key is missing.
std::expected<std::optional<std::string>, std::error_code> read_value(const platform::RegistryKey& key,
                                                                      std::string_view name) {
    auto text = key.query_text(name);
    if (text) return std::optional<std::string>(std::move(*text));
    if (platform::registry_not_found(text.error())) return std::optional<std::string>();
    return std::unexpected(text.error());
}

// Reverts what the undo holds so far, then answers with the failure (or the revert's).
KavexError reverted(const ConfigUndo& undo, KavexError failure) {
    if (auto r = revert_config_undo(undo); !r) return std::move(r).error();
    return failure;
}

bool is_app_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::optional<Detection> store_package(const ClaudeDesktopHost& host) {
    auto command = platform::new_hidden_command(powershell_path());
    for (std::string a : {"-NoProfile", "-NonInteractive", "-Command"}) command.arg(a);
    command.arg(std::string(kStoreScript));
    command.standard_input.kind = platform::StdioKind::null_device;
    auto run = platform::run_command_with_limits(command, host.detect_limit);
    if (!run) return std::nullopt;
    auto value = json::parse_json_value(run->stdout_bytes);
    if (!value) return std::nullopt;
    const json::Value* id = value->get("id");
    if (!id || !id->is_string() || !is_app_id(*id->if_string())) return std::nullopt;
    Detection found{true, std::string(kStoreLaunchPrefix) + std::string(*id->if_string()), std::nullopt,
                    {"Official Claude MSIX package"}, {}};
    if (const json::Value* version = value->get("version"); version && version->is_string())
        found.version = std::string(*version->if_string());
    return found;
}

std::optional<Detection> per_user_installation() {
    auto local = env_text("LOCALAPPDATA");
    if (!local) return std::nullopt;
    for (std::string_view folder : {"Claude", "AnthropicClaude"}) {
        const fs::path dir = fs::path(*local) / folder;
        std::vector<fs::path> candidates{dir / "Claude.exe"};
        std::vector<fs::path> versioned;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = utf8_lossy(it->path().filename().string());
            if (name.starts_with("app-")) versioned.push_back(it->path() / "Claude.exe");
        }
        // By path, component by component, the highest name first.
        std::sort(versioned.begin(), versioned.end());
        candidates.insert(candidates.end(), versioned.rbegin(), versioned.rend());
        for (const auto& c : candidates)
            if (is_regular_path(c)) return Detection{true, c.string(), std::nullopt, {"Claude Desktop installation"}, {}};
    }
    return std::nullopt;
}

}  // namespace

bool is_claude_desktop_model(std::string_view model) {
    if (trim_unicode_space(model).size() != model.size()) return false;
    const std::string name = lower_ascii(model);
    if (name.find("[1m]") != std::string::npos || has_control_character(name)) return false;
    std::string_view rest = name;
    if (rest.starts_with("anthropic/claude-")) rest.remove_prefix(17);
    else if (rest.starts_with("claude-")) rest.remove_prefix(7);
    else return false;
    for (std::string_view family : {"sonnet-", "opus-", "haiku-", "fable-"}) {
        if (!rest.starts_with(family)) continue;
        std::string_view tail = rest.substr(family.size());
        if (!tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.';
            }))
            return true;
    }
    return false;
}

std::vector<std::string> build_claude_desktop_models(std::string_view chosen, const std::vector<std::string>& offered) {
    std::vector<std::string> out;
    for (const auto& m : offered)
        if (is_claude_desktop_model(m)) out.push_back(m);
    std::stable_sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::erase(out, std::string(chosen));
    if (is_claude_desktop_model(chosen)) out.insert(out.begin(), std::string(chosen));
    return out;
}

Result<ClaudeDesktopPaths> claude_desktop_paths() {
    fs::path base = env_text("LOCALAPPDATA") ? fs::path(*env_text("LOCALAPPDATA")) : home_dir() / "AppData" / "Local";
    const fs::path claude = base / "Claude";
    const fs::path third = base / "Claude-3p";
    const fs::path library = third / "configLibrary";
    for (const auto& folder : {claude, third, library}) {
        auto info = platform::stat_nofollow(folder);
        if (!info) continue;
        if (info->kind != platform::FileKind::directory)
            return fail(refusal_error("Claude 配置目录不是普通目录，已停止操作。", RefusalReason::unsafe_path));
    }
    return ClaudeDesktopPaths{claude / "claude_desktop_config.json", third / "claude_desktop_config.json",
                              library / (std::string(kClaudeLibraryEntryId) + ".json"), library / "_meta.json"};
}

Result<ClaudeSnapshot> read_claude_snapshot(const ClaudeDesktopPaths& paths) {
    ClaudeSnapshot out;
    auto list = paths.list();
    for (std::size_t i = 0; i < list.size(); ++i) out[i] = TRY(read_client_file_checked(list[i]));
    return out;
}

Result<std::array<std::string, 4>> write_claude_desktop_config(const ClaudeSnapshot& snapshot,
                                                                std::string_view base_url, std::string_view key,
                                                                std::string_view model,
                                                                const std::vector<std::string>& offered) {
    if (!is_claude_desktop_model(model))
        return fail(refusal_error("Claude Desktop 不支持此模型名称，请选择兼容的 Claude 模型。", RefusalReason::input_invalid));
    std::array<json::Object, 4> docs;
    for (std::size_t i = 0; i < 4; ++i) docs[i] = TRY(parse_client_json_object(snapshot[i]));
    for (std::size_t i = 0; i < 2; ++i) docs[i].insert_or_assign("deploymentMode", json::Value("3p"));

    json::Object& entry = docs[2];
    json::Array models;
    for (auto& m : limited_models(model, offered)) models.push_back(json::Value(m));
    entry.insert_or_assign("inferenceProvider", json::Value("gateway"));
    entry.insert_or_assign("inferenceGatewayBaseUrl", json::Value(without_trailing_slashes(base_url)));
    entry.insert_or_assign("inferenceGatewayApiKey", json::Value(key));
    entry.insert_or_assign("inferenceGatewayAuthScheme", json::Value("bearer"));
    if (!entry.contains("disableDeploymentModeChooser"))
        entry.insert_or_assign("disableDeploymentModeChooser", json::Value(true));
    entry.insert_or_assign("modelDiscoveryEnabled", json::Value(false));
    entry.insert_or_assign("inferenceModels", json::Value(std::move(models)));

    json::Object& meta = docs[3];
    if (!meta.contains("entries")) meta.insert_or_assign("entries", json::Value(json::Array{}));
    json::Array* entries = meta.find("entries")->if_array();
    if (!entries) return fail(refusal("Claude 配置库索引格式无效，已保留原文件。"));
    if (json::Value* own = find_own_entry(*entries)) {
        own->as_object_mut().insert_or_assign("name", json::Value(kClaudeEntryName));
    } else {
        entries->push_back(json::Value(json::Object{{"id", json::Value(kClaudeLibraryEntryId)},
                                                    {"name", json::Value(kClaudeEntryName)}}));
    }
    meta.insert_or_assign("appliedId", json::Value(kClaudeLibraryEntryId));

    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = write_json_value_pretty(json::Value(std::move(docs[i])));
    return out;
}

PolicyValues claude_policy_values(std::string_view base_url, std::string_view key, std::string_view model,
                                  const std::vector<std::string>& offered) {
    json::Array models;
    for (auto& m : limited_models(model, offered)) models.push_back(json::Value(m));
    return {{"inferenceCredentialKind", "static"},
            {"inferenceGatewayApiKey", std::string(key)},
            {"inferenceGatewayAuthScheme", "bearer"},
            {"inferenceGatewayBaseUrl", std::string(without_trailing_slashes(base_url))},
            {"inferenceModels", json::compact_text(json::Value(std::move(models)))},
            {"inferenceProvider", "gateway"},
            {"modelDiscoveryEnabled", "false"}};
}

std::optional<std::string> find_policy_conflict(const PolicyValues& current, const PolicyValues& wanted) {
    auto set = [&](std::string_view name) -> const std::string* {
        auto it = current.find(std::string(name));
        return it != current.end() && !it->second.empty() ? &it->second : nullptr;
    };
    for (auto name : kForeignPolicyNames)
        if (set(name)) return std::string(name);
    for (auto name : kConflictOrder) {
        const std::string* now = set(name);
        if (!now) continue;
        auto want = wanted.find(std::string(name));
        if (want == wanted.end() || want->second != *now) return std::string(name);
    }
    return std::nullopt;
}

Result<std::string> fingerprint_claude_desktop(const std::vector<std::optional<std::string>>& contents) {
    if (contents.size() != 4) return fail(refusal("Claude 配置快照不完整。"));
    std::array<json::Object, 4> docs;
    for (std::size_t i = 0; i < 4; ++i) docs[i] = TRY(parse_client_json_object(contents[i]));

    auto machine = TRY(open_claude_policy_key(RegistryRoot::local_machine));
    if (machine && policy_key_holds_values(*machine)) return fail(refusal("Claude 系统策略已接管配置。"));
    auto user = TRY(open_claude_policy_key(RegistryRoot::current_user));
    std::map<std::string, std::string> policy;
    std::vector<std::string_view> names(kManagedPolicyNames.begin(), kManagedPolicyNames.end());
    names.insert(names.end(), kForeignPolicyNames.begin(), kForeignPolicyNames.end());
    for (auto name : names) {
        std::optional<std::string> text;
        if (user) {
            auto read = read_value(*user, name);
            if (!read) return fail(refusal("无法读取 Claude 策略字段。"));
            text = std::move(*read);
        }
        policy[std::string(name)] = text.value_or("");
    }

    std::map<std::string, json::Value> profile;
    for (auto name : kProfileNames) profile[std::string(name)] = member_or_null(docs[2], name);
    json::Object profile_object, policy_object;
    for (auto& [k, v] : profile) profile_object.insert_or_assign(k, std::move(v));
    for (auto& [k, v] : policy) policy_object.insert_or_assign(k, json::Value(v));
    bool has_entry = false;
    if (const json::Value* entries = docs[3].find("entries"); entries && entries->is_array())
        has_entry = find_own_entry(*entries->if_array()) != nullptr;

    json::Object root;
    root.insert_or_assign("deployment", json::Value(json::Array{member_or_null(docs[0], "deploymentMode"),
                                                                member_or_null(docs[1], "deploymentMode")}));
    root.insert_or_assign("profile", json::Value(std::move(profile_object)));
    root.insert_or_assign("appliedId", member_or_null(docs[3], "appliedId"));
    root.insert_or_assign("has_entry", json::Value(has_entry));
    root.insert_or_assign("policy", json::Value(std::move(policy_object)));
    return sha256_hex(json::compact_text(json::Value(std::move(root))));
}

Status apply_claude_desktop_files(const ClaudeDesktopPaths& paths, const ClaudeSnapshot& snapshot,
                                  const std::array<std::string, 4>& contents, ConfigUndo& undo) {
    const auto list = paths.list();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& path = list[i];
        auto changed = [&]() -> Status {
            auto now = TRY(read_client_file_checked(path));
            if (now != snapshot[i]) return fail(refusal_error("Claude 配置在写入期间发生变化，请重试。", RefusalReason::changed_meanwhile));
            return {};
        };
        if (auto check = changed(); !check) return fail(reverted(undo, std::move(check).error()));
        auto written = atomic_write_checked(path, contents[i], true, changed);
        if (!written) {
            KavexError e = std::move(written).error();
            if (e.code() != ErrorCode::CONFIG_AMBIGUOUS)
                e = KavexError(e.code(), "写入 Claude 桌面配置 " + path.string() + " 失败：" + e.message());
            return fail(reverted(undo, std::move(e)));
        }
        undo.files.push_back(file_undo(path.string(), snapshot[i], contents[i]));
    }
    return {};
}

Result<ConfigUndo> configure_claude_desktop(std::string_view base_url, std::string_view key, std::string_view model,
                                            const std::vector<std::string>& offered,
                                            const std::optional<std::string>& expected_fingerprint,
                                            const ConfigUndo* previous, const BeforeWrite& before_write) {
    const ClaudeDesktopPaths paths = TRY(claude_desktop_paths());
    const ClaudeSnapshot snapshot = TRY(read_claude_snapshot(paths));
    if (expected_fingerprint) {
        std::string now = TRY(fingerprint_claude_desktop({snapshot.begin(), snapshot.end()}));
        if (now != *expected_fingerprint) return fail(refusal_error("客户端配置已变化，请刷新后重试。", RefusalReason::changed_meanwhile));
    }
    const auto contents = TRY(write_claude_desktop_config(snapshot, base_url, key, model, offered));
    const PolicyValues wanted = claude_policy_values(base_url, key, model, offered);

    auto machine = TRY(open_claude_policy_key(RegistryRoot::local_machine));
    if (machine && policy_key_holds_values(*machine))
        return fail(refusal("Claude 桌面端受系统级策略管理，请联系管理员检查。"));
    PolicyValues current;
    if (auto user = TRY(open_claude_policy_key(RegistryRoot::current_user))) {
        std::vector<std::string_view> names;
        for (const auto& [name, _] : wanted) names.push_back(name);
        names.insert(names.end(), kForeignPolicyNames.begin(), kForeignPolicyNames.end());
        for (auto name : names) {
            auto read = read_value(*user, name);
            if (!read) return fail(refusal("Claude 策略字段格式无法读取，请先检查系统设置。"));
            if (*read) current[std::string(name)] = std::move(**read);
        }
    }
    PolicyValues others = current;
    std::vector<RegistryUndo> updates;
    if (previous) {
        for (const auto& [name, before, written] : previous->registry) {
            auto it = current.find(name);
            if (it == current.end() || it->second != written || !is_managed_name(name))
                return fail(refusal_error("Claude 旧策略已由其他程序修改，请检查后重试。", RefusalReason::changed_meanwhile));
            others.erase(name);
            updates.emplace_back(name, written, wanted.at(name));
        }
    }
    if (auto conflict = find_policy_conflict(others, wanted))
        return fail(refusal("Claude 桌面端已有冲突配置 " + *conflict + "，请先在客户端或系统策略中解除。"));

    ConfigUndo planned;
    const auto list = paths.list();
    for (std::size_t i = 0; i < list.size(); ++i) planned.files.push_back(file_undo(list[i].string(), snapshot[i], contents[i]));
    planned.registry = updates;
    TRY(announce_write(before_write, planned));
    ConfigUndo undo;
    TRY(apply_claude_desktop_files(paths, snapshot, contents, undo));
    if (updates.empty()) return undo;
    auto user = open_claude_user_policy();
    if (!user) return fail(reverted(undo, std::move(user).error()));
    for (const auto& [name, before, after] : updates) {
        auto now = read_value(*user, name);
        if (!now || *now != before) return fail(reverted(undo, refusal_error("Claude 旧策略已变化，请刷新后重试。", RefusalReason::changed_meanwhile)));
        if (auto ec = user->set_text(name, after)) return fail(reverted(undo, io_error(ec)));
        undo.registry.emplace_back(name, before, after);
    }
    return undo;
}

fs::path powershell_path() {
    fs::path root = env_text("SystemRoot") ? fs::path(*env_text("SystemRoot")) : fs::path("C:\\Windows");
    return root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

Detection detect_claude_desktop(const ClaudeDesktopHost& host) {
    if (auto found = store_package(host)) return *found;
    if (auto found = per_user_installation()) return *found;
    return Detection{};
}

Result<Detection> install_claude_desktop(const ClaudeDesktopHost& host) {
    if (auto found = detect_claude_desktop(host); found.installed) return found;
    auto local = env_text("LOCALAPPDATA");
    const fs::path winget = local ? fs::path(*local) / "Microsoft" / "WindowsApps" / "winget.exe" : fs::path();
    if (!local || !is_regular_path(winget))
        return fail(refusal_error("未找到 Windows 应用安装器，请先从 " + host.download_page + " 安装 Claude 桌面端，然后重新检测。", RefusalReason::step_first));
    auto command = platform::new_hidden_command(winget);
    for (std::string a : {"install", "--id", "Anthropic.Claude", "--exact", "--source", "winget",
                          "--accept-package-agreements", "--accept-source-agreements", "--silent",
                          "--disable-interactivity"})
        command.arg(a);
    command.standard_input.kind = platform::StdioKind::null_device;
    auto run = platform::run_command_with_limits(command, host.install_limit);
    if (!run) return fail(io_error(run.error()));
    if (run->status != 0)
        return fail(ErrorCode::DOWNLOAD_FAILED,
                    "Claude 桌面端安装未完成，请从 " + host.download_page + " 安装后重新检测。");
    auto found = detect_claude_desktop(host);
    if (!found.installed) return fail(refusal_error("安装命令已完成，尚未检测到 Claude 桌面端，请完成安装后重试。", RefusalReason::step_first));
    return found;
}

}  // namespace kavex::clients
