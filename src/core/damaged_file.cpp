#include "core/damaged_file.hpp"

#include <fmt/format.h>

#include "core/atomic.hpp"

namespace kavex {

Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file, std::string_view bytes,
                                                const Clock& clock) {
    CivilTime t = civil_time(clock.now(), 0);
    std::string base = fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", file.filename().native(), t.year,
                                   t.month, t.day, t.hour, t.minute, t.second);
    std::filesystem::path copy = file.parent_path() / base;
    for (int n = 2;; ++n) {
        std::error_code ec;
        auto st = std::filesystem::symlink_status(copy, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(io_failure_from_code(ec));
        if (!std::filesystem::exists(st)) break;
        copy = file.parent_path() / (base + "-" + std::to_string(n));
    }
    TRY(atomic_write(copy, bytes, true));
    return copy;
}

}  // namespace kavex
