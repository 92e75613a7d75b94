/*
 * Names, writes and reads back the folders and manifests of chat repair backups. A write digests
 * the manifest's compact JSON, wraps both in an envelope and renames a finished temporary file
 * into place. A read goes the other way: it bounds the size, parses, serialises the manifest again
 * to compare digests, and only then checks the paths, scopes and cells it names. Backup ids come
 * from a process-wide counter together with the clock and process id, and also name the temporary
 * files.
 */
#include "repair/chat_manifest.hpp"

#include <chrono>
#include <set>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "repair/chat_paths.hpp"

namespace kavex::repair {

namespace {

std::atomic<std::uint64_t> g_backup_counter{0};

// Without dots or separators in the alphabet, an id is exactly one folder name and can never be
// "..".
bool valid_backup_id(std::string_view id) {
    if (id.empty() || id.size() > 100) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// The path by its components, for telling repeated entries apart.
std::string component_key(const fs::path& path) {
    std::string key;
    bool first = true;
    for (const auto& part : path) {
        const std::string& text = part.native();
        const bool leading = first;
        first = false;
        // Makes "sessions/./a" and "sessions/a/" give the same key as "sessions/a". A leading "."
        // is kept, and ".." is not folded.
        if (text.empty() || (text == "." && !leading)) continue;
        key += text;
        // The terminator keeps component borders apart: without it "ab/c" and "a/bc" would share a
        // key.
        key.push_back('\0');
    }
    return key;
}

// Holds the same three pairs as writable_column in chat_index.cpp; the two must change together,
// or a manifest accepted here is refused when its cells are written.
bool known_offset_column(std::string_view table, std::string_view column) {
    return (table == "thread_history_projection_state" && column == "next_rollout_byte_offset") ||
           (table == "thread_turns" && (column == "rollout_byte_offset" || column == "rollout_end_byte_offset"));
}

Status validate_manifest(const fs::path& home, std::string_view site, std::string_view id,
                         const ChatRepairManifest& m) {
    static constexpr std::string_view kStatuses[] = {"prepared", "repaired", "restored", "rollback_required"};
    // Ties the manifest to the place it was read from: one copied under another home, site or id
    // is refused although its digest still matches.
    if (m.version != 1 || !same_path(m.home, home) || m.site != site || m.id != id ||
        m.files.size() > kMaxSavedFiles ||
        std::find(std::begin(kStatuses), std::end(kStatuses), m.status) == std::end(kStatuses))
        return refuse(kManifestMismatch, RefusalReason::record_damaged);
    std::set<std::string> seen;
    for (const auto& f : m.files) {
        if (!seen.insert(component_key(f.path)).second || !inside_history_folders(f.path) ||
            !is_rollout_file_name(f.path))
            return refuse(kManifestBadPath, RefusalReason::record_damaged);
        // Called for its refusal alone; the resolved path is not kept.
        TRY(resolve_chat_path(home, f.path));
    }
    for (const auto& s : m.scopes) {
        const std::string& db = s.db.native();
        if (!json::valid_utf8(db)) return refuse(kManifestBadIndexPath, RefusalReason::record_damaged);
        // "thread_history_1.sqlite" has one component and passes, "a/thread_history_1.sqlite" has
        // two. The root test is needed because "/" also counts as a single component.
        const bool one_name = std::distance(s.db.begin(), s.db.end()) == 1 && !s.db.has_root_path();
        if (!one_name || !db.starts_with("thread_history_") || !db.ends_with(".sqlite") ||
            !known_offset_column(s.table, s.column))
            return refuse(kManifestUnknownIndex, RefusalReason::record_damaged);
    }
    // Cells get no name checks of their own: matching a scope that passed the loop above covers
    // their database, table and column.
    for (const auto& c : m.cells)
        if (!cell_covered_by_scope(m.scopes, c)) return refuse(kManifestCellUncovered, RefusalReason::record_damaged);
    return {};
}

}  // namespace

Result<fs::path> chat_backup_root(const fs::path& home, std::string_view site) {
    TRY(validate_site_id(site));
    return resolve_chat_path(home, fs::path(kBackupRootName) / std::string(site));
}

// The joined path is made relative to the home again because resolve_chat_path takes it in that
// form; this way the id folder is resolved as well, not just the root.
Result<fs::path> chat_backup_dir(const fs::path& home, std::string_view site, std::string_view id) {
    if (!valid_backup_id(id)) return refuse(kBackupIdInvalid, RefusalReason::not_found);
    const fs::path root = TRY(chat_backup_root(home, site));
    auto rest = relative_below(home, root / std::string(id));
    if (!rest) return refuse(kBackupPathInvalid, RefusalReason::record_damaged);
    return resolve_chat_path(home, *rest);
}

std::string new_chat_backup_id() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Atomic, so threads that read the same microsecond still get different numbers.
    const std::uint64_t n = g_backup_counter.fetch_add(1);
    return std::to_string(static_cast<std::int64_t>(micros)) + "-" +
           std::to_string(static_cast<std::uint32_t>(platform::process_id())) + "-" + std::to_string(n);
}

fs::path backup_copy_path(const fs::path& folder, std::size_t position, bool after) {
    std::string name = std::to_string(position);
    // Position 12 gets 5 - 2 = 3 zeros. The size test keeps the unsigned subtraction from
    // wrapping; 123456 keeps all its digits.
    if (name.size() < 5) name.insert(0, 5 - name.size(), '0');
    name += after ? ".after" : ".before";
    return folder / name;
}

// The status comes from the caller and may differ from the manifest's own, while the counts are
// always the manifest's. Every status except "unchanged" asks for a restart.
ChatRepairResult chat_repair_outcome(std::string_view status, const ChatRepairManifest& manifest) {
    ChatRepairResult out;
    out.status = std::string(status);
    out.files_repaired = manifest.files.size();
    for (const auto& f : manifest.files) out.records_repaired += f.records;
    out.unresolved_records = manifest.unresolved;
    out.backup_id = manifest.id;
    out.restart_required = status != "unchanged";
    return out;
}

// Both values must be found in one and the same scope. A cell for row 7 going from 100 to 140
// needs (7, 100) in that scope's before list and (7, 140) in its after list.
bool cell_covered_by_scope(const std::vector<Scope>& scopes, const Cell& cell) {
    auto holds = [&](const std::vector<ScopeRow>& rows, std::int64_t value) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const ScopeRow& r) { return r.row == cell.row && r.value == value; });
    };
    for (const auto& s : scopes)
        if (same_path(s.db, cell.db) && s.table == cell.table && s.column == cell.column && holds(s.before, cell.before) &&
            holds(s.after, cell.after))
            return true;
    return false;
}

Status write_chat_repair_manifest(const fs::path& folder, const ChatRepairManifest& manifest) {
    auto text = json::to_compact(manifest);
    if (!text) return fail(internal_error(text.error().message));
    ChatRepairEnvelope envelope{sha256_hex(*text), manifest};
    auto whole = json::to_compact(envelope);
    if (!whole) return fail(internal_error(whole.error().message));
    // Checked before the temporary file is created, so a refusal leaves the folder untouched.
    if (whole->size() > kMaxManifestBytes) return refuse(kManifestTooLargeToWrite, RefusalReason::too_large);
    const fs::path target = folder / "manifest.json";
    // Placed beside the target so that the rename stays within one file system and can replace the
    // old manifest in one step.
    const fs::path temp = folder / (".kavex-chat-" + new_chat_backup_id());
    auto file = file_ops().create_new(temp, 0600);
    if (!file) return fail(io_error(file.error()));
    // Each step runs only if the one before succeeded. Syncing before the rename keeps
    // manifest.json from naming content that has not reached the device; on an error the temporary
    // file is removed and the failure returned.
    std::error_code ec = file_ops().write_all(*file, *whole);
    if (!ec) ec = file_ops().sync(*file);
    if (!ec) ec = file->close();
    if (!ec) ec = file_ops().rename(temp, target);
    if (ec) {
        (void)platform::remove_file(temp);
        return fail(io_error(ec));
    }
    // The rename itself reaches the device before anything relies on the new status.
    (void)file_ops().sync_dir(folder);
    return {};
}

Result<ChatRepairManifest> read_chat_repair_manifest(const fs::path& home, std::string_view site,
                                                     std::string_view id) {
    const fs::path folder = TRY(chat_backup_dir(home, site, id));
    auto rest = relative_below(home, folder / "manifest.json");
    if (!rest) return refuse(kBackupPathInvalid, RefusalReason::record_damaged);
    const fs::path path = TRY(resolve_chat_path(home, *rest));
    auto file = platform::open_read(path, true);
    if (!file) return fail(io_error(file.error()));
    // The extra byte tells a manifest of exactly the limit, which is accepted, from a longer one.
    auto bytes = platform::read_to_end_limited(*file, kMaxManifestBytes + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kMaxManifestBytes) return refuse(kManifestTooLarge, RefusalReason::too_large);
    auto envelope = json::parse_text<ChatRepairEnvelope>(*bytes);
    if (!envelope) return refuse(kManifestDamaged, RefusalReason::record_damaged);
    // The digest covers the manifest as serialised now, not the bytes in the file, so spacing does
    // not matter but field order and number format do. A new field that is always written would
    // make existing backups fail here; one omitted when empty would not.
    auto again = json::to_compact(envelope->manifest);
    if (!again) return fail(internal_error(again.error().message));
    if (sha256_hex(*again) != envelope->sha256) return refuse(kManifestMismatch, RefusalReason::record_damaged);
    TRY(validate_manifest(home, site, id, envelope->manifest));
    return std::move(envelope->manifest);
}

Result<platform::FileLock> lock_chat_repair(const fs::path& home) {
    // Lock name and locking both come from migrate, so a chat repair and other holders of that
    // lock exclude each other.
    return migrate::lock_repair_file(TRY(resolve_chat_path(home, std::string(migrate::kRepairLockName))));
}

}  // namespace kavex::repair

namespace kavex::json {

Expected<repair::PartialState> Codec<repair::PartialState>::read(Reader& r) {
    repair::PartialState out;
    int n = 0;
    // The callback runs once per element and n tells which one is due. A third element is refused
    // at once; a list that ends early leaves n below 2 and is refused after the loop, so a missing
    // size is never taken as 0.
    TRY(read_array_with(r, wanted(), [&]() -> Expected<void> {
        if (n == 0) out.sha256 = TRY(Codec<std::string>::read(r));
        else if (n == 1) out.size = TRY(Codec<std::uint64_t>::read(r));
        else return std::unexpected(r.error("invalid length 3, expected a partial state of 2 elements"));
        ++n;
        return {};
    }));
    if (n != 2) return std::unexpected(r.error("invalid length, expected a partial state of 2 elements"));
    return out;
}

Expected<repair::PartialState> Codec<repair::PartialState>::from_value(const Value& v) {
    const auto* list = v.if_array();
    // The length is tested before the elements are indexed.
    if (!list || list->size() != 2) return std::unexpected(value_invalid_type(v, wanted()));
    repair::PartialState out;
    out.sha256 = TRY(Codec<std::string>::from_value((*list)[0]));
    out.size = TRY(Codec<std::uint64_t>::from_value((*list)[1]));
    return out;
}

}  // namespace kavex::json
