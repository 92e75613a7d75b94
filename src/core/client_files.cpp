#include "core/client_files.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"

namespace kavex {

namespace {

constexpr const char* kNotRegular = "配置恢复需要普通文件且文件不能超过 128 MiB，已保留现场。";
constexpr const char* kResourceNotRegular = "资源必须是大小受限的普通文件。";
constexpr const char* kBadResourcePath = "备份资源路径无效。";

// The open regular file at the path (none when nothing is there) and its size;
// a link, folder, FIFO or device is refused with `not_regular`, never followed
// or waited on: lstat, open without following or blocking, check the open file.
// With `single_link`, a file with a second name is refused the same way.
Result<std::optional<std::pair<platform::File, std::uint64_t>>> open_regular(const std::filesystem::path& path,
                                                                             const char* not_regular = kNotRegular,
                                                                             bool single_link = false) {
    using Opened = std::optional<std::pair<platform::File, std::uint64_t>>;
    auto info = platform::stat_nofollow(path);
    if (!info) {
        if (info.error() == std::errc::no_such_file_or_directory) return Opened();
        return fail(io_error(info.error()));
    }
    auto acceptable = [&](const platform::FileInfo& i) {
        return i.kind == platform::FileKind::regular && (!single_link || i.links <= 1);
    };
    if (!acceptable(*info)) return fail(refusal_error(not_regular, RefusalReason::unsafe_path));
    auto file = platform::open_read(path, true);
    if (!file) {
        // Replaced by a link between the two looks.
        if (file.error() == std::errc::too_many_symbolic_link_levels)
            return fail(refusal_error(not_regular, RefusalReason::unsafe_path));
        return fail(io_error(file.error()));
    }
    auto opened = platform::stat_open(*file);
    if (!opened) return fail(io_error(opened.error()));
    if (!acceptable(*opened)) return fail(refusal_error(not_regular, RefusalReason::unsafe_path));
    return Opened(std::in_place, std::move(*file), opened->size);
}

bool ordinary_name(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

Result<std::optional<std::string>> read_checked_file(const std::filesystem::path& path, const CheckedRead& rules) {
    auto opened = TRY(open_regular(path, rules.not_regular, rules.single_link));
    if (!opened) return std::optional<std::string>();
    if (opened->second > rules.limit) return fail(refusal_error(rules.not_regular, RefusalReason::unsafe_path));
    // One byte more than the cap shows a file that grew after the first look.
    std::uint64_t wanted = rules.limit == std::numeric_limits<std::uint64_t>::max() ? rules.limit : rules.limit + 1;
    auto bytes = platform::read_to_end_limited(opened->first, wanted);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > rules.limit) return fail(refusal_error(rules.grew, RefusalReason::changed_meanwhile));
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_restore_target_bytes(const std::filesystem::path& path) {
    return read_checked_file(path, {kRestoreTargetCap, kNotRegular, "配置恢复文件超出大小限制。"});
}

Result<std::optional<std::string>> read_restore_target(const std::filesystem::path& path) {
    auto text = TRY(read_restore_target_bytes(path));
    if (text && !json::valid_utf8(*text))
        return fail(refusal_error("配置恢复文件不是 UTF-8。", RefusalReason::content_unsupported));
    return text;
}

Result<bool> restore_target_equals(const std::filesystem::path& path, const std::optional<std::string>& state) {
    auto opened = TRY(open_regular(path));
    if (!opened || !state) return !opened && !state;
    if (opened->second != state->size()) return false;
    // One byte more than expected shows a file that grew meanwhile.
    auto bytes = platform::read_to_end_limited(opened->first, state->size() + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    return *bytes == *state;
}

Result<std::optional<std::string>> restore_target_sha256_hex(const std::filesystem::path& path) {
    constexpr std::uint64_t kPiece = 1 << 20;
    auto opened = TRY(open_regular(path));
    if (!opened) return std::optional<std::string>();
    Sha256 digest;
    while (true) {
        auto piece = platform::read_to_end_limited(opened->first, kPiece);
        if (!piece) return fail(io_error(piece.error()));
        digest.update(*piece);
        if (piece->size() < kPiece) break;
    }
    return std::optional<std::string>(encode_hex(digest.finish()));
}

Status replace_or_remove_file(const std::filesystem::path& path, const std::optional<std::string>& text,
                              bool owner_only) {
    if (text) return atomic_write(path, *text, owner_only);
    TRY(remove_file_if_exists(path));
    // A transaction writes its store or index after this: the deletion has to
    // reach the device first, as a write does, or a crash could bring the file
    // back under a record that says the change was made.
    (void)file_ops().sync_dir(path.parent_path());
    return {};
}

Status restore_config_file(const std::filesystem::path& path, const std::optional<std::string>& text,
                           bool owner_only) {
    TRY(read_restore_target(path));
    return replace_or_remove_file(path, text, owner_only);
}

Result<std::optional<std::string>> read_regular_file_capped(const std::filesystem::path& path, std::uint64_t limit) {
    return read_checked_file(path, {limit, kResourceNotRegular, "资源读取超过大小限制。"});
}

Result<std::optional<ByteBuffer>> read_regular_file_capped_bytes(const std::filesystem::path& path,
                                                                 std::uint64_t limit) {
    auto opened = TRY(open_regular(path, kResourceNotRegular));
    if (!opened) return std::optional<ByteBuffer>();
    if (opened->second > limit) return fail(refusal_error(kResourceNotRegular, RefusalReason::too_large));
    // The size seen and a byte more, to see the end (or a file that grew).
    const std::uint64_t wanted = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    ByteBuffer out(static_cast<std::size_t>(std::min(opened->second + 1, wanted)));
    while (out.size() < wanted) {
        if (out.size() == out.capacity())
            out.grow(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 2 * out.capacity() + 4096)));
        auto got = platform::read_some(opened->first, out.data() + out.size(), out.capacity() - out.size());
        if (!got) return fail(io_error(got.error()));
        if (*got == 0) break;
        out.set_size(out.size() + *got);
    }
    if (out.size() > limit) return fail(refusal_error("资源读取超过大小限制。", RefusalReason::too_large));
    return std::optional<ByteBuffer>(std::move(out));
}

namespace {

// The root joined with one of the resource paths a backup may name.
Result<std::filesystem::path> join_resource_path(const std::filesystem::path& root, std::string_view relative) {
    static constexpr std::string_view kSkills = "skill-library/installed/";
    bool allowed = relative == "settings.json" || relative == "mcp/servers.json" ||
                   relative == "prompt-library/prompts.json" || relative == "project-library/projects.json" ||
                   (relative.starts_with(kSkills) && relative.size() >= 24 && relative.size() <= 1200);
    if (!allowed) return fail(refusal_error(kBadResourcePath, RefusalReason::backup_invalid));
    if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return fail(refusal_error(kBadResourcePath, RefusalReason::backup_invalid));

    std::filesystem::path joined = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t cut = relative.find('/', start);
        std::string_view part = relative.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (!part.empty() && part != ".") {
            if (!ordinary_name(part)) return fail(refusal_error(kBadResourcePath, RefusalReason::backup_invalid));
            joined /= std::string(part);
        }
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return joined;
}

// What a resolver keeps of the folders it walked through: those found plain
// (a folder, no link), and, while nothing is being written, those found
// missing. Either ends a later walk up: its way up was checked with it.
struct SeenFolders {
    std::set<std::string> plain;
    std::optional<std::set<std::string>> missing;
};

// No link from the joined path up to the root.
Status check_resource_path(const std::filesystem::path& root, const std::filesystem::path& joined, SeenFolders* seen) {
    std::vector<std::string> plain, missing;
    bool folder = false;  // the joined path itself comes first
    for (std::filesystem::path at = joined;; at = at.parent_path(), folder = true) {
        if (seen && (seen->plain.contains(at.native()) || (seen->missing && seen->missing->contains(at.native()))))
            break;
        auto info = platform::stat_nofollow(at);
        if (info) {
            if (info->kind == platform::FileKind::symlink)
                return fail(refusal_error("资源路径包含符号链接，已停止操作。", RefusalReason::unsafe_path));
            if (info->kind == platform::FileKind::directory) plain.push_back(at.native());
        } else if (info.error() != std::errc::no_such_file_or_directory) {
            return fail(io_error(info.error()));
        } else if (folder) {
            missing.push_back(at.native());
        }
        if (paths_equal(at, root) || at.parent_path() == at || at.parent_path().empty()) break;
    }
    if (seen) {
        seen->plain.insert(plain.begin(), plain.end());
        if (seen->missing) seen->missing->insert(missing.begin(), missing.end());
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> resolve_resource_path(const std::filesystem::path& root, std::string_view relative) {
    std::filesystem::path joined = TRY(join_resource_path(root, relative));
    TRY(check_resource_path(root, joined, nullptr));
    return joined;
}

struct ResourcePathResolver::Seen : SeenFolders {};

ResourcePathResolver::ResourcePathResolver(std::filesystem::path root, ResourceTree tree)
    : root_(std::move(root)), seen_(std::make_unique<Seen>()) {
    if (tree == ResourceTree::unchanged) seen_->missing.emplace();
}

ResourcePathResolver::~ResourcePathResolver() = default;

Result<std::filesystem::path> ResourcePathResolver::resolve(std::string_view relative) {
    std::filesystem::path joined = TRY(join_resource_path(root_, relative));
    TRY(check_resource_path(root_, joined, seen_.get()));
    return joined;
}

}  // namespace kavex
