/*
 * Reads OpenCode sessions kept as JSON files under a storage root, following `session` files to
 * `message/<session id>` and on to `part/<message id>`. A session is listed by walking folders,
 * found again by hashing the candidate paths, and read into one OpencodeFileSet that holds the
 * budget and the bytes. Paths are checked against the root and for links before a file is opened.
 * After the transcript is built, the collected files are hashed in path order and read again; a
 * difference refuses the result.
 */
#include "sessions/opencode_storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "sessions/discovery.hpp"
#include "sessions/opencode_db.hpp"

namespace kavex::sessions {

namespace {

constexpr std::string_view kOutside = "OpenCode 历史会话路径不在受控存储目录内，已停止操作。";
constexpr std::string_view kLinked = "OpenCode 历史会话路径经过链接或非常规文件，已停止操作。";

// Compares whole components, so `/data/storage2` does not count as lying under `/data/storage`, as
// a plain text prefix test would have it.
bool begins_with_root(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The path relative to the root, or none outside it.
std::optional<fs::path> relative_to_root(const fs::path& path, const fs::path& root) {
    if (!begins_with_root(path, root)) return std::nullopt;
    fs::path rel;
    auto p = path.begin();
    // Both iterators advance together here because the prefix test has already shown that the path
    // has at least as many components as the root.
    for (auto r = root.begin(); r != root.end(); ++r) ++p;
    for (; p != path.end(); ++p) rel /= *p;
    return rel;
}

bool json_extension(const fs::path& path) { return path.extension().native() == ".json"; }

}  // namespace

// Checks the path and its parents up to and including the root; folders above the root are not
// examined. `directory` says what the last component must be, and the ones above it must be
// directories. A missing component is an I/O error.
Status confine_storage_path(const fs::path& path, bool directory, const fs::path& root) {
    if (!begins_with_root(path, root)) return refuse(kOutside, RefusalReason::unsafe_path);
    fs::path current = path;
    bool first = true;
    for (;;) {
        auto info = platform::stat_nofollow(current);
        if (!info) return fail(io_error(info.error()));
        if (info->kind == platform::FileKind::symlink) return refuse(kLinked, RefusalReason::unsafe_path);
        const bool is_dir = info->kind == platform::FileKind::directory;
        if (first ? is_dir != directory : !is_dir) return refuse(kLinked, RefusalReason::unsafe_path);
        first = false;
        if (paths_equal(current, root)) break;
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = parent;
    }
    return {};
}

// Appends to `out`, which the recursion shares, so the 20,000 limit spans the whole tree. The
// starting folder is depth 0 and folders down to depth 4 are entered; one at depth 5 refuses the
// walk. After a failure `out` may hold part of the files.
Status walk_storage_json_files(const fs::path& folder, int depth, std::vector<fs::path>& out, const fs::path& root) {
    if (depth > 4) return refuse("OpenCode 历史会话目录层级超过限制。", RefusalReason::too_large);
    auto info = platform::stat_nofollow(folder);
    if (!info) {
        // A missing folder is an empty result, as for a session without messages or a message
        // without parts. This has to be settled before confinement, which would report it as an
        // error.
        if (info.error() == std::errc::no_such_file_or_directory) return {};
        return fail(io_error(info.error()));
    }
    TRY(confine_storage_path(folder, true, root));
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        auto entry = platform::stat_nofollow(path);
        if (!entry) return fail(io_error(entry.error()));
        // The stat does not follow links, so a link to a folder is not entered. It is skipped, or
        // refused below if its name ends in `.json`.
        if (entry->kind == platform::FileKind::directory) {
            TRY(walk_storage_json_files(path, depth + 1, out, root));
            continue;
        }
        if (!json_extension(path)) continue;
        TRY(confine_storage_path(path, false, root));
        if (entry->kind == platform::FileKind::symlink || out.size() >= 20'000)
            return refuse("OpenCode 历史会话文件数量或类型超过限制。", RefusalReason::too_large);
        out.push_back(path);
    }
    // A failed increment can leave the iterator at its end and finish the loop normally, so the
    // error must be tested here as well.
    if (ec) return fail(io_error(ec));
    // Directory order is unspecified; sorting gives callers the same order on repeated walks.
    std::stable_sort(out.begin(), out.end());
    return {};
}

Result<std::vector<fs::path>> list_storage_session_files(const fs::path& root) {
    std::vector<fs::path> files;
    TRY(walk_storage_json_files(root / "session", 0, files, root));
    // Too many sessions refuse the listing; unlike the database list, it is not cut to the first
    // 5000.
    if (files.size() > 5000)
        return refuse("OpenCode 历史会话超过 5000 条，请先整理客户端存储。", RefusalReason::too_large);
    return files;
}

// Returns the parsed value along with the exact bytes, which the session read needs for its hash
// and its second comparison.
Result<StorageFile> read_storage_json(const fs::path& path, const fs::path& root) {
    TRY(confine_storage_path(path, false, root));
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(io_error(info.error()));
    if (info->size > kStorageFileMaxBytes)
        return refuse("OpenCode 历史会话单个文件超过 2 MiB。", RefusalReason::too_large);
    auto file = platform::open_read(path, true);
    if (!file) return fail(io_error(file.error()));
    // Allows one byte beyond the limit, so a file that grew after the size check is caught:
    // 2,097,153 bytes read means it is too large, whereas a read capped at the limit would look
    // complete.
    auto bytes = platform::read_to_end_limited(*file, kStorageFileMaxBytes + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kStorageFileMaxBytes)
        return refuse("OpenCode 历史会话文件超出读取限制。", RefusalReason::too_large);
    auto value = json::parse_json_value(*bytes);
    if (!value) return refuse("OpenCode 历史会话 JSON 损坏，已保留原文件。", RefusalReason::content_unsupported);
    return StorageFile{std::move(*value), std::move(*bytes)};
}

// Strings pass through unchanged and integers are taken as milliseconds. A missing value or
// another type gives an empty string.
std::string storage_timestamp_text(const json::Value* value) {
    if (!value) return {};
    if (const auto* s = value->if_string()) return *s;
    if (auto i = value->as_i64(); i && (value->if_u64() || value->if_i64())) return millis_to_rfc3339(*i);
    return {};
}

// The prefix has 14 characters and the hash 64, which is the 78 that find_storage_session expects.
// The hash covers the root and file paths, not the content, so editing a session keeps its id.
std::string opencode_storage_session_id(const fs::path& root, const fs::path& file) {
    return "opencode-json:" + sha256_hex(fmt::format("{}:{}", path_text(root), path_text(file)));
}

// The id inside the file must equal the file name without its extension. It later becomes a folder
// name under `message`, so its restricted alphabet matters here too.
Result<SessionRow> storage_session_row(const fs::path& root, const fs::path& file, const json::Value& value) {
    std::string session_id = string_field(value, "id");
    const std::string stem = file.stem().native();
    if (!valid_opencode_id(session_id, "ses_") || !json::valid_utf8(stem) || stem != session_id)
        return refuse("OpenCode 历史会话标识与索引文件不匹配。", RefusalReason::content_unsupported);
    SessionRow row;
    row.id = opencode_storage_session_id(root, file);
    row.session_id = std::move(session_id);
    const std::string title = string_field(value, "title");
    // Trimming is just for the blank test; a title with other characters keeps its surrounding
    // spaces.
    row.title = trim_unicode_space(title).empty() ? std::string("未命名 OpenCode 会话") : take_chars(title, kTitleChars);
    row.project = string_field(value, "directory");
    row.agent = "opencode";
    row.updated_at = storage_timestamp_text(value["time"].get("updated"));
    row.archived = false;
    // Messages are not opened for a row, so the count stays zero.
    row.message_count = 0;
    row.storage = "legacy";
    return row;
}

// Hashes the path of each listed file until one matches, without opening any of them. Limits on
// the listing apply here as well.
Result<fs::path> find_storage_session(const fs::path& root, std::string_view id) {
    bool form = id.size() == 78 && id.starts_with("opencode-json:") &&
                std::all_of(id.begin() + 14, id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!form) return refuse("OpenCode 历史会话标识无效。", RefusalReason::not_found);
    auto files = TRY(list_storage_session_files(root));
    for (auto& f : files)
        if (opencode_storage_session_id(root, f) == id) return f;
    return refuse("OpenCode 历史会话已移除，请刷新列表。", RefusalReason::not_found);
}

namespace {

// Sort key for messages. A missing, non-integer or too large time becomes 0, placing the message
// ahead of those with positive times.
std::int64_t created_key(const json::Value& message) {
    const auto* created = message["time"].get("created");
    if (!created) return 0;
    if (const auto* u = created->if_u64()) return *u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*u) : 0;
    if (const auto* i = created->if_i64()) return *i;
    return 0;
}

struct StoredMessage {
    std::string id;
    json::Value value;
};

}  // namespace

// The session, message and part files go through the same set, so its limits cover the whole read.
// A mismatch or unreadable file refuses the read instead of becoming a warning.
Result<StorageSessionRead> read_storage_session(const fs::path& root, const fs::path& file) {
    OpencodeFileSet set(root);
    auto reader = [&root](const fs::path& p) { return read_storage_json(p, root); };
    json::Value session = TRY(set.read_counted(file, reader));
    SessionRow row = TRY(storage_session_row(root, file, session));

    std::vector<fs::path> message_files;
    TRY(walk_storage_json_files(root / "message" / row.session_id, 0, message_files, root));
    std::vector<StoredMessage> messages;
    std::set<std::string, std::less<>> seen;
    for (const auto& path : message_files) {
        json::Value message = TRY(set.read_counted(path, reader));
        std::string id = string_field(message, "id");
        const auto* sid = message["sessionID"].if_string();
        // Message files may lie in subfolders, so two can share a name, which `seen` catches. A
        // missing sessionID is accepted, but one that is present must match.
        if (!valid_opencode_id(id, "msg_") || path.stem().native() != id || seen.contains(id) ||
            (sid && *sid != row.session_id))
            return refuse("OpenCode 消息标识、归属或文件名不一致，已保留原文件。", RefusalReason::content_unsupported);
        seen.insert(id);
        messages.push_back(StoredMessage{std::move(id), std::move(message)});
    }
    // Equal times are settled by id, so the order does not depend on where the files lie.
    std::stable_sort(messages.begin(), messages.end(), [](const StoredMessage& a, const StoredMessage& b) {
        const auto ka = created_key(a.value), kb = created_key(b.value);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });

    std::vector<SessionMessage> items;
    TokenTotals tokens;
    for (const auto& message : messages) {
        std::vector<fs::path> part_files;
        TRY(walk_storage_json_files(root / "part" / message.id, 0, part_files, root));
        std::vector<json::Value> parts;
        for (const auto& path : part_files) {
            json::Value part = TRY(set.read_counted(path, reader));
            const auto* mid = part["messageID"].if_string();
            const auto* sid = part["sessionID"].if_string();
            if ((mid && *mid != message.id) || (sid && *sid != row.session_id))
                return refuse("OpenCode 消息部件归属不一致，已保留原文件。", RefusalReason::content_unsupported);
            parts.push_back(std::move(part));
        }
        // Parts without a string id come first, in path order; the rest follow by id. For p2,
        // none, p1 the result is none, p1, p2.
        std::stable_sort(parts.begin(), parts.end(), [](const json::Value& a, const json::Value& b) {
            const auto* ia = a["id"].if_string();
            const auto* ib = b["id"].if_string();
            if (!ia || !ib) return !ia && ib;
            return *ia < *ib;
        });
        // Tokens are added even if the message yields no blocks and is dropped from the
        // transcript.
        tokens.add(message.value["tokens"]);
        auto blocks = convert_opencode_parts(parts);
        if (blocks.empty()) continue;
        items.push_back(SessionMessage{string_field(message.value, "role"),
                                       storage_timestamp_text(message.value["time"].get("created")),
                                       std::move(blocks)});
    }

    StorageSessionRead out;
    out.files = set.files();
    // Files were collected in message order; path order makes the revision independent of it.
    std::stable_sort(out.files.begin(), out.files.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Sha256 revision;
    for (const auto& [path, bytes] : out.files) {
        auto rel = relative_to_root(path, root);
        if (!rel) return refuse("历史会话不在受控存储中。", RefusalReason::unsafe_path);
        // Hashing the relative path keeps the location of the root out of the revision.
        revision.update(path_text(*rel));
        // The zero byte marks where a path or content ends; without it, path `a` with content `bc`
        // would hash like `ab` with `c`.
        revision.update(std::string_view("\0", 1));
        revision.update(bytes);
        revision.update(std::string_view("\0", 1));
        // This second read bypasses the set, so it is not charged to the budget. It shows whether
        // a collected file changed since its first read.
        auto again = TRY(read_storage_json(path, root));
        if (again.bytes != bytes)
            return refuse("OpenCode 历史会话正在更新，请稍后重新读取。", RefusalReason::changed_meanwhile);
    }

    SessionDetail& detail = out.detail;
    detail.statistics = count_session_messages(items, tokens.pair());
    detail.revision = encode_hex(revision.finish());
    detail.total = items.size();
    detail.messages = std::move(items);
    // Needs no id check here because storage_session_row has already refused invalid ids; it must
    // precede the move of `row`.
    detail.resume_command = "opencode -s " + row.session_id;
    detail.session = std::move(row);
    return out;
}

}  // namespace kavex::sessions
