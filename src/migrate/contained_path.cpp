#include "migrate/contained_path.hpp"

#include "platform/file.hpp"

namespace kavex::migrate {

Result<fs::path> resolve_contained_path(const fs::path& base, const fs::path& target) {
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
        // A trailing separator of the base is an empty last component.
        if (b->empty() && std::next(b) == base.end()) break;
        if (t == target.end() || *t != *b) return refuse(kTargetOutsideHome);
    }
    fs::path out = base;
    for (; t != target.end(); ++t) {
        const fs::path& part = *t;
        if (part.empty()) continue;  // a trailing separator
        if (part.has_root_path() || part == "." || part == "..") return refuse(kTargetPathInvalid);
        out /= part;
        auto info = platform::stat_nofollow(out);
        if (!info) {
            if (info.error() == std::errc::no_such_file_or_directory) continue;
            return fail(io_error(info.error()));
        }
        if (info->kind == platform::FileKind::symlink) return refuse(kTargetThroughLink);
    }
    return out;
}

}  // namespace kavex::migrate
