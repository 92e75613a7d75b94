/*
 * Wraps POSIX calls on files, folders, locks and processes, and turns a failing call's errno into
 * a std::error_code at once, before another call can change it. Descriptors handed to callers sit
 * in a File, which closes them on destruction; functions that take a File by reference only borrow
 * it. Writing, syncing, renaming and syncing the folder are separate steps, so a caller whose
 * replacement must survive a crash has to run them in that order. Locks belong to the open
 * descriptor and end with it.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system_error.hpp"

namespace kavex::platform {

namespace {

FileInfo info_of(const struct stat& st) noexcept {
    FileInfo info;
    if (S_ISREG(st.st_mode)) info.kind = FileKind::regular;
    else if (S_ISDIR(st.st_mode)) info.kind = FileKind::directory;
    else if (S_ISLNK(st.st_mode)) info.kind = FileKind::symlink;
    else info.kind = FileKind::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Drops the file type bits, which `kind` already holds: 0100644 becomes 0644. Setuid, setgid
    // and sticky bits stay.
    info.mode = static_cast<unsigned>(st.st_mode) & 07777u;
    // The cast comes before the multiplication so that it runs in 64 bits: 2 s and 5 ns give
    // 2'000'000'005.
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.owner = static_cast<unsigned>(st.st_uid);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

}  // namespace

// Closes the descriptor held so far, which would otherwise leak. The self check keeps an
// assignment to itself from closing the descriptor it should keep. A close failure is dropped
// here, so a caller that needs it calls close() first.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { (void)close(); }

std::error_code File::close() noexcept {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Forgotten before the call, so that neither a second close() nor the destructor can close the
    // same number after another open has been given it.
    fd_ = -1;
    // The descriptor is gone after close(2) even when it reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

// The inode is split into two decimal halves: device 5 with inode 0x1'0000'0002 gives "5:1:2".
std::string identity_text(const FileInfo& info) {
    return std::to_string(info.device) + ":" + std::to_string(info.inode >> 32) + ":" +
           std::to_string(info.inode & 0xFFFF'FFFFu);
}

std::expected<FileInfo, std::error_code> stat_nofollow(const std::filesystem::path& p) noexcept {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
    return info_of(st);
}

std::expected<FileInfo, std::error_code> stat_follow(const std::filesystem::path& p) noexcept {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(last_error());
    return info_of(st);
}

// Asks the descriptor and not a path, so a rename or replacement after the open cannot change
// which file is described.
std::expected<FileInfo, std::error_code> stat_open(const File& f) noexcept {
    struct stat st{};
    if (::fstat(f.fd(), &st) != 0) return std::unexpected(last_error());
    return info_of(st);
}

std::expected<FileInfo, std::error_code> stat_at_nofollow(const File& dir, const char* name) noexcept {
    struct stat st{};
    if (::fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    return info_of(st);
}

std::expected<File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) noexcept {
    // O_EXCL makes the existence check and the creation one step, so two processes cannot both
    // create the file. The umask still takes bits off `mode`; set_mode gives exact ones.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

// Writes at the descriptor's own position and moves it. After a partial write the loop goes on
// behind the accepted bytes: if 4 of 10 are taken, `p` moves by 4 and 6 are left. Empty data
// succeeds without a call.
std::error_code write_all(const File& f, std::string_view data) noexcept {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(f.fd(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A result of 0 sets no errno, so the code is given here; repeating the call could loop
        // forever.
        if (n == 0) return {EIO, std::system_category()};
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code sync(const File& f) noexcept {
    if (::fsync(f.fd()) != 0) return last_error();
    return {};
}

std::error_code start_writeback(const File& f) noexcept {
    // A length of 0 means up to the end of the file, so offset 0 covers all of it.
    if (::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return last_error();
    return {};
}

// Unlike the mode given at creation, this one is not cut by the umask.
std::error_code set_mode(const File& f, unsigned mode) noexcept {
    if (::fchmod(f.fd(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

// Both paths must be on one file system, otherwise the call fails with EXDEV. The new entry is
// sure to be on the device only after sync_dir on its folder.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return last_error();
    return {};
}

std::error_code remove_file(const std::filesystem::path& p) noexcept {
    if (::unlink(p.c_str()) != 0) return last_error();
    return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) noexcept {
    // The parent path of a bare name such as "a.txt" is empty and means the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    File f(fd);
    // EINVAL comes from file systems that cannot sync a folder and counts as success. The error is
    // taken before `f` closes the descriptor, so that close cannot disturb errno.
    if (::fsync(fd) != 0 && errno != EINVAL) return last_error();
    return {};
}

std::error_code create_dir(const std::filesystem::path& dir, unsigned mode) noexcept {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

// Works from the leaf up and creates on the way back. For "/a/b/c" with only "/a" present, the
// calls for "c" and "b" find nothing, the one for "/a" returns at once, then "b" and "c" are made
// in that order.
std::error_code create_dirs(const std::filesystem::path& dir, unsigned mode) noexcept {
    if (dir.empty()) return {};
    struct stat st{};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return {ENOTDIR, std::system_category()};
    }
    if (errno != ENOENT) return last_error();
    std::filesystem::path parent = dir.parent_path();
    // The root is its own parent and a relative path ends in an empty one; both must stop the
    // recursion.
    if (!parent.empty() && parent != dir) {
        if (auto ec = create_dirs(parent, mode)) return ec;
    }
    // Another process may have created the name since the stat above, so EEXIST is no failure.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return last_error();
    return {};
}

std::expected<File, std::error_code> open_read(const std::filesystem::path& p, bool nofollow) noexcept {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The open does not check the kind of file;
    // stat_open on the result tells it.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (nofollow) flags |= O_NOFOLLOW;
    int fd = ::open(p.c_str(), flags);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

// May give fewer bytes than asked before the end, so only 0 for a nonzero `size` means the end.
// Moves the read position.
std::expected<std::size_t, std::error_code> read_some(const File& f, char* buffer, std::size_t size) noexcept {
    for (;;) {
        ssize_t n = ::read(f.fd(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::error_code seek_to(const File& f, std::uint64_t offset) noexcept {
    // A larger value would turn negative in the cast to off_t.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::make_error_code(std::errc::invalid_argument);
    if (::lseek(f.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return {};
}

std::error_code copy_range(const File& from, std::uint64_t offset, std::uint64_t length, const File& to) noexcept {
    // Written as a subtraction because offset + length could wrap: 10 plus the largest 64-bit
    // value is 9, which would pass a check of the sum.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return std::make_error_code(std::errc::invalid_argument);
    // The source is read at `at`, not at its own position, which stays where it was. Both ways of
    // copying advance `at`, so the fallback resumes exactly where the kernel copy stopped.
    auto at = static_cast<off_t>(offset);
    bool in_kernel = true;
    char block[65536];
    while (length > 0) {
        // Asks for up to 1 GiB per kernel copy, or one block otherwise: 100000 bytes through the
        // buffer go as 65536 and then 34464.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, in_kernel ? 1u << 30 : sizeof block));
        ssize_t n = -1;
        if (in_kernel) {
            // The null output offset makes the kernel write at the position of `to` and move it,
            // just as write_all does, so the two ways can follow one another. The kernel moves
            // `at` itself.
            n = ::copy_file_range(from.fd(), &at, to.fd(), nullptr, want, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                          errno == EPERM || errno == EBADF)) {
                // This pair of files takes no copy inside the kernel (another
                // file system, an older kernel): what is left goes through here.
                in_kernel = false;
                // The failed call copied nothing, so `length` and `at` still describe what is
                // left.
                continue;
            }
        } else {
            n = ::pread(from.fd(), block, want, at);
            if (n > 0) {
                if (auto ec = write_all(to, std::string_view(block, static_cast<std::size_t>(n)))) return ec;
                at += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // The source ended before `length` bytes were copied; what was already written to `to`
        // stays there.
        if (n == 0) return {EIO, std::system_category()};
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// Starts at the current read position. A result of exactly `limit` bytes does not tell whether
// more followed.
std::expected<std::string, std::error_code> read_to_end_limited(const File& f, std::uint64_t limit) noexcept {
    try {
        std::string out;
        std::size_t cap = 8192;
        // A regular file is read into one buffer of its size and a page (to
        // see the end): no copies while growing, none left in freed memory.
        struct stat st {};
        // The size is only a hint for the buffer, and the loop still reads until the end. Files
        // that report size 0, as many under /proc do, start with a small buffer that grows. A
        // 10000-byte file under a larger limit reserves 14096 bytes: one read takes the data and
        // the next finds the end without growing.
        if (::fstat(f.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            out.reserve(static_cast<std::size_t>(
                std::min({static_cast<std::uint64_t>(st.st_size), limit, std::uint64_t{1} << 30}) + 4096));
        while (out.size() < limit) {
            const std::size_t room = out.capacity() - out.size();
            // Uses the free room if it is at least 4096 bytes and `cap` otherwise, but never asks
            // for more than the limit still allows.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.size(), room >= 4096 ? room : cap));
            const std::size_t old = out.size();
            // The read goes straight into the room, which is not filled with
            // zeros first: that would cost a pass over the whole file.
            ssize_t n = 0;
            // The returned value becomes the new length. On failure that is `old`, so the bytes
            // read before stay intact and an interrupted read can be repeated.
            out.resize_and_overwrite(old + want, [&](char* p, std::size_t) noexcept {
                n = ::read(f.fd(), p + old, want);
                return n < 0 ? old : old + static_cast<std::size_t>(n);
            });
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            if (n == 0) break;
            // Grows the request only after a full read, from 8 KiB by doubling up to 16 MiB, so
            // short inputs keep small buffers.
            if (static_cast<std::size_t>(n) == want && cap < (std::size_t{1} << 24)) cap *= 2;
        }
        return out;
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so an escaping bad_alloc would end the process.
        return std::unexpected(std::error_code(ENOMEM, std::system_category()));
    }
}

std::expected<File, std::error_code> open_directory(const std::filesystem::path& p) noexcept {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

// The lookup starts at the open folder, so renaming or replacing a folder above it cannot redirect
// it. O_NOFOLLOW covers only the last component, so `name` should be a single entry name.
std::expected<File, std::error_code> open_directory_at(const File& parent, const std::string& name) noexcept {
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

std::error_code make_directory_at(const File& parent, const std::string& name, unsigned mode) noexcept {
    if (::mkdirat(parent.fd(), name.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

// Without O_CREAT a missing file is ENOENT and is not created.
std::expected<File, std::error_code> open_read_write(const std::filesystem::path& p) noexcept {
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

// Bytes added by extending read as zero, and the descriptor's position does not move.
std::error_code set_length(const File& f, std::uint64_t size) noexcept {
    while (::ftruncate(f.fd(), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// A second call on the same File converts its lock. flock does this by dropping the old lock
// first, so a conversion that fails can leave the file unlocked.
std::error_code try_lock_whole_file(const File& f, bool exclusive) noexcept {
    while (::flock(f.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
        return last_error();
    }
    return {};
}

// Uses explicit offsets, so the descriptor's position neither matters nor moves.
std::error_code overwrite_all(const File& f, std::string_view data) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(f.fd(), data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {EIO, std::system_category()};
        done += static_cast<std::size_t>(n);
    }
    // Cuts off what a longer old content leaves behind: "ab" over "hello" reads "abllo" until the
    // cut to 2 bytes.
    if (::ftruncate(f.fd(), static_cast<off_t>(data.size())) != 0) return last_error();
    return sync(f);
}

std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path& lock_file) noexcept {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // Owns the descriptor from here, so the error returns below close it.
    File f(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::unexpected(last_error());
    }
    // Releasing the lock closes the file but leaves it on disk. Deleting it could let one process
    // lock a new file at the path while another still holds the old one.
    return FileLock(std::move(f));
}

bool lock_busy(const std::error_code& ec) noexcept {
    // Comparing with std::errc matches both generic codes, as the lock functions return, and
    // system ones made from errno.
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

int process_id() noexcept { return static_cast<int>(::getpid()); }

bool process_exists(int pid) noexcept {
    // kill(2) takes 0 and negative ids as process groups, not as one process.
    if (pid <= 0) return false;
    // Only "no such process" proves it gone; EPERM means it belongs to someone
    // else, and any other failure is a doubt that must not free its lock.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::optional<std::uint64_t> process_start_ticks(int pid) noexcept {
    if (pid <= 0) return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n;
    do {
        // Leaves one byte for the terminator that the string functions below need.
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The command name in parentheses may hold spaces and parentheses itself:
    // the fields are counted from its last ')', the start time being the 22nd.
    const char* at = std::strrchr(buf, ')');
    if (!at) return std::nullopt;
    ++at;
    // `at` stands just before field 3, the state. The 19 passes skip fields 3 to 21 and stop
    // before field 22.
    for (int field = 3; field < 22; ++field) {
        while (*at == ' ') ++at;
        while (*at && *at != ' ') ++at;
        if (!*at) return std::nullopt;
    }
    while (*at == ' ') ++at;
    std::uint64_t ticks = 0;
    const char* digits = at;
    for (; *at >= '0' && *at <= '9'; ++at) ticks = ticks * 10 + static_cast<std::uint64_t>(*at - '0');
    // The largest 19-digit number is below 2^64, so an accepted value cannot have wrapped; a
    // longer one is refused here after the loop.
    if (at == digits || at - digits > 19) return std::nullopt;
    return ticks;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
        return {};
    // Only a kernel or file system that does not know the flag leads on to the hard link. Other
    // failures, such as EEXIST for a taken name, go straight back.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#endif
    // A file system without the flag: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    (void)::unlink(from.c_str());
    return {};
}

std::error_code restrict_to_owner(const std::filesystem::path& dir) noexcept {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    // Returning before chmod also leaves the folder's change time alone.
    if ((st.st_mode & 077) == 0) return {};
    // Keeps the owner's and the special bits: 02755 becomes 02700.
    if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return last_error();
    return {};
}

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& p) noexcept {
    // With a null buffer realpath allocates the result, so each way out below has to free it.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return std::unexpected(last_error());
    std::filesystem::path out;
    try {
        // Copying into the path may allocate and throw, which must not leave this noexcept
        // function or leak `resolved`.
        out = resolved;
    } catch (...) {
        std::free(resolved);
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    std::free(resolved);
    return out;
}

// Walks from the path up to the root and stops at the first level that breaks a rule. For "/srv/x"
// it checks "/srv/x", "/srv" and "/". lstat at each level finds links that stat would pass
// through.
bool changeable_only_by(const std::filesystem::path& p, unsigned owner) noexcept {
    // The folders above a relative path are not in its text, so the walk could not check them.
    if (!p.is_absolute()) return false;
    std::filesystem::path at = p;
    while (true) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        if (st.st_uid != owner && st.st_uid != 0) return false;
        // A folder with mode 01777, as /tmp usually has, passes, while 0777 fails. The sticky bit
        // on anything but a folder does not count.
        const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) return false;
        // Tested after the checks, so the root itself is covered too.
        if (!at.has_relative_path()) return true;
        at = at.parent_path();
    }
}

std::expected<PrivateDir, std::error_code> PrivateDir::create(const std::filesystem::path& parent,
                                                               std::string_view prefix) noexcept {
    std::string pattern;
    try {
        pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    } catch (...) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    // mkdtemp writes the random characters over the six X in place, so `pattern` then holds the
    // real name.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
    return PrivateDir(std::filesystem::path(std::move(pattern)));
}

PrivateDir::~PrivateDir() {
    // An empty path means that the folder was released or moved to another value, which now
    // decides on its removal.
    if (path_.empty()) return;
    std::error_code ignored;
    // Links inside are removed, not followed. A destructor has no one to report to, so a failure
    // just leaves the rest behind.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kavex::platform
