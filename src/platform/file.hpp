#pragma once
// POSIX file calls behind the atomic writer, the checked reads and the lock
// files. Failures come back as std::error_code in the system category (errno).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

namespace kavex::platform {

// An open file descriptor, closed when the value goes away.
class File {
public:
    File() noexcept = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // Closes now and reports the failure that close(2) gives.
    std::error_code close() noexcept;

private:
    int fd_ = -1;
};

enum class FileKind : std::uint8_t { regular, directory, symlink, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    unsigned mode = 0;  // permission bits (07777)
    std::int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970 UTC
    std::int64_t ctime_ns = 0;  // last change of the bytes or the metadata (never set back by hand)
    std::uint64_t links = 1;  // hard links to the file
    unsigned owner = 0;       // the owning user id
    std::uint64_t device = 0;  // with `inode`, which file this is
    std::uint64_t inode = 0;
};

// Which file this is, whatever it holds: "<device>:<inode high 32 bits>:<inode
// low 32 bits>" (the shape of a volume serial and a file index elsewhere).
std::string identity_text(const FileInfo& info);

// Metadata of the path itself (lstat) or of what it points to (stat).
std::expected<FileInfo, std::error_code> stat_nofollow(const std::filesystem::path& p) noexcept;
std::expected<FileInfo, std::error_code> stat_follow(const std::filesystem::path& p) noexcept;
std::expected<FileInfo, std::error_code> stat_open(const File& f) noexcept;
// Metadata of `name` inside an open folder, not following a final link: a
// walk over many entries looks up one name each instead of the whole path.
std::expected<FileInfo, std::error_code> stat_at_nofollow(const File& dir, const char* name) noexcept;

// Creates a new file for writing; fails with EEXIST when anything is at the path.
std::expected<File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) noexcept;
// Writes everything, repeating interrupted and partial writes; a write that takes no byte is EIO.
std::error_code write_all(const File& f, std::string_view data) noexcept;
std::error_code sync(const File& f) noexcept;
// Asks the device to start taking the file's written bytes without waiting:
// a later sync() then finds them on their way. No durability of its own.
std::error_code start_writeback(const File& f) noexcept;
std::error_code set_mode(const File& f, unsigned mode) noexcept;
// rename(2): replaces an existing target.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// Renames only when nothing is at `to` (EEXIST otherwise), in one step.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// link(2): a second name for the file at `from` (never through a final link of
// `from`); EEXIST when anything is at `to`, EPERM or ENOTSUP where the file
// system keeps no hard links.
std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// unlink(2): a file or link, never a folder.
std::error_code remove_file(const std::filesystem::path& p) noexcept;
// Flushes a folder's entries (a rename inside it) to the device.
std::error_code sync_dir(const std::filesystem::path& dir) noexcept;
// Creates one new folder (its parent must exist); EEXIST when anything is at the path.
std::error_code create_dir(const std::filesystem::path& dir, unsigned mode) noexcept;
// Creates the folder and its missing ancestors with the given mode; existing folders are left as they are.
std::error_code create_dirs(const std::filesystem::path& dir, unsigned mode) noexcept;

// Opens for reading without blocking on a FIFO or device (O_NONBLOCK), optionally
// refusing a final symbolic link (O_NOFOLLOW gives ELOOP).
std::expected<File, std::error_code> open_read(const std::filesystem::path& p, bool nofollow) noexcept;
// Cuts or extends the file to `size` bytes (ftruncate).
std::error_code set_length(const File& f, std::uint64_t size) noexcept;
// A shared or exclusive lock over the whole file on this open description
// (flock: a second open in the same process conflicts as another process
// would), taken without waiting; held until the descriptor closes. Another
// holder gives std::errc::resource_unavailable_try_again (see lock_busy).
// Advisory only: a writer that takes no lock is not stopped.
std::error_code try_lock_whole_file(const File& f, bool exclusive) noexcept;
// One read(2) of at most `size` bytes, repeating an interrupted one; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(const File& f, char* buffer, std::size_t size) noexcept;
// Moves the read position to `offset` bytes from the start.
std::error_code seek_to(const File& f, std::uint64_t offset) noexcept;
// Appends `length` bytes of `from`, starting at `offset`, at the write
// position of `to`, inside the kernel where it can (copy_file_range), by
// reads and writes where it cannot. A source that ends early is EIO.
std::error_code copy_range(const File& from, std::uint64_t offset, std::uint64_t length, const File& to) noexcept;
// Reads until the end or until `limit` bytes arrived, repeating interrupted reads.
std::expected<std::string, std::error_code> read_to_end_limited(const File& f, std::uint64_t limit) noexcept;

// Opens a folder without following a final link (a link or a non-folder
// fails with ELOOP or ENOTDIR); `parent` open: `name` is looked up in it.
std::expected<File, std::error_code> open_directory(const std::filesystem::path& p) noexcept;
std::expected<File, std::error_code> open_directory_at(const File& parent, const std::string& name) noexcept;
// Creates one folder inside an open one (not its parents); EEXIST when anything has the name.
std::error_code make_directory_at(const File& parent, const std::string& name, unsigned mode) noexcept;
// Opens an existing file for reading and writing, never through a final link, never blocking.
std::expected<File, std::error_code> open_read_write(const std::filesystem::path& p) noexcept;
// Writes the bytes over the file from its start in one write, cuts the file
// to their length and flushes it to the device.
std::error_code overwrite_all(const File& f, std::string_view data) noexcept;

// An exclusive lock on a lock file, held until the value goes away (flock, so two
// opens in one process conflict like two processes).
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(File f) noexcept : file_(std::move(f)) {}
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    [[nodiscard]] bool held() const noexcept { return file_.is_open(); }
    void release() noexcept { file_ = File(); }

private:
    File file_;
};

// Opens (creating 0600 when missing, never through a final link) and locks without
// waiting. Another holder gives std::errc::resource_unavailable_try_again (see lock_busy).
std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path& lock_file) noexcept;
bool lock_busy(const std::error_code& ec) noexcept;

int process_id() noexcept;
// Whether a process with this id runs now (of any user).
bool process_exists(int pid) noexcept;
// When the process with this id started, in clock ticks since the machine
// booted: together with the id it names one process, never a later one that
// got the same id. None when no such process runs or its start cannot be read.
std::optional<std::uint64_t> process_start_ticks(int pid) noexcept;
// Takes group and other access off a folder (never through a link); a folder
// that has none is left untouched.
std::error_code restrict_to_owner(const std::filesystem::path& dir) noexcept;

// The absolute path without links, "." or ".." (realpath); the path must exist.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& p) noexcept;

// Whether nobody but `owner` and root can change what the path names: the
// path and every folder above it exist, none is a link, each belongs to
// `owner` or root and none is writable by anyone else, unless it is a sticky
// folder (where others cannot move or delete what is not theirs).
bool changeable_only_by(const std::filesystem::path& p, unsigned owner) noexcept;

// A new folder (mode 0700, of this process's user) inside `parent`, named
// `prefix` and six random characters; it goes, with what it holds, when the
// value goes.
class PrivateDir {
public:
    static std::expected<PrivateDir, std::error_code> create(const std::filesystem::path& parent,
                                                             std::string_view prefix) noexcept;
    PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateDir& operator=(PrivateDir&&) = delete;
    PrivateDir(const PrivateDir&) = delete;
    ~PrivateDir();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // The folder stays; removing it is the caller's from now on.
    [[nodiscard]] std::filesystem::path release() noexcept { return std::exchange(path_, {}); }

private:
    explicit PrivateDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace kavex::platform
