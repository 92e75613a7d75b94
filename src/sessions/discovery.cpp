/*
 * Collects session files from disk in two steps and guards the file changes made around them. The
 * walk recurses through a root, appending matches to a shared list and turning what it cannot read
 * into warnings, so one bad folder does not end the scan. The cut to the newest files runs on the
 * finished list and relies on the modification time the walk stored with each entry. Ids hash raw
 * path bytes, while warnings use a repaired text form, so display text must not be used to find a
 * file again. Creating folders and removing files both look at the path without following links
 * before they report success.
 */
#include "sessions/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kavex::sessions {

// Valid UTF-8 comes back unchanged. Otherwise each scalar is decoded, with utf8_next moving i
// forward, and written again: U+00E9 takes the two-byte branch as C3 A9, and a broken sequence
// becomes U+FFFD, written EF BF BD.
std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    if (json::valid_utf8(raw)) return raw;
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        char32_t c = utf8_next(raw, i);
        // Re-encode the scalar (U+FFFD for a broken sequence).
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

constexpr std::string_view kTooManyFiles = "会话超过 5000 个文件，本次仅显示最近更新的 5000 个。";

// The extension rule of std::filesystem (after the last "." of a name that is
// not all dots and does not only begin with it), without building paths.
bool has_extension(std::string_view name, std::string_view ext) {
    const auto dot = name.rfind('.');
    // The last dot of ".." is at 1, so the test for 0 misses it and the name needs its own check.
    // ".jsonl" has its dot at 0 and so has no extension.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    return name.substr(dot + 1) == ext;
}

}  // namespace

bool is_gemini_session_file(const fs::path& path) {
    const std::string ext = path.extension().native();
    if (!json::valid_utf8(ext)) return false;
    if (ext == ".jsonl") return true;
    if (ext == ".json") {
        // A .json file counts only while no .jsonl of the same stem lies beside it, so a session
        // present in both forms is listed once.
        fs::path twin = path;
        twin.replace_extension(".jsonl");
        return !platform::stat_follow(twin).has_value();
    }
    return false;
}

std::string path_warning(const fs::path& path, std::string_view text) {
    return fmt::format("{}：{}", path_text(path), text);
}

Status walk_session_dir(const fs::path& folder, const std::string& agent, bool archived, int depth,
                        std::vector<SessionFile>& files, std::vector<std::string>& warnings) {
    // Success is returned here so that the caller goes on with the sibling folders. A walk started
    // at depth 0 still reads a folder at depth 12 and stops at 13.
    if (depth > kWalkMaxDepth) {
        warnings.push_back(path_warning(folder, "会话目录超过 12 层，已停止扫描该子目录。"));
        return {};
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        warnings.push_back(path_warning(folder, fmt::format("无法读取会话子目录：{}", io_failure_from_code(ec).text)));
        return {};
    }
    // Names only: one folder's entries share its prefix, so their texts sort
    // as their paths do, and a path is built once for each entry.
    std::vector<std::string> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path().native());
    }
    // A failed increment ends the loop, and the names gathered before it are still processed
    // below.
    if (ec)
        warnings.push_back(path_warning(folder, fmt::format("会话目录读取不完整：{}", io_failure_from_code(ec).text)));
    std::sort(entries.begin(), entries.end());

    // Each entry is looked at through the open folder, by its name alone;
    // a folder that cannot be opened so has its entries looked up by path.
    auto dir = platform::open_directory(folder);
    for (auto& entry : entries) {
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole entry is the
        // name.
        const std::size_t name_at = entry.rfind('/') + 1;
        const bool jsonl = has_extension(std::string_view(entry).substr(name_at), "jsonl");
        auto info = dir ? platform::stat_at_nofollow(*dir, entry.c_str() + name_at) : platform::stat_nofollow(entry);
        // Moves the text out of entry, so the extension test and the stat by name must come first.
        fs::path path(std::move(entry));
        if (!info) {
            warnings.push_back(
                path_warning(path, fmt::format("会话文件状态读取失败：{}", io_failure_from_code(info.error()).text)));
            continue;
        }
        if (info->kind == platform::FileKind::symlink) {
            warnings.push_back(path_warning(path, "已跳过会话目录中的符号链接。"));
            continue;
        }
        if (info->kind == platform::FileKind::directory) {
            TRY(walk_session_dir(path, agent, archived, depth + 1, files, warnings));
            continue;
        }
        bool wanted = false;
        if (agent == "codex" || agent == "claude") {
            wanted = jsonl;
        } else if (agent == "gemini") {
            const std::string text = path_text(path.filename());
            const bool in_chats = path.parent_path().filename() == "chats";
            wanted = text.size() >= 8 && text.starts_with("session-") && in_chats && is_gemini_session_file(path);
        }
        if (wanted) files.push_back(
            SessionFile{std::move(path), agent, archived, file_stamp(*info)});
    }
    return {};
}

void keep_newest_files(std::vector<SessionFile>& files, std::vector<std::string>& warnings) {
    if (files.size() <= kWalkMaxFiles) return;
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Partitions indexes instead of sorting files: the first 5000 are the newest, in no particular
    // order. The path breaks ties, so equal times give the same choice on every run.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kWalkMaxFiles), order.end(),
                     [&](std::size_t x, std::size_t y) {
                         const std::int64_t tx = files[x].seen.mtime_ns, ty = files[y].seen.mtime_ns;
                         if (tx != ty) return tx > ty;
                         return files[x].path < files[y].path;
                     });
    std::vector<bool> keep(files.size(), false);
    for (std::size_t i = 0; i < kWalkMaxFiles; ++i) keep[order[i]] = true;
    std::vector<SessionFile> kept;
    kept.reserve(kWalkMaxFiles);
    // Going through the flags in index order restores the walk order that the partition lost.
    for (std::size_t i = 0; i < files.size(); ++i)
        if (keep[i]) kept.push_back(std::move(files[i]));
    files = std::move(kept);
    warnings.emplace_back(kTooManyFiles);
}

std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string out;
    // The array's size includes the terminating null; subtracting 1 keeps it out of the suffix.
    for (int i = 0; i < 6; ++i) out += kChars[rd() % (sizeof(kChars) - 1)];
    return out;
}

// The path is part of the hash, so a file that is moved, for example into an archive folder, gets
// a new id.
std::string session_file_id(const SessionFile& file) {
    // The raw bytes: two names that differ only in bytes that are not UTF-8
    // show alike but must never share an id.
    return sha256_hex(file.agent + ":" + file.path.native());
}

namespace {

constexpr std::string_view kNotPlainDir = "会话目标目录必须是普通目录，未执行移动。";

}  // namespace

// Climbs to the nearest ancestor that exists, then creates downwards. For /a/b/c/d with only /a/b
// present, missing holds d then c, and the reverse loop makes c before d.
Status ensure_session_dir(const fs::path& folder) {
    std::vector<fs::path> missing;
    fs::path current = folder;
    while (!platform::stat_follow(current)) {
        missing.push_back(current);
        fs::path parent = current.parent_path();
        // The root is its own parent and a relative path runs out to an empty one; either would
        // keep the climb from ending.
        if (parent.empty() || parent == current)
            return fail(refusal_error("会话目标目录无效，未执行移动。", RefusalReason::unsafe_path));
        current = parent;
    }
    // The climb followed links, so this second look is what refuses an ancestor that is a link to
    // a folder.
    auto info = platform::stat_nofollow(current);
    if (!info) return fail(io_error(info.error()));
    if (info->kind != platform::FileKind::directory)
        return fail(refusal_error(kNotPlainDir, RefusalReason::unsafe_path));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code ec;
        fs::create_directory(*it, ec);
        if (ec) return fail(io_error(ec));
        // create_directory reports no error when the folder already exists, so what now stands at
        // the path is checked before going deeper.
        auto created = platform::stat_nofollow(*it);
        if (!created) return fail(io_error(created.error()));
        if (created->kind != platform::FileKind::directory)
            return fail(refusal_error(kNotPlainDir, RefusalReason::unsafe_path));
    }
    return {};
}

// A path that is already gone is reported as an error, not as a completed removal.
Status remove_session_file(const fs::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(io_error(info.error()));
    if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink)
        return fail(refusal_error("会话必须是普通文件，未执行删除。", RefusalReason::unsafe_path));
    if (auto ec = platform::remove_file(path)) return fail(io_error(ec));
    return {};
}

}  // namespace kavex::sessions
