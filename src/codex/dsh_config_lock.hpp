#pragma once
// The process-id lock beside each DeepSeek Harness configuration file: the
// file's path with ".lock" appended, created exclusively and holding the
// holder's process id and a line feed. Two copies of the program, or another
// DSH configuration tool that honours the same file, exclude each other; a
// lock whose process has ended is cleared and taken.

#include <filesystem>
#include <functional>

#include "core/error.hpp"

namespace kavex::codex {

class DshConfigLock {
public:
    explicit DshConfigLock(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}
    DshConfigLock(DshConfigLock&& other) noexcept : lock_file_(std::move(other.lock_file_)) { other.lock_file_.clear(); }
    DshConfigLock& operator=(DshConfigLock&& other) noexcept;
    DshConfigLock(const DshConfigLock&) = delete;
    DshConfigLock& operator=(const DshConfigLock&) = delete;
    // Deletes the lock file; errors are ignored.
    ~DshConfigLock();

    [[nodiscard]] const std::filesystem::path& lock_file() const noexcept { return lock_file_; }

private:
    std::filesystem::path lock_file_;
};

// `before_takeover` (tests) runs between reading a stale lock and clearing it.
Result<DshConfigLock> acquire_dsh_config_lock(const std::filesystem::path& config_file,
                                              const std::function<void()>& before_takeover = {});

}  // namespace kavex::codex
