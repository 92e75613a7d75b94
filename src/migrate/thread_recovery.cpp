#include "migrate/thread_recovery.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/index_db.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate/rollout.hpp"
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

constexpr std::string_view kUnreadableFolder = "部分会话目录无法读取，已继续处理其他记录。";
constexpr std::string_view kNoSessionMeta = "某个文件没有可识别的会话元数据，已保留原文件。";
constexpr std::string_view kMetaUnconfirmed = "某个会话元数据无法确认，已保留原文件并继续处理其他记录。";
constexpr std::string_view kRoutesUnconfirmed = "某个会话的历史路由无法确认，已保留原文件和同组会话。";
constexpr std::string_view kLineageKept = "某组会话包含祖先或分页引用，已保留整个关联组，避免改变其它对话的读取位置。";
constexpr std::string_view kBlockedGroup = "同组会话含无法确认的元数据，已保留整个关联组。";
constexpr std::string_view kCompressedKept =
    "某个会话以压缩格式（.jsonl.zst）保存，迁移不改写压缩会话，已保留该文件及其索引，Codex 仍按原服务商列出它。";
constexpr std::string_view kCompressedGroupKept =
    "同组会话含压缩格式（.jsonl.zst）的历史文件，迁移不改写压缩会话，已保留整个关联组。";
constexpr std::string_view kCompressedNotBack =
    "某段迁移过的对话已改为压缩格式（.jsonl.zst）保存，移回不改写压缩会话，它仍留在本站服务商下，迁移记录已保留。";
constexpr std::string_view kCompressedGroupNotBack =
    "同组会话含压缩格式（.jsonl.zst）的历史文件，移回不改写压缩会话，整个关联组仍留在本站服务商下，迁移记录已保留。";
constexpr std::string_view kOriginUnknownKept =
    "某段对话的索引和会话都没有可用的服务商记录，迁移后将无法移回，已保留该组对话。";
constexpr std::string_view kOriginUnknownStays =
    "某段对话迁移前的服务商没有记录，无法移回，它仍留在本站服务商下，迁移记录已保留。";

bool valid_target(std::string_view target) {
    return !target.empty() && target.size() <= kTargetMaxBytes && !has_control_character(target);
}

bool valid_model(std::string_view model) {
    return !trim_unicode_space(model).empty() && model.size() <= kModelMaxBytes && !has_control_character(model);
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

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

void step(const RecoveryEnv& env, std::string_view what) {
    if (env.step) env.step(what);
}

// ---- the session folders

// Where a group goes: a provider, or nowhere (it stays as it is); a group
// that stays because nothing tells where it would go back is said so.
struct Destination {
    std::optional<std::string> provider;
    bool origin_unknown = false;
};

struct Collected {
    RecoveryGroups groups;
    std::set<std::string> blocked;
    // The groups of compressed rollouts: left whole, and not missing their file.
    std::set<std::string> compressed;
    // Each file's file-name thread id with the group it went into.
    std::vector<std::pair<std::string, std::string>> file_ids;
    std::map<std::string, Destination> targets;
};

// The provider Codex lists the thread under: its index row, else its rollout
// head, else (nothing names one) Codex's own default. None when all that is
// recorded names no provider a thread could be moved to (an empty one, say).
std::optional<std::string> listed_provider(const std::vector<const LocalThreadRow*>& rows, const RolloutRewrite* head) {
    bool named = false;
    for (std::string_view table : {std::string_view("threads"), std::string_view("local_thread_catalog")})
        for (const LocalThreadRow* row : rows)
            if (row->table == table && row->model_provider) {
                if (valid_target(*row->model_provider)) return *row->model_provider;
                named = true;
            }
    if (head)
        if (const json::Value* p = json::pointer(head->head_value, kHeadProviderPointer); p && p->is_string()) {
            if (valid_target(p->as_str())) return std::string(p->as_str());
            named = true;
        }
    if (named) return std::nullopt;
    return std::string("openai");
}

// The catalog's rows by thread id and by rollout path, filed once a run: a
// lookup per group or file, where a walk of every row for each was quadratic.
class CatalogRows {
public:
    using Rows = std::vector<const LocalThreadRow*>;
    explicit CatalogRows(const LocalThreadCatalog& catalog) : catalog_(catalog) {
        for (const LocalThreadRow& row : catalog.rows) {
            by_id_[row.id].push_back(&row);
            if (row.rollout_path) by_path_[row.rollout_path->native()].push_back(&row);
        }
    }
    const LocalThreadCatalog& catalog() const { return catalog_; }
    const Rows& of(std::string_view id) const { return found(by_id_, id); }
    const Rows& at(const fs::path& rollout) const { return found(by_path_, rollout.native()); }

private:
    using Table = std::unordered_map<std::string_view, Rows>;
    static const Rows& found(const Table& table, std::string_view key) {
        static const Rows none;
        const auto it = table.find(key);
        return it == table.end() ? none : it->second;
    }
    const LocalThreadCatalog& catalog_;
    Table by_id_;
    Table by_path_;
};

// Whether a way back to the provider a thread is on already still has
// something to give back: lines a move changed, or the model it wrote (a
// thread moved to the site and then home to "openai", say).
bool gives_back(const ThreadOrigin& origin) {
    return origin.moved_model || std::any_of(origin.files.begin(), origin.files.end(),
                                             [](const MovedRollout& f) { return !f.moved.empty(); });
}

// Where a group goes: the run's target, unless a move to the site could not
// tell where it would go back; on the way back, the recorded provider of a
// thread still where a move put it (the latest, or the one before a latest
// that a kill stopped before the thread changed), else nowhere.
struct TargetRule {
    const RecoveryRequest* request = nullptr;
    const std::map<std::string, ThreadOrigin>* origins = nullptr;
    // The way back's: each recorded thread's entry as the move that left it where it is wrote it.
    std::map<std::string, ThreadOrigin>* left = nullptr;

    Destination operator()(const CatalogRows& rows, const std::string& key, const RolloutRewrite* head) const {
        if (!request->move_back) {
            if (request->record_origins && !listed_provider(rows.of(key), head)) return {std::nullopt, true};
            return {request->target_provider, false};
        }
        const auto found = origins->find(key);
        if (found == origins->end()) return {};
        const auto listed = listed_provider(rows.of(key), head);
        auto origin = listed ? as_left_by(found->second, *listed) : std::nullopt;
        if (!origin || (origin->provider == origin->moved_to && !gives_back(*origin))) return {};
        const std::string provider = origin->provider;
        left->insert_or_assign(key, std::move(*origin));
        if (!valid_target(provider)) return {std::nullopt, true};
        return {provider, false};
    }

    // The way back's entry of a group it moves.
    const ThreadOrigin* recorded(const std::string& key) const {
        const auto found = left->find(key);
        return found == left->end() ? nullptr : &found->second;
    }
};

// Side files of a crashed recovery in this folder (their owner no longer runs).
void sweep_side_file(const fs::path& path) {
    const auto owner = side_file_owner(path.filename().native());
    if (owner && writer_gone(*owner)) (void)platform::remove_file(path);
}

std::optional<std::string> catalog_key_of(const CatalogRows& rows, const fs::path& path) {
    std::set<std::string> ids;
    for (const LocalThreadRow* row : rows.at(path)) ids.insert(row->id);
    if (ids.size() == 1) return *ids.begin();
    return std::nullopt;
}

void take_session_file(BelowResolver& contained, const fs::path& path, const TargetRule& target_of,
                       const CatalogRows& catalog, Collected& out, RecoverReport& report) {
    const std::string text = path_text(path);
    auto examined = [&]() -> Result<std::optional<RolloutRewrite>> {
        // The walk has just listed it as a plain file, below folders it examined on the way.
        TRY(contained.resolve(path, true));
        return scan_session_file(path, target_of.request->target_provider);
    }();
    if (examined && !*examined) {
        ++report.files_skipped;
        record_recover_issue(report, text, kUnsupportedFile, kNoSessionMeta);
        return;
    }
    if (!examined) {
        ++report.files_skipped;
        for (const LocalThreadRow* row : catalog.at(path)) out.blocked.insert(row->id);
        if (auto id = rollout_thread_id(path)) out.blocked.insert(*id);
        record_recover_issue(report, text, kMalformedSession, kMetaUnconfirmed);
        return;
    }
    RolloutRewrite rewrite = std::move(**examined);
    std::string key = rewrite.payload_id;
    if (key.empty()) {
        if (auto from_catalog = catalog_key_of(catalog, path)) key = *from_catalog;
        else key = "file-" + sha256_hex(text);
    }
    // The first file of a group decides where the group goes.
    auto decided = out.targets.find(key);
    if (decided == out.targets.end()) decided = out.targets.emplace(key, target_of(catalog, key, &rewrite)).first;
    const std::optional<std::string> target = decided->second.provider;
    // On the way back a file the move recorded gets its own lines back.
    const MovedRollout* moved = nullptr;
    if (const ThreadOrigin* origin = target && target_of.request->move_back ? target_of.recorded(key) : nullptr) {
        const std::string name = path_text(path.filename());
        for (const MovedRollout& file : origin->files)
            if (file.name == name) moved = &file;
    }
    auto routes = !target  ? plan_unchanged_route(rewrite)
                  : moved ? plan_route_back(rewrite, *target, *moved)
                          : plan_route_rewrite(rewrite, *target);
    if (!routes) {
        out.blocked.insert(key);
        const bool misfit = routes.error().reason() == refusal_reason_name(RefusalReason::record_damaged);
        record_recover_issue(report, text, kMalformedSession, misfit ? kMovedRecordMismatch : kRoutesUnconfirmed);
    }
    if (rewrite.file_thread_id) out.file_ids.emplace_back(*rewrite.file_thread_id, key);
    out.groups[key].push_back(std::move(rewrite));
}

bool compressed_rollout_name(const fs::path& path) {
    const std::string name = path.filename().native();
    return name.size() >= 10 && name.ends_with(".jsonl.zst") && json::valid_utf8(name);
}

// A compressed rollout is never rewritten here: it is counted as left, said
// so (its index row would otherwise read as one whose file is missing), and
// its thread's group is kept whole. The way back says so only of one whose
// thread it was to take home: the rest never left their provider.
void take_compressed_rollout(const fs::path& path, const TargetRule& target_of, const CatalogRows& catalog,
                             Collected& out, RecoverReport& report) {
    std::vector<std::string> keys;
    if (auto key = catalog_key_of(catalog, path)) keys.push_back(*key);
    fs::path plain = path;
    plain.replace_extension();
    if (auto id = rollout_thread_id(plain)) keys.push_back(*id);
    const bool back = target_of.request->move_back;
    if (back && std::none_of(keys.begin(), keys.end(), [&](const std::string& key) {
            return target_of(catalog, key, nullptr).provider.has_value();
        }))
        return;
    ++report.files_skipped;
    record_recover_issue(report, path_text(path), kCompressedRollout, back ? kCompressedNotBack : kCompressedKept);
    out.compressed.insert(keys.begin(), keys.end());
}

Status walk_session_folder(const fs::path& home, std::string_view name, const TargetRule& target,
                           const CatalogRows& catalog, Collected& out, RecoverReport& report) {
    const fs::path root = TRY(resolve_contained_path(home, home / name));
    if (!platform::stat_nofollow(root)) return {};
    BelowResolver contained(home, kRecordTexts);
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            record_recover_issue(report, name, kUnreadableSession, kUnreadableFolder);
            continue;
        }
        std::vector<fs::path> below;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            auto info = platform::stat_nofollow(path);
            if (!info) {
                record_recover_issue(report, name, kUnreadableSession, kUnreadableFolder);
                continue;
            }
            if (info->kind == platform::FileKind::directory) {
                below.push_back(path);
            } else if (info->kind == platform::FileKind::regular) {
                if (path.extension() == ".jsonl") {
                    ++report.scanned_files;
                    take_session_file(contained, path, target, catalog, out, report);
                } else if (compressed_rollout_name(path)) {
                    take_compressed_rollout(path, target, catalog, out, report);
                } else {
                    sweep_side_file(path);
                }
            }
        }
        if (ec) record_recover_issue(report, name, kUnreadableSession, kUnreadableFolder);
        // Depth first, the folders in the order they were listed.
        for (auto b = below.rbegin(); b != below.rend(); ++b) folders.push_back(std::move(*b));
    }
    return {};
}

std::uint64_t file_count(RecoveryGroups::const_iterator from, RecoveryGroups::const_iterator to) {
    std::uint64_t n = 0;
    for (; from != to; ++from) n += from->second.size();
    return n;
}

// ---- the group apply

std::string lowercase_id(std::string_view id) { return ascii_lower(id); }

const json::Value* non_null(const json::Value& value, std::string_view pointer) {
    const json::Value* v = json::pointer(value, pointer);
    return v && !v->is_null() ? v : nullptr;
}

std::unexpected<GroupFailure> failure(std::string_view code, std::string_view message = {}) {
    return std::unexpected(GroupFailure{code, message});
}

// The id a file's offsets are kept under in the history index.
std::string offset_thread_id(const RolloutRewrite& r) { return r.file_thread_id ? *r.file_thread_id : r.payload_id; }

struct FileWork {
    const RolloutRewrite* planned;             // as the group's files keep it
    RolloutRewrite rewrite;                    // its copy_for_apply, which the steps change and take
    std::optional<RolloutBodyScan> rescanned;  // where the plan's read made no body scan
    bool unchanged = false;
    const RolloutBodyScan& scan() const { return rescanned ? *rescanned : *planned->scan; }
};

std::optional<GroupFailure> check_history_sources(const std::vector<RolloutRewrite>& files) {
    std::set<std::string> seen;
    for (const RolloutRewrite& r : files) {
        std::string source;
        if (r.file_thread_id) source = *r.file_thread_id;
        else if (files.size() == 1) source = r.payload_id;
        if (source.empty() || !seen.insert(source).second) return GroupFailure{kHistorySourceConflict, {}};
    }
    return std::nullopt;
}

// Each file that continues another file of the group takes, as the end of its
// history base, the position that base's old end has after the base's rewrite.
std::optional<GroupFailure> reanchor_history_links(std::vector<FileWork>& work) {
    struct Link {
        std::size_t base;
        std::uint64_t old_position;
    };
    std::vector<std::optional<Link>> links(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
        const json::Value* base = non_null(work[i].planned->head_value, "/payload/history_base");
        if (!base) continue;
        const json::Value* id = base->get("thread_id");
        if (!id || !id->is_string()) return GroupFailure{kHistoryLineageDependency, {}};
        const std::string wanted = lowercase_id(id->as_str());
        std::optional<std::size_t> owner;
        for (std::size_t j = 0; j < work.size(); ++j)
            if (j != i && work[j].rewrite.file_thread_id == wanted) owner = j;
        if (!owner) return GroupFailure{kHistoryLineageDependency, {}};
        if (!work[i].scan().well_formed || !work[*owner].scan().well_formed) return GroupFailure{kIncompleteRollout, {}};
        const json::Value* end = base->get("end_ordinal_exclusive");
        const auto end_ordinal = end ? end->as_u64() : std::nullopt;
        if (!end_ordinal) return GroupFailure{kHistoryLineageDependency, {}};
        const RolloutBodyScan& base_scan = work[*owner].scan();
        std::uint64_t position = 0;
        if (*end_ordinal == base_scan.next_ordinal) {
            position = base_scan.size;
        } else {
            const auto span = base_scan.ordinal_spans.find(*end_ordinal);
            if (span == base_scan.ordinal_spans.end()) return GroupFailure{kHistoryLineageDependency, {}};
            position = span->second.first;
        }
        links[i] = Link{*owner, position};
    }
    std::vector<bool> handled(work.size(), false);
    for (std::size_t pass = 0; pass < work.size(); ++pass) {
        for (std::size_t i = 0; i < work.size(); ++i) {
            if (handled[i]) continue;
            if (!links[i]) {
                handled[i] = true;
                continue;
            }
            if (!handled[links[i]->base]) continue;
            auto moved = translate_offset(work[links[i]->base].rewrite, links[i]->old_position);
            if (!moved || !set_history_end_byte_offset(work[i].rewrite, *moved))
                return GroupFailure{kHistoryLineageDependency, {}};
            handled[i] = true;
        }
    }
    if (std::find(handled.begin(), handled.end(), false) != handled.end())
        return GroupFailure{kHistoryLineageDependency, {}};
    return std::nullopt;
}

bool config_unchanged(const fs::path& home, const std::optional<std::string>& fingerprint) {
    auto now = codex_config_fingerprint(home);
    return now && *now == fingerprint;
}

// One group's open transaction, staged rollouts and planned cells, with the
// way back when a step fails.
class GroupApply {
public:
    GroupApply(const GroupInput& input, const RecoveryEnv& env, IndexConnection& index)
        : in_(input), env_(env), index_(index) {}
    GroupApply(const GroupApply&) = delete;
    GroupApply& operator=(const GroupApply&) = delete;
    ~GroupApply() {
        if (open_) rollback_index_transaction(index_);
        for (StagedRollout& s : staged_)
            if (!s.replaced) discard_staged_rollout(s);
    }

    IndexConnection& index() { return index_; }
    std::vector<IndexCellChange>& cells() { return cells_; }
    std::vector<StagedRollout>& staged() { return staged_; }
    void began() { open_ = true; }
    // A group of a batch is planned: the journal settles each on its own.
    void end_group() { ends_.push_back({staged_.size(), cells_.size()}); }

    // Writes the journal and swaps every staged copy in.
    std::optional<GroupFailure> swap_in() {
        if (staged_.empty()) return std::nullopt;
        auto journal = group_journal(*in_.home, staged_, index_, cells_, ends_);
        auto text = journal ? recovery_journal_text(*journal) : Result<std::string>(std::unexpected(journal.error()));
        if (!text) return GroupFailure{kThreadWriteFailed, {}};
        journal_text_ = std::move(*text);
        step(env_, "write the group journal");
        if (!write_recovery_journal(*in_.home, journal_text_)) return GroupFailure{kThreadWriteFailed, {}};
        journaled_ = true;
        for (StagedRollout& s : staged_) {
            if (!(*in_.pause_check)()) return GroupFailure{kOperationPaused, {}};
            if (!commit_rollout_rewrite(s, env_.step)) return GroupFailure{kConcurrentChange, {}};
        }
        // Each folder once, after all of the batch's renames into it: until
        // then the journal names every file the batch replaces, and the next
        // start takes back whichever renames a crash kept.
        step(env_, "flush the rollouts' folders");
        flush_rollout_folders(staged_);
        return std::nullopt;
    }

    std::optional<GroupFailure> verify_and_commit(const std::vector<const FileWork*>& unchanged) {
        const Guard& paused = *in_.pause_check;
        if (!config_unchanged(*in_.home, *in_.fingerprint)) return GroupFailure{kConfigChanged, {}};
        step(env_, "write the index cells");
        if (!apply_cell_changes(index_, cells_)) return GroupFailure{kConcurrentChange, {}};
        cells_written_ = true;
        for (const StagedRollout& s : staged_) {
            if (!paused()) return GroupFailure{kOperationPaused, {}};
            if (!verify_committed_rollout(s)) return GroupFailure{kConcurrentChange, {}};
        }
        if (!paused()) return GroupFailure{kOperationPaused, {}};
        for (const FileWork* w : unchanged) {
            if (still_as_planned(w->rewrite)) continue;
            auto again = scan_body(w->rewrite);
            if (!again || again->body_sha256 != w->scan().body_sha256 || again->size != w->scan().size)
                return GroupFailure{kConcurrentChange, {}};
        }
        for (const StagedRollout& s : staged_)
            if (!verify_committed_rollout(s)) return GroupFailure{kConcurrentChange, {}};
        if (!config_unchanged(*in_.home, *in_.fingerprint)) return GroupFailure{kConfigChanged, {}};
        if (!commit()) return GroupFailure{kThreadWriteFailed, {}};
        return std::nullopt;
    }

    // After a failure: the group goes back whole; where a rollout changed
    // since it was swapped in (so going back would lose what was written),
    // the group is completed instead; only when neither is possible do the
    // rollout and the index disagree, and the report says so. None: the
    // group ended moved after all (completed around a changed rollout, or a
    // failed commit the journal completed); changed() names such rollouts.
    std::optional<GroupFailure> undo(GroupFailure first) {
        if (commit_failed_) return settle_now(first);
        const bool any_replaced = std::any_of(staged_.begin(), staged_.end(), [](const auto& s) { return s.replaced; });
        if (!any_replaced) {
            drop_journal();
            return first;
        }
        bool restorable = true;
        for (const StagedRollout& s : staged_) {
            if (!s.replaced) continue;
            auto now = read_rollout_side(s.rewrite.path);
            auto wanted = new_side(s);
            if (!now || !wanted || *now != *wanted) {
                restorable = false;
                note_changed(s.rewrite.path);
            }
        }
        if (!restorable) {
            if (complete_instead()) {
                finish();
                return std::nullopt;
            }
            if (commit_failed_) return settle_now(first);
        }
        if (open_) {
            rollback_index_transaction(index_);
            open_ = false;
        }
        bool restored = true;
        for (auto s = staged_.rbegin(); s != staged_.rend(); ++s)
            if (s->replaced && !rollback_rollout_rewrite(*s, env_.step)) restored = false;
        if (!restored) {
            // The journal stays only when the next settle can still finish the
            // way back; a rollout someone changed is left as it is.
            if (!restorable) drop_journal();
            return GroupFailure{kThreadRollbackIncomplete, {}};
        }
        drop_journal();
        return first;
    }

    // The rollouts a writer changed after their swap, left as it left them.
    const std::vector<fs::path>& changed() const { return changed_; }

    // The group committed: its journal and the originals' second names go.
    void finish() {
        drop_journal();
        for (StagedRollout& s : staged_) {
            step(env_, "remove the original's second name");
            discard_staged_rollout(s);
        }
    }

private:
    bool commit() {
        if (journaled_) {
            step(env_, "mark the group journal committing");
            const auto committing = committing_journal_text(journal_text_);
            if (!committing || !write_recovery_journal(*in_.home, *committing)) return false;
        }
        step(env_, "commit the index");
        if (!commit_index_transaction(index_)) {
            commit_failed_ = true;
            return false;
        }
        open_ = false;
        return true;
    }

    // A commit that failed may have reached some of the indexes (they commit
    // one by one): the journal, now "committing", decides from what they hold.
    std::optional<GroupFailure> settle_now(GroupFailure first) {
        if (open_) {
            rollback_index_transaction(index_);
            open_ = false;
        }
        std::vector<fs::path> left_changed;
        auto settled = settle_thread_recovery(*in_.home, env_.step, &left_changed);
        for (const fs::path& path : left_changed) note_changed(path);
        if (!settled) return GroupFailure{kThreadRollbackIncomplete, {}};
        journaled_ = false;
        if (*settled == Settled::Completed) return std::nullopt;
        return first;
    }

    bool complete_instead() {
        if (!open_) return false;
        if (!cells_written_ && !apply_cell_changes(index_, cells_)) return false;
        cells_written_ = true;
        return commit();
    }

    void note_changed(const fs::path& path) {
        if (std::find(changed_.begin(), changed_.end(), path) == changed_.end()) changed_.push_back(path);
    }

    void drop_journal() {
        if (!journaled_) return;
        step(env_, "remove the group journal");
        if (remove_recovery_journal(*in_.home)) journaled_ = false;
    }

    const GroupInput& in_;
    const RecoveryEnv& env_;
    IndexConnection& index_;
    std::vector<IndexCellChange> cells_;
    std::vector<StagedRollout> staged_;
    std::vector<GroupEnd> ends_;
    std::vector<fs::path> changed_;
    std::string journal_text_;  // as written, "prepared"
    bool open_ = false;
    bool journaled_ = false;
    bool cells_written_ = false;
    bool commit_failed_ = false;
};

}  // namespace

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

LineageSets find_lineage_groups(const RecoveryGroups& groups) {
    std::map<std::string, std::string> owners;
    for (const auto& [key, files] : groups)
        for (const RolloutRewrite& r : files)
            if (r.file_thread_id) owners[*r.file_thread_id] = key;
    LineageSets out;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [key, files] : groups) {
        for (const RolloutRewrite& r : files) {
            std::vector<const json::Value*> metas{&r.head_value};
            for (const json::Value& m : r.later_metas) metas.push_back(&m);
            for (const json::Value* meta : metas) {
                if (non_null(*meta, "/payload/subagent_history_start_ordinal")) out.lineage.insert(key);
                const json::Value* base = non_null(*meta, "/payload/history_base");
                if (!base) continue;
                const json::Value* id = base->get("thread_id");
                const auto owner = id && id->is_string() ? owners.find(lowercase_id(id->as_str())) : owners.end();
                if (owner == owners.end()) {
                    // Its history base lies outside everything the run can see.
                    out.lineage.insert(key);
                    continue;
                }
                links.emplace_back(key, owner->second);
                if (owner->second != key) {
                    out.lineage.insert(key);
                    out.lineage.insert(owner->second);
                }
            }
        }
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [a, b] : links) {
            if (out.lineage.contains(a) != out.lineage.contains(b)) {
                out.lineage.insert(a);
                out.lineage.insert(b);
                grew = true;
            }
        }
    }
    release_unchanged_lineage_groups(out.lineage, groups, out.pass_through);
    return out;
}

void release_unchanged_lineage_groups(std::set<std::string>& lineage, const RecoveryGroups& groups,
                                      std::set<std::string>& pass_through) {
    for (auto it = lineage.begin(); it != lineage.end();) {
        const auto group = groups.find(*it);
        const bool moves = group != groups.end() &&
                           std::any_of(group->second.begin(), group->second.end(),
                                       [](const RolloutRewrite& r) { return positions_shift(r); });
        if (moves) {
            ++it;
            continue;
        }
        pass_through.insert(*it);
        it = lineage.erase(it);
    }
}

std::set<fs::path> group_databases(const GroupInput& in) {
    std::set<fs::path> databases(in.history->begin(), in.history->end());
    for (const LocalThreadRow& row : in.rows) databases.insert(row.db);
    return databases;
}

namespace {

// Plans one group into `group`: its cells and its staged copies are added
// to those already there, and its files that stay as they are to `unchanged`
// (`work` keeps what they point at). On a failure what it added stays, for
// the caller to drop with the rest.
std::optional<GroupFailure> plan_group(const GroupInput& in, const RecoveryEnv& env, GroupApply& group,
                                       std::vector<FileWork>& work, std::vector<const FileWork*>& unchanged,
                                       GroupCounts& counts) {
    const auto& files = *in.files;
    const Guard& paused = *in.pause_check;
    const std::size_t cells_before = group.cells().size(), staged_before = group.staged().size();
    auto add_cells = [&group](std::vector<IndexCellChange> cells) {
        for (auto& cell : cells) group.cells().push_back(std::move(cell));
    };
    add_cells(in.origin ? plan_provider_restore_cells(group.index(), *in.home, in.rows, *in.origin)
                        : plan_provider_cells(group.index(), in.rows, in.target_provider));
    auto models = in.origin ? plan_model_restore_cells(group.index(), in.rows, *in.origin)
                            : plan_model_cells(group.index(), in.rows, *in.target_model);
    if (!models) return GroupFailure{models.error(), {}};
    add_cells(std::move(*models));

    for (const RolloutRewrite& r : files) {
        if (!paused()) return GroupFailure{kOperationPaused, {}};
        FileWork& w = work.emplace_back(FileWork{&r, copy_for_apply(r), std::nullopt, false});
        // The plan's read scanned the body already.
        if (!r.scan) {
            auto scan = scan_body(r);
            if (!scan) return GroupFailure{kConcurrentChange, {}};
            w.rescanned = std::move(*scan);
        }
    }
    if (!in.pass_through)
        if (auto broken = reanchor_history_links(work)) return broken;

    for (FileWork& w : work) {
        if (!paused()) return GroupFailure{kOperationPaused, {}};
        if (!in.pass_through) {
            auto offsets = plan_history_offset_cells(group.index(), *in.history, offset_thread_id(w.rewrite), w.scan(),
                                                     w.rewrite);
            if (!offsets) return GroupFailure{offsets.error(), {}};
            add_cells(std::move(*offsets));
        }
        if (w.rewrite.new_head == w.rewrite.old_head && w.rewrite.edits.empty()) {
            w.unchanged = true;
            unchanged.push_back(&w);
            continue;
        }
        step(env, "create the rewritten copy");
        // Nothing reads the planned rewrite after it was staged: the copy takes it.
        // The first copies of a batch stay open until their renames, far
        // fewer than the open files a process may have.
        constexpr std::size_t kOpenCopies = 128;
        auto staged = stage_rollout_rewrite(std::move(w.rewrite), w.scan(), false, group.staged().size() < kOpenCopies);
        if (!staged) return GroupFailure{kConcurrentChange, {}};
        group.staged().push_back(std::move(*staged));
    }
    counts.files = group.staged().size() - staged_before;
    for (std::size_t i = cells_before; i < group.cells().size(); ++i)
        (group.cells()[i].kind == CellKind::Offset ? counts.offsets : counts.rows) += 1;
    return std::nullopt;
}

// Swaps the planned groups in and commits them as one, or takes them back
// whole. None: they committed (or a failed commit was completed).
std::optional<GroupFailure> apply_planned(GroupApply& group, const std::vector<const FileWork*>& unchanged) {
    if (!flush_staged_rollouts(group.staged())) return group.undo(GroupFailure{kThreadWriteFailed, {}});
    if (auto swapped = group.swap_in()) return group.undo(*swapped);
    if (auto gated = group.verify_and_commit(unchanged)) return group.undo(*gated);
    group.finish();
    return std::nullopt;
}

}  // namespace

std::expected<GroupCounts, GroupFailure> recover_thread_group(const GroupInput& in, const RecoveryEnv& env) {
    const auto& files = *in.files;
    if (files.empty()) return failure(kMissingRollout);
    if (!(*in.pause_check)()) return failure(kOperationPaused);
    if (auto conflict = check_history_sources(files)) return std::unexpected(*conflict);

    std::optional<IndexConnection> own;
    if (!in.index) {
        auto opened = open_index_connection(*in.home, group_databases(in), env.index_wait_ms);
        if (!opened) return failure(kUnreadableIndex);
        own = std::move(*opened);
    }
    GroupApply group(in, env, in.index ? *in.index : *own);
    if (auto begun = begin_index_transaction(group.index()); !begun)
        return failure(is_index_busy(begun.error()) ? kIndexBusyCode : kUnreadableIndex);
    group.began();

    std::vector<FileWork> work;
    std::vector<const FileWork*> unchanged;
    GroupCounts counts;
    if (auto failed = plan_group(in, env, group, work, unchanged, counts)) return std::unexpected(*failed);
    if (auto undone = apply_planned(group, unchanged)) {
        undone->changed = group.changed();
        return std::unexpected(std::move(*undone));
    }
    counts.changed = group.changed();
    return counts;
}

std::expected<std::vector<GroupCounts>, std::optional<GroupFailure>> recover_thread_batch(
    const std::vector<GroupInput>& inputs, IndexConnection& index, const RecoveryEnv& env) {
    const std::unexpected<std::optional<GroupFailure>> alone(std::nullopt);
    if (inputs.empty()) return std::vector<GroupCounts>{};
    for (const GroupInput& in : inputs)
        if (in.files->empty() || check_history_sources(*in.files)) return alone;
    if (!(*inputs.front().pause_check)()) return alone;
    GroupApply group(inputs.front(), env, index);
    if (!begin_index_transaction(index)) return alone;
    group.began();
    std::deque<std::vector<FileWork>> works;
    std::vector<const FileWork*> unchanged;
    std::vector<GroupCounts> counts(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (plan_group(inputs[i], env, group, works.emplace_back(), unchanged, counts[i])) return alone;
        group.end_group();
    }
    if (auto failed = apply_planned(group, unchanged)) {
        // Taken back whole, each group goes alone; one that could not be,
        // or a rollout someone changed meanwhile, is the run's end.
        if (failed->code != kThreadRollbackIncomplete && group.changed().empty()) return alone;
        failed->changed = group.changed();
        return std::unexpected(std::optional<GroupFailure>(std::move(*failed)));
    }
    // Each changed rollout is its own group's (none of theirs: the first's, so that it is said).
    for (const fs::path& path : group.changed()) {
        std::size_t owner = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (std::any_of(inputs[i].files->begin(), inputs[i].files->end(),
                            [&](const RolloutRewrite& r) { return r.path == path; }))
                owner = i;
        counts[owner].changed.push_back(path);
    }
    return counts;
}

namespace {

// The rollouts of a group as the move leaves them.
std::vector<MovedRollout> moved_rollouts(const std::vector<RolloutRewrite>& files) {
    std::vector<MovedRollout> out;
    for (const RolloutRewrite& r : files)
        out.push_back({path_text(r.path.filename()), r.lines, pack_moved_lines(r.moved_lines)});
    return out;
}

// What a move writes down before its first group changes: each group it
// will change, as it finds it (merged_origin keeps the origin of one an
// earlier move put where it is); and the groups already on the target that
// no move put there, which it leaves exactly as they are.
struct OriginsPlan {
    std::vector<ThreadMove> moves;
    std::set<std::string> untouched;
};

OriginsPlan origins_to_record(const RecoveryRequest& request, const fs::path& home, const CatalogRows& catalog,
                              const RecoveryGroups& groups, const std::set<std::string>& kept,
                              const std::map<std::string, ThreadOrigin>& known) {
    OriginsPlan out;
    for (const auto& [key, files] : groups) {
        if (files.empty() || kept.contains(key)) continue;
        const CatalogRows::Rows& rows = catalog.of(key);
        const bool lines_change = std::any_of(files.begin(), files.end(), [](const RolloutRewrite& r) {
            return r.new_head != r.old_head || !r.edits.empty();
        });
        const bool changes = lines_change || std::any_of(rows.begin(), rows.end(), [&](const LocalThreadRow* r) {
                                 return r->model_provider != request.target_provider;
                             });
        const auto now = listed_provider(rows, &files.front());
        if (!now) continue;
        const auto earlier = known.find(key);
        const auto left = earlier == known.end() ? std::nullopt : as_left_by(earlier->second, *now);
        if (*now == request.target_provider) {
            if (!left) {
                if (!changes) out.untouched.insert(key);
                continue;
            }
            // Moved here before: the lines this move changes as well (one an
            // earlier move left, say) and the model it gives are what the way
            // back takes back too, to where the thread was before the first.
            const bool model_changes = request.target_model && left->moved_model != request.target_model;
            if (!lines_change && !model_changes) continue;
        } else if (!changes) {
            continue;
        }
        ThreadMove move;
        move.thread = key;
        move.provider = *now;
        move.moved_to = request.target_provider;
        move.moved_model = request.target_model;
        move.files = moved_rollouts(files);
        bool model_taken = false;
        for (const LocalThreadRow* r : rows) {
            if (r->table == "threads" && !model_taken) {
                move.model = r->model;
                move.reasoning_effort = r->reasoning_effort;
                model_taken = true;
            }
            if (r->model_provider != move.provider)
                move.rows.push_back({r->db.lexically_relative(home).generic_string(), r->table, r->model_provider});
        }
        out.moves.push_back(std::move(move));
    }
    return out;
}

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
    // A group that ended moved is counted as moved, completed around a
    // rollout someone changed meanwhile too, which the report names; false
    // then: the run ends there when files are left (`after`), which the
    // issue says.
    auto counted = [&](const std::string& key, const GroupCounts& applied, std::uint64_t after) {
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
                                 changed_kept_moved(rollout_name(run.home, changed), back, after > 0));
        run.returned.push_back(key);
        return applied.changed.empty();
    };
    // Whether the run ends after a group (`code`: what ended it; `must`: it
    // ends in any case): a pause or a changed configuration does too; the
    // files of the groups after it (`after`) are then skipped.
    auto ends_run = [&](std::string_view code, std::uint64_t after, bool must) {
        const bool now_paused = !paused();
        const bool changed = !config_unchanged(run.home, run.f0);
        if (!must && !now_paused && !changed) return false;
        report.files_skipped += after;
        if (now_paused && code != kOperationPaused)
            record_recover_issue(report, kOperation, kOperationPaused, recover_issue_message(kOperationPaused));
        if (changed && code != kConfigChanged)
            record_recover_issue(report, kOperation, kConfigChanged, recover_issue_message(kConfigChanged));
        return true;
    };
    // A failed group is reported; false when it ends the run.
    auto failed_group = [&](const std::string& key, const GroupFailure& failed, std::uint64_t h, std::uint64_t after) {
        report.files_skipped += h;
        record_recover_issue(report, key, failed.code,
                             failed.message.empty() ? recover_issue_message(failed.code) : failed.message);
        for (const fs::path& changed : failed.changed)
            record_recover_issue(report, path_text(changed), kConcurrentChange,
                                 changed_not_restored(rollout_name(run.home, changed)));
        return !ends_run(failed.code, after, failed.code == kThreadRollbackIncomplete || !failed.changed.empty());
    };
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
                    whole = counted(*batch[i].key, (*applied)[i], after) && whole;
                return whole || after == 0 || !ends_run(kThreadRollbackIncomplete, after, true);
            }
            if (applied.error()) return failed_group(*batch.front().key, *applied.error(), left, after);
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
                if (counted(*p.key, *applied, left + after) || left + after == 0) continue;
                (void)ends_run(kThreadRollbackIncomplete, left + after, true);
                return false;
            }
            reopen();
            if (!failed_group(*p.key, applied.error(), p.files, left + after)) return false;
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
        if (run.lineage.lineage.contains(key)) {
            report.files_skipped += h;
            record_recover_issue(report, key, kHistoryLineageDependency, kLineageKept);
            continue;
        }
        if (run.conflict.contains(key)) {
            report.files_skipped += h;
            record_recover_issue(report, key, kHistorySourceConflict, recover_issue_message(kHistorySourceConflict));
            continue;
        }
        if (run.collected.blocked.contains(key)) {
            report.files_skipped += h;
            record_recover_issue(report, key, kMalformedSession, kBlockedGroup);
            continue;
        }
        if (run.collected.compressed.contains(key)) {
            report.files_skipped += h;
            if (h > 0)
                record_recover_issue(report, key, kCompressedRollout, back ? kCompressedGroupNotBack : kCompressedGroupKept);
            continue;
        }
        GroupInput input;
        input.home = &run.home;
        input.target_provider = target;
        input.target_model = run.untouched.contains(key) ? &kNoModel : &run.request.target_model;
        input.files = &files;
        for (const LocalThreadRow* row : run.catalog.of(key)) input.rows.push_back(*row);
        input.history = &run.catalog.catalog().history_databases;
        input.fingerprint = &run.f0;
        input.pause_check = &paused;
        input.pass_through = run.lineage.pass_through.contains(key);
        if (run.request.move_back) input.origin = &run.left.at(key);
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
