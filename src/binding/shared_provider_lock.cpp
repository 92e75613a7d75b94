/*
 * Maps a client file's path to a key, locks KEY.lock in a folder under the user's home, and
 * handles the KEY.pending marker beside it. Acquiring checks the client path first, then prepares
 * the folder and takes the lock without waiting. The returned object carries the lock together
 * with its marker's path. The marker functions neither take nor check the lock, so the caller must
 * hold it around them. Writing and removing both go through the marker read, so a damaged marker
 * or another owner's stops them before anything changes.
 */
#include "binding/shared_provider_lock.hpp"

#include <vector>

#include "binding/client_config_files.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kavex::binding {

namespace {

constexpr const char* kBadPath = "客户端路径无效。";

}  // namespace

std::filesystem::path shared_provider_lock_dir() { return home_dir() / ".kavex-shared-provider-locks"; }

Result<std::string> shared_provider_lock_key(const std::filesystem::path& client_file) {
    if (!client_file.has_parent_path() || !client_file.has_filename())
        return fail(refusal_error(kBadPath, RefusalReason::unsafe_path));
    std::filesystem::path dir = client_file.parent_path();
    std::vector<std::filesystem::path> missing;
    // The nearest folder that exists; the names below it are kept as given.
    while (!platform::stat_follow(dir)) {
        // A path that ends in a separator, or the root itself, has no last name to set aside.
        if (!dir.has_filename()) return fail(refusal_error(kBadPath, RefusalReason::unsafe_path));
        missing.push_back(dir.filename());
        std::filesystem::path up = dir.parent_path();
        // A single relative name such as "x" has an empty parent, so the walk ends here instead of
        // going on with an empty path.
        if (up == dir || up.empty()) return fail(refusal_error(kBadPath, RefusalReason::unsafe_path));
        dir = std::move(up);
    }
    auto canonical = platform::canonical_path(dir);
    if (!canonical) return fail(io_error(canonical.error()));
    std::filesystem::path full = std::move(*canonical);
    // The names were collected from the deepest up: for Cfg/New/Deep with only Cfg present, the
    // list is Deep, New, so it is appended backwards.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) full /= *it;
    full /= client_file.filename();
    auto lower = unicode_lowercase(full.native());
    if (!lower) return fail(refusal_error(kBadPath, RefusalReason::unsafe_path));
    return sha256_hex(*lower);
}

Result<SharedProviderLock> acquire_shared_provider_lock(const std::filesystem::path& client_file) {
    // Called only for its refusals: a relative or non-UTF-8 path ends here, before the lock folder
    // is touched.
    TRY(client_config_path_digest(client_file));
    TRY(read_client_config_file(client_file));
    std::string key = TRY(shared_provider_lock_key(client_file));

    std::filesystem::path dir = shared_provider_lock_dir();
    std::filesystem::path lock_file = dir / (key + ".lock");
    std::filesystem::path marker = dir / (key + ".pending");
    // Checked before the folder is created, so that an odd path is refused without side effects,
    // and again once the folder exists.
    TRY(read_client_config_file(lock_file));
    TRY(ensure_private_dir(dir));
    TRY(read_client_config_file(lock_file));

    auto lock = platform::try_lock_exclusive(lock_file);
    if (!lock) {
        if (lock.error() == std::errc::is_a_directory)
            return fail(refusal_error("客户端锁文件无效。", RefusalReason::unsafe_path));
        if (platform::lock_busy(lock.error())) return fail(shared_lock_busy_error());
        return fail(io_error(lock.error()));
    }
    return SharedProviderLock(std::move(marker), std::move(*lock));
}

Result<std::optional<Marker>> read_restore_marker(const std::filesystem::path& marker_path, std::string_view owner) {
    auto text = TRY(read_client_config_file(marker_path));
    if (!text) return std::optional<Marker>();
    auto marker = parse_restore_marker_json(*text);
    if (!marker) return fail(refusal_error("客户端恢复标记损坏，已保留现场。", RefusalReason::record_damaged));
    if (marker->owner != owner)
        return fail(refusal_error("另一个版本的助手存在未完成的客户端配置，请先打开原助手完成恢复。",
                                  RefusalReason::unfinished));
    return std::optional<Marker>(std::move(*marker));
}

Status write_restore_marker(const std::filesystem::path& marker_path, std::string_view owner,
                            std::string_view transaction) {
    // Even this owner's own marker blocks the write, since overwriting it would lose the
    // transaction it names.
    if (TRY(read_restore_marker(marker_path, owner)))
        return fail(refusal_error("存在未完成的客户端配置事务，请先恢复。", RefusalReason::unfinished));
    auto text = json::to_compact(Marker{std::string(owner), std::string(transaction)});
    if (!text) return fail(internal_error(text.error().message));
    return write_client_config_file(marker_path, *text);
}

Status remove_restore_marker(const std::filesystem::path& marker_path, std::string_view owner) {
    TRY(read_restore_marker(marker_path, owner));
    return write_client_config_file(marker_path, std::nullopt);
}

}  // namespace kavex::binding
