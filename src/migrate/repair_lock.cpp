/*
 * Takes the home's repair lock in one attempt: a held lock becomes a refusal in the caller's
 * wording, other failures become I/O errors, and a path that does not resolve returns before
 * locking.
 */
#include "migrate/repair_lock.hpp"

#include "migrate/contained_path.hpp"

namespace kavex::migrate {

Result<platform::FileLock> lock_repair_file(const std::filesystem::path& lock_path, std::string_view busy) {
    auto lock = platform::try_lock_exclusive(lock_path);
    if (!lock) {
        if (platform::lock_busy(lock.error())) return refuse(busy, RefusalReason::busy);
        return fail(io_error(lock.error()));
    }
    return std::move(*lock);
}

Result<platform::FileLock> acquire_migration_lock(const std::filesystem::path& home) {
    return lock_repair_file(TRY(resolve_in_codex_home(home, home / kRepairLockName)));
}

}  // namespace kavex::migrate
