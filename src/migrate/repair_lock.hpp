#pragma once
// The lock that keeps every rewrite of one Codex home's chat store apart: the
// provider migration and its restore, thread recovery, the chat repair and
// its restore all hold ".kavex-401-repair.lock" in the home for their whole
// run. It is an flock on the file, so a second holder in this very process is
// refused like one in another process; it is never waited for, and the file is
// never written or deleted.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kRepairLockName = ".kavex-401-repair.lock";
inline constexpr std::string_view kRepairLockBusy = "另一个聊天修复或迁移操作正在进行，请等待完成。";

// Locks the lock file at `lock_path` (already checked by the caller's path
// guard), creating it 0600 when missing. Held: CONFIG_AMBIGUOUS `busy` (each
// family of callers words it its own way); any other failure is the I/O error.
Result<platform::FileLock> lock_repair_file(const std::filesystem::path& lock_path,
                                            std::string_view busy = kRepairLockBusy);

// The lock of the provider migration: the home's lock file through the
// migration's path guard.
Result<platform::FileLock> acquire_migration_lock(const std::filesystem::path& home);

}  // namespace kavex::migrate
