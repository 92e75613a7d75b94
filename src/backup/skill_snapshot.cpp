/*
 * Gathers a folder tree depth first into one map and one byte total that the recursion shares by
 * reference. An entry is classified without following links, then either descended into or checked
 * by name, read under a cap and encoded. The first failure unwinds through the levels and leaves
 * what was gathered in the caller's map and total, so these are usable only after success.
 */
#include "backup/skill_snapshot.hpp"

#include "core/base64.hpp"
#include "core/client_files.hpp"
#include "core/json/reader.hpp"
#include "platform/file.hpp"
#include "resources/skill_names.hpp"

namespace kavex::backup {

Status snapshot_skill_tree(const std::filesystem::path& root, const std::filesystem::path& folder, SkillFiles& files,
                           std::uint64_t& bytes, int depth) {
    if (depth > kSkillDepthCap) return refuse("技能目录超过 16 层。");
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec));
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const std::filesystem::path entry = it->path();
        auto info = platform::stat_nofollow(entry);
        if (!info) return fail(io_error(info.error()));
        if (info->kind == platform::FileKind::symlink) return refuse("技能包含符号链接，未创建备份。");
        if (info->kind == platform::FileKind::directory) {
            TRY(snapshot_skill_tree(root, entry, files, bytes, depth + 1));
            continue;
        }
        const std::filesystem::path relative = entry.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return refuse("技能路径无效。");
        // On this system "/" is the only separator; a backslash is part of a
        // name, and the portable-name rule refuses it.
        const std::string text = relative.generic_string();
        if (!json::valid_utf8(text)) return refuse("技能文件名不是 UTF-8。");
        if (!resources::is_portable_relative_path(text)) {
            // The user has to find the file: named after the fixed text.
            const std::string named = root.filename().string() + "/" + text;
            return fail(ambiguous_error("技能包含不能跨平台恢复的文件名。" + named).with_param_str("path", named));
        }
        auto content = TRY(read_regular_file_capped(entry, kSkillFileCap));
        if (!content) return refuse("技能文件已变化。");
        bytes += content->size();
        // The count is tested before the insert, so a file arriving when 999 are held is still
        // taken and the next is refused.
        if (files.size() >= kSnapshotFileCap || bytes > kCollectionBytesCap)
            return refuse("技能备份超过容量或条目限制。");
        files.emplace(text, base64_encode(*content));
    }
    // A failed increment makes the iterator equal to the end, so the loop stops as if finished;
    // without this test a partly listed folder would count as complete.
    if (ec) return fail(io_error(ec));
    return {};
}

}  // namespace kavex::backup
