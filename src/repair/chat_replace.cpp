/*
 * Carries out one replacement as a chain of checks on a single open handle, followed by a write
 * that is judged by digest and not by its return value alone. Place, lock, identity and content of
 * the live file are settled first, then the source copy is read into memory and checked, and last
 * the old content is read as the rollback image. Nothing is written before the third guard call,
 * so a refusal up to there leaves the file as it was. The write and its undo both go through
 * overwrite and are hashed again afterwards.
 */
#include "repair/chat_replace.hpp"

#include "core/atomic.hpp"
#include "repair/chat_paths.hpp"

namespace kavex::repair {

namespace {

// The seek is needed because an earlier read may have moved the handle's position. Asking for one
// byte past the limit tells a file of exactly the limit, which passes, from a longer one.
Result<std::string> read_whole(const platform::File& file, std::uint64_t limit) {
    if (auto ec = platform::seek_to(file, 0)) return fail(io_error(ec));
    auto bytes = platform::read_to_end_limited(file, limit + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > limit) return refuse(kChatReadLimit, RefusalReason::too_large);
    return std::move(*bytes);
}

// Puts `bytes` in place of the file's content: one write, the length, the device.
Status overwrite(const platform::File& file, std::string_view bytes, std::uint64_t old_size) {
    if (auto ec = platform::seek_to(file, 0)) return fail(io_error(ec));
    if (auto ec = file_ops().write_all(file, bytes)) return fail(io_error(ec));
    // Shorter content would leave the old tail behind: 300 bytes written over 500 keep the last
    // 200 until the length is cut.
    if (bytes.size() != old_size)
        if (auto ec = file_ops().set_length(file, bytes.size())) return fail(io_error(ec));
    if (auto ec = file_ops().sync(file)) return fail(io_error(ec));
    return {};
}

}  // namespace

Status ensure_codex_closed(const migrate::ProcessLister& processes) {
    return migrate::ensure_codex_not_running(processes, kCodexRunningForChat);
}

Status replace_chat_file(const fs::path& chat_dir, const fs::path& relative, const fs::path& source,
                         const DigestPair& current, const DigestPair& source_pair, const ExpectedLocation& location,
                         const Guard& guard) {
    TRY(guard());
    const fs::path live_path = TRY(resolve_chat_path(chat_dir, relative));
    if (!location.resolved.empty() && !same_path(live_path, location.resolved))
        return refuse(kLiveMovedPlace, RefusalReason::changed_meanwhile);
    auto opened = platform::open_read_write(live_path);
    if (!opened) return refuse(kLiveBusy, RefusalReason::busy);
    const platform::File live = std::move(*opened);
    if (platform::try_lock_whole_file(live, true)) return refuse(kLiveLocked, RefusalReason::busy);
    const std::string identity = TRY(chat_file_identity(live));
    if (!location.identity.empty() && identity != location.identity)
        return refuse(kLiveIdentityChanged, RefusalReason::changed_meanwhile);
    if (TRY(hash_open_file(live, kMaxRolloutBytes, kChatReadLimit)) != current)
        return refuse(kLiveContentChanged, RefusalReason::changed_meanwhile);
    // Hashing a large file takes time, so the caller's check is asked again.
    TRY(guard());
    // The name may have been pointed at another file while this handle still holds the old one.
    const fs::path again = TRY(resolve_chat_path(chat_dir, relative));
    {
        const platform::File second = TRY(open_shared_for_read(again));
        if (!same_path(again, live_path) || TRY(chat_file_identity(second)) != identity)
            return refuse(kLiveRepointed, RefusalReason::changed_meanwhile);
    }
    auto source_file = platform::open_read(source, true);
    if (!source_file) return fail(io_error(source_file.error()));
    if (platform::try_lock_whole_file(*source_file, false)) return refuse(kSourceLocked, RefusalReason::busy);
    // The bytes written are the bytes whose digest was checked.
    const std::string bytes = TRY(read_whole(*source_file, kMaxRolloutBytes));
    if (DigestPair{sha256_hex(bytes), bytes.size()} != source_pair)
        return refuse(kSourceChanged, RefusalReason::changed_meanwhile);
    const std::string image = TRY(read_whole(live, kMaxRolloutBytes));
    TRY(guard());

    auto written = overwrite(live, bytes, image.size());
    if (written) {
        auto check = hash_open_file(live, kMaxRolloutBytes, kChatReadLimit);
        if (check && *check == source_pair) return {};
        written = refuse(kWriteNotVerified, RefusalReason::partly_done);
    }
    // The roles swap: the failed write may have brought the file to the length of bytes, so that
    // is the old size now.
    auto rolled_back = overwrite(live, image, bytes.size());
    if (rolled_back) {
        auto check = hash_open_file(live, kMaxRolloutBytes, kChatReadLimit);
        // The undo counts only when the file hashes to its former digest. The caller then gets the
        // error of the first write.
        if (check && *check == current) return written;
    }
    KavexError partial = refusal_error(kWriteAndRollbackFailed, RefusalReason::partly_done);
    partial.with_param("partial_write", json::Value(true));
    if (auto now = hash_open_file(live, kMaxRolloutBytes, kChatReadLimit)) {
        partial.with_param("partial_sha256", json::Value(now->sha256));
        partial.with_param("partial_size", json::Value::from_u64(now->size));
    }
    return fail(std::move(partial));
}

}  // namespace kavex::repair
