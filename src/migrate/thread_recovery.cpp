#include "migrate/thread_recovery.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/index_db.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate/thread_origins.hpp"
#include "migrate/thread_recovery_internal.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::size_t kTargetMaxBytes = 128;
constexpr std::size_t kModelMaxBytes = 512;
constexpr std::string_view kOperation = "operation";

struct MessageRow {
    std::string_view code;
    std::string_view message;
};
constexpr MessageRow kIssueMessages[] = {
    {kConfigChanged, "当前配置已变化，已停止后续处理，之前完成的结果已保留。"},
    {kOperationPaused, "检测到 Codex 已启动，已停止后续处理，之前完成的结果已保留。"},
    {kMissingRollout, "部分索引对应的会话文件不存在，已保留索引并继续处理其他记录。"},
    {kUnreadableIndex, "某组会话的本地索引暂时无法处理，已保留该组记录。"},
    {kIndexBusyCode, "某组会话的本地索引正被其他程序占用，已保留该组记录。请关闭占用它的程序（如仍在运行的 Codex 或数据库工具）后重试。"},
    {kIncompleteRollout, "某组会话的完整序号与读取位置无法确认，已保留原记录。"},
    {kHistorySourceConflict, "某组会话的历史文件身份无法唯一确认，已保留该组并继续处理其他记录。"},
    {kUnsupportedModelSchema, "某组会话的索引不支持安全切换当前模型，已保留该组对话和模型设置。"},
    {kUnsupportedHistorySchema, "某组会话的历史索引格式暂不支持，未改写该组聊天。"},
    {kThreadRollbackIncomplete, "处理期间记录被其他程序更改，已停止覆盖，请退出 Codex 后重新迁移。"},
};
constexpr std::string_view kGroupRolledBack = "某组会话处理未完成，已回滚该组变更并继续处理其他记录。";

constexpr std::string_view kLineageKept = "某组会话包含祖先或分页引用，已保留整个关联组，避免改变其它对话的读取位置。";
constexpr std::string_view kBlockedGroup = "同组会话含无法确认的元数据，已保留整个关联组。";
constexpr std::string_view kCompressedGroupKept =
    "同组会话含压缩格式（.jsonl.zst）的历史文件，迁移不改写压缩会话，已保留整个关联组。";
constexpr std::string_view kCompressedGroupNotBack =
    "同组会话含压缩格式（.jsonl.zst）的历史文件，移回不改写压缩会话，整个关联组仍留在本站服务商下，迁移记录已保留。";
constexpr std::string_view kOriginUnknownKept =
    "某段对话的索引和会话都没有可用的服务商记录，迁移后将无法移回，已保留该组对话。";
constexpr std::string_view kOriginUnknownStays =
    "某段对话迁移前的服务商没有记录，无法移回，它仍留在本站服务商下，迁移记录已保留。";
bool valid_model(std::string_view model) {
    return !trim_unicode_space(model).empty() && model.size() <= kModelMaxBytes && !has_control_character(model);
}


// A rollout as the report names it to the user: its place in the Codex home.
std::string rollout_name(const fs::path& home, const fs::path& rollout) {
    const fs::path inside = rollout.lexically_relative(home);
    return path_text(inside.empty() || *inside.begin() == ".." ? rollout : inside);
}

// What the report says of a rollout someone changed while it was being moved.
std::string changed_after_interrupt(std::string_view rollout) {
    return "上次迁移对话被中断后，会话文件 " + std::string(rollout) +
           " 又被其他程序修改过，已按修改后的内容保留；同批其他会话已还原或完成迁移。";
}
// `stopped`: the run ends after its batch, with conversations left to move.
std::string changed_kept_moved(std::string_view rollout, bool back, bool stopped) {
    std::string said = "会话文件 " + std::string(rollout) +
                       " 在迁移替换后又被其他程序修改，还原会丢失这些修改，已按修改后的内容保留；同批对话已完整" +
                       (back ? "移回原服务商" : "迁移到目标服务商") + "（会话与索引一致）。";
    if (!stopped) return said + "请退出 Codex 后检查这段对话。";
    return said + "已停止后续处理，请退出 Codex 后重新" + (back ? "移回" : "迁移") + "其余对话。";
}
std::string changed_not_restored(std::string_view rollout) {
    return "会话文件 " + std::string(rollout) + " 在迁移替换后又被其他程序修改，已按修改后的内容保留，未能还原。";
}

std::uint64_t file_count(RecoveryGroups::const_iterator from, RecoveryGroups::const_iterator to) {
    std::uint64_t n = 0;
    for (; from != to; ++from) n += from->second.size();
    return n;
}

}  // namespace

bool valid_target(std::string_view target) {
    return !target.empty() && target.size() <= kTargetMaxBytes && !has_control_character(target);
}


std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

void step(const RecoveryEnv& env, std::string_view what) {
    if (env.step) env.step(what);
}

Result<std::optional<std::string>> codex_config_fingerprint(const fs::path& home) {
    const fs::path path = TRY(resolve_contained_path(home, home / "config.toml"));
    auto bytes = TRY(read_optional_file(path));
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(sha256_hex(*bytes));
}

std::string_view recover_issue_message(std::string_view code) {
    for (const auto& row : kIssueMessages)
        if (row.code == code) return row.message;
    return kGroupRolledBack;
}

namespace {

struct RunState {
    const RecoveryRequest& request;
    const RecoveryEnv& env;
    const fs::path& home;
    const std::optional<std::string>& f0;
    const CatalogRows& catalog;
    Collected& collected;
    const LineageSets& lineage;
    const std::set<std::string>& conflict;
    const std::map<std::string, ThreadOrigin>& left;  // the way back's (TargetRule::left)
    const std::set<std::string>& untouched;
    RecoverReport& report;
    std::vector<std::string> returned;  // groups the way back took home
};

const std::optional<std::string> kNoModel;

// A group kept as it is for what links it or what could not be read of it:
// said, its files counted as skipped. False when it is to move.
bool kept_as_is(RunState& run, const std::string& key, std::uint64_t h) {
    RecoverReport& report = run.report;
    const bool back = run.request.move_back;
    if (run.lineage.lineage.contains(key)) {
        report.files_skipped += h;
        record_recover_issue(report, key, kHistoryLineageDependency, kLineageKept);
        return true;
    }
    if (run.conflict.contains(key)) {
        report.files_skipped += h;
        record_recover_issue(report, key, kHistorySourceConflict, recover_issue_message(kHistorySourceConflict));
        return true;
    }
    if (run.collected.blocked.contains(key)) {
        report.files_skipped += h;
        record_recover_issue(report, key, kMalformedSession, kBlockedGroup);
        return true;
    }
    if (run.collected.compressed.contains(key)) {
        report.files_skipped += h;
        if (h > 0)
            record_recover_issue(report, key, kCompressedRollout, back ? kCompressedGroupNotBack : kCompressedGroupKept);
        return true;
    }
    return false;
}

// What the group apply is handed of a group that moves to `target`.
GroupInput group_input(const RunState& run, const std::string& key, const std::vector<RolloutRewrite>& files,
                       const std::string& target) {
    GroupInput input;
    input.home = &run.home;
    input.target_provider = target;
    input.target_model = run.untouched.contains(key) ? &kNoModel : &run.request.target_model;
    input.files = &files;
    for (const LocalThreadRow* row : run.catalog.of(key)) input.rows.push_back(*row);
    input.history = &run.catalog.catalog().history_databases;
    input.fingerprint = &run.f0;
    input.pause_check = &run.request.pause_check;
    input.pass_through = run.lineage.pass_through.contains(key);
    if (run.request.move_back) input.origin = &run.left.at(key);
    return input;
}

// A group that ended moved is counted as moved, completed around a rollout
// someone changed meanwhile too, which the report names; false then: the run
// ends there when files are left (`after`), which the issue says.
bool counted(RunState& run, const std::string& key, const GroupCounts& applied, std::uint64_t after) {
    RecoverReport& report = run.report;
    if (applied.files == 0 && applied.rows == 0 && applied.offsets == 0) {
        ++report.unchanged_threads;
    } else {
        ++report.threads_recovered;
        report.session_files_updated += applied.files;
        report.sqlite_rows_updated += applied.rows;
        report.history_offsets_repaired += applied.offsets;
    }
    for (const fs::path& changed : applied.changed)
        record_recover_issue(report, path_text(changed), after > 0 ? kThreadRollbackIncomplete : kConcurrentChange,
                             changed_kept_moved(rollout_name(run.home, changed), run.request.move_back, after > 0));
    run.returned.push_back(key);
    return applied.changed.empty();
}

// What else stops the run after a group: a pause, a changed configuration.
struct Stops {
    bool paused;
    bool changed;
};
Stops stops_now(const RunState& run) { return Stops{!run.request.pause_check(), !config_unchanged(run.home, run.f0)}; }

// The run ends after a group (`code`: what ended it): the files of the groups
// after it (`after`) are skipped, and a pause or a changed configuration that
// came with it is said too.
void end_run(RunState& run, std::string_view code, std::uint64_t after, Stops stops) {
    RecoverReport& report = run.report;
    report.files_skipped += after;
    if (stops.paused && code != kOperationPaused)
        record_recover_issue(report, kOperation, kOperationPaused, recover_issue_message(kOperationPaused));
    if (stops.changed && code != kConfigChanged)
        record_recover_issue(report, kOperation, kConfigChanged, recover_issue_message(kConfigChanged));
}

// A failed group is reported; false when it ends the run: one that could not
// be taken back or was changed meanwhile does, else only what stops it.
bool failed_group(RunState& run, const std::string& key, const GroupFailure& failed, std::uint64_t h,
                  std::uint64_t after) {
    RecoverReport& report = run.report;
    report.files_skipped += h;
    record_recover_issue(report, key, failed.code,
                         failed.message.empty() ? recover_issue_message(failed.code) : failed.message);
    for (const fs::path& changed : failed.changed)
        record_recover_issue(report, path_text(changed), kConcurrentChange,
                             changed_not_restored(rollout_name(run.home, changed)));
    const Stops stops = stops_now(run);
    if (failed.code != kThreadRollbackIncomplete && failed.changed.empty() && !stops.paused && !stops.changed)
        return true;
    end_run(run, failed.code, after, stops);
    return false;
}

// Visits the groups in key order; a pause, a changed configuration or a
// group that could not be rolled back ends the visits. The groups that are
// to change wait in a batch, which goes as one (recover_thread_batch); a
// batch that fails goes again group by group.
void visit_groups(RunState& run) {
    RecoverReport& report = run.report;
    const Guard& paused = run.request.pause_check;
    RecoveryGroups& groups = run.collected.groups;
    // The files of the groups after this one, which an early stop skips.
    std::uint64_t rest = file_count(groups.begin(), groups.end());
    // One connection serves every group on the same index files: opening and
    // closing it for each would checkpoint and recreate their WAL files each
    // time, flushes that move nothing. A group that failed gets a fresh one.
    std::set<fs::path> open_on;
    std::optional<IndexConnection> index;
    auto reopen = [&] {
        index.reset();
        if (auto opened = open_index_connection(run.home, open_on, run.env.index_wait_ms)) index = std::move(*opened);
    };
    struct Pending {
        const std::string* key;
        GroupInput input;
        std::uint64_t files;
    };
    std::vector<Pending> pending;
    std::uint64_t pending_files = 0;

    const bool back = run.request.move_back;
    // The waiting groups, as one batch or one by one; false when the run ends.
    auto flush = [&](std::uint64_t after) {
        std::vector<Pending> batch = std::move(pending);
        pending.clear();
        std::uint64_t left = pending_files;
        pending_files = 0;
        if (batch.empty()) return true;
        // A configuration changed since the run began ends it before the
        // waiting groups change. Nothing changed while they waited, so once a
        // batch is enough (each batch looks again before it commits).
        if (!config_unchanged(run.home, run.f0)) {
            report.files_skipped += left + after;
            record_recover_issue(report, kOperation, kConfigChanged, recover_issue_message(kConfigChanged));
            return false;
        }
        if (batch.size() > 1 && index) {
            std::vector<GroupInput> inputs;
            for (Pending& p : batch) {
                p.input.index = &*index;
                inputs.push_back(p.input);
            }
            auto applied = recover_thread_batch(inputs, *index, run.env);
            if (applied) {
                bool whole = true;
                for (std::size_t i = 0; i < batch.size(); ++i)
                    whole = counted(run, *batch[i].key, (*applied)[i], after) && whole;
                if (whole || after == 0) return true;
                end_run(run, kThreadRollbackIncomplete, after, stops_now(run));
                return false;
            }
            if (applied.error()) return failed_group(run, *batch.front().key, *applied.error(), left, after);
            // Taking the batch back linked and renamed its rollouts, which
            // moved their change times: alone, each is read again.
            for (const Pending& p : batch)
                for (RolloutRewrite& r : groups.at(*p.key)) r.stamp_settled = false;
            reopen();
        }
        for (Pending& p : batch) {
            left -= p.files;
            p.input.index = index ? &*index : nullptr;  // none: the group opens its own, and says why it cannot
            auto applied = recover_thread_group(p.input, run.env);
            if (applied) {
                if (counted(run, *p.key, *applied, left + after) || left + after == 0) continue;
                end_run(run, kThreadRollbackIncomplete, left + after, stops_now(run));
                return false;
            }
            reopen();
            if (!failed_group(run, *p.key, applied.error(), p.files, left + after)) return false;
        }
        return true;
    };

    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const auto& [key, files] = *it;
        const Destination& decided = run.collected.targets.at(key);
        const std::uint64_t h = files.size();
        rest -= h;
        if (decided.origin_unknown) {
            report.files_skipped += h;
            record_recover_issue(report, key, kOriginUnknown, back ? kOriginUnknownStays : kOriginUnknownKept);
            continue;
        }
        // The way back leaves every thread it does not move alone, unreported.
        if (!decided.provider) continue;
        const std::string& target = *decided.provider;
        // A stop here leaves the waiting groups as they are too.
        if (!paused()) {
            report.files_skipped += pending_files + h + rest;
            record_recover_issue(report, kOperation, kOperationPaused, recover_issue_message(kOperationPaused));
            return;
        }
        if (kept_as_is(run, key, h)) continue;
        GroupInput input = group_input(run, key, files, target);
        // A batch shares one transaction: a group on other index files waits for the next.
        if (std::set<fs::path> databases = group_databases(input); !index || databases != open_on) {
            if (!flush(h + rest)) return;
            open_on = std::move(databases);
            reopen();
        }
        pending.push_back({&key, std::move(input), h});
        pending_files += h;
        if (pending.size() >= run.env.batch_groups && !flush(rest)) return;
    }
    (void)flush(0);
}

}  // namespace

Result<RecoverReport> recover_threads(const RecoveryRequest& request, const RecoveryEnv& env) {
    const Guard& paused = request.pause_check;
    TRY(paused());
    if (!request.move_back && !valid_target(request.target_provider)) return refuse(kRecoveryTargetInvalid, RefusalReason::input_invalid);
    if (request.target_model && !valid_model(*request.target_model))
        return refuse(kRecoveryModelInvalid, RefusalReason::input_invalid);
    auto canonical = platform::canonical_path(request.home);
    if (!canonical) return fail(io_error(canonical.error()));
    const fs::path home = std::move(*canonical);
    const std::optional<std::string> f0 = TRY(codex_config_fingerprint(home));

    const fs::path lock_path = TRY(resolve_contained_path(home, home / kRepairLockName));
    auto lock = lock_repair_file(lock_path);
    if (!lock) {
        if (lock.error().reason() == refusal_reason_name(RefusalReason::busy))
            return refuse(kRecoveryLockBusy, RefusalReason::busy);
        return fail(std::move(lock).error());
    }
    TRY(paused());
    // An index a writer killed inside its transaction left unreadable is
    // rolled back first, as Codex itself would on its next start.
    {
        std::vector<fs::path> indexes = TRY(discover_index_databases(home, IndexKind::State));
        for (fs::path& history : TRY(discover_index_databases(home, IndexKind::History))) indexes.push_back(std::move(history));
        (void)TRY(roll_back_interrupted_index_writes(home, indexes, env.index_wait_ms));
    }
    // What a crashed group left is settled before anything else is read.
    std::vector<fs::path> left_changed;
    (void)TRY(settle_thread_recovery(home, env.step, &left_changed));

    ThreadOrigins recorded;
    if (request.move_back) recorded = TRY(read_thread_origins(home));
    else if (request.record_origins) recorded = TRY(read_thread_origins_keeping_damaged(home));
    const std::map<std::string, ThreadOrigin> origins = origins_by_thread(recorded);
    std::map<std::string, ThreadOrigin> left;
    const TargetRule target_of{&request, &origins, &left};

    RecoverReport report;
    for (const fs::path& changed : left_changed)
        record_recover_issue(report, path_text(changed), kConcurrentChange,
                             changed_after_interrupt(rollout_name(home, changed)));
    const LocalThreadCatalog read_catalog = TRY(read_local_thread_catalog(home, report, env.index_wait_ms));
    const CatalogRows catalog(read_catalog);
    Collected collected;
    for (std::string_view folder : {std::string_view("sessions"), std::string_view("archived_sessions")})
        TRY(walk_session_folder(home, folder, target_of, catalog, collected, report));
    for (const LocalThreadRow& row : read_catalog.rows) collected.groups.try_emplace(row.id);
    RecoveryGroups& groups = collected.groups;
    for (const auto& [key, _] : groups) collected.targets.try_emplace(key, target_of(catalog, key, nullptr));

    if (read_catalog.unreadable_index) {
        report.files_skipped += file_count(groups.begin(), groups.end());
        return report;
    }
    const LineageSets lineage = find_lineage_groups(groups);
    std::map<std::string, std::set<std::string>> claims;
    std::map<std::string, std::size_t> claim_counts;
    for (const auto& [id, key] : collected.file_ids) {
        claims[id].insert(key);
        ++claim_counts[id];
    }
    std::set<std::string> conflict;
    for (const auto& [id, n] : claim_counts)
        if (n >= 2) conflict.insert(claims[id].begin(), claims[id].end());

    OriginsPlan planned;
    if (request.record_origins) {
        std::set<std::string> kept = lineage.lineage;
        kept.insert(conflict.begin(), conflict.end());
        kept.insert(collected.blocked.begin(), collected.blocked.end());
        kept.insert(collected.compressed.begin(), collected.compressed.end());
        planned = origins_to_record(request, home, catalog, groups, kept, origins);
        if (!planned.moves.empty()) {
            step(env, "write the thread origins");
            TRY(write_thread_origins(home, with_moves(std::move(recorded), planned.moves)));
        }
    }

    RunState run{request, env, home, f0, catalog, collected, lineage, conflict, left, planned.untouched, report, {}};
    visit_groups(run);
    if (request.move_back) {
        // The record keeps only what is still the move's to take back: the
        // threads still where it put them. One left there by a kill is no
        // longer where the move put it, and the next way back drops it.
        std::vector<std::string> done = run.returned;
        for (const ThreadOrigin& origin : recorded.threads) {
            const auto target = collected.targets.find(origin.thread);
            if (target == collected.targets.end() || (!target->second.provider && !target->second.origin_unknown))
                done.push_back(origin.thread);
        }
        if (!done.empty()) {
            step(env, "remove the moved-back threads from the origins");
            (void)write_thread_origins(home, without_threads(std::move(recorded), done));
        }
    }
    return report;
}

Status ensure_codex_not_running_for_recovery(const ProcessLister& processes) {
    return ensure_codex_not_running(processes, kRecoveryCodexRunning);
}

Result<RecoverReport> start_thread_recovery(const fs::path& home, std::string target_provider,
                                            std::optional<std::string> target_model, const ProcessLister& processes,
                                            const RecoveryEnv& env) {
    RecoveryRequest request{home, std::move(target_provider), std::move(target_model),
                            [processes] { return ensure_codex_not_running_for_recovery(processes); }};
    return recover_threads(request, env);
}

namespace {

// Also the copies a killed migration was making, which nothing else would
// clear unless that migration is restored.
void remove_dead_recovery_side_files(const fs::path& home) {
    for (const char* name : {"sessions", "archived_sessions"}) {
        std::error_code ec;
        const fs::path root = home / name;
        if (!fs::is_directory(fs::symlink_status(root, ec)) || ec) continue;
        // Links are not followed: a side file stands beside its rollout.
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code kind_ec;
            if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
            sweep_side_file(it->path());
            if (auto copier = head_copy_owner(it->path().filename().native()); copier && writer_gone(*copier))
                (void)platform::remove_file(it->path());
        }
    }
}

}  // namespace

Result<Settled> settle_thread_recovery_at_start(const fs::path& home, const ProcessLister& processes,
                                                std::vector<fs::path>* left_changed) {
    auto canonical = platform::canonical_path(home);
    if (!canonical) return Settled::Nothing;
    const fs::path journal = TRY(resolve_contained_path(*canonical, *canonical / kRecoveryJournalName));
    // The copies a killed group was still making had no journal yet: they go
    // by their names alone (a live writer's are left to it). Those a journal
    // names are its originals: they go only once it is settled.
    if (!platform::stat_nofollow(journal)) {
        remove_dead_recovery_side_files(*canonical);
        return Settled::Nothing;
    }
    if (!running_codex_processes(processes).empty()) return Settled::Nothing;
    auto lock = lock_repair_file(TRY(resolve_contained_path(*canonical, *canonical / kRepairLockName)));
    if (!lock) return Settled::Nothing;
    if (!running_codex_processes(processes).empty()) return Settled::Nothing;
    const Settled settled = TRY(settle_thread_recovery(*canonical, {}, left_changed));
    remove_dead_recovery_side_files(*canonical);
    return settled;
}

}  // namespace kavex::migrate
