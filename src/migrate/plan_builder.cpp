/*
 * Turns one home's rollouts and state indexes into a plan, and gives up at the first thing it
 * cannot be sure of. There are two ways in: build_migration_plan walks the session folders and
 * takes the heads apart itself, while planned_offset_cells and plan_migration_of_heads start from
 * heads already read. Both meet in plan_indexes, which reads the state databases, collects
 * provider cells and thread-to-rollout paths, fills in missing thread ids from those paths, and
 * only then works out the history offsets. That order matters, because an offset is found through
 * its thread id.
 */
#include "migrate/plan_builder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/offset_scopes.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/rollout.hpp"
#include "migrate/route_rewrite.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::size_t kTargetMaxBytes = 128;

// The limit counts bytes, not characters: 43 characters of three bytes each make 129 and are
// refused. A target of nothing but Unicode spaces counts as empty.
Status check_target(std::string_view target) {
    if (trim_unicode_space(target).empty() || target.size() > kTargetMaxBytes)
        return refuse(kTargetInvalid, RefusalReason::input_invalid);
    // Control characters are looked for in decoded code points, not bytes, since 0x80 to 0x9F also
    // occur inside ordinary UTF-8 characters. The euro sign, for one, is E2 82 AC.
    for (std::size_t i = 0; i < target.size();) {
        const char32_t c = utf8_next(target, i);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return refuse(kTargetInvalid, RefusalReason::input_invalid);
    }
    return {};
}

// No digest means there is no config file, which stays distinct from an empty file, whose digest
// is a real hash.
Result<std::optional<std::string>> config_digest(const fs::path& home) {
    auto bytes = TRY(read_optional_file(TRY(resolve_in_codex_home(home, home / "config.toml"))));
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(sha256_hex(*bytes));
}

// The regular *.jsonl files below one folder, in the order the file system gives.
Result<std::vector<fs::path>> rollouts_below(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return refuse(kSessionsUnreadable, RefusalReason::content_unsupported);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return refuse(kSessionsUnreadable, RefusalReason::content_unsupported);
        const auto status = it->symlink_status(ec);
        if (ec) return refuse(kSessionsUnreadable, RefusalReason::content_unsupported);
        // The status is the entry's own, not that of a link's target, so a linked file is passed
        // over, as is a folder whose name ends in .jsonl.
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        if (it->path().extension() == ".jsonl") out.push_back(it->path());
    }
    // An iterator that fails to advance becomes the end iterator, so the loop stops as if it had
    // finished. Without this check a half-read folder would pass for a complete one.
    if (ec) return refuse(kSessionsUnreadable, RefusalReason::content_unsupported);
    return out;
}

// The line is parsed as it stands first, and without its leading byte order marks only if that
// fails. A line that parses neither way equals nothing.
bool equals_after_bom(std::string_view line, const json::Value& expected) {
    auto parsed = json::parse_json_value(line);
    if (!parsed && json::valid_utf8(line)) parsed = json::parse_json_value(without_leading_boms(line));
    return parsed && *parsed == expected;
}

// The change of one rollout's head, or none when it needs none (`skipped`
// counts the files that are no session rollout).
Result<std::optional<FileChange>> plan_rollout(const Plan& plan, const fs::path& path, std::uint64_t& skipped) {
    const fs::path rollout = TRY(resolve_in_codex_home(plan.home, path));
    const std::string head = TRY(read_plan_head_line(rollout));
    if (head.empty()) {
        ++skipped;
        return std::optional<FileChange>();
    }
    if (!json::valid_utf8(head)) return refuse(kPlanHeadNotUtf8, RefusalReason::content_unsupported);
    auto parsed = json::parse_json_value(without_leading_boms(head));
    if (!parsed) return refuse(kPlanHeadNotJson, RefusalReason::content_unsupported);
    const json::Value* type = parsed->get("type");
    if (!parsed->is_object() || !type || !type->is_string() || type->as_str() != "session_meta") {
        ++skipped;
        return std::optional<FileChange>();
    }
    const json::Value* payload = parsed->get("payload");
    if (!payload || !payload->is_object()) return refuse(kPlanPayloadNotObject, RefusalReason::content_unsupported);
    const json::Value* provider = payload->get("model_provider");
    // A head already on the target gives no change and is not counted as skipped either: it is a
    // session, just not one that has to move.
    if (provider && provider->is_string() && provider->as_str() == plan.target) return std::optional<FileChange>();
    // A null provider goes on from here and is replaced like a text. Any other type is refused.
    if (provider && !provider->is_string() && !provider->is_null())
        return refuse(kPlanProviderType, RefusalReason::content_unsupported);
    const json::Value* id = payload->get("id");
    // An empty id is not an error yet: fill_missing_thread_ids later tries to find the owner
    // through the index rows.
    const std::string thread_id = id && id->is_string() ? std::string(id->as_str()) : std::string();

    const auto matches = find_provider_fields(head, "model_provider");
    // The yardstick for the edit: the old head as a value with the target as its provider. The new
    // line is built as text, then parsed and compared with this.
    const json::Value expected = TRY(with_route_target(*parsed, kHeadProviderPointer, plan.target));
    std::string after;
    if (provider) {
        if (matches.size() != 1) return refuse(kPlanProviderAmbiguous, RefusalReason::content_unsupported);
        // Only the bytes of the value are exchanged, so spacing, key order and a leading byte
        // order mark stay as they were. Replacing null (4 bytes) by "relay" with its quotes (7
        // bytes) gives a delta of +3.
        after = head.substr(0, matches[0].begin) + json_quoted(plan.target) + head.substr(matches[0].end);
    } else {
        // The payload names no provider, so a field found anywhere in the line belongs to
        // something else, and the plan stops rather than choose a place for the new one.
        if (!matches.empty()) return refuse(kPlanProviderElsewhere, RefusalReason::content_unsupported);
        after = compact_line(head, expected);
    }
    // A single match that lay elsewhere than the payload's provider is caught here.
    if (!equals_after_bom(after, expected))
        return refuse(kPlanReplacementUnconfirmed, RefusalReason::content_unsupported);

    // The size is taken before the body is read, so text appended in between shows up as a
    // mismatch. With a head of 200 bytes and a size of 1000, a body that reads as 850 gives 1050
    // and the plan is refused as busy.
    auto info = platform::stat_follow(rollout);
    if (!info) return fail(io_error(info.error()));
    const TailHash body = TRY(hash_file_tail(rollout, head.size(), std::nullopt));
    if (head.size() + body.bytes != info->size) return refuse(kPlanRolloutGrowing, RefusalReason::busy);
    return std::optional<FileChange>(FileChange{
        TRY(relative_to_codex_home(plan.home, rollout)), thread_id, encode_head_line(head), encode_head_line(after),
        info->size, body.sha256, static_cast<std::int64_t>(after.size()) - static_cast<std::int64_t>(head.size())});
}

Status plan_rollouts(Plan& plan, const std::optional<std::set<fs::path>>& only) {
    for (const char* folder : {"sessions", "archived_sessions"}) {
        const fs::path root = TRY(resolve_in_codex_home(plan.home, plan.home / folder));
        // A folder that cannot be looked up, such as an archive that was never created, adds no
        // rollouts and is no error.
        if (!platform::stat_follow(root)) continue;
        for (const fs::path& path : TRY(rollouts_below(root))) {
            // Another conversation's file is not even read.
            if (only && !only->contains(path.lexically_relative(plan.home))) continue;
            if (auto change = TRY(plan_rollout(plan, path, plan.skipped))) plan.files.push_back(std::move(*change));
        }
    }
    // The folder walk has no fixed order. Sorting by path makes the plan independent of it and
    // gives the offset step its rollouts in order.
    std::stable_sort(plan.files.begin(), plan.files.end(),
                     [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    return {};
}

// The two tables name their thread id column differently; `key` is that name. It selects the id,
// orders the rows and becomes part of each cell's key.
struct ProviderTable {
    std::string_view table;
    std::string_view key;
};
constexpr ProviderTable kProviderTables[] = {{"threads", "id"}, {"local_thread_catalog", "thread_id"}};

Status plan_index_providers(Plan& plan, const fs::path& index, RolloutPathsByThread& paths,
                            const std::optional<std::set<std::string>>& only) {
    const fs::path path = TRY(resolve_in_codex_home(plan.home, index));
    auto db = TRY(open_plan_index(path, false));
    for (const auto& [table, key] : kProviderTables) {
        const auto columns = TRY(read_table_columns(db, table));
        // A table that does not exist has no columns, so it is passed over here just like one
        // without the needed columns.
        if (!columns.contains(key) || !columns.contains("model_provider")) continue;
        const bool host = columns.contains("host_id");
        const bool rollout = table == "threads" && columns.contains("rollout_path");
        // The query gives four columns whatever the table has, with '' for a missing host_id and
        // NULL for a missing rollout_path, so the row reader can use fixed positions. With a
        // host_id, only rows of 'local' or the empty host are read; a NULL host matches neither
        // test.
        const std::string sql = fmt::format("SELECT {},model_provider,{},{} FROM {} {} ORDER BY {}",
                                            sqlite::quote_identifier(key), host ? "host_id" : "''",
                                            rollout ? "rollout_path" : "NULL", sqlite::quote_identifier(table),
                                            host ? "WHERE host_id='local' OR host_id=''" : "",
                                            sqlite::quote_identifier(key));
        auto stmt = db.prepare(sql);
        if (!stmt || stmt->parameter_count() != 0) return fail(plan_index_error());
        std::set<std::pair<std::string, std::string>> seen;
        // Kept outside the callback because a failed read is reported below as a general index
        // error, which would hide the duplicate's own message. It is therefore looked at before
        // `read`.
        std::optional<KavexError> refusal;
        const fs::path db_rel = TRY(relative_to_codex_home(plan.home, path));
        auto read = for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
            std::string id = TRY(column_text(row, 0));
            auto provider = TRY(column_optional_text(row, 1));
            std::string host_id = TRY(column_text(row, 2));
            auto rollout_path = TRY(column_optional_text(row, 3));
            // The key is id and host together: the same id under 'local' and under the empty host
            // makes two valid rows, while a repeat of the same pair is refused.
            if (!seen.emplace(id, host_id).second) {
                refusal = refusal_error(kPlanDuplicateKey, RefusalReason::content_unsupported);
                return fail(*refusal);
            }
            // Paths are gathered before the filter below, since a row that needs no change can
            // still be what ties a rollout to its thread.
            if (rollout_path && !rollout_path->empty()) paths.add(id, std::move(*rollout_path));
            // A NULL provider differs from any target, so such a row moves. An `only` that is set
            // but empty lets no row through, whereas one that is not set lets all of them through.
            if (provider == plan.target || (only && !only->contains(id))) return {};
            // The cell carries the old value beside the new one, and keeps NULL apart from an
            // empty text.
            Cell cell{db_rel, std::string(table), "model_provider", {{std::string(key), SqlValue::text(id)}},
                      provider ? SqlValue::text(*provider) : SqlValue::null(), SqlValue::text(plan.target)};
            if (host) cell.key.push_back({"host_id", SqlValue::text(std::move(host_id))});
            plan.cells.push_back(std::move(cell));
            return {};
        });
        if (refusal) return fail(*refusal);
        if (!read) return fail(plan_index_error());
    }
    return {};
}

// A rollout whose head names no thread belongs to the one thread whose row names it.
template <typename Rollouts>
void fill_missing_thread_ids(const fs::path& home, Rollouts& rollouts, RolloutPathsByThread& paths) {
    for (auto& rollout : rollouts) {
        if (!rollout.thread_id.empty()) continue;
        const fs::path full = home / rollout.path;
        std::vector<std::string> owners;
        // Asking for all threads resolves the path of every row, so this is reached only for a
        // rollout without an id.
        for (const auto& [thread, set] : paths.all())
            if (set.contains(full)) owners.push_back(thread);
        // With no owner, or with two threads naming the same file, the id stays empty; the offset
        // step has to deal with that.
        if (owners.size() == 1) rollout.thread_id = owners.front();
    }
}

// The index rows and the history offsets of a plan whose rollouts are known:
// the thread ids of `rollouts` are filled in here, and `moving` then tells
// how each of them moves. With `offset_cells`, the offsets that move are
// counted there instead of planned.
template <typename Rollouts, typename Moves>
Status plan_indexes(Plan& plan, Rollouts& rollouts, Moves&& moving, const std::optional<std::set<std::string>>& only,
                    std::uint64_t* offset_cells = nullptr) {
    RolloutPathsByThread paths(plan.home);
    for (const fs::path& index : TRY(list_plan_index_databases(plan.home, IndexKind::State)))
        TRY(plan_index_providers(plan, index, paths, only));
    // This has to follow the loop over all databases, since an owner is unique only once every row
    // has been seen. `moving` is called after it because a list made earlier would still hold the
    // empty ids.
    fill_missing_thread_ids(plan.home, rollouts, paths);
    return plan_history_offset_scopes(plan, moving(), paths, offset_cells);
}

// The heads a plan from heads already read moves: those already on the
// target go, the rest each naming its provider once.
Status settle_read_heads(std::string_view target, std::vector<ReadHead>& heads) {
    std::erase_if(heads, [&](const ReadHead& head) { return head.provider == target; });
    // delta_of and plan_migration_of_heads take the first field without looking, so they rely on
    // this check having run.
    for (const ReadHead& head : heads)
        if (head.provider_fields.size() != 1) return refuse(kPlanProviderAmbiguous, RefusalReason::content_unsupported);
    return {};
}

// The change in length of a head whose provider becomes the target (`quoted`: its quoted length).
std::int64_t delta_of(const ReadHead& head, std::size_t quoted) {
    const FieldSpan& field = head.provider_fields.front();
    // Both lengths are made signed before subtracting, as a shorter target gives a negative
    // change: 7 quoted bytes in place of 10 is -3.
    return static_cast<std::int64_t>(quoted) - static_cast<std::int64_t>(field.end - field.begin);
}

std::vector<MovingRollout> moves_of(const std::vector<ReadHead>& heads, std::size_t quoted) {
    std::vector<MovingRollout> moving;
    moving.reserve(heads.size());
    for (const ReadHead& head : heads) moving.push_back({head.path, head.thread_id, head.bytes, delta_of(head, quoted)});
    return moving;
}

// The length of what a head line's base64 holds; the builder wrote it, so it
// is canonical and its length tells without decoding it.
std::optional<std::uint64_t> encoded_length(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Four characters hold three bytes, less one for each padding sign: 8 characters ending in
    // "==" hold 8 / 4 * 3 - 2 = 4 bytes.
    return text.size() / 4 * 3 - pad;
}

}  // namespace

void RolloutPathsByThread::add(const std::string& thread, std::string stored) {
    // A new row makes the thread's resolved set stale, so it is dropped and built again on the
    // next find. A pointer that find returned earlier for this thread is no longer valid after
    // this.
    resolved_.erase(thread);
    stored_[thread].push_back(std::move(stored));
}

const std::set<fs::path>* RolloutPathsByThread::find(const std::string& thread) {
    // The entry is created before anything is resolved, so a thread whose rows lead nowhere is
    // remembered as an empty set and not resolved again on the next call.
    const auto [known, first] = resolved_.try_emplace(thread);
    if (!first) return known->second.empty() ? nullptr : &known->second;
    std::set<fs::path>& out = known->second;
    if (auto stored = stored_.find(thread); stored != stored_.end()) {
        for (const std::string& text : stored->second) {
            // Rows name their rollouts by absolute path, as a rule.
            if (resolved_paths_.contains(text)) {
                out.insert(fs::path(text));
                continue;
            }
            fs::path p(text);
            if (p.is_relative()) p = home_ / p;
            // The file system is asked only for a path not known to be resolved. One that cannot
            // be made canonical, or that leads outside the home, is dropped without an error.
            if (resolved_paths_.contains(p.native())) out.insert(std::move(p));
            else if (auto canonical = platform::canonical_path(p); canonical && path_within(*canonical, home_))
                out.insert(*canonical);
        }
    }
    return out.empty() ? nullptr : &out;
}

void RolloutPathsByThread::know_resolved(const fs::path& path) { resolved_paths_.insert(path.native()); }

const std::unordered_map<std::string, std::set<fs::path>>& RolloutPathsByThread::all() {
    for (const auto& [thread, stored] : stored_) find(thread);
    // The empty entries are find's own memory of threads without a rollout, and callers are
    // promised none of those. Pointers to the other sets stay valid.
    std::erase_if(resolved_, [](const auto& entry) { return entry.second.empty(); });
    return resolved_;
}

Result<Plan> build_migration_plan(const MigrationParams& params) {
    TRY(check_target(params.target));
    // The home is made canonical first, because later steps compare and shorten paths against it
    // by their text.
    auto home = platform::canonical_path(params.home);
    if (!home) return fail(io_error(home.error()));
    Plan plan;
    plan.home = std::move(*home);
    plan.edition = std::string(kEdition);
    plan.target = params.target;
    plan.rewrite_jsonl = params.rewrite_jsonl;
    plan.config_hash = TRY(config_digest(plan.home));
    // Without the rewrite no head changes, so the list of moves stays empty, but the provider
    // cells of the indexes are still planned.
    if (plan.rewrite_jsonl) TRY(plan_rollouts(plan, params.only_rollouts));
    TRY(plan_indexes(plan, plan.files, [&plan] {
        std::vector<MovingRollout> moving;
        for (const FileChange& change : plan.files)
            moving.push_back({change.path, change.thread_id, encoded_length(change.before), change.delta});
        return moving;
    }, params.only_threads));
    return plan;
}

Result<std::uint64_t> planned_offset_cells(const fs::path& home, std::string_view target, std::vector<ReadHead> heads) {
    TRY(check_target(target));
    Plan plan;
    plan.home = home;
    plan.target = std::string(target);
    plan.rewrite_jsonl = true;
    TRY(settle_read_heads(target, heads));
    const std::size_t quoted = json_quoted(target).size();
    // The provider cells of the rows are left out (no thread is taken): the
    // rows are still read whole, for the refusals of the index.
    std::uint64_t cells = 0;
    TRY(plan_indexes(plan, heads, [&] { return moves_of(heads, quoted); }, std::set<std::string>(), &cells));
    return cells;
}

Result<Plan> plan_migration_of_heads(const fs::path& home, std::string_view target, std::vector<ReadHead> heads,
                                     const std::set<std::string>& threads, std::map<fs::path, std::uint64_t>* lines) {
    TRY(check_target(target));
    Plan plan;
    plan.home = home;
    plan.edition = std::string(kEdition);
    plan.target = std::string(target);
    plan.rewrite_jsonl = true;
    plan.config_hash = TRY(config_digest(plan.home));
    TRY(settle_read_heads(target, heads));
    std::stable_sort(heads.begin(), heads.end(), [](const ReadHead& a, const ReadHead& b) { return a.path < b.path; });
    const std::string quoted = json_quoted(target);
    // Runs before any body is hashed: it fills in the thread ids that the changes below copy, and
    // an index refusal then costs no reading of whole rollouts.
    TRY(plan_indexes(plan, heads, [&] { return moves_of(heads, quoted.size()); }, threads));
    for (const ReadHead& head : heads) {
        const fs::path rollout = TRY(resolve_in_codex_home(plan.home, plan.home / head.path));
        const FieldSpan& field = head.provider_fields.front();
        const std::string after = head.text.substr(0, field.begin) + quoted + head.text.substr(field.end);
        const TailHash body = TRY(hash_file_tail(rollout, head.text.size(), std::nullopt));
        // head.size dates from when the head was read, so this also notices a rollout that grew
        // between that reading and this plan.
        if (head.text.size() + body.bytes != head.size) return refuse(kPlanRolloutGrowing, RefusalReason::busy);
        // The tail starts after the head, hence the one added: a body of two lines gives 3, an
        // empty body 1.
        if (lines) lines->insert_or_assign(head.path, 1 + body.lines);
        plan.files.push_back(FileChange{head.path, head.thread_id, encode_head_line(head.text), encode_head_line(after),
                                        head.size, body.sha256, delta_of(head, quoted.size())});
    }
    return plan;
}

}  // namespace kavex::migrate
