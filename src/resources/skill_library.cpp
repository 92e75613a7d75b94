/*
 * Keeps installed skills as folders in a library and gives clients copies of them. A receipt for
 * each skill and client records the revision that was copied; comparing the digests of library
 * folder and client copy with it yields the skill's state in that client. Listing, reading,
 * enabling, disabling, uninstalling, restoring and importing take the skill lock first and hold it
 * until they return, while the helpers that find, describe, install and prune take none. A
 * disabled copy is first kept in the library and an uninstalled skill is moved to the backups, so
 * its content outlives both.
 */
#include "resources/skill_library.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "resources/library_files.hpp"
#include "resources/library_locks.hpp"
#include "resources/remote_source.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::resources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnabledElsewhere = "请先停用所有客户端中的技能，再卸载。";
constexpr std::string_view kClientTaken = "客户端已有同名技能，未覆盖。请先处理原目录。";
constexpr std::string_view kNotOurs = "该技能副本不由本应用管理，未删除。";
constexpr std::string_view kClientEdited = "客户端技能已在外部修改，未删除。请先备份并处理修改。";
constexpr std::string_view kChangedWhileDisabling = "停用过程中客户端技能发生变化，已保留目录与备份。";
constexpr std::string_view kBackupIdInvalid = "备份标识无效。";
constexpr std::string_view kNothingToImport = "未找到待导入技能，请刷新。";
constexpr std::uint64_t kOriginMax = 8192;

// Every skill operation first clears what killed copies and disables left in
// the clients' homes and the library (nothing but their own marked names).
Result<LibraryGuard> lock_skills(const SkillLibrary& library) {
    // The lock comes before the clean-up, so that no other holder of it is staging a copy while
    // leftovers are removed. The guard is returned and must be kept by the caller: dropping it
    // early would end the protection before the operation's own work is done.
    auto guard = TRY(lock_library(Library::Skill));
    // Copies are staged beside their target's folder: the library's own
    // folders hold those of installs, backups and disabled copies.
    for (const fs::path& folder : {library.root, library.backups(), library.disabled_copies()})
        remove_dead_skill_copies(folder);
    // And the temporaries of receipts and origins a kill cut off before their rename.
    for (const char* records : {"receipts", "origins"}) remove_stale_temporaries(library.root / records);
    remove_stale_temporaries(library.root, library.created_folders());
    remove_dead_skill_copies(library.codex);
    remove_dead_skill_copies(library.claude);
    for (const auto& [client, home] : library.extra) remove_dead_skill_copies(home);
    return guard;
}

// Ids become parts of receipt, origin and disabled-copy paths, so the fixed length and alphabet
// also keep separators and dots out of those paths.
bool is_hex_id(std::string_view id) noexcept {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Gives the client's home folder, to which callers add "skills". A name outside the two fixed
// clients and the extra map is refused, so no path is ever built from an unknown client name.
Result<fs::path> client_dir(const SkillLibrary& library, std::string_view client) {
    if (client == "codex") return library.codex;
    if (client == "claude") return library.claude;
    auto it = library.extra.find(std::string(client));
    if (it == library.extra.end()) return refuse(kSkillClientUnknown, RefusalReason::unsupported);
    return it->second;
}

// A file that is already gone counts as removed, which lets a clean-up run again after a partial
// one.
Status remove_if_present(const fs::path& path) {
    if (auto ec = file_ops().remove(path); ec && ec != std::errc::no_such_file_or_directory) return fail(io_error(ec));
    return {};
}

// The newest `keep` of `folders` (each with its time in nanoseconds) stay.
void keep_newest(std::vector<std::pair<std::int64_t, fs::path>> folders, std::size_t keep) {
    // Sorting newest first puts the folders to delete at the end: with keep at 2 and times 5, 9
    // and 7, the folder of time 5 goes. A failed deletion is logged and the loop goes on, because
    // the operation that called for pruning has already done its work.
    if (folders.size() <= keep) return;
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = keep; i < folders.size(); ++i)
        if (auto removed = remove_skill_tree(folders[i].second); !removed)
            spdlog::warn("an old skill backup could not be removed: {}", removed.error().message());
}

std::optional<std::int64_t> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The instant a 23-digit backup stamp names.
std::optional<std::int64_t> stamp_time(std::string_view stamp) {
    // The stamp is 14 digits of date and time followed by 9 of nanoseconds:
    // 20240102030405000000006 is 2024-01-02 03:04:05 and 6 nanoseconds.
    if (stamp.size() != 23) return std::nullopt;
    auto part = [&](std::size_t at, std::size_t n) { return decimal(stamp.substr(at, n)); };
    auto y = part(0, 4), mo = part(4, 2), d = part(6, 2), h = part(8, 2), mi = part(10, 2), s = part(12, 2),
         ns = part(14, 9);
    if (!y || !mo || !d || !h || !mi || !s || !ns) return std::nullopt;
    return make_utc_time(static_cast<int>(*y), static_cast<unsigned>(*mo), static_cast<unsigned>(*d),
                         static_cast<unsigned>(*h), static_cast<unsigned>(*mi), static_cast<unsigned>(*s),
                         static_cast<std::uint32_t>(*ns))
        .time_since_epoch()
        .count();
}

// The time in the name of a backup this library made of the skill: an
// uninstall's "<stamp>-<name>" or an update's "<id prefix>-<nanoseconds>".
std::optional<std::int64_t> backup_time(std::string_view backup, std::string_view name, std::string_view id_prefix) {
    // The 24 is the 23-digit stamp and its dash, so a backup of "pdf" has 27 characters. The whole
    // rest must equal the name; a backup of "my-pdf" is not taken for one of "pdf".
    if (backup.size() == 24 + name.size() && backup[23] == '-' && backup.substr(24) == name)
        return stamp_time(backup.substr(0, 23));
    if (backup.size() > 13 && backup.substr(0, 12) == id_prefix && backup[12] == '-') return decimal(backup.substr(13));
    return std::nullopt;
}

// Copies from all clients share the one limit for a skill. If the skill has no folder of disabled
// copies, the iterator fails at once, the loop is skipped and nothing is pruned.
void prune_disabled_copies(const SkillLibrary& library, std::string_view id) {
    std::vector<std::pair<std::int64_t, fs::path>> copies;
    std::error_code ec;
    for (fs::directory_iterator it(library.disabled_copies() / std::string(id), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string copy = it->path().filename().string();
        // 25 is the shortest possible name: the stamp, its dash and one character of the client.
        // Entries of another form are left alone.
        if (copy.size() < 25 || copy[23] != '-') continue;
        if (auto time = stamp_time(std::string_view(copy).substr(0, 23))) copies.emplace_back(*time, it->path());
    }
    keep_newest(std::move(copies), kKeptDisabledCopies);
}

bool is_empty_folder(const fs::path& folder) {
    std::error_code ec;
    // An iterator that could not be opened equals the end iterator, so without the test of ec an
    // unreadable folder would pass for an empty one.
    return fs::directory_iterator(folder, ec) == fs::directory_iterator() && !ec;
}

// The revision recorded is that of the copy handed to the client, which disabling later compares
// with what it finds there.
Status write_receipt(const fs::path& path, std::string_view revision) {
    auto text = json::to_compact(SkillReceipt{std::string(revision)});
    if (!text) return fail(internal_error(text.error().message));
    return atomic_write(path, *text, false);
}

Status enable_in_client(const SkillLibrary& library, const fs::path& folder, std::string_view expected,
                        const fs::path& entry, const fs::path& receipt) {
    auto kind = entry_kind(entry);
    if (kind && *kind != EntryKind::missing) return refuse(kClientTaken, RefusalReason::already_exists);
    // The receipt comes first: a copy that a kill left in the client without
    // one would pass for the user's own folder, which is never disabled or
    // overwritten. A receipt without its copy only says the skill is disabled.
    TRY(write_receipt(receipt, expected));
    // Must be taken before the copy, which creates these folders. On failure the list serves to
    // remove them again; on success it is recorded, so that a later disable can tell folders made
    // here from the user's own.
    const std::vector<fs::path> made = missing_folders(entry);
    if (auto copied = copy_skill_tree(folder, expected, entry); !copied) {
        (void)remove_if_present(receipt);
        remove_empty_folders(made);
        return copied;
    }
    record_created_folders(library.created_folders(), made);
    return {};
}

// Works in an order that keeps a way back: check that the client's copy is the one handed out,
// keep a copy in the library, move the folder out of the client, check it once more, then drop the
// receipt. Until the receipt is gone, a failure after the move tries to put the folder back; after
// that the skill counts as disabled and clean-up problems no longer fail the call.
Status disable_in_client(const SkillLibrary& library, std::string_view id, std::string_view client,
                         const fs::path& entry, const fs::path& receipt_path) {
    auto bytes = read_optional_file(receipt_path, 65'536);
    // An unreadable receipt is treated like an absent one: without proof that the folder was
    // handed out from here, it is not touched.
    if (!bytes || !*bytes) return refuse(kNotOurs, RefusalReason::not_ours);
    auto receipt = parse_skill_receipt_json(**bytes);
    if (!receipt) return fail(internal_error(receipt.error().display()));
    const SkillTreeDigest current = TRY(digest_skill_tree(entry));
    // The comparison is with the receipt, not with the library's present revision, so a copy that
    // has merely fallen behind the library can still be disabled.
    if (current.digest != receipt->revision) return refuse(kClientEdited, RefusalReason::changed_meanwhile);

    // One reading of the clock serves both the tag of the staged folder and the stamp of the kept
    // copy.
    const SystemTime now = library.clock->now();
    const std::string tag = disable_tag(id, now);
    // Named for the client too: one change (a project applied) disables a
    // skill in several clients within the clock's resolution.
    TRY(copy_skill_tree(entry, receipt->revision,
                        library.disabled_copies() / std::string(id) / (skill_backup_stamp(now) + "-" + std::string(client))));

    const fs::path skills = entry.parent_path();
    const fs::path home = skills.parent_path();
    // The entry needs two folders above it. For "/x" both parents are "/", which would put the
    // staging folder in the root of the file system.
    if (skills.empty() || home.empty() || home == skills)
        return refuse(kSkillTargetInvalid, RefusalReason::unsafe_path);
    // Staging lies beside the skills folder, not in it, so a moved copy no longer stands among the
    // client's skills.
    const fs::path staging = home / std::string(kDisableStaging);
    TRY(reject_linked_path(staging));
    if (auto ec = platform::create_dirs(staging, 0755)) return fail(io_error(ec));
    // Named for this process, so that the next operation can tell a copy a
    // killed disable left here from one being moved now.
    const fs::path staged = staging / (writer_mark_text() + "-" + tag);
    TRY(move_skill_folder(entry, staged));

    // The folder may have been edited between the first digest and the move. The second digest is
    // of the moved folder; a digest that fails counts as a change too.
    auto moved = digest_skill_tree(staged);
    // The result of moving back is ignored because the call is refused either way, and the copy
    // made before the move stays in the library.
    if (!moved || moved->digest != receipt->revision) {
        (void)move_skill_folder(staged, entry);
        return refuse(kChangedWhileDisabling, RefusalReason::changed_meanwhile);
    }
    // A receipt that stays while its folder is gone would not match what the client holds, so the
    // folder goes back when the receipt cannot be removed.
    if (auto removed = remove_if_present(receipt_path); !removed) {
        (void)move_skill_folder(staged, entry);
        return removed;
    }
    // The skill is disabled now; a staged copy that stays behind is a second
    // copy of the one kept in disabled-copies, so it does not fail the call.
    if (auto cleared = remove_skill_tree(staged); !cleared)
        spdlog::warn("a disabled skill copy stayed in the client's staging folder: {}", cleared.error().message());
    remove_empty_staging_folder(staging);
    // The client's skills folder goes with its last skill when enabling made it.
    remove_created_folders(library.created_folders(), skills);
    // Pruning comes last, so a disable that was refused or undone costs no older copy.
    prune_disabled_copies(library, id);
    return {};
}

}  // namespace

// One receipt per pair of skill and client, so each client's state can change without touching
// another's.
fs::path SkillLibrary::receipt_path(std::string_view id, std::string_view client) const {
    return root / "receipts" / (std::string(id) + "-" + std::string(client) + ".json");
}

fs::path SkillLibrary::origin_path(std::string_view id) const {
    return root / "origins" / (std::string(id) + ".json");
}

// The order is fixed for the first two clients; listings and uninstall checks go through the
// clients in this order.
std::vector<std::string> SkillLibrary::clients() const {
    std::vector<std::string> out{"codex", "claude"};
    for (const auto& [name, dir] : extra) out.push_back(name);
    return out;
}

SkillLibrary skill_library_at(const fs::path& root, const fs::path& codex, const fs::path& claude,
                              const fs::path& gemini, const fs::path& opencode) {
    SkillLibrary library;
    library.root = resolve_through_existing(root);
    library.codex = resolve_through_existing(codex);
    library.claude = resolve_through_existing(claude);
    // The keys of this map are the names client_dir accepts beyond the two fixed ones, and
    // clients() reports them too; another client is added here.
    library.extra.emplace("gemini", resolve_through_existing(gemini));
    library.extra.emplace("opencode", resolve_through_existing(opencode));
    return library;
}

// Taking the lock does the whole clean-up; the guard is released at the end of the statement.
Status clear_dead_skill_copies(const SkillLibrary& library) {
    (void)TRY(lock_skills(library));
    return {};
}

SkillLibrary open_skill_library() {
    return skill_library_at(data_dir() / "skill-library", codex_home(), claude_config_dir(), gemini_home(),
                            opencode_config_dir());
}

// Only composes <home>/skills/<directory>; the folder need not exist, and callers look at what is
// there themselves.
Result<fs::path> client_skill_path(const SkillLibrary& library, std::string_view directory, std::string_view client) {
    return TRY(client_dir(library, client)) / "skills" / std::string(directory);
}

Result<fs::path> find_installed_skill(const SkillLibrary& library, std::string_view id) {
    if (!is_hex_id(id)) return refuse(kSkillIdInvalid, RefusalReason::not_found);
    // An id is derived from the folder's name and cannot be turned back into it, so the ids of the
    // installed folders are computed until one matches. A caller that gets a folder back therefore
    // knows that the id belongs to an installed skill.
    for (const fs::path& folder : TRY(list_library_skill_dirs(library.installed())))
        if (skill_id_for_name(folder.filename().native()) == id) return folder;
    return refuse(kSkillGone, RefusalReason::not_found);
}

// Computes the record from disk each time, nothing being stored about a client's state. "enabled"
// needs three equal revisions: library, receipt and client copy. If the receipt and the copy have
// r1 but the library has r2, the state is "changed", as it is when the user edited the copy.
Result<SkillRecord> describe_installed_skill(const SkillLibrary& library, const fs::path& folder) {
    SkillRecord record;
    record.directory = folder.filename().string();
    record.id = skill_id_for_name(record.directory);
    record.revision = TRY(digest_skill_tree(folder)).digest;
    SkillFrontMatter front = TRY(read_skill_front_matter(folder));
    record.name = std::move(front.name);
    record.description = std::move(front.description);
    for (const std::string& client : library.clients()) {
        const fs::path entry = TRY(client_skill_path(library, record.directory, client));
        const auto receipt = TRY(read_skill_receipt(library.receipt_path(record.id, client)));
        std::string state;
        // Absence is tested before the receipt, so a receipt left without its copy still reads as
        // disabled.
        if (TRY(entry_kind(entry)) == EntryKind::missing) {
            state = "disabled";
        } else if (!receipt) {
            state = "unmanaged";
        } else {
            // A client copy that cannot be digested becomes "changed" instead of failing the whole
            // record, whereas the library's own folder must be readable.
            auto copy = digest_skill_tree(entry);
            state = copy && copy->digest == receipt->revision && receipt->revision == record.revision ? "enabled"
                                                                                                      : "changed";
        }
        record.targets.emplace(client, std::move(state));
    }
    // Says only that an origin record exists; read_skill_remote_source checks whether it is valid
    // and still fits the content.
    record.remote = platform::stat_nofollow(library.origin_path(record.id)).has_value();
    return record;
}

// Takes no lock itself: restoring and both imports call it with theirs held. The source is not
// removed, so a backup or a client's folder stays where it was.
Result<SkillRecord> install_skill_folder(const SkillLibrary& library, const fs::path& source,
                                         std::string_view directory) {
    // A name that no other platform can create would stop every resource backup.
    if (!is_valid_skill_dir_name(directory)) return refuse(kSkillDirNameRule, RefusalReason::input_invalid);
    TRY(reject_linked_path(source));
    const std::string revision = TRY(digest_skill_tree(source)).digest;
    // The front matter is read for its errors alone, so a folder without a usable manifest is
    // refused before anything is copied into the library.
    TRY(read_skill_front_matter(source));
    const fs::path destination = library.installed() / std::string(directory);
    TRY(copy_skill_tree(source, revision, destination));
    return describe_installed_skill(library, destination);
}

void prune_skill_backups(const SkillLibrary& library, std::string_view directory) {
    // Update backups begin with the first 12 characters of the skill's id, uninstall backups end
    // with its folder name; backup_time tells them apart.
    const std::string prefix = skill_id_for_name(directory).substr(0, 12);
    std::vector<std::pair<std::int64_t, fs::path>> backups;
    std::error_code ec;
    for (fs::directory_iterator it(library.backups(), ec), end; !ec && it != end; it.increment(ec)) {
        auto time = backup_time(it->path().filename().string(), directory, prefix);
        // Names of other skills and foreign folders give no time and are left alone. An entry
        // whose kind cannot be read is treated as "other" and skipped.
        if (!time || entry_kind(it->path()).value_or(EntryKind::other) != EntryKind::directory) continue;
        // An empty folder holds no backup, and counting it could push a real one out of the kept
        // number. fs::remove does not delete a directory with content, so one filled in the
        // meantime stays.
        if (is_empty_folder(it->path())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
            continue;
        }
        backups.emplace_back(*time, it->path());
    }
    keep_newest(std::move(backups), kKeptSkillBackups);
}

// Damage to a single skill or backup becomes a warning and the rest is still listed, while a
// folder of skills that cannot be listed fails the call. The managed skills are gathered first
// because the search for unmanaged ones consults them.
Result<SkillListing> list_skills(const SkillLibrary& library) {
    auto guard = TRY(lock_skills(library));
    SkillListing listing;
    for (const fs::path& folder : TRY(list_library_skill_dirs(library.installed()))) {
        auto record = describe_installed_skill(library, folder);
        if (record) listing.managed.push_back(std::move(*record));
        else listing.warnings.push_back(folder.filename().string() + "：" + record.error().message());
    }
    for (const std::string& client : library.clients()) {
        const fs::path skills = TRY(client_dir(library, client)) / "skills";
        for (const fs::path& entry : TRY(list_client_skill_dirs(skills))) {
            const std::string name = entry.filename().string();
            const std::string id = skill_id_for_name(name);
            // Hides a client's folder only while it is an enabled copy. One that is "changed" or
            // "unmanaged" appears among the unmanaged skills as well, even if the library has a
            // skill of that name.
            const bool enabled_copy = std::any_of(listing.managed.begin(), listing.managed.end(), [&](const auto& r) {
                auto target = r.targets.find(client);
                return r.id == id && target != r.targets.end() && target->second == "enabled";
            });
            if (enabled_copy) continue;
            // The path is resolved first, so for an entry that is a link the manifest is read from
            // the folder it leads to. Wrapping both steps gives their failures one shared way into
            // the warnings.
            auto front = [&]() -> Result<SkillFrontMatter> {
                auto canonical = platform::canonical_path(entry);
                if (!canonical) return fail(io_error(canonical.error()));
                return read_skill_front_matter(*canonical);
            }();
            if (!front) {
                listing.warnings.push_back(client + "/" + name + "：" + front.error().message());
                continue;
            }
            // import_client_skill computes this same digest of "<client>:<name>" to find the
            // folder again, so the two must keep the same form.
            listing.unmanaged.push_back(UnmanagedSkill{sha256_hex(client + ":" + name), client, name,
                                                       std::move(front->name), std::move(front->description)});
        }
    }
    const fs::path backups = library.backups();
    // Without a backups folder there are simply no backups; one that exists must be a plain
    // directory.
    if (platform::stat_follow(backups)) {
        TRY(reject_linked_path(backups));
        if (TRY(entry_kind(backups)) != EntryKind::directory)
            return refuse(kSkillDirNotPlain, RefusalReason::unsafe_path);
        std::vector<fs::path> folders;
        std::error_code ec;
        fs::directory_iterator it(backups, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
            if (TRY(entry_kind(it->path())) == EntryKind::directory) folders.push_back(it->path());
        // The loop also ends when ec is set, so this test tells a finished listing from one that
        // broke off.
        if (ec) return fail(io_error(ec));
        // Directory iteration has no defined order; sorting makes the result repeatable.
        std::sort(folders.begin(), folders.end(), path_components_less);
        for (const fs::path& folder : folders) {
            // What an uninstall or update ended before its move leaves: no backup.
            if (is_empty_folder(folder)) continue;
            auto inner = backup_skill_name(folder);
            if (inner) listing.backups.push_back(SkillBackup{folder.filename().string(), std::move(*inner)});
            else listing.warnings.push_back("备份 " + path_text(folder) + "：" + inner.error().message());
        }
    }
    return listing;
}

Result<std::string> read_skill_document(const SkillLibrary& library, std::string_view id) {
    auto guard = TRY(lock_skills(library));
    return read_skill_manifest(TRY(find_installed_skill(library, id)));
}

Result<RemoteSource> read_skill_remote_source(const SkillLibrary& library, std::string_view id) {
    auto guard = TRY(lock_skills(library));
    const fs::path folder = TRY(find_installed_skill(library, id));
    // The digest is of the content as it is now, for the comparison with the recorded origin at
    // the end.
    const std::string current = TRY(digest_skill_tree(folder)).digest;
    const fs::path path = library.origin_path(id);
    TRY(reject_linked_path(path));
    if (!platform::stat_follow(path)) return refuse(kSkillNoOrigin, RefusalReason::unsupported);
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(io_error(info.error()));
    if (info->kind != platform::FileKind::regular || info->size > kOriginMax)
        return refuse(kSkillOriginInvalid, RefusalReason::record_damaged);
    const auto bytes = TRY(read_optional_file(path, kOriginMax));
    if (!bytes) return refuse(kSkillNoOrigin, RefusalReason::unsupported);
    // The size is tested again on the bytes read, because the file can change after the stat.
    if (bytes->size() > kOriginMax) return refuse(kSkillOriginInvalid, RefusalReason::record_damaged);
    auto origin = parse_skill_origin_json(*bytes);
    if (!origin) return fail(internal_error(origin.error().display()));
    // Run for its check alone: a recorded source that would not parse is refused here and not
    // handed to a download.
    TRY(parse_remote_source(origin->source));
    // An origin vouches for one revision only. Once the installed content differs, for example
    // after a local edit, the source no longer describes it and is not returned.
    if (origin->revision != current) return refuse(kSkillOriginStale, RefusalReason::changed_meanwhile);
    return std::move(origin->source);
}

Status set_skill_enabled(const SkillLibrary& library, std::string_view id, std::string_view expected_revision,
                         std::string_view client, bool enabled) {
    auto guard = TRY(lock_skills(library));
    const fs::path folder = TRY(find_installed_skill(library, id));
    const SkillRecord record = TRY(describe_installed_skill(library, folder));
    // The caller passes the revision it last saw. Comparing under the lock refuses a decision that
    // was made about older content.
    if (record.revision != expected_revision) return refuse(kSkillRevisionStale, RefusalReason::changed_meanwhile);
    const fs::path entry = TRY(client_skill_path(library, record.directory, client));
    TRY(reject_linked_path(entry));
    const fs::path receipt = library.receipt_path(id, client);
    TRY(reject_linked_path(receipt));
    if (enabled) return enable_in_client(library, folder, expected_revision, entry, receipt);
    return disable_in_client(library, id, client, entry, receipt);
}

// Checks all clients before it changes any skill data: if the second of two still has its copy,
// the first one's receipt must not be lost. The origin record is left in place, so a restore of
// the same content under the same name finds it again.
Result<SkillBackup> uninstall_skill(const SkillLibrary& library, std::string_view id,
                                    std::string_view expected_revision) {
    auto guard = TRY(lock_skills(library));
    const fs::path folder = TRY(find_installed_skill(library, id));
    const SkillRecord record = TRY(describe_installed_skill(library, folder));
    if (record.revision != expected_revision) return refuse(kSkillRevisionStale, RefusalReason::changed_meanwhile);
    std::vector<fs::path> stale;
    for (const std::string& client : library.clients()) {
        const fs::path receipt = library.receipt_path(id, client);
        // A client folder without a receipt is the user's own and does not stand in the way of
        // uninstalling.
        if (!TRY(read_skill_receipt(receipt))) continue;
        const fs::path entry = TRY(client_skill_path(library, record.directory, client));
        if (TRY(entry_kind(entry)) != EntryKind::missing)
            return refuse(kEnabledElsewhere, RefusalReason::still_enabled);
        stale.push_back(receipt);
    }
    // What is left to delete are receipts without a copy. They go before the move, so a failure
    // here leaves the skill installed.
    for (const fs::path& receipt : stale) TRY(remove_if_present(receipt));
    const std::string backup_id = uninstall_backup_id(library.clock->now(), record.directory);
    const fs::path backup = library.backups() / backup_id;
    TRY(reject_linked_path(backup));
    if (auto ec = platform::create_dirs(backup, 0755)) return fail(io_error(ec));
    // The skill keeps its folder name one level inside the backup, which is where restoring reads
    // the name from.
    TRY(move_skill_folder(folder, backup / record.directory));
    prune_skill_backups(library, record.directory);
    return SkillBackup{backup_id, record.directory};
}

Result<SkillRecord> restore_skill_backup(const SkillLibrary& library, std::string_view backup_id) {
    auto guard = TRY(lock_skills(library));
    // The id becomes a path component, so separators are not allowed, and the ban on a leading dot
    // rules out "." and "..".
    const bool valid = !backup_id.empty() && backup_id.size() <= 200 && backup_id.front() != '.' &&
                       std::all_of(backup_id.begin(), backup_id.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '-' || c == '_';
                       });
    if (!valid) return refuse(kBackupIdInvalid, RefusalReason::not_found);
    const fs::path backup = library.backups() / std::string(backup_id);
    const std::string name = TRY(backup_skill_name(backup));
    if (!json::valid_utf8(name)) return refuse(kSkillDirNameInvalid, RefusalReason::content_unsupported);
    // The backup is copied, not moved, so it can be restored again.
    return install_skill_folder(library, backup / name, name);
}

Result<SkillRecord> import_skill_directory(const SkillLibrary& library, const fs::path& folder) {
    auto guard = TRY(lock_skills(library));
    auto canonical = platform::canonical_path(folder);
    if (!canonical) return fail(io_error(canonical.error()));
    // The name comes from the resolved path: choosing a link "latest" that leads to "pdf-tools"
    // imports the skill as "pdf-tools".
    const std::string name = canonical->filename().string();
    if (!json::valid_utf8(name)) return refuse(kSkillDirNameInvalid, RefusalReason::content_unsupported);
    return install_skill_folder(library, *canonical, name);
}

Result<SkillRecord> import_client_skill(const SkillLibrary& library, std::string_view unmanaged_id) {
    auto guard = TRY(lock_skills(library));
    for (const std::string& client : library.clients()) {
        const fs::path skills = TRY(client_dir(library, client)) / "skills";
        for (const fs::path& entry : TRY(list_client_skill_dirs(skills))) {
            // Here the name is the entry's own, not its target's: a link "pdf" leading to "v2" is
            // imported as "pdf", the name the client knows.
            const std::string name = entry.filename().string();
            if (sha256_hex(client + ":" + name) != unmanaged_id) continue;
            auto canonical = platform::canonical_path(entry);
            if (!canonical) return fail(io_error(canonical.error()));
            // No receipt is written, so the client's folder remains the user's: with no earlier
            // receipt, the new record shows it as "unmanaged" for this client.
            return install_skill_folder(library, *canonical, name);
        }
    }
    // Reached when the folder was removed or renamed since the listing that gave the id.
    return refuse(kNothingToImport, RefusalReason::nothing_to_import);
}

}  // namespace kavex::resources
