#include "binding/connection_mode_files.hpp"

#include <array>

#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "platform/environment.hpp"

namespace kavex::binding {

namespace {

constexpr std::string_view kPreviewFallback = "[无法安全预览此配置，请在本机备份中检查]";

bool hides_member(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (std::string_view part : {"key", "token", "secret", "password", "authorization"})
        if (lower.find(part) != std::string::npos) return true;
    return lower == "env" || lower == "headers" || lower == "http_headers";
}

std::vector<std::string_view> override_prefixes(std::string_view client) {
    if (client == "codex") return {"OPENAI"};
    if (client == "claude") return {"ANTHROPIC"};
    if (client == "gemini") return {"GEMINI", "GOOGLE_GEMINI", "GOOGLE_GENAI", "GOOGLE_API_KEY"};
    if (client == "opencode") return {"OPENCODE_CONFIG_CONTENT", "OPENCODE_DISABLE"};
    return {};
}

}  // namespace

std::filesystem::path connection_catalog_path(std::string_view client) {
    return data_dir() / "connection-catalogs" / (std::string(client) + ".json");
}

Result<std::optional<std::string>> read_connection_file_text(const std::filesystem::path& path) {
    auto bytes = TRY(read_client_config_bytes(path));
    if (bytes && !json::valid_utf8(*bytes)) return fail(config_ambiguous_error("配置不是 UTF-8。"));
    return bytes;
}

Result<std::string> fingerprint_agent_connection(std::string_view client) {
    std::vector<std::filesystem::path> files = tool_config_paths(client);
    if (client == kToolCodex) files.push_back(connection_catalog_path(kToolCodex));
    json::Array digests;
    for (const auto& file : files) {
        auto bytes = TRY(read_client_config_bytes(file));
        digests.emplace_back(bytes ? json::Value(sha256_hex(*bytes)) : json::Value());
    }
    return sha256_hex(json::compact_text(json::Value(std::move(digests))));
}

void redact_config_value(json::Value& value) {
    if (json::Array* array = value.if_array()) {
        for (json::Value& element : *array) redact_config_value(element);
        return;
    }
    json::Object* object = value.if_object();
    if (!object) return;
    for (auto& [name, member] : *object) {
        if (hides_member(name.view())) member = json::Value(kHiddenMarker);
        else redact_config_value(member);
    }
}

std::string preview_config_text(std::string_view text) {
    if (auto parsed = json::parse_json_value(text)) {
        redact_config_value(*parsed);
        return json::pretty_text(*parsed);
    }
    if (auto document = toml::parse_document(text)) {
        json::Value value = toml::to_json(document->root());
        redact_config_value(value);
        return json::pretty_text(value);
    }
    return std::string(kPreviewFallback);
}

std::vector<FilePreview> build_preview_files(const std::vector<ConfigChange>& changes, std::string_view secret) {
    std::vector<FilePreview> files;
    files.reserve(changes.size());
    for (const auto& change : changes) {
        FilePreview file;
        file.path = change.path;
        file.before = change.before ? preview_config_text(*change.before) : std::string();
        file.after = change.after ? preview_config_text(hide_secret(*change.after, secret)) : std::string();
        file.creates_file = !change.before.has_value();
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<StoredEnvironment> system_environment_stores() {
    std::vector<StoredEnvironment> stores;
    const std::pair<platform::EnvironmentStore, std::string_view> named[] = {
        {platform::EnvironmentStore::user, kUserEnvironmentKeyName},
        {platform::EnvironmentStore::machine, kMachineEnvironmentKeyName}};
    for (const auto& [store, key] : named) {
        StoredEnvironment entry;
        entry.key = std::string(key);
        if (auto read = platform::read_stored_environment(store)) {
            entry.variables.emplace();
            for (auto& v : *read) entry.variables->emplace_back(std::move(v.name), std::move(v.value));
        }
        stores.push_back(std::move(entry));
    }
    return stores;
}

std::vector<EnvironmentOverride> read_machine_environment_value(std::string_view client,
                                                                const EnvironmentStores& stores) {
    const auto prefixes = override_prefixes(client);
    std::vector<EnvironmentOverride> found;
    if (prefixes.empty() || !stores) return found;
    for (const auto& store : stores()) {
        if (!store.variables) continue;
        for (const auto& [name, value] : *store.variables) {
            const std::string upper = ascii_upper(name);
            for (std::string_view prefix : prefixes)
                if (upper.starts_with(prefix)) {
                    found.push_back({name, store.key});
                    break;
                }
        }
    }
    return found;
}

std::filesystem::path mode_backups_dir() { return backups_dir() / "connection-modes"; }

Result<OperationBackup> record_mode_backup(const std::filesystem::path& folder, std::string_view id,
                                           const std::vector<std::filesystem::path>& files, const Clock& clock) {
    TRY(ensure_private_dir(folder));
    OperationBackup ledger;
    ledger.id = std::string(id);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Regular files only (links and folders refused); settings.json may
        // be larger than a client file, so the general cap of restore targets holds.
        auto bytes = TRY(read_restore_target_bytes(files[i]));
        std::filesystem::path copy = folder / (std::to_string(i) + ".backup");
        const std::string_view content = bytes ? std::string_view(*bytes) : std::string_view();
        TRY(atomic_write(copy, content, true));
        ledger.files.push_back(BackupRecord{files[i], copy, sha256_hex(content),
                                            clock.rfc3339_utc_now(UtcStyle::numeric), false, bytes.has_value()});
    }
    std::string text = TRY(json::to_pretty(ledger));
    TRY(atomic_write(folder / "ledger.json", text, true));
    return ledger;
}

}  // namespace kavex::binding
