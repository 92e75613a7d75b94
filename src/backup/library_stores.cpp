/*
 * Reads this machine's resource libraries for a backup and puts library documents through the
 * check that belongs to their path. Reading refuses a library with an unfinished client
 * transaction and turns a missing file into an empty document. Checking works on compact JSON
 * text: prompts and projects go to their own modules, while MCP servers are validated and
 * normalised here.
 */
#include "backup/library_stores.hpp"

#include "core/client_files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/transaction.hpp"
#include "platform/file.hpp"
#include "providers/provider_checks.hpp"
#include "resources/library_records.hpp"
#include "resources/mcp_formats.hpp"
#include "resources/mcp_library.hpp"
#include "resources/mcp_rules.hpp"
#include "resources/prompt_library.hpp"

namespace kavex::backup {

namespace {

constexpr std::size_t kMaxBackupServers = 2000;

// The match is exact and case-sensitive; a server whose source is any other text makes the whole
// MCP check fail.
bool is_mcp_client(std::string_view client) {
    return client == "codex" || client == "claude" || client == "gemini" || client == "opencode";
}

}  // namespace

Status refuse_pending_transaction(const std::filesystem::path& store) {
    if (platform::stat_nofollow(transaction_journal_path(store)))
        return refuse(kPendingClientTransaction, RefusalReason::unfinished);
    return {};
}

Result<json::Value> read_local_store(const std::filesystem::path& data_dir, std::string_view path,
                                     std::string_view member) {
    const std::filesystem::path file = TRY(resolve_resource_path(data_dir, path));
    // The journal is looked for before the read, so a library caught in the middle of a
    // transaction is refused even when its file would parse.
    TRY(refuse_pending_transaction(file));
    auto bytes = TRY(read_regular_file_capped(file, kLibraryReadCap));
    // For the member "servers" a missing file reads as {"servers":{}}, so the caller needs no
    // separate case. A file that exists but is empty does not come here: it fails to parse and is
    // refused as damaged.
    if (!bytes) {
        json::Object empty;
        empty.insert_or_assign(json::String(member), json::Value::object());
        return json::Value(std::move(empty));
    }
    auto value = json::parse_json_value(*bytes);
    if (!value) return refuse("本机资源库格式无效，请先修复。", RefusalReason::record_damaged);
    return std::move(*value);
}

Result<json::Value> check_backup_store(std::string_view path, const json::Value& document) {
    // The library checks take text, so the parsed document is written out again first. The paths
    // compared below must stay the same as those in kLibraryStores, or a known library would be
    // refused as unknown.
    const std::string bytes = json::compact_text(document);
    if (path == "mcp/servers.json") return check_backup_mcp_store(bytes);
    if (path == "prompt-library/prompts.json") return resources::normalize_backup_prompt_store(bytes);
    if (path == "project-library/projects.json") return providers::check_backup_project_store(bytes);
    return refuse("未知资源库。", RefusalReason::backup_invalid);
}

Result<json::Value> check_backup_mcp_store(std::string_view bytes) {
    auto store = resources::parse_mcp_store_json(bytes);
    if (!store) return refuse("备份中的 MCP 库格式无效。", RefusalReason::backup_invalid);
    if (store->servers.size() > kMaxBackupServers) return refuse("MCP 备份条目过多。", RefusalReason::backup_invalid);
    for (auto& [key, server] : store->servers) {
        // The key must repeat what the item says of itself: source "codex" with id "files" has to
        // stand under "codex:files". One bad server refuses the whole library; none is skipped.
        if (!is_mcp_client(server.source) || !resources::backup_accepts_mcp_name(server.id) ||
            key != server.source + ":" + server.id || !server.definition.is_object())
            return refuse("备份中的 MCP 标识或配置无效。", RefusalReason::backup_invalid);
        // A restored server stands in no client's file until the user enables it there.
        server.targets = {{server.source, false}};
        // Computed from the definition, so a revision carried in the backup is not relied on.
        server.revision = resources::mcp_spec_revision(server.definition);
    }
    const std::string text = TRY(resources::serialize_mcp_store(*store));
    // This text was just written by the serializer, so a failure to parse it is reported as an
    // internal error and not as a damaged backup.
    auto value = json::parse_json_value(text);
    if (!value) return fail(internal_error(value.error().display()));
    return std::move(*value);
}

}  // namespace kavex::backup
