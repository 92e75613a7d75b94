/*
 * Resolves chat folders and files on disk and compares paths by component. A caller first turns
 * the Codex home into a canonical directory, passes that to resolve_chat_path for single files,
 * and rechecks it later with check_chat_home_unchanged, which resolves again and leaves the
 * comparison to same_path. No state is kept between calls, so an answer taken from the file system
 * holds only for the moment it was given.
 */
#include "repair/chat_paths.hpp"

#include <vector>

#include "platform/file.hpp"

namespace kavex::repair {

namespace {

// Gives "a//b/./c/" as a, b, c, while "./a" keeps its leading "." and so differs from "a".
std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string& text = part.native();
        if (text.empty() || (text == "." && !first)) {
            first = false;
            continue;
        }
        first = false;
        out.push_back(text);
    }
    return out;
}

}  // namespace

Result<fs::path> resolve_chat_home(const fs::path& codex_home) {
    auto info = platform::stat_follow(codex_home);
    if (!info || info->kind != platform::FileKind::directory)
        return refuse(kChatHomeMissing, RefusalReason::codex_home_missing);
    auto canonical = platform::canonical_path(codex_home);
    if (!canonical) return refuse(kChatHomeUnreadable, RefusalReason::system_unavailable);
    return std::move(*canonical);
}

Status check_chat_home_unchanged(const fs::path& codex_home, const fs::path& chat_dir) {
    // Resolving afresh is what catches a home link that was repointed to another folder.
    const fs::path now = TRY(resolve_chat_home(codex_home));
    if (!same_path(now, chat_dir)) return refuse(kChatHomeMoved, RefusalReason::changed_meanwhile);
    return {};
}

// With base "/h/c/" and path "/h/c/sessions/x" the result is "sessions/x"; equal paths give an
// empty path, not none.
std::optional<fs::path> relative_below(const fs::path& base, const fs::path& path) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

bool inside_history_folders(const fs::path& relative) {
    auto it = relative.begin();
    if (it == relative.end()) return false;
    return it->native() == "sessions" || it->native() == "archived_sessions";
}

Result<fs::path> resolve_chat_path(const fs::path& chat_dir, const fs::path& relative) {
    const bool inside = inside_history_folders(relative);
    fs::path joined = chat_dir;
    bool first = true;
    for (const auto& part : relative) {
        const std::string& text = part.native();
        const bool leading = first;
        first = false;
        if (text.empty() && !leading) continue;  // a trailing separator
        // An interior "." is the same place; a leading one, a root or ".." is no plain name.
        if (text == "." && !leading) continue;
        // A component with a root would replace the whole joined path in the /= below, so it has
        // to be caught first.
        if (text.empty() || text == "." || text == ".." || part.has_root_path())
            return refuse(kChatPathInvalid, RefusalReason::unsafe_path);
        joined /= part;
        auto info = platform::stat_nofollow(joined);
        if (!info) {
            // A missing component is accepted so that a path about to be created still resolves;
            // the components after it are still checked as names.
            if (info.error() == std::errc::no_such_file_or_directory) continue;
            return refuse(kChatPathUncheckable, RefusalReason::unsafe_path);
        }
        if (info->kind != platform::FileKind::symlink) continue;
        if (!inside) return refuse(kChatPathLink, RefusalReason::unsafe_path);
        // stat_follow also fails for a dangling link, which is then refused like a link to a file.
        auto target = platform::stat_follow(joined);
        if (!target || target->kind != platform::FileKind::directory)
            return refuse(kChatPathLink, RefusalReason::unsafe_path);
    }
    if (!inside) return joined;
    if (!platform::stat_follow(joined)) return joined;
    // Folder links may have been followed to get here, so an existing target is returned at its
    // real location.
    auto canonical = platform::canonical_path(joined);
    if (!canonical) return refuse(kChatPathUnresolvable, RefusalReason::unsafe_path);
    return std::move(*canonical);
}

bool same_path(const fs::path& a, const fs::path& b) {
    if (a.native() == b.native()) return true;
    return path_components(a) == path_components(b);
}

Status validate_site_id(std::string_view site) {
    if (site.empty() || site.size() > 40) return refuse(kSiteIdInvalid, RefusalReason::record_damaged);
    // No dot or separator passes, so an accepted id is one plain path component.
    for (char c : site) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return refuse(kSiteIdInvalid, RefusalReason::record_damaged);
    }
    return {};
}

}  // namespace kavex::repair
