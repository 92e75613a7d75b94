#pragma once
// Atomic replacement of a file's whole content, and the reading of a file that
// may be missing. Every state file and client file is written through here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace kavex {

// The file calls under the atomic writer and the transaction. Tests replace one
// call at a time (a full disk, a rename that keeps failing, names that are taken)
// by deriving from this and installing it with ScopedFileOps.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode);
    virtual std::error_code write_all(const platform::File& f, std::string_view data);
    virtual std::error_code sync(const platform::File& f);
    // Cuts or extends an open file (an in-place rewrite of a client's file).
    virtual std::error_code set_length(const platform::File& f, std::uint64_t size);
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual std::error_code remove(const std::filesystem::path& p);
    virtual std::error_code sync_dir(const std::filesystem::path& dir);
    virtual void sleep(std::chrono::milliseconds d);
};

// The calls in force on this thread: the real ones unless a test installed others.
FileOps& file_ops();

class ScopedFileOps {
public:
    explicit ScopedFileOps(FileOps& ops);
    ~ScopedFileOps();
    ScopedFileOps(const ScopedFileOps&) = delete;
    ScopedFileOps& operator=(const ScopedFileOps&) = delete;

private:
    FileOps* previous_;
};

// Writes `content` to a new temporary file beside the target, flushes it to the
// device and renames it over the target (5 tries, 50..200 ms apart). The target
// holds either its old content or the new one, never a mixture.
//
// `owner_only`: the target is 0600 after the write, whether it existed (and
// how wide) or not: files that may hold secrets (vault, journals, backups,
// client files, which receive keys). Otherwise an existing target keeps its
// permission bits and a new one is 0666 less the umask. The temporary is 0600
// until its content is complete, so a write killed midway leaves nothing
// readable by others. Missing parent folders are created 0700.
Status atomic_write(const std::filesystem::path& target, std::string_view content, bool owner_only);
// As atomic_write; `before_rename` runs once the new content is on the device,
// right before the rename: a failure there abandons the write, leaves the
// target as it was and is returned. Lets a caller refuse a target that
// someone changed while the content was being written.
Status atomic_write_checked(const std::filesystem::path& target, std::string_view content, bool owner_only,
                            const std::function<Status()>& before_rename);

// As atomic_write, for content too large to hold whole: `produce` writes it
// through `put`, piece by piece; a failure of either abandons the write and is
// returned, the target as it was.
using PiecePut = std::function<Status(std::string_view piece)>;
using PieceProducer = std::function<Status(const PiecePut& put)>;
Status atomic_write_pieces(const std::filesystem::path& target, bool owner_only, const PieceProducer& produce);

// Atomic writes of many files in a row (a restore's): each one as atomic_write
// makes it, its content on the device before its rename, but in groups: the
// contents of a group's files are written and their flushes started, then
// they are waited for (a few at once), then the group's files take their
// targets' places in the order written; the folders' entries are flushed
// once each by finish(), and a folder is created and swept of dead writers'
// temporaries once, before the first file written into it. The folders
// created are flushed in their parents. A file is in its target's place only
// once a later write completes its group, or finish(); a failure, or the end
// of the object before, abandons the files not yet in place (their targets
// as they were).
class AtomicWrites {
public:
    AtomicWrites();
    ~AtomicWrites();
    AtomicWrites(const AtomicWrites&) = delete;
    AtomicWrites& operator=(const AtomicWrites&) = delete;
    Status write(const std::filesystem::path& target, std::string_view content, bool owner_only);
    // Puts the files still waiting in their places, then flushes every folder
    // written into or made; call it before anything relies on the renames
    // having reached the device.
    Status finish();

private:
    struct Staged;
    // The files a group holds open at most.
    static constexpr std::size_t kStagedFiles = 64;
    // The threads that wait for a group's flushes.
    static constexpr std::size_t kFlushThreads = 4;
    Status place_staged();
    void discard_staged();
    void note_flush(const std::filesystem::path& folder);
    std::set<std::string> ready_;    // folders made ready for writing
    std::set<std::string> flushed_;  // folders already listed to flush
    std::vector<std::filesystem::path> to_flush_;
    std::vector<Staged> staged_;     // written, not yet in place
};

// Removes the temporaries of our atomic writes (".NAME.kavex-tmp-PID-...")
// left in `dir` by writers that no longer run: those of `target` only, or all
// when `target` is empty. atomic_write does this for its target before each
// write. Returns how many were removed; failures are skipped.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, const std::filesystem::path& target = {});
// The same in `dir` and every folder below it (links are not followed): the
// folders of copies a write may have been killed in. With `folders`, each
// folder it looked in is added there, `dir` first and each before those below it.
std::size_t remove_stale_temporaries_below(const std::filesystem::path& dir,
                                           std::vector<std::filesystem::path>* folders = nullptr);
// The same for the temporaries of every file in `dir` whose name begins with
// `name_prefix` (the timestamped copies of one file, say).
std::size_t remove_stale_temporaries_of_prefix(const std::filesystem::path& dir, std::string_view name_prefix);

// The whole file, or none when it does not exist. A folder or another
// non-regular file is an IO error (never read, never waited on). With a
// limit, at most limit + 1 bytes are read: a longer result shows a file above it.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path,
                                                      std::uint64_t limit = UINT64_MAX - 1);

// The whole file, which must exist (else the I/O error) and hold at most
// `limit` bytes: a larger one is CONFIG_AMBIGUOUS `too_large`, told by its
// size before any byte is read.
Result<std::string> read_file_within(const std::filesystem::path& path, std::uint64_t limit,
                                     std::string_view too_large);

// Deletes a file; a file that is already gone counts as success.
Status remove_file_if_exists(const std::filesystem::path& path);

// The final name as text: "file" when there is none or it is not UTF-8.
std::string file_name_text(const std::filesystem::path& path);

// Creates the folder and its missing ancestors 0700 (the data folder); an
// existing folder is left as it is.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kavex
