#include "resources/skill_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/file_error.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "platform/file.hpp"
#include "resources/library_files.hpp"
#include "resources/skill_snapshot.hpp"

namespace kavex::resources {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFolderMode = 0755;
// Where a copy is made before it is moved into place, beside the target's
// folder (never inside installed/ or a client's skills folder, whose
// listings would see it).
constexpr std::string_view kStagingFolder = ".kavex-skill-staging";

bool is_name_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool starts_with_space(std::string_view line) {
    if (line.empty()) return false;
    std::size_t i = 0;
    return is_unicode_space(utf8_next(line, i));
}

// The path's kind without following a link; failures to look are I/O errors.
Result<platform::FileInfo> look(const fs::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(file_error(path, FileStep::read, info.error()));
    return *info;
}

// Reads at most `limit` bytes of a file that others may be changing; a link
// put in its place is not followed.
Result<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
    auto file = platform::open_read(path, true);
    if (!file) return fail(file_error(path, FileStep::read, file.error()));
    auto bytes = platform::read_to_end_limited(*file, limit);
    if (!bytes) return fail(file_error(path, FileStep::read, bytes.error()));
    return std::move(*bytes);
}

// The staged copies of writers that no longer run ("<mark>-<random>").
void remove_stale_staging(const fs::path& staging) {
    remove_dead_writers_leftovers(staging, marked_leftover, LeftoverKind::folders);
}

// The folder all staged copies beside `target_parent` are made in.
fs::path staging_base(const fs::path& target_parent) {
    const fs::path grand = target_parent.parent_path();
    return (grand.empty() || grand == target_parent ? target_parent : grand) / std::string(kStagingFolder);
}

Result<fs::path> make_staging_folder(const fs::path& target_parent) {
    const fs::path base = staging_base(target_parent);
    // Another copy's clearing may take away the base as it stands empty; the
    // folder is made again then.
    for (int attempt = 0;; ++attempt) {
        TRY(io_status(platform::create_dirs(base, 0700)));
        if (TRY(entry_kind(base)) != EntryKind::directory) return refuse(kSkillPathLinked, RefusalReason::unsafe_path);
        remove_stale_staging(base);
        const fs::path stage = base / fmt::format("{}-{}", writer_mark_text(), random_alnum(12));
        auto ec = platform::create_dir(stage, kFolderMode);
        if (ec == std::errc::no_such_file_or_directory && attempt < 2) continue;
        TRY(io_status(ec));
        return stage;
    }
}

// One file copied as a new file; the executable bits of the source are kept.
Status copy_one_file(const fs::path& from, const fs::path& to) {
    auto source = platform::open_read(from, true);
    if (!source) return fail(io_error(source.error()));
    auto info = platform::stat_open(*source);
    if (!info) return fail(io_error(info.error()));
    auto bytes = platform::read_to_end_limited(*source, kSkillMaxBytes + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    const unsigned mode = 0644u | (info->mode & 0111u);
    auto out = file_ops().create_new(to, mode);
    if (!out) return fail(io_error(out.error()));
    TRY(io_status(file_ops().write_all(*out, *bytes)));
    TRY(io_status(file_ops().sync(*out)));
    return io_status(out->close());
}

}  // namespace

bool is_skill_folder_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), is_name_byte);
}

bool is_valid_skill_dir_name(std::string_view name) noexcept {
    return is_skill_folder_name(name) && is_portable_relative_path(name);
}

std::string skill_id_for_name(std::string_view name) { return sha256_hex(name); }

bool path_components_less(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0;
    }
    return ia == a.end() && ib != b.end();
}

fs::path resolve_through_existing(const fs::path& path) {
    fs::path existing = path;
    std::vector<fs::path> missing;
    while (!platform::stat_follow(existing)) {
        const fs::path name = existing.filename();
        if (name.empty() || name == "." || name == "..") return path;
        missing.push_back(name);
        const fs::path parent = existing.parent_path();
        if (parent.empty() || parent == existing) return path;
        existing = parent;
    }
    auto canonical = platform::canonical_path(existing);
    if (!canonical) return path;
    fs::path out = *canonical;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    return out;
}

Status reject_linked_path(const fs::path& path) {
    fs::path at = path;
    while (true) {
        switch (TRY(entry_kind(at))) {
            case EntryKind::link: return refuse(kSkillPathLinked, RefusalReason::unsafe_path);
            default: break;
        }
        const fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) return {};
        at = parent;
    }
}

Status scan_skill_tree(const fs::path& top, const fs::path& folder, int depth, std::vector<fs::path>& files,
                       std::uint64_t& size) {
    if (depth > kSkillMaxDepth) return refuse(kSkillTooDeep, RefusalReason::too_large);
    fs::path relative_folder;
    if (folder != top) {
        relative_folder = folder.lexically_relative(top);
        if (relative_folder.empty() || *relative_folder.begin() == "..")
            return refuse(kSkillPathInvalid, RefusalReason::unsafe_path);
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const platform::FileInfo info = TRY(look(entry));
        if (info.kind == platform::FileKind::symlink) return refuse(kSkillTreeLinked, RefusalReason::unsafe_path);
        if (info.kind == platform::FileKind::directory) {
            TRY(scan_skill_tree(top, entry, depth + 1, files, size));
            continue;
        }
        size = info.size > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                            : size + info.size;
        files.push_back(relative_folder.empty() ? entry.filename() : relative_folder / entry.filename());
        if (size > kSkillMaxBytes || files.size() > kSkillMaxFiles)
            return refuse(kSkillTooLarge, RefusalReason::too_large);
    }
    if (ec) return fail(io_error(ec));
    return {};
}

Result<SkillTreeDigest> digest_skill_tree(const fs::path& folder) {
    const platform::FileInfo info = TRY(look(folder));
    if (info.kind != platform::FileKind::directory) return refuse(kSkillDirNotPlain, RefusalReason::unsafe_path);
    SkillTreeDigest out;
    std::uint64_t size = 0;
    TRY(scan_skill_tree(folder, folder, 0, out.files, size));
    std::sort(out.files.begin(), out.files.end(), path_components_less);

    Sha256 hash;
    std::uint64_t total = 0;
    bool has_manifest = false;
    std::string frame;
    for (const fs::path& relative : out.files) {
        std::string text = utf8_lossy(relative.native());
        std::replace(text.begin(), text.end(), '\\', '/');
        const std::string content = TRY(read_bounded(folder / relative, kSkillMaxBytes + 1));
        total += content.size();
        if (total > kSkillMaxBytes) return refuse(kSkillGrewWhileRead, RefusalReason::changed_meanwhile);
        frame.clear();
        append_le64(frame, text.size());
        frame += text;
        append_le64(frame, content.size());
        hash.update(frame);
        hash.update(content);
        has_manifest |= relative.native() == "SKILL.md";
    }
    if (!has_manifest) return refuse(kSkillManifestMissing, RefusalReason::input_invalid);
    out.digest = encode_hex(hash.finish());
    return out;
}

Result<std::string> read_skill_manifest(const fs::path& folder, std::string_view in_repository) {
    const fs::path manifest = folder / "SKILL.md";
    const platform::FileInfo info = TRY(look(manifest));
    if (info.kind != platform::FileKind::regular || info.size > kSkillManifestMax)
        return refuse(kSkillManifestUnreadable, RefusalReason::content_unsupported);
    std::string text = TRY(read_bounded(manifest, kSkillManifestMax + 1));
    if (text.size() > kSkillManifestMax) return refuse(kSkillManifestUnreadable, RefusalReason::content_unsupported);
    // A text the program cannot carry, not a failed read: said as such, with
    // the file the user knows.
    if (!json::valid_utf8(text))
        return refuse(in_repository.empty()
                          ? fmt::format("{} 不是 UTF-8 文本，未做修改。请把它另存为 UTF-8 编码后重试。",
                                        utf8_lossy(manifest.native()))
                          : fmt::format("{} 不是 UTF-8 文本，未安装。请换用其他技能，或在仓库中把它改存为 UTF-8 编码后重试。",
                                        in_repository),
                      RefusalReason::content_unsupported);
    return text;
}

SkillFrontMatter parse_skill_front_matter(std::string_view text, std::string default_name) {
    SkillFrontMatter out{std::move(default_name), ""};
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.empty() || trim_unicode_space(lines.front()) != "---") return out;
    for (std::size_t i = 1; i < lines.size();) {
        const std::string_view line = lines[i++];
        if (trim_unicode_space(line) == "---") break;
        if (starts_with_space(line)) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        if (key != "name" && key != "description") continue;
        std::string_view raw = trim_unicode_space(line.substr(colon + 1));
        std::string value;
        if (raw == "|" || raw == ">" || raw == "|-" || raw == "|+" || raw == ">-" || raw == ">+") {
            const std::string_view joiner = raw.front() == '|' ? "\n" : " ";
            bool first = true;
            while (i < lines.size() && (lines[i].empty() || starts_with_space(lines[i]))) {
                if (!first) value += joiner;
                value += trim_unicode_space(lines[i++]);
                first = false;
            }
        } else {
            while (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
            while (!raw.empty() && (raw.back() == '"' || raw.back() == '\'')) raw.remove_suffix(1);
            value = raw;
        }
        if (key == "name") {
            if (!value.empty()) out.name = take_chars(value, kSkillNameMaxChars);
        } else {
            out.description = take_chars(value, kSkillDescriptionMaxChars);
        }
    }
    return out;
}

Result<SkillFrontMatter> read_skill_front_matter(const fs::path& folder, std::string_view in_repository) {
    const std::string text = TRY(read_skill_manifest(folder, in_repository));
    return parse_skill_front_matter(text, utf8_lossy(folder.filename().native()));
}

Result<std::vector<fs::path>> list_library_skill_dirs(const fs::path& folder) {
    const EntryKind kind = TRY(entry_kind(folder));
    if (kind == EntryKind::missing) return std::vector<fs::path>();
    TRY(reject_linked_path(folder));
    if (kind != EntryKind::directory) return refuse(kSkillDirNotPlain, RefusalReason::unsafe_path);
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!is_skill_folder_name(it->path().filename().native())) continue;
        if (TRY(entry_kind(it->path())) == EntryKind::directory) out.push_back(it->path());
    }
    if (ec) return fail(io_error(ec));
    std::sort(out.begin(), out.end(), path_components_less);
    return out;
}

Result<std::vector<fs::path>> list_client_skill_dirs(const fs::path& folder) {
    if (!platform::stat_follow(folder)) return std::vector<fs::path>();
    auto canonical = platform::canonical_path(folder);
    if (!canonical) return fail(io_error(canonical.error()));
    if (TRY(entry_kind(*canonical)) != EntryKind::directory)
        return refuse(kSkillDirNotPlain, RefusalReason::unsafe_path);
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(*canonical, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!is_skill_folder_name(it->path().filename().native())) continue;
        auto info = platform::stat_follow(it->path());
        if (info && info->kind == platform::FileKind::directory) out.push_back(*canonical / it->path().filename());
    }
    if (ec) return fail(io_error(ec));
    std::sort(out.begin(), out.end(), path_components_less);
    return out;
}

Result<std::string> backup_skill_name(const fs::path& backup) {
    const auto folders = TRY(list_library_skill_dirs(backup));
    if (folders.size() != 1) return refuse(kSkillBackupIncomplete, RefusalReason::record_damaged);
    return folders.front().filename().string();
}

Result<std::optional<SkillReceipt>> read_skill_receipt(const fs::path& path) {
    TRY(reject_linked_path(path));
    // A receipt is one short member; anything far larger is not one.
    constexpr std::uint64_t kReceiptCap = 65'536;
    const auto bytes = TRY(read_optional_file(path, kReceiptCap));
    if (!bytes) return std::optional<SkillReceipt>();
    if (bytes->size() > kReceiptCap) return refuse(kSkillReceiptDamaged, RefusalReason::record_damaged);
    auto receipt = parse_skill_receipt_json(*bytes);
    if (!receipt) return refuse(kSkillReceiptDamaged, RefusalReason::record_damaged);
    return std::optional<SkillReceipt>(std::move(*receipt));
}

Status copy_skill_files(const std::vector<fs::path>& files, const fs::path& source, const fs::path& target,
                        std::string_view expected) {
    for (const fs::path& relative : files) {
        const fs::path to = target / relative;
        TRY(io_status(platform::create_dirs(to.parent_path(), kFolderMode)));
        TRY(copy_one_file(source / relative, to));
    }
    if (TRY(digest_skill_tree(source)).digest != expected)
        return refuse(kSkillChangedWhileCopied, RefusalReason::changed_meanwhile);
    if (TRY(digest_skill_tree(target)).digest != expected)
        return refuse(kSkillChangedWhileCopied, RefusalReason::changed_meanwhile);
    return {};
}

Status copy_skill_tree(const fs::path& source, std::string_view expected, const fs::path& target) {
    const SkillTreeDigest digest = TRY(digest_skill_tree(source));
    if (digest.digest != expected) return refuse(kSkillSourceChanged, RefusalReason::changed_meanwhile);
    TRY(reject_linked_path(target));
    const fs::path parent = target.parent_path();
    if (!target.has_filename() || parent.empty() || parent == target)
        return refuse(kSkillTargetInvalid, RefusalReason::unsafe_path);
    TRY(io_status(platform::create_dirs(parent, kFolderMode)));
    auto kind = entry_kind(target);
    if (!kind || *kind != EntryKind::missing) return refuse(kSkillTargetTaken, RefusalReason::already_exists);

    const fs::path stage = TRY(make_staging_folder(parent));
    auto copied = copy_skill_files(digest.files, source, stage, expected);
    if (!copied) {
        (void)remove_skill_tree(stage);
        remove_empty_staging_folder(stage.parent_path());
        return copied;
    }
    // A folder that appeared at the target meanwhile stops the move: a
    // non-empty one is never replaced.
    if (auto ec = file_ops().rename(stage, target)) {
        (void)remove_skill_tree(stage);
        remove_empty_staging_folder(stage.parent_path());
        if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists || ec == std::errc::not_a_directory ||
            ec == std::errc::is_a_directory)
            return refuse(kSkillTargetTaken, RefusalReason::already_exists);
        return fail(io_error(ec));
    }
    (void)platform::sync_dir(parent);
    remove_empty_staging_folder(stage.parent_path());
    return {};
}

std::optional<WriterMark> marked_leftover(std::string_view name) {
    auto mark = read_writer_mark(name);
    if (!mark || !mark->second.starts_with('-') || mark->second.size() < 2) return std::nullopt;
    return mark->first;
}

void remove_empty_staging_folder(const fs::path& folder) {
    // rmdir takes only an empty folder, and never a link.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec)) && !ec) fs::remove(folder, ec);
}

void remove_dead_skill_copies(const fs::path& home) {
    for (std::string_view name : {kStagingFolder, kDisableStaging}) {
        const fs::path folder = home / std::string(name);
        auto info = platform::stat_nofollow(folder);
        if (!info || info->kind != platform::FileKind::directory) continue;
        remove_stale_staging(folder);
        remove_empty_staging_folder(folder);
    }
}

Status remove_skill_tree(const fs::path& folder) {
    auto info = platform::stat_nofollow(folder);
    if (!info) {
        if (info.error() == std::errc::no_such_file_or_directory) return {};
        return fail(io_error(info.error()));
    }
    if (info->kind == platform::FileKind::directory) {
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        if (ec) return fail(io_error(ec));
        for (const fs::path& entry : entries) TRY(remove_skill_tree(entry));
        fs::remove(folder, ec);
        return io_status(ec);
    }
    return io_status(file_ops().remove(folder));
}

Status move_skill_folder(const fs::path& from, const fs::path& to) {
    if (TRY(entry_kind(to)) != EntryKind::missing) return fail(io_error(std::make_error_code(std::errc::file_exists)));
    return io_status(file_ops().rename(from, to));
}

std::string skill_backup_stamp(SystemTime t) {
    const CivilTime c = civil_time(t, 0);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:09}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.nanos);
}

std::string unix_nanos_text(SystemTime t) { return std::to_string(t.time_since_epoch().count()); }

std::string uninstall_backup_id(SystemTime t, std::string_view name) {
    return skill_backup_stamp(t) + "-" + std::string(name);
}

std::string update_backup_id(std::string_view skill_id, SystemTime t) {
    return std::string(skill_id.substr(0, 12)) + "-" + unix_nanos_text(t);
}

std::string disable_tag(std::string_view skill_id, SystemTime t) {
    return sha256_hex(std::string(skill_id) + ":" + unix_nanos_text(t));
}

}  // namespace kavex::resources
