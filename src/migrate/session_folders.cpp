// The walk of the session folders: each rollout goes into its thread's
// group, with where the group goes; what cannot be read or moved is kept and
// reported.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/writer_mark.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/rollout.hpp"
#include "migrate/rollout_replace.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_recovery_internal.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::string_view kUnreadableFolder = "部分会话目录无法读取，已继续处理其他记录。";
constexpr std::string_view kNoSessionMeta = "某个文件没有可识别的会话元数据，已保留原文件。";
constexpr std::string_view kMetaUnconfirmed = "某个会话元数据无法确认，已保留原文件并继续处理其他记录。";
constexpr std::string_view kRoutesUnconfirmed = "某个会话的历史路由无法确认，已保留原文件和同组会话。";
constexpr std::string_view kCompressedKept =
    "某个会话以压缩格式（.jsonl.zst）保存，迁移不改写压缩会话，已保留该文件及其索引，Codex 仍按原服务商列出它。";
constexpr std::string_view kCompressedNotBack =
    "某段迁移过的对话已改为压缩格式（.jsonl.zst）保存，移回不改写压缩会话，它仍留在本站服务商下，迁移记录已保留。";

}  // namespace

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

bool gives_back(const ThreadOrigin& origin) {
    return origin.moved_model || std::any_of(origin.files.begin(), origin.files.end(),
                                             [](const MovedRollout& f) { return !f.moved.empty(); });
}

void sweep_side_file(const fs::path& path) {
    const auto owner = side_file_owner(path.filename().native());
    if (owner && writer_gone(*owner)) (void)platform::remove_file(path);
}

namespace {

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

}  // namespace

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

}  // namespace kavex::migrate
