#pragma once
// The lock that keeps two writers of ZCode's provider_config.json apart,
// threads of one process and other processes alike: a lock folder beside the
// file ("provider_config.json.lock") holding one owner file that names the
// holder's process. A holder whose process has ended is cleared; a live one
// is waited for, polling every 25 ms, until the caller's time runs out.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace kavex::clients {

class ZcodeLockGuard {
public:
    ZcodeLockGuard(std::filesystem::path lock_dir, std::filesystem::path owner_file)
        : lock_dir_(std::move(lock_dir)), owner_file_(std::move(owner_file)) {}
    ZcodeLockGuard(ZcodeLockGuard&& other) noexcept;
    ZcodeLockGuard& operator=(ZcodeLockGuard&&) = delete;
    ZcodeLockGuard(const ZcodeLockGuard&) = delete;
    ~ZcodeLockGuard();
    [[nodiscard]] const std::filesystem::path& lock_dir() const noexcept { return lock_dir_; }
    [[nodiscard]] const std::filesystem::path& owner_file() const noexcept { return owner_file_; }

private:
    std::filesystem::path lock_dir_;
    std::filesystem::path owner_file_;
};

Result<ZcodeLockGuard> acquire_zcode_lock(const std::filesystem::path& config_file, std::chrono::nanoseconds wait);

// Whether the process may still run: ids above 2^32 - 1 count as running.
bool is_process_alive(std::uint64_t pid);

}  // namespace kavex::clients
