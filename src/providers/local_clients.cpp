#include "providers/local_clients.hpp"

#include <array>

#include "clients/client_files.hpp"
#include "clients/gemini.hpp"
#include "core/atomic.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/jsonc/document.hpp"
#include "core/paths.hpp"
#include "core/transaction.hpp"
#include "platform/text_units.hpp"
#include "providers/provider_address.hpp"

namespace kavex::providers {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kManagedEnvKeys = {"GEMINI_MODEL", "GEMINI_API_KEY",
                                                               "GOOGLE_GEMINI_BASE_URL", "GOOGLE_GENAI_USE_VERTEXAI"};
constexpr std::string_view kUnsupportedLocalClient = "不支持的本地客户端。";
constexpr std::string_view kPathMoved = "客户端配置路径已变化，未应用旧恢复记录。请恢复原配置路径后重试。";
constexpr std::string_view kFieldsChanged = "服务商连接字段已被外部修改，未覆盖。请检查客户端配置后再恢复。";

bool is_managed_env_key(std::string_view key) {
    for (auto k : kManagedEnvKeys)
        if (k == key) return true;
    return false;
}

// The lines after each line feed, each with its ending; a last line without one counts.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return out;
}

std::string filter_env_lines(std::string_view text, bool managed) {
    std::string out;
    for (std::string_view line : lines_with_endings(text)) {
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        if (is_managed_env_key(clients::env_line_key(bare)) == managed) out.append(line);
    }
    return out;
}

// The value at a chain of object members; none where the chain breaks.
const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> path) {
    const json::Value* at = &root;
    for (std::string_view member : path) {
        at = at->is_object() ? at->get(member) : nullptr;
        if (!at) return nullptr;
    }
    return at;
}

json::Value copy_or_null(const json::Value* v) { return v ? *v : json::Value(); }

// Paths are named by their UTF-8 text; one that is not UTF-8 could not be told apart from another.
Result<std::string> path_text(const fs::path& path) {
    std::string text = path.string();
    if (!platform::is_valid_utf8(text))
        return refuse("客户端路径包含不支持的字符。", RefusalReason::content_unsupported);
    return text;
}

Result<json::Value> parse_opencode(const std::optional<std::string>& text) {
    auto doc = TRY(jsonc::parse_jsonc(text ? std::string_view(*text) : std::string_view("{}")));
    return std::move(doc.current);
}

Result<std::string> render_json_record(const auto& record) {
    auto text = json::to_compact(record);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

Result<std::vector<std::string>> current_labels(const LocalClientStore& store, std::string_view client) {
    std::vector<std::string> labels;
    auto files = TRY(local_client_files(store, client));
    for (std::size_t i = 0; i < files.size(); ++i) labels.push_back(TRY(client_file_label(client, i, files[i])));
    return labels;
}

fs::path store_path(const LocalClientStore& store) { return store.root / "bindings.json"; }

Result<std::vector<ConfigChange>> build_local_client_changes(const LocalClientStore& store, std::string_view client,
                                                             const FileTexts& before, const FileTexts& after) {
    auto files = TRY(local_client_files(store, client));
    std::vector<ConfigChange> changes;
    for (std::size_t i = 0; i < files.size(); ++i)
        changes.push_back({TRY(client_file_label(client, i, files[i])), files[i], before.at(i), after.at(i)});
    return changes;
}

Status write_store(const LocalClientStore& store, const std::vector<ConfigChange>& changes,
                   const binding::ClientBaselineStore& bindings) {
    const std::string text = TRY(render_json_record(bindings));
    return run_config_transaction(store_path(store), changes, text);
}

}  // namespace

// ---- client files

Result<std::optional<std::string>> read_client_config_text(const fs::path& path, std::uint64_t cap) {
    constexpr const char* kNotPlain = "客户端配置必须是 16 MiB 以内的普通文件。";
    for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(folder, ec);
        if (ec && status.type() != fs::file_type::not_found) return fail(io_error(ec));
        if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::directory)
            return refuse("客户端配置经过链接或非常规目录，已停止操作。", RefusalReason::unsafe_path);
        if (folder == folder.root_path()) break;
    }
    auto bytes = TRY(read_checked_file(path, CheckedRead{cap, kNotPlain, "客户端配置超出大小限制。"}));
    if (bytes && !platform::is_valid_utf8(*bytes)) return refuse("客户端配置不是 UTF-8。");
    return bytes;
}

Result<json::Object> parse_gemini_settings(const std::optional<std::string>& text) {
    auto parsed = json::parse_json_value(text ? std::string_view(*text) : std::string_view("{}"));
    if (!parsed) return refuse("Gemini 配置不是有效 JSON，已保留原文件。");
    json::Object* root = parsed->if_object();
    if (!root) return refuse("Gemini 配置必须是对象。");
    return std::move(*root);
}

std::string strip_managed_env_lines(std::string_view text) { return filter_env_lines(text, false); }
std::string keep_managed_env_lines(std::string_view text) { return filter_env_lines(text, true); }

std::string_view opencode_npm_package(std::string_view api_format) {
    if (api_format == "anthropic") return "@ai-sdk/anthropic";
    if (api_format == "gemini_native") return "@ai-sdk/google";
    if (api_format == "openai_responses") return "@ai-sdk/openai";
    return "@ai-sdk/openai-compatible";
}

Result<std::string> render_opencode_provider(const std::optional<std::string>& text,
                                             const settings::LocalProvider& provider, std::string_view key,
                                             bool owned) {
    for (std::string_view value : {std::string_view(provider.base_url), std::string_view(provider.model), key})
        if (value.find("{env:") != std::string_view::npos || value.find("{file:") != std::string_view::npos)
            return refuse("OpenCode 配置值不能包含环境变量或文件引用，请输入实际值。", RefusalReason::input_invalid);
    auto doc = TRY(jsonc::parse_jsonc(text ? std::string_view(*text) : std::string_view("{}")));
    json::Value root = doc.current;
    for (std::string_view member : {"provider", "providers"})
        if (const json::Value* v = root.get(member); v && !v->is_object())
            return refuse("OpenCode 服务商配置不是对象，已保留原文件。");
    constexpr std::string_view kForeign =
        "OpenCode 已存在同名外部服务商，请先处理 kavex_desktop 项，避免覆盖或 V2 屏蔽。";
    if (at_path(root, {"providers", kOpenCodeProviderId})) return refuse(kForeign, RefusalReason::already_exists);
    if (!owned && at_path(root, {"provider", kOpenCodeProviderId}))
        return refuse(kForeign, RefusalReason::already_exists);
    constexpr std::string_view kLists = "OpenCode 的服务商允许/禁用列表未允许 kavex_desktop，请先调整该列表。";
    auto names_us = [](const json::Array& list) {
        for (const auto& e : list)
            if (e.is_string() && e.as_str() == kOpenCodeProviderId) return true;
        return false;
    };
    if (const json::Value* denied = root.get("disabled_providers"))
        if (!denied->is_array() || names_us(*denied->if_array())) return refuse(kLists);
    if (const json::Value* allowed = root.get("enabled_providers"))
        if (!allowed->is_array() || !names_us(*allowed->if_array())) return refuse(kLists);

    json::Object& members = root.as_object_mut();
    if (!members.contains("provider")) members.insert_or_assign("provider", json::Value::object());
    const std::string format = TRY(normalize_client_api_format("opencode", provider.api_format));
    json::Object options{{"baseURL", json::Value(provider.base_url)}, {"apiKey", json::Value(key)}};
    json::Object model{{"name", json::Value(provider.model)}};
    json::Object models;
    models.insert_or_assign(provider.model, json::Value(std::move(model)));
    json::Object block{{"name", json::Value(provider.name)},
                       {"npm", json::Value(opencode_npm_package(format))},
                       {"options", json::Value(std::move(options))},
                       {"models", json::Value(std::move(models))}};
    members.find("provider")->as_object_mut().insert_or_assign(kOpenCodeProviderId, json::Value(std::move(block)));
    members.insert_or_assign("model", json::Value(std::string(kOpenCodeProviderId) + "/" + provider.model));
    TRY(jsonc::edit_jsonc_in_place(doc, root));
    return jsonc::render_jsonc_checked(doc);
}

// ---- managed fields

Result<std::string> connection_fingerprint(std::string_view client, const FileTexts& files) {
    json::Object document;
    if (client == "gemini") {
        const json::Value settings(TRY(parse_gemini_settings(files.at(0))));
        json::Array env;
        const std::string env_text = files.at(1).value_or("");
        for (std::string_view line : clients::split_env_lines(env_text))
            if (is_managed_env_key(clients::env_line_key(line))) env.push_back(json::Value(line));
        document.insert_or_assign("auth", copy_or_null(at_path(settings, {"security", "auth", "selectedType"})));
        document.insert_or_assign("enforced", copy_or_null(at_path(settings, {"security", "auth", "enforcedType"})));
        document.insert_or_assign("model", copy_or_null(at_path(settings, {"model", "name"})));
        document.insert_or_assign("env", json::Value(std::move(env)));
    } else {
        const json::Value root = TRY(parse_opencode(files.at(0)));
        document.insert_or_assign("model", copy_or_null(root.get("model")));
        document.insert_or_assign("slot", copy_or_null(at_path(root, {"provider", kOpenCodeProviderId})));
        document.insert_or_assign("shadow", copy_or_null(at_path(root, {"providers", kOpenCodeProviderId})));
        document.insert_or_assign("enabled", copy_or_null(root.get("enabled_providers")));
        document.insert_or_assign("disabled", copy_or_null(root.get("disabled_providers")));
    }
    return sha256_hex(json::compact_text(json::Value(std::move(document))));
}

Status restore_managed_path(json::Value& current, const json::Value& before, std::span<const std::string_view> path) {
    json::Object* members = current.if_object();
    if (!members) return refuse("客户端管理字段的结构已变化。");
    const std::string_view name = path.front();
    const json::Value* earlier = before.is_object() ? before.get(name) : nullptr;
    if (path.size() == 1) {
        if (earlier) members->insert_or_assign(name, *earlier);
        else members->swap_remove(name);
        return {};
    }
    if (!members->contains(name) && !earlier) return {};
    if (!members->contains(name)) members->insert_or_assign(name, json::Value::object());
    static const json::Value kEmpty = json::Value::object();
    TRY(restore_managed_path(*members->find(name), earlier ? *earlier : kEmpty, path.subspan(1)));
    if (const json::Value* now = members->find(name); !earlier && now->is_object() && now->if_object()->size() == 0)
        members->swap_remove(name);
    return {};
}

Result<FileTexts> merge_restore_files(std::string_view client, const FileTexts& current, const FileTexts& before) {
    static constexpr std::array<std::string_view, 3> kSelected = {"security", "auth", "selectedType"};
    static constexpr std::array<std::string_view, 2> kModelName = {"model", "name"};
    static constexpr std::array<std::string_view, 1> kModel = {"model"};
    static constexpr std::array<std::string_view, 2> kSlot = {"provider", kOpenCodeProviderId};
    FileTexts out;
    if (client == "gemini") {
        json::Value merged(TRY(parse_gemini_settings(current.at(0))));
        const json::Value earlier(TRY(parse_gemini_settings(before.at(0))));
        TRY(restore_managed_path(merged, earlier, kSelected));
        TRY(restore_managed_path(merged, earlier, kModelName));
        if (clients::json_equal(merged, earlier)) out.push_back(before.at(0));
        else out.push_back(clients::write_json_value_pretty(merged));

        const std::string now_rest = strip_managed_env_lines(current.at(1).value_or(""));
        const std::string before_text = before.at(1).value_or("");
        if (now_rest == strip_managed_env_lines(before_text)) {
            out.push_back(before.at(1));
        } else {
            const std::string managed = keep_managed_env_lines(before_text);
            std::string env = now_rest;
            if (!env.empty() && env.back() != '\n' && !managed.empty()) env.push_back('\n');
            out.push_back(env + managed);
        }
        return out;
    }
    auto doc = TRY(jsonc::parse_jsonc(current.at(0) ? std::string_view(*current.at(0)) : std::string_view("{}")));
    const json::Value earlier = TRY(parse_opencode(before.at(0)));
    json::Value merged = doc.current;
    TRY(restore_managed_path(merged, earlier, kModel));
    TRY(restore_managed_path(merged, earlier, kSlot));
    if (clients::json_equal(merged, earlier)) {
        out.push_back(before.at(0));
        return out;
    }
    TRY(jsonc::edit_jsonc_in_place(doc, merged));
    out.push_back(TRY(jsonc::render_jsonc_checked(doc)));
    return out;
}

// ---- the store

Result<LocalClientStore> open_local_client_store() {
    return LocalClientStore{data_dir() / "local-client-bindings", gemini_home(), TRY(opencode_config_path())};
}

Result<std::vector<fs::path>> local_client_files(const LocalClientStore& store, std::string_view client) {
    if (client == "gemini") return std::vector<fs::path>{store.gemini_home / "settings.json", store.gemini_home / ".env"};
    if (client == "opencode") return std::vector<fs::path>{store.opencode_config};
    return refuse(kUnsupportedLocalClient, RefusalReason::unsupported);
}

Result<FileTexts> read_local_client_files(const LocalClientStore& store, std::string_view client) {
    FileTexts texts;
    for (const auto& path : TRY(local_client_files(store, client)))
        texts.push_back(TRY(read_client_config_text(path, kClientTextCap)));
    return texts;
}

Result<std::string> client_file_label(std::string_view client, std::size_t index, const fs::path& path) {
    return std::string(client) + ":" + std::to_string(index) + ":" + sha256_hex(TRY(path_text(path)));
}

Result<std::string> local_client_digest(const LocalClientStore& store, std::string_view client) {
    const auto files = TRY(local_client_files(store, client));
    const FileTexts texts = TRY(read_local_client_files(store, client));
    json::Array pairs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        json::Array pair;
        pair.push_back(json::Value(TRY(path_text(files[i]))));
        pair.push_back(texts[i] ? json::Value(*texts[i]) : json::Value());
        pairs.push_back(json::Value(std::move(pair)));
    }
    return sha256_hex(json::compact_text(json::Value(std::move(pairs))));
}

Result<fs::path> client_originals_path(const fs::path& root, std::string_view baseline_id) {
    if (!binding::is_valid_baseline_id(baseline_id))
        return refuse("客户端原始备份编号无效。", RefusalReason::not_found);
    return root / "originals" / (std::string(baseline_id) + ".json");
}

Result<binding::ClientBaselineStore> load_local_client_bindings(const LocalClientStore& store) {
    const fs::path path = store_path(store);
    TRY(read_client_config_text(path, kClientTextCap));
    TRY(recover_config_transaction(path, [&store](std::string_view label) {
        return check_restore_client_path(store, label);
    }));
    auto text = TRY(read_client_config_text(path, kClientTextCap));
    if (!text) return binding::ClientBaselineStore{};
    auto parsed = binding::parse_client_baseline_store_json(*text);
    if (!parsed) return refuse("本地客户端绑定记录损坏，已保留现场。", RefusalReason::record_damaged);
    return std::move(*parsed);
}

Result<bool> provider_has_client_binding(const LocalClientStore& store, std::string_view provider_id) {
    const auto bindings = TRY(load_local_client_bindings(store));
    for (const auto& [client, b] : bindings.clients)
        if (b.provider_id == provider_id) return true;
    return false;
}

Result<std::string> local_client_binding_state(const LocalClientStore& store, const settings::LocalProvider& provider) {
    const auto bindings = TRY(load_local_client_bindings(store));
    auto it = bindings.clients.find(provider.agent);
    if (it == bindings.clients.end() || it->second.provider_id != provider.id) return std::string("saved");
    const auto labels = TRY(current_labels(store, provider.agent));
    const FileTexts texts = TRY(read_local_client_files(store, provider.agent));
    if (labels != it->second.labels) return std::string("changed");
    auto fingerprint = connection_fingerprint(provider.agent, texts);
    if (!fingerprint || *fingerprint != it->second.digest) return std::string("changed");
    return std::string(it->second.revision == provider.revision ? "active" : "pending");
}

Result<fs::path> check_restore_client_path(const LocalClientStore& store, std::string_view label) {
    for (std::string_view client : {"gemini", "opencode"}) {
        const auto files = TRY(local_client_files(store, client));
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (TRY(client_file_label(client, i, files[i])) != label) continue;
            TRY(read_client_config_text(files[i], kClientTextCap));
            return files[i];
        }
    }
    return refuse(kPathMoved, RefusalReason::changed_meanwhile);
}

// ---- switch and restore

Result<ProviderSwitchResult> bind_local_client(const LocalClientStore& store, const settings::LocalProvider& provider,
                                               std::string_view key, std::string_view expected_digest) {
    const std::string& client = provider.agent;
    binding::ClientBaselineStore bindings = TRY(load_local_client_bindings(store));
    if (TRY(local_client_digest(store, client)) != expected_digest)
        return refuse("客户端配置已变化，请刷新后重新切换。", RefusalReason::changed_meanwhile);
    const FileTexts before = TRY(read_local_client_files(store, client));

    FileTexts after;
    if (client == "gemini") {
        auto texts = TRY(clients::build_gemini_config(before.at(0), before.at(1), provider.base_url, key, provider.model));
        if (!platform::is_valid_utf8(texts.settings)) return refuse("Gemini 配置编码无效。");
        if (!platform::is_valid_utf8(texts.env)) return refuse("Gemini 环境配置编码无效。");
        // The writer rewrites every line with a bare line feed; the user's own
        // lines keep their bytes here, so that a restore gives them back as found.
        std::string env = strip_managed_env_lines(before.at(1).value_or(""));
        if (!env.empty() && env.back() != '\n') env.push_back('\n');
        env += keep_managed_env_lines(texts.env);
        after = {std::move(texts.settings), std::move(env)};
    } else {
        after = {TRY(render_opencode_provider(before.at(0), provider, key, bindings.clients.contains("opencode")))};
    }

    const auto labels = TRY(current_labels(store, client));
    std::string baseline_id;
    if (auto bound = bindings.clients.find(client); bound != bindings.clients.end()) {
        if (bound->second.labels != labels)
            return refuse("客户端配置路径已变化，请先恢复原路径并解除旧绑定。", RefusalReason::changed_meanwhile);
        baseline_id = bound->second.baseline_id;
    } else {
        baseline_id = binding::make_unique_suffix();
        const fs::path originals = TRY(client_originals_path(store.root, baseline_id));
        TRY(read_client_config_text(originals, kOriginalsCap));
        binding::Baseline baseline;
        for (std::size_t i = 0; i < labels.size(); ++i) baseline.files.push_back({labels[i], before[i]});
        const std::string text = TRY(render_json_record(baseline));
        if (text.size() > kOriginalsCap)
            return refuse("客户端原始备份超过 64 MiB，未更改配置。", RefusalReason::too_large);
        // The originals may hold keys of the user's own: owner-only, in owner-only folders.
        TRY(ensure_private_dir(originals.parent_path()));
        TRY(atomic_write(originals, text, true));
    }

    bindings.clients.insert_or_assign(
        client, binding::ClientBaselineBinding{provider.id, provider.revision, TRY(connection_fingerprint(client, after)),
                                               baseline_id, labels});
    if (TRY(local_client_digest(store, client)) != expected_digest)
        return refuse("客户端配置已变化，请刷新后重试。", RefusalReason::changed_meanwhile);
    TRY(write_store(store, TRY(build_local_client_changes(store, client, before, after)), bindings));
    return ProviderSwitchResult{provider.agent, provider.name, baseline_id, {}};
}

Status restore_local_client_files(const LocalClientStore& store, const settings::LocalProvider& provider,
                                  std::string_view expected_digest, bool force) {
    const std::string& client = provider.agent;
    binding::ClientBaselineStore bindings = TRY(load_local_client_bindings(store));
    auto bound = bindings.clients.find(client);
    if (bound == bindings.clients.end() || bound->second.provider_id != provider.id)
        return refuse("该服务商没有可恢复的客户端绑定。", RefusalReason::not_found);
    const binding::ClientBaselineBinding record = bound->second;
    const FileTexts current = TRY(read_local_client_files(store, client));
    if (TRY(local_client_digest(store, client)) != expected_digest)
        return refuse(kFieldsChanged, RefusalReason::changed_meanwhile);
    if (!force && TRY(connection_fingerprint(client, current)) != record.digest)
        return refuse(kFieldsChanged, RefusalReason::changed_meanwhile);

    const fs::path originals = TRY(client_originals_path(store.root, record.baseline_id));
    auto text = TRY(read_client_config_text(originals, kOriginalsCap));
    if (!text) return refuse("客户端原始备份缺失，已保留当前配置。", RefusalReason::record_damaged);
    auto baseline = binding::parse_baseline_json(*text);
    if (!baseline) return refuse("客户端原始备份损坏。", RefusalReason::record_damaged);
    std::vector<std::string> captured_labels;
    FileTexts captured;
    for (const auto& file : baseline->files) {
        captured_labels.push_back(file.label);
        captured.push_back(file.content);
    }
    if (captured_labels != record.labels) return refuse("原始备份与客户端路径不匹配。", RefusalReason::record_damaged);
    for (const auto& label : record.labels) TRY(check_restore_client_path(store, label));

    const FileTexts after = TRY(merge_restore_files(client, current, captured));
    bindings.clients.erase(client);
    return write_store(store, TRY(build_local_client_changes(store, client, current, after)), bindings);
}

}  // namespace kavex::providers
