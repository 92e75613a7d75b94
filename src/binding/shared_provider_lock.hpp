#pragma once
// The lock that assistant applications share before they change a client
// file, and the restore marker that names the owner of an unfinished change.
//
// The lock is an exclusive, non-waiting lock (flock) on an empty file in
// ~/.kavex-shared-provider-locks, named by the SHA-256 of the client file's
// canonical path in lower case. It belongs to the open file, so a second
// acquire in the same process is refused like one from another process, and
// the system drops it when the holder dies. The marker KEY.pending beside it
// is written only by the holder and survives crashes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "binding/journals.hpp"
#include "core/error.hpp"
#include "platform/file.hpp"

namespace kavex::binding {

class SharedProviderLock {
public:
    SharedProviderLock(std::filesystem::path marker_path, platform::FileLock lock)
        : marker_path_(std::move(marker_path)), lock_(std::move(lock)) {}
    SharedProviderLock(SharedProviderLock&&) noexcept = default;
    SharedProviderLock& operator=(SharedProviderLock&&) noexcept = default;

    [[nodiscard]] const std::filesystem::path& marker_path() const noexcept { return marker_path_; }
    [[nodiscard]] bool held() const noexcept { return lock_.held(); }
    void release() noexcept { lock_.release(); }

private:
    std::filesystem::path marker_path_;
    platform::FileLock lock_;
};

// home/.kavex-shared-provider-locks
std::filesystem::path shared_provider_lock_dir();
// The lock key of a client file: SHA-256 hex of the lower-cased canonical
// path (the nearest existing folder resolved, the missing names appended).
Result<std::string> shared_provider_lock_key(const std::filesystem::path& client_file);

Result<SharedProviderLock> acquire_shared_provider_lock(const std::filesystem::path& client_file);

// None when there is no marker; refuses a damaged marker and one of another owner.
Result<std::optional<Marker>> read_restore_marker(const std::filesystem::path& marker_path, std::string_view owner);
// Refuses when a marker is already there.
Status write_restore_marker(const std::filesystem::path& marker_path, std::string_view owner,
                            std::string_view transaction);
// Removes this owner's marker; a missing one is fine, another owner's is kept.
Status remove_restore_marker(const std::filesystem::path& marker_path, std::string_view owner);

}  // namespace kavex::binding
