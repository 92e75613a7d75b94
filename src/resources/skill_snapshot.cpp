#include "resources/skill_snapshot.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/client_files.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::resources {

namespace fs = std::filesystem;

namespace {

bool reserved_stem(std::string_view component) {
    const std::string stem = ascii_upper(component.substr(0, component.find('.')));
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view name : kPlain)
        if (stem == name) return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

bool portable_component(std::string_view c) {
    if (c.empty() || c.size() > 200 || c == "." || c == "..") return false;
    if (c.back() == ' ' || c.back() == '.') return false;
    for (std::size_t i = 0; i < c.size();) {
        const char32_t ch = utf8_next(c, i);
        if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f)) return false;
        if (ch < 0x80 && std::string_view("\\:<>\"|?*").find(static_cast<char>(ch)) != std::string_view::npos)
            return false;
    }
    return !reserved_stem(c);
}

}  // namespace

std::string size_words(std::uint64_t bytes) {
    constexpr std::uint64_t kKib = 1024, kMib = 1024 * 1024;
    // Tenths rounded up, so that a size just past a limit never reads as the limit.
    const auto scaled = [](std::uint64_t n, std::uint64_t unit, std::string_view name) {
        if (n % unit == 0) return fmt::format("{} {}", n / unit, name);
        const std::uint64_t tenths = (n * 10 + unit - 1) / unit;
        return fmt::format("{}.{} {}", tenths / 10, tenths % 10, name);
    };
    if (bytes >= kMib) return scaled(bytes, kMib, "MiB");
    if (bytes >= kKib) return scaled(bytes, kKib, "KiB");
    return fmt::format("{} 字节", bytes);
}

std::string snapshot_file_too_large(std::string_view file, std::uint64_t size) {
    return fmt::format("技能文件“{}”有 {}，超过了备份对单个文件的容量限制（{}），未创建备份。", file, size_words(size),
                       size_words(kSnapshotFileMax));
}

std::string snapshot_skill_too_many_files(std::string_view skill) {
    return fmt::format("技能“{}”的文件超过了备份对每个技能的条目限制（{} 个文件），未创建备份。", skill,
                       kSnapshotSkillFiles);
}

std::string snapshot_all_too_large(std::string_view file, std::uint64_t total) {
    return fmt::format("全部技能合计超过了备份的容量限制（{}）：加入“{}”时已达 {}，未创建备份。",
                       size_words(kSnapshotCollectionMax), file, size_words(total));
}

bool is_portable_relative_path(std::string_view text) noexcept {
    if (text.empty() || text.size() > 1000) return false;
    std::size_t components = 0;
    for (std::size_t start = 0;;) {
        const std::size_t cut = text.find('/', start);
        const std::string_view component = text.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (++components > 17 || !portable_component(component)) return false;
        if (cut == std::string_view::npos) return true;
        start = cut + 1;
    }
}

std::optional<std::string_view> skill_file_path_refusal(std::string_view relative) noexcept {
    if (!json::valid_utf8(relative)) return kSnapshotNotUtf8;
    if (!is_portable_relative_path(relative)) return kSnapshotNotPortable;
    return std::nullopt;
}

Status snapshot_skill_tree(const fs::path& root, const fs::path& folder, SkillFileMap& files, std::uint64_t& bytes,
                           int depth) {
    if (depth > kSkillMaxDepth) return refuse(kSnapshotTooDeep, RefusalReason::too_large);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        auto info = platform::stat_nofollow(entry);
        if (!info) return fail(io_error(info.error()));
        if (info->kind == platform::FileKind::symlink) return refuse(kSnapshotLinked, RefusalReason::unsafe_path);
        if (info->kind == platform::FileKind::directory) {
            TRY(snapshot_skill_tree(root, entry, files, bytes, depth + 1));
            continue;
        }
        const fs::path relative = entry.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return refuse(kSkillPathInvalid, RefusalReason::unsafe_path);
        // '/' is the only separator here: a backslash is part of a name, and
        // one no other platform can create, so the portable rule refuses it.
        const std::string& text = relative.native();
        // As the backup names it, for the refusals to show where it is.
        const std::string named = root.filename().string() + "/" + text;
        if (auto refusal = skill_file_path_refusal(text)) {
            if (*refusal == kSnapshotNotUtf8) return refuse(*refusal, RefusalReason::content_unsupported);
            return fail(refusal_error(std::string(*refusal) + named, RefusalReason::content_unsupported));
        }
        if (info->size > kSnapshotFileMax)
            return refuse(snapshot_file_too_large(named, info->size), RefusalReason::too_large);
        auto content = TRY(read_regular_file_capped(entry, kSnapshotFileMax));
        if (!content) return refuse(kSnapshotFileChanged, RefusalReason::changed_meanwhile);
        bytes += content->size();
        if (files.size() >= kSnapshotSkillFiles)
            return refuse(snapshot_skill_too_many_files(root.filename().string()), RefusalReason::too_large);
        if (bytes > kSnapshotCollectionMax) return refuse(snapshot_all_too_large(named, bytes), RefusalReason::too_large);
        files.insert_or_assign(text, base64_encode(*content));
    }
    if (ec) return fail(io_error(ec));
    return {};
}

}  // namespace kavex::resources
