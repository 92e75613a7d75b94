/*
 * Classifies paths without following links, reads text files up to a cap, and keeps records of
 * folders created in clients' homes. A read passes check_text_target before the checked read opens
 * the file, and refusals carry the caller's own texts. For folders, missing_folders has to run
 * before the write that creates them; record_created_folders then stores its answer and
 * remove_created_folders undoes it later. No lock is taken here, so the caller must keep a
 * record's load, change and save from overlapping with another.
 */
#include "resources/library_files.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/atomic.hpp"
#include "core/client_files.hpp"
#include "core/damaged_file.hpp"
#include "core/file_error.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"

namespace kavex::resources {

Result<EntryKind> entry_kind(const std::filesystem::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info) {
        // A parent that is a regular file gives not_a_directory: with a file at a, nothing can
        // exist at a/b, so that counts as missing and not as an I/O error.
        if (info.error() == std::errc::no_such_file_or_directory || info.error() == std::errc::not_a_directory)
            return EntryKind::missing;
        return fail(io_error(info.error()));
    }
    switch (info->kind) {
        case platform::FileKind::regular: return EntryKind::file;
        case platform::FileKind::directory: return EntryKind::directory;
        case platform::FileKind::symlink: return EntryKind::link;
        case platform::FileKind::other: return EntryKind::other;
    }
    return EntryKind::other;
}

Status check_text_target(const std::filesystem::path& path, const TextRead& rules) {
    switch (TRY(entry_kind(path))) {
        case EntryKind::missing:
        case EntryKind::file: return {};
        case EntryKind::link: return refuse(rules.link, RefusalReason::unsafe_path);
        case EntryKind::directory:
        case EntryKind::other: return refuse(rules.not_regular, RefusalReason::unsafe_path);
    }
    return {};
}

Result<std::optional<std::string>> read_checked_text(const std::filesystem::path& path, const TextRead& rules) {
    TRY(check_text_target(path, rules));
    // Only a size above the limit is refused: with a limit of 1048576, a file of exactly that size
    // goes on. A failed look is not reported here; the read below still has to succeed.
    auto info = platform::stat_nofollow(path);
    if (info && info->size > rules.limit) return refuse(rules.too_large, RefusalReason::too_large);
    // The checked read opens without following or blocking and re-checks the
    // open file, so a link or FIFO put in its place meanwhile is refused too.
    const std::string not_regular(rules.not_regular);
    // CheckedRead takes C strings and a string_view need not end in a null, so the copies supply
    // one and have to outlive the call.
    const std::string too_large(rules.too_large);
    auto bytes = read_checked_file(path, CheckedRead{rules.limit, not_regular.c_str(), too_large.c_str()});
    if (!bytes) {
        // Grown past the cap between the two looks: the size refusal, as the first look gives it.
        if (bytes.error().reason() == refusal_reason_name(RefusalReason::unsafe_path)) {
            auto again = platform::stat_nofollow(path);
            if (again && again->kind == platform::FileKind::regular && again->size > rules.limit)
                return refuse(rules.too_large, RefusalReason::too_large);
        }
        return fail(std::move(bytes).error());
    }
    if (*bytes && !json::valid_utf8(**bytes)) {
        if (rules.not_utf8.empty()) return fail(file_not_utf8(path));
        return refuse(rules.not_utf8, RefusalReason::content_unsupported);
    }
    return bytes;
}

Status io_status(std::error_code ec) {
    if (ec) return fail(io_error(ec));
    return {};
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    // The loop ends at the root, which is its own parent, or when a relative path runs out. With
    // only /h present, /h/x/skills/f gives /h/x/skills, then /h/x.
    for (std::filesystem::path folder = file.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (platform::stat_nofollow(folder)) break;
        out.push_back(folder);
    }
    return out;
}

void remove_empty_folders(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        auto kind = entry_kind(folder);
        std::error_code ec;
        // The kind is checked first because std::filesystem::remove would delete a file or a link
        // as well. A folder with something in it makes remove fail through ec, without an
        // exception, and its parents cannot be empty then either.
        if (!kind || *kind != EntryKind::directory || !std::filesystem::remove(folder, ec)) return;
    }
}

std::optional<std::string> read_created_record_text(const std::filesystem::path& path) {
    // Whatever keeps it from being read, there is no record: the refusals' texts are never shown.
    static constexpr TextRead kRules{1'048'576, "link", "not regular", "too large", "not UTF-8"};
    auto text = read_checked_text(path, kRules);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

void keep_damaged_record_aside(const std::filesystem::path& path) { (void)move_damaged_aside(path); }

void save_created_record_text(const std::filesystem::path& path, const std::optional<std::string>& text) {
    Status saved = text ? write_library_file(path, *text) : remove_file_if_exists(path);
    if (!saved)
        spdlog::warn("the record of what a library created in the clients' homes was not saved: {}",
                     saved.error().message());
}

void record_created_folders(const std::filesystem::path& record, const std::vector<std::filesystem::path>& made) {
    if (made.empty()) return;
    CreatedFolders created = load_created_record<CreatedFolders>(record);
    // Folders are compared in the form path_text stores, so one recorded before is not added
    // twice.
    for (const auto& folder : made)
        if (std::find(created.folders.begin(), created.folders.end(), path_text(folder)) == created.folders.end())
            created.folders.push_back(path_text(folder));
    save_created_record(record, created, false);
}

void remove_created_folders(const std::filesystem::path& record, const std::filesystem::path& folder) {
    const CreatedFolders recorded = load_created_record<CreatedFolders>(record);
    CreatedFolders created = recorded;
    for (std::filesystem::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
        auto it = std::find(created.folders.begin(), created.folders.end(), path_text(at));
        // A folder not in the record ends the walk, so folders the library did not record are left
        // alone, even empty ones.
        if (it == created.folders.end()) break;
        remove_empty_folders({at});
        // Whatever still stands here stays recorded. A folder that was already removed by other
        // means is no longer found, so it leaves the record too and the walk goes on to its
        // parent.
        if (platform::stat_nofollow(at)) break;
        created.folders.erase(it);
    }
    if (created != recorded) save_created_record(record, created, created.folders.empty());
}

Status write_library_file(const std::filesystem::path& path, std::string_view content) {
    return atomic_write(path, content, true);
}

}  // namespace kavex::resources
