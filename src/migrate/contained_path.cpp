#include "migrate/contained_path.hpp"

#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

// The components of `target` below `base`, or none when it is not at or below it.
std::optional<std::vector<fs::path>> components_below(const fs::path& base, const fs::path& target) {
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
        // A trailing separator of the base is an empty last component.
        if (b->empty() && std::next(b) == base.end()) break;
        if (t == target.end() || *t != *b) return std::nullopt;
    }
    std::vector<fs::path> out;
    for (; t != target.end(); ++t)
        if (!t->empty()) out.push_back(*t);  // a trailing separator
    return out;
}

}  // namespace

bool path_within(const fs::path& a, const fs::path& b) { return components_below(b, a).has_value(); }

Result<fs::path> resolve_below(const fs::path& base, const fs::path& target, const ContainmentTexts& texts) {
    auto parts = components_below(base, target);
    if (!parts) return refuse(texts.outside);
    fs::path out = base;
    for (const fs::path& part : *parts) {
        if (part.has_root_path() || part == "." || part == "..") return refuse(texts.invalid);
        out /= part;
        auto info = platform::stat_nofollow(out);
        if (!info) {
            if (info.error() == std::errc::no_such_file_or_directory) continue;
            return fail(io_error(info.error()));
        }
        if (info->kind == platform::FileKind::symlink) return refuse(texts.through_link);
    }
    return out;
}

Result<fs::path> resolve_contained_path(const fs::path& base, const fs::path& target) {
    return resolve_below(base, target, kRecordTexts);
}

Result<fs::path> resolve_in_codex_home(const fs::path& home, const fs::path& target) {
    return resolve_below(home, target.is_relative() ? home / target : target, kMigrationTexts);
}

Result<fs::path> relative_to_codex_home(const fs::path& home, const fs::path& target) {
    const fs::path resolved = TRY(resolve_in_codex_home(home, target));
    const auto parts = components_below(home, resolved);
    fs::path out;
    for (const auto& part : *parts) out /= part;
    if (out.empty()) return refuse(kMigrationPathInvalid);
    return out;
}

}  // namespace kavex::migrate
