#include "migrate/contained_path.hpp"

#include <algorithm>
#include <cstring>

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

bool walk_path_less(const fs::path& a, const fs::path& b) noexcept {
    const std::string& x = a.native();
    const std::string& y = b.native();
    // Such paths share long beginnings: those go eight bytes at a time.
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t i = 0;
    while (i + 8 <= n && std::memcmp(x.data() + i, y.data() + i, 8) == 0) i += 8;
    while (i < n && x[i] == y[i]) ++i;
    if (i == n) return x.size() < y.size();
    auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned char>(c) + 1u; };
    return rank(x[i]) < rank(y[i]);
}

Result<fs::path> resolve_below(const fs::path& base, const fs::path& target, const ContainmentTexts& texts) {
    return BelowResolver(base, texts).resolve(target);
}

BelowResolver::BelowResolver(fs::path base, const ContainmentTexts& texts) : base_(std::move(base)), texts_(texts) {}

Result<fs::path> BelowResolver::resolve(const fs::path& target, bool listed_plain) {
    auto parts = components_below(base_, target);
    if (!parts) return refuse(texts_.outside, RefusalReason::unsafe_path);
    fs::path out = base_;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const fs::path& part = (*parts)[i];
        if (part.has_root_path() || part == "." || part == "..")
            return refuse(texts_.invalid, RefusalReason::unsafe_path);
        out /= part;
        const bool last = i + 1 == parts->size();
        if (last ? listed_plain : i < folders_.size() && folders_[i].native() == out.native()) continue;
        auto info = platform::stat_nofollow(out);
        if (!info) {
            if (info.error() == std::errc::no_such_file_or_directory) continue;
            return fail(io_error(info.error()));
        }
        if (info->kind == platform::FileKind::symlink) return refuse(texts_.through_link, RefusalReason::unsafe_path);
        if (!last && info->kind == platform::FileKind::directory) {
            folders_.resize(i);
            folders_.push_back(out);
        }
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
    if (out.empty()) return refuse(kMigrationPathInvalid, RefusalReason::unsafe_path);
    return out;
}

}  // namespace kavex::migrate
