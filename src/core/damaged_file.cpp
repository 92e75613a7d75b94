#include "core/damaged_file.hpp"

#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "platform/file.hpp"

namespace kavex {

namespace {

std::filesystem::path free_damaged_name(const std::filesystem::path& file, const Clock& clock) {
    const std::filesystem::path folder = file.parent_path();
    const std::string base = file_name_text(file) + ".damaged-" + backup_stamp(clock.local_now());
    std::filesystem::path aside = folder / base;
    for (std::uint64_t n = 1; platform::stat_nofollow(aside); ++n) aside = folder / (base + "-" + std::to_string(n));
    return aside;
}

}  // namespace

Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file, std::string_view bytes,
                                                const Clock& clock) {
    std::filesystem::path copy = free_damaged_name(file, clock);
    TRY(atomic_write(copy, bytes, true));
    return copy;
}

Result<std::filesystem::path> move_damaged_aside(const std::filesystem::path& file, const Clock& clock) {
    std::filesystem::path aside = free_damaged_name(file, clock);
    if (auto ec = file_ops().rename(file, aside)) return fail(io_failure_from_code(ec));
    return aside;
}

std::optional<std::filesystem::path> latest_damaged_copy(const std::filesystem::path& file) {
    const std::string prefix = file_name_text(file) + ".damaged-";
    std::optional<std::filesystem::path> newest;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && (!newest || name > newest->filename().string())) newest = it->path();
    }
    return newest;
}

}  // namespace kavex
