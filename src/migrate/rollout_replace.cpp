/*
 * Rewrites a rollout's head and chosen body lines by building a full copy beside it and renaming
 * that copy over the original. Staging writes the copy, commit checks the source again, keeps a
 * backup and swaps, verification compares the result with what was staged, and rollback or discard
 * ends the run. StagedRollout carries paths, digests and the flags that tell the later steps what
 * is on disk. Each step has two routes: by stamp, where unchanged file metadata stands for the
 * content, and by digest, where the bytes are hashed again.
 */
#include "migrate/rollout_replace.hpp"

#include <atomic>
#include <set>
#include <vector>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/parallel.hpp"
#include "core/writer_mark.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/rollout.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::size_t kWriteBlock = 65536;
// Written by recovery_side_path and searched for by side_file_owner; if the two differed, leftover
// side files could no longer be traced to their writer.
constexpr std::string_view kSideMark = ".kavex-recover-";

// Shared by all threads of the process, so two stagings of the same rollout get different side
// names.
std::atomic<std::uint64_t> side_counter{0};

// Collects small writes into blocks of 64 KiB.
class BlockWriter {
public:
    explicit BlockWriter(const platform::File& file) : file_(file) { buffer_.reserve(kWriteBlock); }
    Status write(std::string_view bytes) {
        // Flushing first keeps the order of bytes. With 60,000 buffered, a 6,000-byte write would
        // pass 65,536, so the buffer goes out and the 6,000 start a new one; a 70,000-byte line
        // flushes too and then goes straight to the file.
        if (buffer_.size() + bytes.size() > kWriteBlock) TRY(flush());
        if (bytes.size() >= kWriteBlock) return written(platform::write_all(file_, bytes));
        buffer_.append(bytes);
        return {};
    }
    Status flush() {
        if (buffer_.empty()) return {};
        auto ec = platform::write_all(file_, buffer_);
        // Emptied even after a failed write, so a second flush does not send the same bytes again.
        buffer_.clear();
        return written(ec);
    }

private:
    static Status written(std::error_code ec) {
        if (ec) return fail(io_error(ec));
        return {};
    }
    // Only a reference: the file must outlive the writer. There is no flush on destruction, so the
    // owner has to call flush() last.
    const platform::File& file_;
    std::string buffer_;
};

// Copies line by line and hashes the old and the new body in the same pass; the result is the new
// body's digest, head excluded. Edits are looked up by the byte offset where a line starts in the
// original file, counted from its beginning and not from the end of the head.
Result<std::string> copy_with_edits(const fs::path& path, const platform::File& out, std::string_view expected_first,
                                    std::string_view first_to_write, std::uint64_t expected_size,
                                    std::string_view expected_body_sha256, const LineEdits& edits) {
    auto in = TRY(open_rollout(path));
    LineReader lines(in);
    auto first = TRY(lines.next());
    // An empty file yields no first line and is refused here as changed.
    if (!first || *first != expected_first || TRY(open_file_size(in)) != expected_size)
        return refuse(kChangedBeforeCopy, RefusalReason::changed_meanwhile);
    BlockWriter writer(out);
    TRY(writer.write(first_to_write));
    Sha256 old_body, new_body;
    std::size_t used = 0;
    for (;;) {
        // Taken before next(), which moves the position past the line it returns; read afterwards,
        // it would be the following line's offset and the edits would miss.
        const std::uint64_t at = lines.position();
        auto line = TRY(lines.next());
        if (!line) break;
        old_body.update(*line);
        std::string_view written = *line;
        if (auto edit = edits.find(at); edit != edits.end()) {
            if (*line != edit->second.first)
                return refuse(kRouteLineChangedBeforeCopy, RefusalReason::changed_meanwhile);
            written = edit->second.second;
            ++used;
        }
        new_body.update(written);
        TRY(writer.write(written));
    }
    // Known only once the body has gone out, so on refusal the caller must drop the output. The
    // count catches an edit whose offset is no line start: with two edits and one never met, used
    // is 1 and the copy is refused.
    if (encode_hex(old_body.finish()) != expected_body_sha256 || lines.position() != expected_size ||
        used != edits.size())
        return refuse(kBodyChangedBeforeCopy, RefusalReason::changed_meanwhile);
    TRY(writer.flush());
    return encode_hex(new_body.finish());
}

// The copy of a rollout whose stamp vouches for the plan's read: the bytes
// between the edits go from file to file (inside the kernel where it can),
// nobody reads them again, and the stamp before and after the copy shows
// that they are the bytes the plan read and digested.
Status copy_as_planned(const RolloutRewrite& r, const platform::File& out) {
    auto in = TRY(open_rollout(r.path));
    // Looks at the open file rather than the path, so both checks concern the very file the bytes
    // are copied from.
    auto same = [&]() -> Status {
        auto info = platform::stat_open(in);
        if (!info) return fail(io_error(info.error()));
        if (stamp_of(*info) != r.stamp) return refuse(kChangedBeforeCopy, RefusalReason::changed_meanwhile);
        return {};
    };
    TRY(same());
    auto put = [](std::error_code ec) -> Status {
        if (ec) return fail(io_error(ec));
        return {};
    };
    TRY(put(platform::write_all(out, r.new_head)));
    // The next source byte still to be copied. With an old head of 100 bytes and an edit at 300
    // replacing 50, bytes 100 to 300 are copied, the new line is written, and copying resumes at
    // 350.
    std::uint64_t at = r.old_head.size();
    std::string seen;
    for (const auto& [start, change] : r.edits) {
        // Edits must come in ascending order, without overlap and inside the planned size. This
        // also keeps the unsigned start - at below from wrapping.
        if (start < at || start + change.first.size() > r.size)
            return refuse(kRouteLineChangedBeforeCopy, RefusalReason::changed_meanwhile);
        // The line the edit replaces, which is small, is still looked at.
        seen.resize(change.first.size());
        TRY(put(platform::seek_to(in, start)));
        std::size_t got = 0;
        // A read may return fewer bytes than asked for. The end of the file leaves got short,
        // which is refused below.
        while (got < seen.size()) {
            auto n = platform::read_some(in, seen.data() + got, seen.size() - got);
            if (!n) return fail(io_error(n.error()));
            if (*n == 0) break;
            got += *n;
        }
        if (got != seen.size() || seen != change.first)
            return refuse(kRouteLineChangedBeforeCopy, RefusalReason::changed_meanwhile);
        TRY(put(platform::copy_range(in, at, start - at, out)));
        TRY(put(platform::write_all(out, change.second)));
        at = start + change.first.size();
    }
    TRY(put(platform::copy_range(in, at, r.size - at, out)));
    return same();
}

// The errors that mean a link cannot be made here, for which commit falls back to a full copy; any
// other error stops the commit.
bool no_hard_links(const std::error_code& ec) {
    return ec == std::errc::operation_not_permitted || ec == std::errc::not_supported ||
           ec == std::errc::operation_not_supported || ec == std::errc::too_many_links ||
           ec == std::errc::cross_device_link;
}

}  // namespace

// For "a.jsonl", counter 3 and ".tmp" the name is ".a.jsonl.kavex-recover-MARK-3.tmp", MARK being
// the writer mark's text. It stays in the rollout's folder so that it can be linked and renamed
// there, and its leading dot keeps rollout_thread_id from taking it for a rollout.
fs::path recovery_side_path(const fs::path& rollout, std::uint64_t counter, std::string_view suffix) {
    return rollout.parent_path() / ("." + rollout.filename().string() + std::string(kSideMark) + writer_mark_text() +
                                    "-" + std::to_string(counter) + std::string(suffix));
}

std::uint64_t next_side_counter() { return side_counter.fetch_add(1); }

// Undoes recovery_side_path, and gives none for any name that does not have its form.
std::optional<WriterMark> side_file_owner(std::string_view name) {
    if (!name.starts_with('.') || !(name.ends_with(".tmp") || name.ends_with(".bak"))) return std::nullopt;
    // The last occurrence, since the rollout's own name in front could contain the same text.
    const auto mark = name.rfind(kSideMark);
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view rest = name.substr(mark + kSideMark.size());
    // Both suffixes are four bytes long and hold no "-", while the mark ends in one, so they
    // cannot overlap and rest has at least these four.
    rest.remove_suffix(4);
    auto owner = read_writer_mark(rest);
    // What follows the writer mark must be a dash and at least one digit: "-12" passes, "-" and
    // "-1x" do not.
    if (!owner || !owner->second.starts_with('-') || owner->second.size() < 2 ||
        owner->second.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return owner->first;
}

namespace {

Status give_mode_of(const fs::path& from, const platform::File& to) {
    auto source = platform::stat_nofollow(from);
    if (!source) return fail(io_error(source.error()));
    // The mask keeps the permission, set-id and sticky bits and drops the file type that the mode
    // also carries.
    if (auto ec = platform::set_mode(to, source->mode & 07777)) return fail(io_error(ec));
    return {};
}

}  // namespace

Status give_mode_of(const fs::path& from, const fs::path& to) {
    auto file = platform::open_read(to, true);
    if (!file) return fail(io_error(file.error()));
    return give_mode_of(from, *file);
}

// Leaves either a complete copy or none: once the file is created, any failure closes and removes
// it. If the creation itself fails nothing is removed, because whatever stands at temp was not
// made by this call.
Result<std::string> write_rewritten_copy(const fs::path& path, const fs::path& temp, std::string_view expected_first,
                                         std::string_view first_to_write, std::uint64_t expected_size,
                                         std::string_view expected_body_sha256, const LineEdits& edits, bool flush) {
    // A copy of a conversation stays the owner's alone until it takes the
    // rollout's place: a kill leaves nothing others can read.
    auto out = platform::create_new(temp, 0600);
    if (!out) return fail(io_error(out.error()));
    auto written = [&]() -> Result<std::string> {
        std::string digest =
            TRY(copy_with_edits(path, *out, expected_first, first_to_write, expected_size, expected_body_sha256, edits));
        if (flush)
            if (auto ec = file_ops().sync(*out)) return fail(io_error(ec));
        if (auto ec = out->close()) return fail(io_error(ec));
        return digest;
    }();
    if (!written) {
        out->close();
        (void)platform::remove_file(temp);
    }
    return written;
}

Result<StagedRollout> stage_rollout_rewrite(RolloutRewrite rewrite, const RolloutBodyScan& scan, bool flush,
                                            bool keep_open) {
    // Verification and rollback read the head back under this same limit, so a larger one could be
    // put in place but not checked afterwards.
    if (rewrite.new_head.size() > kRecoveredHeadLimit) return refuse(kNewHeadTooLarge, RefusalReason::too_large);
    StagedRollout staged;
    const std::uint64_t counter = next_side_counter();
    staged.temp_path = recovery_side_path(rewrite.path, counter, ".tmp");
    staged.backup_path = recovery_side_path(rewrite.path, counter, ".bak");
    // The stamp route needs a settled stamp, a plan scan with the same body digest as the given
    // scan, and that scan covering the whole planned size. Otherwise the bytes are hashed while
    // copying.
    if (rewrite.stamp_settled && rewrite.scan && rewrite.scan->body_sha256 == scan.body_sha256 &&
        rewrite.scan->size == rewrite.size) {
        auto out = platform::create_new(staged.temp_path, 0600);
        if (!out) return fail(io_error(out.error()));
        auto written = [&]() -> Result<FileStamp> {
            TRY(copy_as_planned(rewrite, *out));
            if (flush)
                if (auto ec = file_ops().sync(*out)) return fail(io_error(ec));
            // Taken after the last write, so size and modification time are final; commit compares
            // the file in place with them.
            auto info = platform::stat_open(*out);
            if (!info) return fail(io_error(info.error()));
            if (!keep_open)
                if (auto ec = out->close()) return fail(io_error(ec));
            return stamp_of(*info);
        }();
        if (!written) {
            out->close();
            (void)platform::remove_file(staged.temp_path);
            return std::unexpected(std::move(written).error());
        }
        if (keep_open) staged.copy = std::move(*out);
        staged.written = *written;
        staged.by_stamp = true;
        // Taken from the plan, since this route does not hash the body it copies.
        staged.new_body_sha256 = rewrite.new_body_sha256;
    } else {
        // On failure the copy is already removed. keep_open has no effect on this route: the copy
        // is closed before its digest is returned.
        staged.new_body_sha256 = TRY(write_rewritten_copy(rewrite.path, staged.temp_path, rewrite.old_head,
                                                          rewrite.new_head, rewrite.size, scan.body_sha256,
                                                          rewrite.edits, flush));
    }
    staged.old_body_sha256 = scan.body_sha256;
    // Moved only now, because both routes above still read from rewrite.
    staged.rewrite = std::move(rewrite);
    return staged;
}

Status flush_staged_rollouts(const std::vector<StagedRollout>& staged) {
    // Waited for on a few threads at once, as a group of atomic writes does:
    // the device takes the flushes together instead of one after the other.
    constexpr std::size_t kFlushThreads = 4;
    // One slot per rollout, so the threads share no result. A failure does not stop the other
    // flushes; the first one in list order is returned.
    std::vector<Status> flushed(staged.size());
    FileOps& ops = file_ops();  // the caller's: on a helper thread file_ops() is not
    for_each_index(staged.size(), kFlushThreads, [&](std::size_t i) {
        if (staged[i].copy.is_open()) {
            if (auto ec = ops.sync(staged[i].copy)) flushed[i] = fail(io_error(ec));
            return;
        }
        auto file = platform::open_read(staged[i].temp_path, true);
        if (!file) {
            flushed[i] = fail(io_error(file.error()));
            return;
        }
        if (auto ec = ops.sync(*file)) flushed[i] = fail(io_error(ec));
    });
    for (Status& s : flushed) TRY(std::move(s));
    return {};
}

// The order matters: check the source, make the backup, set the mode, rename. Up to the rename the
// original stays at its path, and a failure leaves the temporary copy for discard_staged_rollout.
Status commit_rollout_rewrite(StagedRollout& staged, const StepHook& step) {
    const RolloutRewrite& r = staged.rewrite;
    if (staged.by_stamp) {
        if (!still_as_planned(r)) return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
    } else {
        std::string head = TRY(read_session_head(r.path));
        auto info = platform::stat_nofollow(r.path);
        if (!info) return fail(io_error(info.error()));
        if (head != r.old_head || info->size != r.size)
            return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
        // Every byte behind the head as the plan read it (its lines were parsed then).
        const TailHash rest = TRY(hash_file_tail(r.path, r.old_head.size(), std::nullopt));
        // The byte count catches growth during the hashing: with a head of 1,000 and a planned
        // size of 5,000, the tail must be exactly 4,000 bytes.
        if (rest.sha256 != staged.old_body_sha256 || r.old_head.size() + rest.bytes != r.size)
            return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
    }

    const fs::path& backup = staged.backup_path;
    if (step) step("keep the original rollout beside it");
    // The link is a second name for the original file, so no bytes are copied and the old content
    // outlives the rename under the backup's name.
    if (auto ec = platform::hard_link(r.path, backup)) {
        if (!no_hard_links(ec)) return fail(io_error(ec));
        (void)TRY(write_rewritten_copy(r.path, backup, r.old_head, r.old_head, r.size, staged.old_body_sha256, {}));
        staged.backup_is_link = false;
    } else {
        staged.backup_is_link = true;
    }
    // Set only once a backup exists, so that discard deletes nothing this commit did not make.
    staged.backup_made = true;
    if (step) step("rename the rewritten rollout into place");
    // The rollout's own bits, given only now: until this rename the copy was
    // the owner's alone. A copy kept open is closed here, where its close
    // can still say that its bytes did not reach the disk.
    auto moded = staged.copy.is_open() ? give_mode_of(r.path, staged.copy) : give_mode_of(r.path, staged.temp_path);
    if (moded && staged.copy.is_open())
        if (auto ec = staged.copy.close()) moded = fail(io_error(ec));
    if (!moded) {
        (void)platform::remove_file(backup);
        staged.backup_made = false;
        return moded;
    }
    if (auto ec = platform::rename_replace(staged.temp_path, r.path)) {
        (void)platform::remove_file(backup);
        staged.backup_made = false;
        return fail(io_error(ec));
    }
    // Set before the checks below, so that a refusal there still tells rollback that the swap took
    // place.
    staged.replaced = true;
    if (staged.by_stamp) {
        // Its mode and its rename changed the copy's change time: the stamp
        // the checks after it compare is the one it has in place.
        auto info = platform::stat_nofollow(r.path);
        if (!info) return fail(io_error(info.error()));
        FileStamp placed = stamp_of(*info);
        // These four survive a mode change and a rename; a different inode means that another file
        // has taken the path.
        if (placed.device != staged.written.device || placed.inode != staged.written.inode ||
            placed.size != staged.written.size || placed.mtime_ns != staged.written.mtime_ns)
            return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
        staged.written = placed;
    }
    return {};
}

// The set makes three rollouts in one folder cost one sync. Failures are dropped, as the renames
// are already done.
void flush_rollout_folders(const std::vector<StagedRollout>& staged) {
    std::set<fs::path> folders;
    for (const StagedRollout& s : staged)
        if (s.replaced) folders.insert(s.rewrite.path.parent_path());
    for (const fs::path& folder : folders) (void)file_ops().sync_dir(folder);
}

Status verify_committed_rollout(const StagedRollout& staged) {
    const RolloutRewrite& r = staged.rewrite;
    const std::uint64_t new_size = TRY(translate_offset(r, r.size));
    if (staged.by_stamp) {
        // The copy as it was when complete: a write since, in place or at its
        // end, changed its size or its time.
        auto now = platform::stat_nofollow(r.path);
        if (!now) return fail(io_error(now.error()));
        if (stamp_of(*now) != staged.written || staged.written.size != new_size)
            return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
    } else {
        auto file = TRY(open_rollout(r.path));
        std::string head = TRY(read_head_line(file, kRecoveredHeadLimit, kRecoveryHeadTooLarge));
        if (head != r.new_head || TRY(open_file_size(file)) != new_size)
            return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
        const TailHash rest = TRY(hash_file_tail(r.path, r.new_head.size(), std::nullopt));
        if (rest.sha256 != staged.new_body_sha256)
            return refuse(kBodyChangedBeforeCommit, RefusalReason::changed_meanwhile);
    }
    if (staged.backup_is_link) {
        // A writer that kept the old file open wrote into it after the swap.
        auto original = platform::stat_nofollow(staged.backup_path);
        if (!original) return fail(io_error(original.error()));
        if (original->size != r.size) return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
    }
    return {};
}

// Does nothing for a rollout that was not swapped, so it can be called for each one of a batch.
Status rollback_rollout_rewrite(StagedRollout& staged, const StepHook& step) {
    if (!staged.replaced) return {};
    auto now = read_rollout_side(staged.rewrite.path);
    auto wanted = new_side(staged);
    // Goes back only while the file in place is exactly the staged result; lines added since the
    // swap would be lost under the old file.
    if (!now || !wanted || *now != *wanted) return refuse(kRollbackDigestFailed, RefusalReason::partly_done);
    // A backup that is a copy (no hard links here) was made owner-only.
    TRY(give_mode_of(staged.rewrite.path, staged.backup_path));
    if (step) step("rename the original rollout back");
    if (auto ec = platform::rename_replace(staged.backup_path, staged.rewrite.path)) return fail(io_error(ec));
    (void)file_ops().sync_dir(staged.rewrite.path.parent_path());
    // The rename used up the backup's name, so discard has no backup left to remove.
    staged.backup_made = false;
    staged.replaced = false;
    return {};
}

// Must come after verification and any rollback, since both need the backup and this deletes it.
// After a swap the temporary name is already gone, so only an unswapped copy is removed.
void discard_staged_rollout(StagedRollout& staged) {
    (void)staged.copy.close();
    if (!staged.replaced && !staged.temp_path.empty()) (void)platform::remove_file(staged.temp_path);
    if (staged.backup_made) (void)platform::remove_file(staged.backup_path);
    staged.backup_made = false;
}

Result<RolloutParts> read_rollout_parts(const fs::path& path) {
    std::string head = TRY(read_head_line(path, kRecoveredHeadLimit, kRecoveryHeadTooLarge));
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(io_error(info.error()));
    const TailHash rest = TRY(hash_file_tail(path, head.size(), std::nullopt));
    // Ensures that head, size and digest describe one state. With a head of 200 and a size of
    // 1,000, a 100-byte line added before the hashing gives 200 + 900, which is refused.
    if (head.size() + rest.bytes != info->size) return refuse(kChangedBeforeCommit, RefusalReason::changed_meanwhile);
    return RolloutParts{std::move(head), info->size, rest.sha256};
}

// Reduces the file to its size and separate digests of head and body, the form old_side and
// new_side give, so that the results compare directly.
Result<RolloutSide> read_rollout_side(const fs::path& path) {
    const RolloutParts parts = TRY(read_rollout_parts(path));
    return RolloutSide{parts.size, sha256_hex(parts.head), parts.body_sha256};
}

// Built from the staged data alone, without reading a file.
RolloutSide old_side(const StagedRollout& staged) {
    return {staged.rewrite.size, sha256_hex(staged.rewrite.old_head), staged.old_body_sha256};
}

Result<RolloutSide> new_side(const StagedRollout& staged) {
    return RolloutSide{TRY(translate_offset(staged.rewrite, staged.rewrite.size)), sha256_hex(staged.rewrite.new_head),
                       staged.new_body_sha256};
}

}  // namespace kavex::migrate
