/*
 * Keeps a library of MCP server definitions in its own store file and moves them to and from the
 * clients' config files. The operations that read or change the store hold the library lock
 * throughout and load the store through one function, which first finishes whatever an interrupted
 * change left behind. Listing and importing read the client files, editing and removing touch the
 * store alone, and switching a server on or off changes a client's file. That last path computes
 * the new texts before it runs the transaction, so a refusal on the way leaves the client's file
 * as it was.
 */
#include "resources/mcp_library.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "binding/tool_files.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/transaction.hpp"
#include "platform/file.hpp"
#include "resources/library_files.hpp"
#include "resources/library_locks.hpp"
#include "resources/mcp_formats.hpp"
#include "resources/mcp_rules.hpp"

namespace kavex::resources {

namespace {

constexpr std::string_view kMcpUnsupported = "不支持的 MCP 客户端。";
constexpr std::string_view kMcpNotFound = "未找到 MCP 服务器，请刷新后重试。";
// The label of the created-files record among a transaction's changes.
constexpr std::string_view kCreatedRecordLabel = "created-files";

Result<std::string> created_record_text(const CreatedClientFiles& record) {
    auto text = json::to_pretty(record);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

std::string joined(std::string_view a, std::string_view sep, std::string_view b) {
    std::string out(a);
    out += sep;
    out += b;
    return out;
}

Status check_client(std::string_view client) {
    if (!is_client_key(client)) return refuse(kMcpUnsupported, RefusalReason::unsupported);
    return {};
}

// An empty result means either that the client has no config file or that its file lacks this
// server; callers treat the two alike. A file that cannot be read or parsed is an error instead,
// and stops the caller.
Result<std::optional<json::Value>> client_server(const McpLibrary& library, std::string_view client,
                                                 std::string_view id) {
    auto path = TRY(mcp_client_config_path(library, client));
    return load_mcp_config_file(path, client, id);
}

ManagedServer managed_server(std::string_view id, std::string_view client, json::Value server,
                             std::map<std::string, bool> targets) {
    ManagedServer entry;
    entry.id = std::string(id);
    entry.source = std::string(client);
    // Taken before the next line moves the definition away; the other order would hash a
    // moved-from value.
    entry.revision = mcp_spec_revision(server);
    entry.definition = std::move(server);
    entry.targets = std::move(targets);
    return entry;
}

// Only the lines of servers the file and the library both have tell apart;
// the journal's before-check catches the rest.
Status refuse_changed_entry(std::string_view client, std::string_view id) {
    return refuse(std::string(client) + " 中的 MCP 服务器 " + std::string(id) + " 已被外部修改，请重新导入后再操作。",
                  RefusalReason::changed_meanwhile);
}

// The record of the client's file while the library created it and the file
// still holds what the library last wrote there; none otherwise (another
// program's or the user's changes make it theirs).
std::optional<CreatedClientFile> created_file(const CreatedClientFiles& files, std::string_view client,
                                              const std::filesystem::path& path, const std::optional<std::string>& now) {
    auto it = files.files.find(std::string(client));
    // Every test must pass for the file to count as the library's own. An entry whose digest was
    // cleared never matches, because a SHA-256 hex text is never empty, and an entry recorded
    // under another path does not match after the client's config has moved.
    if (!now || it == files.files.end() || it->second.path != path_text(path) ||
        it->second.written_sha256 != sha256_hex(*now))
        return std::nullopt;
    return it->second;
}

// Whether the text is all that a file made for this server alone keeps once
// the server is taken out of it.
bool holds_nothing_else(std::string_view text, std::string_view client, std::string_view id, const json::Value& server) {
    // Writes the server into an empty start and takes it out again, then compares bytes with what
    // is left of the real file. A leftover comment or setting makes the two differ, so the file is
    // kept. A failure in either step also answers false, which keeps the file too.
    auto alone = upsert_client_mcp_server(std::nullopt, client, id, server);
    if (!alone) return false;
    auto left = remove_client_mcp_server(*alone, client, id);
    return left && *left && **left == text;
}

// The record's entries whose file is gone (a disable that a kill stopped
// before it took the folders made for the file, or an enable stopped before
// it wrote the file): the folders go while empty, and the entry with them.
// An entry that names its folders before the file is written (no digest yet)
// and finds a file there now finds someone else's.
void settle_created_files(const McpLibrary& library) {
    CreatedClientFiles record = load_created_record<CreatedClientFiles>(library.created_path());
    // The untouched copy shows afterwards whether an entry was dropped, so that an unchanged
    // record is not written again.
    const CreatedClientFiles found = record;
    std::erase_if(record.files, [](const auto& entry) {
        const CreatedClientFile& file = entry.second;
        // With a file present, an entry with a digest stays and one without is dropped, its
        // folders left alone. With no file, the entry goes either way, after its empty folders are
        // removed.
        if (platform::stat_nofollow(std::filesystem::path(file.path))) return file.written_sha256.empty();
        std::vector<std::filesystem::path> folders(file.folders.begin(), file.folders.end());
        remove_empty_folders(folders);
        return true;
    });
    if (record != found) save_created_record(library.created_path(), record, record.files.empty());
}

}  // namespace

McpLibrary open_mcp_library() {
    McpLibrary library;
    library.dir = data_dir() / "mcp";
    library.codex_home = codex_home();
    const char* claude_dir = std::getenv("CLAUDE_CONFIG_DIR");
    // An empty variable counts as unset. With CLAUDE_CONFIG_DIR=/x the file is /x/.claude.json,
    // otherwise it is .claude.json in the home directory.
    library.claude_json =
        (claude_dir != nullptr && *claude_dir != '\0' ? std::filesystem::path(claude_dir) : home_dir()) / ".claude.json";
    library.gemini_settings = gemini_home() / "settings.json";
    // Kept as a function, so the path is worked out at each use and not fixed when the library is
    // opened.
    library.opencode_config = [] { return opencode_config_path(); };
    return library;
}

Result<std::filesystem::path> mcp_client_config_path(const McpLibrary& library, std::string_view client) {
    if (client == "codex") return library.codex_home / "config.toml";
    if (client == "claude") return library.claude_json;
    if (client == "gemini") return library.gemini_settings;
    if (client == "opencode") {
        if (!library.opencode_config) return opencode_config_path();
        return library.opencode_config();
    }
    return refuse(kMcpUnsupported, RefusalReason::unsupported);
}

// The id carries a digest of the path, so a change recorded for a client's file is tied to the
// place where that file stood. Once the client's path differs, the same client yields another id.
Result<std::string> mcp_change_target_id(const McpLibrary& library, std::string_view client) {
    auto path = TRY(mcp_client_config_path(library, client));
    return joined(client, ":", sha256_hex(path_text(path)));
}

// Turns a change's label back into a path during recovery. The bare labels "codex" and "claude"
// resolve to the current path without a path check; the labels with a digest must equal the id
// computed now.
Result<std::filesystem::path> resolve_mcp_client_config_path(const McpLibrary& library, std::string_view change_id) {
    if (change_id == kCreatedRecordLabel) return library.created_path();
    if (change_id == binding::kManifestTarget) return binding::resolve_connection_target(change_id);
    if (change_id == "codex" || change_id == "claude") return mcp_client_config_path(library, change_id);
    for (std::string_view client : kClientKeys)
        if (TRY(mcp_change_target_id(library, client)) == change_id) return mcp_client_config_path(library, client);
    // Reached when no client's present path gives this id. Refusing keeps recovery from applying a
    // recorded change to a file at a different path.
    return refuse("MCP 配置路径已变化，已保留恢复记录；请恢复原路径后重试。", RefusalReason::changed_meanwhile);
}

// The steps depend on their order. Recovery may rewrite the store, the client files and the
// created-files record, so it has to come before the record is settled and before the store is
// read. Callers hold the library lock, since this function can write.
Result<McpStore> load_mcp_store(const McpLibrary& library) {
    const auto store_path = library.store_path();
    // A kill cut off the write of the created-files record, which a later
    // change may only remove, never write over.
    remove_stale_temporaries(library.dir, library.created_path());
    TRY(recover_config_transaction(store_path, [&library](std::string_view label) {
        return resolve_mcp_client_config_path(library, label);
    }));
    settle_created_files(library);
    auto text = TRY(read_mcp_config_text(store_path));
    // A missing store file is an empty library, not an error.
    if (!text) return McpStore{};
    auto store = parse_mcp_store_json(*text);
    if (!store) return refuse("MCP 本地目录损坏，请检查配置格式。", RefusalReason::record_damaged);
    return std::move(*store);
}

Status settle_mcp_library(const McpLibrary& library) {
    auto lock = TRY(lock_library(Library::Mcp));
    (void)TRY(load_mcp_store(library));
    return {};
}

Result<std::string> serialize_mcp_store(const McpStore& store) {
    auto text = json::to_pretty(store);
    if (!text) return fail(internal_error(text.error().display()));
    // A text of exactly 8,388,608 bytes still passes; one byte more is refused.
    if (text->size() > kMcpFileCap) return refuse("MCP 本地目录超过 8 MiB 保存限制。", RefusalReason::too_large);
    return std::move(*text);
}

Status save_mcp_store(const McpLibrary& library, const McpStore& store) {
    // The text itself is not needed. The read makes a store file that breaks the reading rules
    // stop the save before it is overwritten.
    TRY(read_mcp_config_text(library.store_path()));
    std::string text = TRY(serialize_mcp_store(store));
    return write_library_file(library.store_path(), text);
}

// Trouble with one client or one entry becomes a warning and the walk goes on; only a failure of
// the lock or of the store ends the whole listing.
Result<McpServerList> list_mcp_servers(const McpLibrary& library) {
    auto lock = TRY(lock_library(Library::Mcp));
    McpStore store = TRY(load_mcp_store(library));
    McpServerList list;
    std::set<std::pair<std::string, std::string>> seen;
    for (std::string_view client : kClientKeys) {
        auto path = mcp_client_config_path(library, client);
        if (!path) {
            list.warnings.push_back(joined(client, "：", path.error().message()));
            continue;
        }
        auto text = read_mcp_config_text(*path);
        if (!text) {
            list.warnings.push_back(joined(client, " 配置读取失败：", text.error().message()));
            continue;
        }
        if (!*text) continue;
        auto servers = parse_client_mcp_servers(**text, client);
        if (!servers) {
            list.warnings.push_back(joined(client, "：", servers.error().message()));
            continue;
        }
        for (const auto& [name, entry] : *servers) {
            // Noted before the conversion, so that an entry that cannot be converted still counts
            // as present in its client. Otherwise the second loop would list its library copy as
            // switched off.
            seen.emplace(std::string(client), name);
            // Managed says only that the store has this key; the two definitions may differ.
            const bool managed = store.servers.contains(mcp_server_id(client, name));
            auto server = client_entry_to_spec(client, entry);
            if (!server) {
                list.warnings.push_back(server.error().message());
                continue;
            }
            auto view = build_mcp_server_view(name, client, *server, managed, mcp_spec_revision(*server));
            if (!view) list.warnings.push_back(view.error().message());
            else list.servers.push_back(std::move(*view));
        }
    }
    for (const auto& [key, entry] : store.servers) {
        if (!is_client_key(entry.source) || seen.contains({entry.source, entry.id})) continue;
        auto view = build_mcp_server_view(entry.id, entry.source, entry.definition, true,
                                          mcp_spec_revision(entry.definition));
        if (!view) {
            list.warnings.push_back(view.error().message());
            continue;
        }
        // A copy that stands only in the library is switched off in its client,
        // whatever its definition says: the project selection reads it so.
        view->configured = false;
        list.servers.push_back(std::move(*view));
    }
    // Sorted by id, then by client name: "a" in gemini, "b" in claude and "a" in codex come out as
    // a/codex, a/gemini, b/claude.
    std::stable_sort(list.servers.begin(), list.servers.end(), [](const McpServerView& a, const McpServerView& b) {
        return a.id != b.id ? a.id < b.id : a.source < b.source;
    });
    return list;
}

Result<ManagedServer> import_mcp_server(const McpLibrary& library, std::string_view id, std::string_view client) {
    auto lock = TRY(lock_library(Library::Mcp));
    TRY(check_client(client));
    auto server = TRY(client_server(library, client, id));
    if (!server) return refuse(kMcpNotFound, RefusalReason::not_found);
    McpStore store = TRY(load_mcp_store(library));
    ManagedServer entry = managed_server(id, client, std::move(*server), {{std::string(client), true}});
    // Importing again replaces the library's copy, its targets included, with what the client
    // holds now.
    store.servers.insert_or_assign(mcp_server_id(client, id), entry);
    TRY(save_mcp_store(library, store));
    return entry;
}

Status remove_mcp_server(const McpLibrary& library, std::string_view id, std::string_view client) {
    auto lock = TRY(lock_library(Library::Mcp));
    TRY(check_client(client));
    McpStore store = TRY(load_mcp_store(library));
    auto it = store.servers.find(mcp_server_id(client, id));
    if (it == store.servers.end()) return refuse("MCP 本地副本不存在，请刷新后重试。", RefusalReason::not_found);
    // Presence alone blocks the removal, even when the client's definition differs from the copy.
    // An unreadable client file blocks it as well.
    if (TRY(client_server(library, client, id)))
        return refuse("请先停用 MCP 服务器，再移除本地副本。", RefusalReason::still_enabled);
    store.servers.erase(it);
    return save_mcp_store(library, store);
}

// The presence of a revision separates an edit from a new server. A new one needs a key that is
// free in both the store and the client; an edit needs an existing copy, the revision the caller
// last saw, and a client that does not hold the server.
Result<ManagedServer> save_mcp_server(const McpLibrary& library, const SaveServer& input) {
    auto lock = TRY(lock_library(Library::Mcp));
    TRY(check_mcp_save_input(input));
    // Has to run before the id is dereferenced below.
    const std::string& id = *input.id;
    McpStore store = TRY(load_mcp_store(library));
    const std::string key = mcp_server_id(input.source, id);
    auto in_client = TRY(client_server(library, input.source, id));
    auto found = store.servers.find(key);
    // Points into the store, so it is used only before the entry is assigned further down.
    const ManagedServer* local = found == store.servers.end() ? nullptr : &found->second;
    if (!local) {
        if (in_client) return refuse("客户端中已有同名 MCP 服务器，请先导入后再编辑。", RefusalReason::already_exists);
        if (input.revision) return refuse("要编辑的 MCP 本地副本已不存在，请刷新后重试。", RefusalReason::not_found);
    } else {
        if (!input.revision)
            return refuse("本地目录已有同名 MCP 服务器，请从编辑入口修改。", RefusalReason::already_exists);
        // Computed from the definition and not read from the stored revision field, so a
        // definition changed by hand in the store is noticed.
        const std::string local_revision = mcp_spec_revision(local->definition);
        if (*input.revision != local_revision)
            return refuse("MCP 本地副本已变化，请刷新后重新编辑。", RefusalReason::changed_meanwhile);
        if (in_client) {
            // Both outcomes refuse; the comparison only picks the reason. Equal revisions mean the
            // server is simply still on, different ones that the client's entry was changed
            // elsewhere.
            if (mcp_spec_revision(*in_client) == local_revision)
                return refuse("请先停用 MCP 服务器，再编辑其本地副本。", RefusalReason::still_enabled);
            return refuse("MCP 服务器已被外部修改，请刷新后重试。", RefusalReason::changed_meanwhile);
        }
    }
    json::Value server = TRY(build_saved_mcp_spec(input, local ? &local->definition : nullptr));
    // An edit keeps the targets it had. A new copy starts as off for its source, because saving
    // writes nothing to the client.
    std::map<std::string, bool> targets = local ? local->targets : std::map<std::string, bool>{{input.source, false}};
    ManagedServer entry = managed_server(id, input.source, std::move(server), std::move(targets));
    store.servers.insert_or_assign(key, entry);
    TRY(save_mcp_store(library, store));
    return entry;
}

Status set_mcp_server_enabled(const McpLibrary& library, std::string_view id, std::string_view client, bool enabled) {
    auto lock = TRY(lock_library(Library::Mcp));
    TRY(check_client(client));
    McpStore store = TRY(load_mcp_store(library));
    const std::string key = mcp_server_id(client, id);
    auto found = store.servers.find(key);
    if (found == store.servers.end())
        return refuse("请先导入 MCP 服务器，再修改启用状态。", RefusalReason::not_in_library);
    const ManagedServer& local = found->second;
    const auto path = TRY(mcp_client_config_path(library, client));
    const auto before = TRY(read_mcp_config_text(path));
    if (before) {
        auto in_client = TRY(find_client_mcp_server(*before, client, id));
        // A server absent from the client passes: enabling then writes it, and disabling finds
        // nothing to take out.
        if (in_client && mcp_spec_revision(*in_client) != mcp_spec_revision(local.definition))
            return refuse_changed_entry(client, id);
    }
    // Only a hand-edited library can hold another definition; nothing is written for it.
    if (!local.definition.is_object())
        return refuse("MCP 服务器 " + std::string(id) + " 不是对象。", RefusalReason::record_damaged);

    // A copy, because the old definition is still needed below to judge whether the client's file
    // holds anything else. The store takes the new entry only after that.
    ManagedServer entry = local;
    entry.targets.insert_or_assign(std::string(client), enabled);
    std::optional<std::string> after;
    const auto recorded = load_created_record<CreatedClientFiles>(library.created_path());
    CreatedClientFiles created_files = recorded;
    const std::optional<CreatedClientFile> created = created_file(created_files, client, path, before);
    std::vector<std::filesystem::path> folders;
    if (enabled) {
        json::Object& fields = entry.definition.as_object_mut();
        // The definition must say it is on, or the client would be given a switched-off server.
        // For gemini the field is changed only where it already exists. The revision is recomputed
        // since the definition may have changed.
        if (client == "opencode") fields.insert_or_assign("enabled", true);
        if (client == "gemini" && fields.find("disabled")) fields.insert_or_assign("disabled", false);
        entry.revision = mcp_spec_revision(entry.definition);
        after = TRY(upsert_client_mcp_server(before, client, id, entry.definition));
    } else {
        after = TRY(remove_client_mcp_server(before, client, id));
        // The last server out of a file the library created: the file goes,
        // and then the folders made for it.
        if (created && after && holds_nothing_else(*after, client, id, local.definition)) {
            after.reset();
            for (const auto& folder : created->folders) folders.emplace_back(folder);
        }
    }
    if (after && after->size() > kMcpFileCap)
        return refuse("MCP 客户端配置超过 8 MiB 保存限制。", RefusalReason::too_large);
    store.servers.insert_or_assign(key, std::move(entry));
    // A file made now is the library's, with the folders made for it; one it
    // made before stays its own while it holds what is written now; one it
    // takes away keeps its entry (without a digest) until its folders are gone.
    std::vector<std::filesystem::path> to_make;
    if (after && (created || !before)) {
        CreatedClientFile file = created ? *created : CreatedClientFile{path_text(path), {}, {}};
        if (!before) {
            to_make = missing_folders(path);
            for (const auto& folder : to_make) file.folders.push_back(path_text(folder));
        }
        file.written_sha256 = sha256_hex(*after);
        created_files.files.insert_or_assign(std::string(client), std::move(file));
    } else if (!after && created) {
        // The entry is sure to exist, because a created file was found through this same record.
        created_files.files.at(std::string(client)).written_sha256.clear();
    } else {
        // The file belongs to someone else, or there was none and none is made, so any older entry
        // for this client is stale.
        created_files.files.erase(std::string(client));
    }
    const std::string content = TRY(serialize_mcp_store(store));
    TRY(read_mcp_config_text(library.store_path()));
    // Nothing to change in the client's file: the library alone is written.
    if (after == before) {
        TRY(write_library_file(library.store_path(), content));
        if (created_files != recorded)
            save_created_record(library.created_path(), created_files, created_files.files.empty());
        return {};
    }
    // The record changes with the client's file, in its transaction: a kill
    // leaves both as they were or both as they are now. The folders a new
    // file needs are named in it before they are made.
    const std::filesystem::path record_path = library.created_path();
    if (!to_make.empty()) {
        // Starts from the record as loaded, and adds only this client's folders with no digest. If
        // a kill comes before the file is written, the next load finds the entry without its file,
        // removes the empty folders and drops the entry.
        CreatedClientFiles naming = recorded;
        CreatedClientFile& file = naming.files[std::string(client)];
        file = created_files.files.at(std::string(client));
        file.written_sha256.clear();
        TRY(write_library_file(record_path, TRY(created_record_text(naming))));
    }
    // Read after the write above, so that the transaction's before-text is what the record file
    // holds at this moment.
    const std::optional<std::string> record_before = TRY(read_mcp_config_text(record_path));
    std::optional<std::string> record_after;
    // With no entries left the after-text stays empty, which asks for the record file to be
    // removed.
    if (!created_files.files.empty()) record_after = TRY(created_record_text(created_files));
    // Labelled with the id that includes the path digest, so recovery can check that the client's
    // path is still the same.
    std::vector<ConfigChange> changes{{TRY(mcp_change_target_id(library, client)), path, before, after}};
    if (record_after != record_before)
        changes.push_back({std::string(kCreatedRecordLabel), record_path, record_before, record_after, true});
    // For codex a further change may be supplied; it joins the same transaction as the client's
    // file and the store.
    if (client == "codex" && library.codex_config_written)
        if (auto owner_change = TRY(library.codex_config_written())) changes.push_back(std::move(*owner_change));
    TRY(run_config_transaction(library.store_path(), changes, content));
    // Folders can go only once the transaction has taken the file out of them. Settling then drops
    // the entry whose digest was cleared; after a kill in between, the next load does the same
    // work.
    if (!after && created) {
        remove_empty_folders(folders);
        settle_created_files(library);
    }
    return {};
}

}  // namespace kavex::resources
