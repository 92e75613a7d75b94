#include "providers/further_clients.hpp"

#include <chrono>

#include "binding/client_config_files.hpp"
#include "binding/secure_client_transaction.hpp"
#include "binding/shared_provider_lock.hpp"
#include "clients/client_files.hpp"
#include "clients/group_c.hpp"
#include "clients/local_dispatch.hpp"
#include "clients/zcode_lock.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/jsonc/document.hpp"
#include "core/text.hpp"
#include "platform/text_units.hpp"

namespace kavex::providers {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOwnerPrefix = "com.morvane.desktop:";
constexpr std::string_view kMoved = "客户端配置路径已变化，未覆盖原配置。";
constexpr std::string_view kEncoding = "客户端配置编码无效。";

// Clients whose write also selects the model.
bool selects_model(std::string_view client) {
    return client == "kimi" || client == "qoder" || client == "qoder_cn" || client == "grokbuild";
}

struct LockBundle {
    binding::SharedProviderLock shared;
    std::optional<clients::ZcodeLockGuard> zcode;
};

Result<LockBundle> lock_client_config(std::string_view client, std::chrono::seconds wait) {
    const fs::path path = TRY(clients::additional_client_config_paths(client));
    LockBundle bundle{TRY(binding::acquire_shared_provider_lock(path)), std::nullopt};
    if (client == "zcode") {
        TRY(binding::read_client_config_file(path));
        if (!path.has_parent_path() || path.parent_path() == path)
            return refuse("ZCode 配置路径无效。", RefusalReason::unsafe_path);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(io_error(ec));
        TRY(binding::read_client_config_file(path));
        bundle.zcode.emplace(TRY(clients::acquire_zcode_lock(path, wait)));
    }
    return bundle;
}

// What every operation on a client's file holds and knows once its prologue ran.
struct Held {
    LockBundle locks;
    fs::path path;
    std::string path_key;
    binding::JournalPlace place;
};

enum class Copilot { check, skip };

Result<Held> prologue(const Vault& vault, std::string_view client, std::chrono::seconds wait, Copilot copilot) {
    // Restore records hold the user's earlier files, keys and all: only in the system's credential store.
    if (vault.file_backend())
        return refuse("系统凭据库不可用，无法安全保存客户端恢复记录。", RefusalReason::system_unavailable);
    LockBundle locks = TRY(lock_client_config(client, wait));
    fs::path path = TRY(clients::additional_client_config_paths(client));
    std::string key = TRY(client_path_key(client, path));
    binding::JournalPlace place{locks.shared.marker_path(), std::string(kOwnerPrefix) + std::string(client),
                                binding::client_journal_entry(client), binding::client_index_entry(client)};
    TRY(binding::restore_client_config_with_journal(vault, place, key, path));
    if (copilot == Copilot::check && client == "copilot") TRY(clients::check_copilot_env_override());
    return Held{std::move(locks), std::move(path), std::move(key), std::move(place)};
}

Result<std::string> record_text(const binding::AppliedGenerationBinding& record) {
    auto text = json::to_compact(record);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

// The file without the program's entry: what it was before the binding plus
// what the user changed elsewhere since.
Result<std::optional<std::string>> without_program_entry(std::string_view client,
                                                         const std::optional<std::string>& current,
                                                         const binding::AppliedGenerationBinding& record,
                                                         bool model_changed) {
    if (client == "zcode") return clients::detach_zcode_provider(current, record.before, record.applied, model_changed);
    return clients::restore_additional_client_provider(
        client, clients::LocalProviderRestore{current, record.before, record.applied, record.model});
}

}  // namespace

Result<std::string> client_path_key(std::string_view client, const fs::path& path) {
    const std::string text = path.string();
    if (!platform::is_valid_utf8(text))
        return refuse("客户端路径包含不支持的字符。", RefusalReason::content_unsupported);
    return std::string(client) + ":" + sha256_hex(text);
}

Result<std::string> client_state_digest(std::string_view client, const fs::path& path,
                                        const std::optional<std::string>& content) {
    const std::string text = path.string();
    if (!platform::is_valid_utf8(text)) return refuse("客户端路径无效。", RefusalReason::content_unsupported);
    json::Array members;
    members.push_back(json::Value(client));
    members.push_back(json::Value(text));
    members.push_back(content ? json::Value(*content) : json::Value());
    return sha256_hex(json::compact_text(json::Value(std::move(members))));
}

Result<std::optional<binding::AppliedGenerationBinding>> read_community_restore_record(const Vault& vault,
                                                                                      std::string_view client) {
    auto text = TRY(vault_get(vault, binding::client_index_entry(client)));
    if (!text) return std::optional<binding::AppliedGenerationBinding>();
    auto record = binding::parse_applied_generation_binding_json(text->view());
    if (!record) return refuse("客户端恢复记录损坏，已保留现场。", RefusalReason::record_damaged);
    if (record->provider_id.empty()) return std::optional<binding::AppliedGenerationBinding>();
    return std::optional<binding::AppliedGenerationBinding>(std::move(*record));
}

Status check_codebuddy_model_released(const fs::path& codebuddy_config, const std::optional<std::string>& model) {
    if (!model) return refuse("缺少 CodeBuddy 模型恢复记录。", RefusalReason::record_damaged);
    auto text = TRY(binding::read_client_config_file(codebuddy_config.parent_path() / "settings.json"));
    if (!text) return {};
    std::string_view rest = *text;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    if (trim_unicode_space(rest).empty()) return {};
    auto doc = jsonc::parse_jsonc(rest);
    if (!doc) {
        // The reader also refuses a root that is not an object; tell the two apart.
        auto any = jsonc::parse_jsonc("{\"v\":" + std::string(rest) + "}");
        if (any) return refuse("CodeBuddy 设置格式无效，已保留模型。");
        return refuse("CodeBuddy 设置无法解析，已保留模型。");
    }
    const json::Value* chosen = doc->current.get("model");
    if (!chosen) return {};
    if (!chosen->is_string())
        return refuse("CodeBuddy 当前模型格式无效，已保留模型。", RefusalReason::changed_meanwhile);
    std::string_view name = chosen->as_str();
    if (name.starts_with("custom-local:")) name.remove_prefix(13);
    if (name == *model) return refuse("请先在 CodeBuddy 选择其他默认模型，再恢复此配置。", RefusalReason::step_first);
    return {};
}

Result<ProviderSwitchResult> apply_provider_to_further_client(const Vault& vault,
                                                              const settings::LocalProvider& provider,
                                                              std::string_view key, std::string_view expected_digest) {
    const std::string& client = provider.agent;
    Held held = TRY(prologue(vault, client, 8s, Copilot::check));
    const auto current = TRY(binding::read_client_config_file(held.path));
    if (TRY(client_state_digest(client, held.path, current)) != expected_digest)
        return refuse("客户端配置已变化，请刷新后重新切换。", RefusalReason::changed_meanwhile);
    const auto record = TRY(read_community_restore_record(vault, client));

    std::optional<std::string> before = current;
    if (record) {
        if (client == "codebuddy" && (!record->model || *record->model != provider.model))
            TRY(check_codebuddy_model_released(held.path, record->model));
        if (held.path_key != record->path_hash) return refuse(kMoved, RefusalReason::changed_meanwhile);
        before = TRY(without_program_entry(client, current, *record, record->model != provider.model));
        if (before && !platform::is_valid_utf8(*before))
            return refuse("客户端恢复记录编码无效。", RefusalReason::record_damaged);
    }

    clients::LocalProviderWrite write;
    write.current = client == "codebuddy" ? before : current;
    write.base_url = provider.base_url;
    write.key = std::string(key);
    write.model = provider.model;
    write.api_format = std::string(settings::local_provider_api_format(provider));
    write.replace_allowed = record.has_value() && client != "codebuddy";
    if (provider.platform && provider.platform->advanced.model_context_window &&
        *provider.platform->advanced.model_context_window >= 0)
        write.context_window = static_cast<std::uint64_t>(*provider.platform->advanced.model_context_window);
    const std::string applied = TRY(clients::write_additional_client_provider(client, write));
    if (!platform::is_valid_utf8(applied)) return refuse(kEncoding, RefusalReason::content_unsupported);

    binding::AppliedGenerationBinding fresh{binding::make_unique_suffix(),
                                            provider.id,
                                            provider.revision,
                                            TRY(client_path_key(client, held.path)),
                                            before,
                                            applied,
                                            provider.model};
    const std::string text = TRY(record_text(fresh));
    TRY(binding::write_client_config_with_journal(vault, held.place, fresh.generation, held.path_key, held.path,
                                                  current, applied, text));
    ProviderSwitchResult outcome{provider.agent, provider.name, fresh.generation, {}};
    if (!selects_model(client)) outcome.warnings.emplace_back(kManualModelWarning);
    return outcome;
}

Result<std::string> further_client_state(const Vault& vault, const settings::LocalProvider& provider) {
    const std::string& client = provider.agent;
    Held held = TRY(prologue(vault, client, 0s, Copilot::check));
    const auto record = TRY(read_community_restore_record(vault, client));
    if (!record || record->provider_id != provider.id) return std::string("saved");
    if (held.path_key != record->path_hash) return std::string("changed");
    const auto current = TRY(binding::read_client_config_file(held.path));
    if (!without_program_entry(client, current, *record, false)) return std::string("changed");
    if (record->revision != provider.revision) return std::string("pending");
    return std::string(selects_model(client) ? "active" : "registered");
}

Status restore_further_client(const Vault& vault, const settings::LocalProvider& provider,
                              std::string_view expected_digest, bool force) {
    const std::string& client = provider.agent;
    Held held = TRY(prologue(vault, client, 8s, Copilot::check));
    const auto current = TRY(binding::read_client_config_file(held.path));
    if (TRY(client_state_digest(client, held.path, current)) != expected_digest)
        return refuse("客户端配置已变化，请刷新后重试。", RefusalReason::changed_meanwhile);
    const auto record = TRY(read_community_restore_record(vault, client));
    if (!record || record->provider_id != provider.id)
        return refuse("未找到此客户端的恢复记录。", RefusalReason::not_found);
    if (held.path_key != record->path_hash) return refuse(kMoved, RefusalReason::changed_meanwhile);
    if (client == "codebuddy") TRY(check_codebuddy_model_released(held.path, record->model));
    std::optional<std::string> restored;
    if (auto merged = clients::restore_additional_client_provider(
            client, clients::LocalProviderRestore{current, record->before, record->applied, record->model})) {
        restored = std::move(*merged);
    } else if (force) {
        restored = record->before;
    } else {
        return fail(std::move(merged).error());
    }
    if (restored && !platform::is_valid_utf8(*restored)) return refuse(kEncoding, RefusalReason::content_unsupported);

    binding::AppliedGenerationBinding tombstone{
        binding::make_unique_suffix(), "", "", held.path_key, std::nullopt, "", std::nullopt};
    const std::string text = TRY(record_text(tombstone));
    return binding::write_client_config_with_journal(vault, held.place, tombstone.generation, held.path_key, held.path,
                                                     current, restored, text);
}

Result<bool> is_provider_bound_to_client(const Vault& vault, std::string_view client, std::string_view provider_id) {
    // The file backend never holds a restore record (nothing is written without
    // the credential store), so nothing there can be bound.
    if (vault.file_backend()) return false;
    Held held = TRY(prologue(vault, client, 0s, Copilot::skip));
    const auto record = TRY(read_community_restore_record(vault, client));
    return record && record->provider_id == provider_id;
}

Result<std::string> current_client_state_digest(const Vault& vault, std::string_view client) {
    Held held = TRY(prologue(vault, client, 0s, Copilot::skip));
    return client_state_digest(client, held.path, TRY(binding::read_client_config_file(held.path)));
}

Result<std::vector<fs::path>> further_client_config_files(std::string_view client) {
    return std::vector<fs::path>{TRY(clients::additional_client_config_paths(client))};
}

}  // namespace kavex::providers
