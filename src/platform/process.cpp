/*
 * Runs child programs in process groups of their own, either captured and bounded in time and
 * output or started and left to the caller. Both roads go through one spawn routine that checks
 * the command, finds the program, and prepares streams, environment, signals and group before
 * starting it. The captured road then loops over output size, child state and elapsed time, and
 * kills the group before it returns. Two process-wide atomics are shared state: the owner whose
 * programs may start, and the socket to a watchdog that kills reported groups once this process is
 * gone. Set both before starting the children they should cover.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/system_error.hpp"

extern char** environ;

namespace kavex::platform {

namespace {

// Bounds how late an oversized stream or an expired time limit is noticed. The end of the child is
// noticed sooner where a pidfd is available.
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr int kCaptureNameTries = 8;

class ProcessCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "process"; }
    std::string message(int c) const override {
        switch (static_cast<ProcessErrc>(c)) {
            case ProcessErrc::timed_out: return "command timed out";
            case ProcessErrc::output_limit: return "command output exceeded the safety limit";
            case ProcessErrc::program_not_found: return "program not found";
            case ProcessErrc::invalid_argument_nul: return "argument contains a NUL character";
            case ProcessErrc::untrusted_program: return "program lies where others can change it";
        }
        return "process failure";
    }
    // Lets callers compare with the portable std::errc values, so a timeout here equals
    // std::errc::timed_out just as a system one does. output_limit has no portable counterpart and
    // falls to the default, where it equals only itself.
    std::error_condition default_error_condition(int c) const noexcept override {
        switch (static_cast<ProcessErrc>(c)) {
            case ProcessErrc::timed_out: return std::errc::timed_out;
            case ProcessErrc::program_not_found: return std::errc::no_such_file_or_directory;
            case ProcessErrc::invalid_argument_nul: return std::errc::invalid_argument;
            case ProcessErrc::untrusted_program: return std::errc::permission_denied;
            default: return {c, *this};
        }
    }
};

// The loop runs while start <= size, so a trailing colon is one more, empty, part and substr stays
// in range. "/a::/b:" gives "/a", skips the empty part at 3, gives "/b", then skips the empty part
// at 7 and stops. In a PATH an empty entry would mean the current folder, which is why it is
// dropped.
std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t cut = list.find(':', start);
        std::string_view part = list.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (!part.empty()) out.emplace_back(part);
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return out;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    // Folders usually carry execute bits too, so access alone would accept a folder that has the
    // program's name.
    return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The PATH the child will receive, when the command decides it.
std::optional<std::string> child_path(const ChildCommand& c) {
    auto it = c.environment.find("PATH");
    if (it != c.environment.end()) return it->second;  // a removal means an empty PATH
    if (c.clear_environment) return std::string();
    return std::nullopt;
}

std::vector<std::string> build_environment(const ChildCommand& c) {
    std::vector<std::string> out;
    if (!c.clear_environment) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            std::size_t eq = entry.find('=');
            std::string name(entry.substr(0, eq));
            // A name the command mentions is left out here whether it is set or removed, so it
            // can't appear twice. With PATH=/bin inherited, a value of /opt leaves one entry,
            // PATH=/opt, and a none value leaves no PATH at all.
            if (c.environment.contains(name)) continue;
            out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : c.environment)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Ends the whole group (the stand-in for terminating the job), then the child,
// and reaps it. Failures are ignored: the child may have ended already.
void end_group_and_reap(pid_t pid) {
    (void)::killpg(pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    // SIGKILL can't be caught or ignored, so this blocking wait ends without the child's
    // cooperation. Callers must not have reaped the child before: its id is then still reserved,
    // and the signals above can't reach a stranger that took it over.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::uint64_t current_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;  // unreadable at this poll: ignored
    return static_cast<std::uint64_t>(st.st_size);
}

std::string read_capture(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        // The child writes through a duplicate of this descriptor, which shares its file offset,
        // so a plain read would begin where the child stopped writing. Reading at explicit
        // positions from 0 avoids that and needs no seek.
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string();  // unreadable counts as empty
        // The file became shorter than fstat reported; the resize below trims the buffer to the
        // bytes really read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The two capture files of one run; removed when the value goes away.
class Captures {
public:
    Captures() = default;
    Captures(const Captures&) = delete;
    Captures& operator=(const Captures&) = delete;
    ~Captures() {
        for (int i = 0; i < 2; ++i) {
            if (fd_[i] >= 0) ::close(fd_[i]);
            // A path is recorded only after this object created the file exclusively, so a file
            // that belongs to another run is never removed here.
            if (!path_[i].empty()) (void)::unlink(path_[i].c_str());
        }
    }

    // Both files carry the same clock value, so they are made as a pair: when the second can't be
    // created, the first is dropped before the next try. Only a name collision is retried, at most
    // kCaptureNameTries times, after which file_exists is returned; other errors return at once.
    std::error_code create(const std::filesystem::path& folder) {
        std::error_code ec;
        for (int attempt = 0; attempt < kCaptureNameTries; ++attempt) {
            std::int64_t now = wall_clock_ns();
            if (now < 0) now = 0;
            ec = open_one(0, capture_path(folder, ::getpid(), now, false));
            if (!ec) ec = open_one(1, capture_path(folder, ::getpid(), now, true));
            if (!ec) return {};
            drop();
            // Two runs in one clock tick share names; the later one takes the next tick.
            if (ec != std::errc::file_exists) return ec;
        }
        return ec;
    }

    [[nodiscard]] int out() const { return fd_[0]; }
    [[nodiscard]] int err() const { return fd_[1]; }

private:
    std::error_code open_one(int i, const std::filesystem::path& p) {
        // O_EXCL refuses a name that exists already, a symbolic link included, so output never
        // lands in a file someone else prepared. Close-on-exec keeps the descriptor out of other
        // children; the copy made for the child's own stream does not inherit that flag.
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return last_error();
        fd_[i] = fd;
        path_[i] = p;
        return {};
    }
    void drop() {
        for (int i = 0; i < 2; ++i) {
            if (fd_[i] >= 0) ::close(fd_[i]);
            if (!path_[i].empty()) (void)::unlink(path_[i].c_str());
            fd_[i] = -1;
            path_[i].clear();
        }
    }

    int fd_[2] = {-1, -1};
    std::filesystem::path path_[2];
};

// Ties the two spawn objects to the scope, since spawn has several early returns after they are
// initialised.
struct SpawnGuard {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnGuard() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnGuard() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
};

// Adds the action that sets up one stream, with target being 0, 1 or 2. These calls return the
// error number instead of setting errno, hence last_error(rc). For inherit nothing is added, and
// the child keeps the descriptor it gets from this process.
std::error_code add_stdio(posix_spawn_file_actions_t* fa, const Stdio& s, int target) {
    int rc = 0;
    switch (s.kind) {
        case StdioKind::inherit: break;
        // A pipe nobody writes to reads as the end of input: the null device does the same.
        case StdioKind::pipe:
        case StdioKind::null_device:
            rc = posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case StdioKind::file: rc = posix_spawn_file_actions_adddup2(fa, s.fd, target); break;
    }
    return rc ? last_error(rc) : std::error_code();
}

// The owner of start_only_protected_programs; -1 while any program may start.
std::atomic<int> protected_owner{-1};

std::expected<pid_t, std::error_code> spawn(const ChildCommand& c, const Stdio& out, const Stdio& err) {
    // The system takes C strings, so a NUL would silently cut an argument short. An equals sign in
    // a variable name would move the split: name "A=B" with value "c" becomes "A=B=c", which the
    // child reads as A holding "B=c". Both are refused before anything starts.
    if (has_nul(c.program.native())) return std::unexpected(make_error_code(ProcessErrc::invalid_argument_nul));
    for (const auto& a : c.arguments)
        if (has_nul(a)) return std::unexpected(make_error_code(ProcessErrc::invalid_argument_nul));
    for (const auto& [name, value] : c.environment)
        if (has_nul(name) || name.find('=') != std::string::npos || (value && has_nul(*value)))
            return std::unexpected(make_error_code(ProcessErrc::invalid_argument_nul));

    auto program = resolve_program(c);
    if (!program) return std::unexpected(program.error());
    // Root is user 0, a valid owner, so the test is >= 0 and only a negative value means no
    // restriction. The canonical path replaces the resolved one before the check, and the same
    // value is handed to posix_spawn below.
    if (const int owner = protected_owner.load(); owner >= 0) {
        program = canonical_path(*program);
        if (!program) return std::unexpected(program.error());
        if (!changeable_only_by(*program, static_cast<unsigned>(owner)))
            return std::unexpected(make_error_code(ProcessErrc::untrusted_program));
    }

    std::vector<std::string> args;
    // The child sees the name as the command gave it, for instance "node", while posix_spawn gets
    // the resolved path and does no PATH search of its own.
    args.push_back(c.program.native());
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    // Pointers are taken only once args is complete. A later push_back could move the strings and
    // leave dangling pointers, so add arguments above this point; env and envp follow the same
    // rule. Both arrays must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = build_environment(c);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnGuard g;
    if (auto ec = add_stdio(&g.actions, c.standard_input, 0)) return std::unexpected(ec);
    if (auto ec = add_stdio(&g.actions, out, 1)) return std::unexpected(ec);
    if (auto ec = add_stdio(&g.actions, err, 2)) return std::unexpected(ec);
    // File actions run in the child before the program is executed, so a relative program path
    // that contains a slash is looked up from this folder.
    if (c.working_folder) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&g.actions, c.working_folder->c_str()))
            return std::unexpected(last_error(rc));
    }
    // Actions run in the order they were added, so this must stay last: the files duplicated onto
    // 0, 1 and 2 normally have numbers from 3 up and would be closed before they were copied.
    posix_spawn_file_actions_addclosefrom_np(&g.actions, 3);

    // A group of its own: ending the group ends what the child started.
    sigset_t none;
    // Blocked and ignored signals survive an exec. The empty mask and the default actions stop the
    // child from inheriting what this process or the calling thread has blocked or ignored.
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Group 0 means a new group whose id is the child's own pid, which is what lets the rest of
    // the code call killpg with that pid. The attributes set here take effect only through the
    // matching flags below.
    posix_spawnattr_setpgroup(&g.attr, 0);
    posix_spawnattr_setsigmask(&g.attr, &none);
    posix_spawnattr_setsigdefault(&g.attr, &all);
    posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program->c_str(), &g.actions, &g.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(last_error(rc));
    return pid;
}

// A descriptor that becomes readable when the child ends, so that a wait
// between polls ends early; -1 where the kernel has none (then plain sleeps).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

// Sleeps one polling period, or less when the child ends meanwhile.
void wait_one_period(int pidfd) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(kPollPeriod.count()));
        // Zero is a full period passed, above zero the child has ended, and an interrupted wait
        // just makes the caller look again early. Other failures fall through to the sleep, so the
        // caller's loop can't spin.
        if (rc >= 0 || errno == EINTR) return;
    }
    std::this_thread::sleep_for(kPollPeriod);
}

// The kill-on-close job of this process, when it has one: the socket to its
// watchdog, which is told of each child group as it starts and as it ends.
std::atomic<int> job_socket{-1};

// The sign carries the meaning: 4321 reports that group 4321 started, -4321 that it ended. Without
// a job nothing is sent. MSG_NOSIGNAL matters because writing to a watchdog that is gone would
// otherwise raise SIGPIPE, which by default ends this process.
void tell_job(std::int32_t message) {
    int fd = job_socket.load();
    if (fd < 0) return;
    // Four bytes go in one piece; a watchdog that is gone is no reason to fail.
    (void)::send(fd, &message, sizeof message, MSG_NOSIGNAL);
}

// A child group of the runner, known to the job from its start to its end.
class JobMember {
public:
    explicit JobMember(pid_t pid) : pid_(pid) { tell_job(static_cast<std::int32_t>(pid)); }
    ~JobMember() { tell_job(-static_cast<std::int32_t>(pid_)); }
    // A copy would report the end of the group a second time, possibly while the original is still
    // running.
    JobMember(const JobMember&) = delete;
    JobMember& operator=(const JobMember&) = delete;

private:
    pid_t pid_;
};

// The watchdog: keeps the live groups it is told of and, once its socket
// reaches its end (the job's process is gone, however it ended), kills them.
// Runs in a freshly forked child: only calls that are safe there.
[[noreturn]] void run_watchdog(int fd) {
    constexpr int kMaxGroups = 1024;
    // Fixed storage, because allocating after a fork in a threaded process can deadlock on a lock
    // another thread held.
    static std::int32_t groups[kMaxGroups];
    int count = 0;
    std::int32_t message = 0;
    std::size_t got = 0;
    while (true) {
        ssize_t n = ::read(fd, reinterpret_cast<char*>(&message) + got, sizeof message - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A stream socket keeps no message borders, so a number may arrive in pieces. With 3 bytes
        // read, got is 3 and the next read asks for the 1 that is left; the message is used only
        // at 4.
        got += static_cast<std::size_t>(n);
        if (got < sizeof message) continue;
        got = 0;
        if (message > 0) {
            if (count < kMaxGroups) groups[count++] = message;
        } else {
            for (int i = 0; i < count; ++i)
                if (groups[i] == -message) {
                    // Fills the gap with the last entry, as order doesn't matter: removing 10 from
                    // {10, 20, 30} leaves {30, 20}. An end report for an unknown group matches
                    // nothing and is ignored.
                    groups[i] = groups[--count];
                    break;
                }
        }
    }
    // Reached at the end of the socket or on a read error. The negative id addresses the whole
    // group, not only its first process.
    for (int i = 0; i < count; ++i) (void)::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

// Turns a wait status into the shell's convention: exit(3) gives 3, and a child ended by SIGKILL,
// signal 9, gives 137. A program that itself exits with 137 looks the same.
std::uint32_t exit_code(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1;
}

}  // namespace

const std::error_category& process_category() noexcept {
    // Error categories are compared by address, so one object must serve every error code.
    static const ProcessCategory category;
    return category;
}

std::error_code make_error_code(ProcessErrc e) noexcept { return {static_cast<int>(e), process_category()}; }

ChildCommand& ChildCommand::replace_env(const std::map<std::string, std::string>& values) {
    // Drops what earlier set_env and remove_env calls recorded; such calls made afterwards still
    // apply on top of the new values.
    clear_environment = true;
    environment.clear();
    for (const auto& [k, v] : values) environment[k] = v;
    return *this;
}

std::optional<std::string> program_extension(const std::filesystem::path& program) {
    std::string name = program.filename().native();
    // ".." needs its own test, because its last dot is at position 1 and would pass the check for
    // a leading dot. "setup.tar.gz" gives "gz", ".profile" gives none, and "name." gives an empty
    // extension, which is not the same as none.
    if (name.empty() || name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

ChildCommand new_hidden_command(const std::filesystem::path& program) {
    ChildCommand c;
    auto ext = program_extension(program);
    // The length test comes first because strncasecmp looks at three characters only and would
    // also accept "ps1x". The script path travels as one argument of its own, so spaces in it need
    // no quoting.
    if (ext && ext->size() == 3 && ::strncasecmp(ext->data(), "ps1", 3) == 0) {
        c.program = "powershell.exe";
        c.arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", program.native()};
    } else {
        c.program = program;
    }
    c.creation_flags = kCreateNoWindow;
    return c;
}

std::expected<std::filesystem::path, std::error_code> resolve_program(const ChildCommand& command) {
    const std::string& name = command.program.native();
    if (name.empty()) return std::unexpected(make_error_code(ProcessErrc::program_not_found));
    // Not checked for existence here; a missing file shows up later as the error of the spawn
    // itself.
    if (name.find('/') != std::string::npos) return command.program;

    std::vector<std::string> folders;
    if (auto p = child_path(command)) folders = split_path_list(*p);
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) folders.push_back(self.parent_path().native());
    if (const char* own = std::getenv("PATH")) {
        auto more = split_path_list(own);
        folders.insert(folders.end(), more.begin(), more.end());
    }
    // The first match wins, so the command's own PATH outranks the executable's folder, and that
    // outranks this process's PATH. Folders listed twice cost only a repeated look.
    for (const auto& folder : folders) {
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::unexpected(make_error_code(ProcessErrc::program_not_found));
}

std::filesystem::path capture_path(const std::filesystem::path& folder, int pid, std::int64_t wall_ns,
                                   bool standard_error) {
    // A minus sign would add a second dash to the name, and clear_orphan_captures, which reads the
    // name back, would no longer recognise the file. Keep the two in step when the layout changes.
    if (wall_ns < 0) wall_ns = 0;
    return folder / ("kavex-codex-" + std::to_string(pid) + "-" + std::to_string(wall_ns) +
                     (standard_error ? ".err" : ".out"));
}

std::size_t clear_orphan_captures(const std::filesystem::path& folder) {
    constexpr std::string_view prefix = "kavex-codex-";
    std::size_t removed = 0;
    std::error_code ec;
    // The error_code forms don't throw; a folder that can't be opened yields 0, and a failure
    // midway ends the loop with the count so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string_view rest = name;
        if (!rest.starts_with(prefix)) continue;
        rest.remove_prefix(prefix.size());
        if (!rest.ends_with(".out") && !rest.ends_with(".err")) continue;
        // Both endings are four characters long. "kavex-codex-812-1700.err" is by now "812-1700",
        // which splits into pid 812 and stamp 1700.
        rest.remove_suffix(4);
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
        const std::string_view pid_text = rest.substr(0, dash), stamp = rest.substr(dash + 1);
        auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
        // Nine digits are at most 999999999, which fits a 32-bit pid, so neither the conversion
        // nor the cast can overflow.
        if (!digits(pid_text) || !digits(stamp) || pid_text.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
        // Pid 0 would make the kill below probe our own group instead of one process. Our own pid
        // is skipped because a run on another thread may have its captures open.
        if (pid <= 0 || pid == ::getpid()) continue;
        // A pid that runs again may be a later process of ours with its captures open: only a gone one's go.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // lstat judges a symbolic link itself and not its target, so a link is skipped like
        // anything else that isn't a regular file.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::filesystem::path temp_folder() {
    const char* t = std::getenv("TMPDIR");
    if (t && t[0] == '/') return t;
    return "/tmp";
}

std::expected<CommandOutput, std::error_code> run_command_with_limits(const ChildCommand& command,
                                                                      std::chrono::nanoseconds time_limit) {
    // Declared first and so destroyed last: on every return the files are closed and removed only
    // after the job has been told that the group ended.
    Captures captures;
    if (auto ec = captures.create(temp_folder())) return std::unexpected(ec);

    auto spawned = spawn(command, Stdio{StdioKind::file, captures.out()}, Stdio{StdioKind::file, captures.err()});
    if (!spawned) return std::unexpected(spawned.error());
    pid_t pid = *spawned;
    JobMember member(pid);

    // The steady clock keeps the limit unaffected by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    int pidfd = open_pidfd(pid);
    struct PidfdCloser {
        int fd;
        ~PidfdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } pidfd_closer{pidfd};
    // Either stream alone can exceed the cap. Exactly 8388608 bytes pass, one more does not.
    auto over_cap = [&] { return current_size(captures.out()) > kCaptureCap || current_size(captures.err()) > kCaptureCap; };
    while (true) {
        if (over_cap()) {
            end_group_and_reap(pid);
            return std::unexpected(make_error_code(ProcessErrc::output_limit));
        }
        // Looks without reaping, so the child's id stays reserved while its group is ended.
        siginfo_t info{};
        // With WNOHANG the call also succeeds while the child is still running, and si_pid then
        // stays 0. That is why info is zeroed on each pass and its pid compared below.
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            auto ec = last_error();
            end_group_and_reap(pid);
            return std::unexpected(ec);
        }
        if (info.si_pid == pid) {
            // Whatever the child left running ends with it, as a closed job would end it.
            (void)::killpg(pid, SIGKILL);
            int status = 0;
            pid_t got;
            while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (got < 0) return std::unexpected(last_error());
            // Output written between the last look and the end counts too.
            if (over_cap()) return std::unexpected(make_error_code(ProcessErrc::output_limit));
            return CommandOutput{exit_code(status), read_capture(captures.out()), read_capture(captures.err())};
        }
        // Tested after the look at the child, so one found ended is reported with its result even
        // if the limit has just passed. A limit of zero still allows that first look.
        if (std::chrono::steady_clock::now() - start >= time_limit) {
            end_group_and_reap(pid);
            return std::unexpected(make_error_code(ProcessErrc::timed_out));
        }
        wait_one_period(pidfd);
    }
}

}  // namespace kavex::platform

namespace kavex::platform {

void start_only_protected_programs(unsigned owner) { protected_owner.store(static_cast<int>(owner)); }

std::error_code assign_kill_on_close_job() {
    // A second call keeps the existing watchdog.
    if (job_socket.load() >= 0) return {};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return last_error();
    pid_t watchdog = ::fork();
    if (watchdog < 0) {
        auto ec = last_error();
        ::close(fds[0]);
        ::close(fds[1]);
        return ec;
    }
    if (watchdog == 0) {
        // Out of the job process's group and session, so that what ends the
        // job process (a group signal included) leaves the watchdog to act.
        (void)::setsid();
        // Otherwise the watchdog would hold this process's terminal or pipes open, and a reader
        // waiting for their end would not see it while the watchdog lives.
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            (void)::dup2(null_fd, 0);
            (void)::dup2(null_fd, 1);
            (void)::dup2(null_fd, 2);
        }
        // The watchdog must not keep a copy of the job's end, or the socket would never reach its
        // end. With the pair at 3 and 4, dup2 replaces the copy of 3, and close_range then closes
        // 4 and whatever else was inherited.
        int keep = ::dup2(fds[1], 3);
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run or be written twice.
        if (keep < 0) ::_exit(1);
        ::close_range(4, ~0U, 0);
        run_watchdog(3);
    }
    ::close(fds[1]);
    // From here on tell_job reports groups; one already running was not announced and stays
    // unknown to the watchdog. The descriptor stays open for the life of the process, since its
    // closing is the signal to kill.
    job_socket.store(fds[0]);
    return {};
}

std::error_code watch_process_end(int pid, std::function<void()> on_end) {
    // Zero and negative ids address groups of processes in kill, so they are refused before the
    // fallback could use one.
    if (pid <= 0) return last_error(ESRCH);
    // A pidfd stays bound to this one process, so a later process that gets the same number can't
    // be mistaken for it.
    int pidfd = open_pidfd(static_cast<pid_t>(pid));
    if (pidfd < 0) {
        // Without pidfds: a process that cannot be signalled for want of rights still runs.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return last_error(ESRCH);
        std::thread([pid, on_end = std::move(on_end)] {
            while (!(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            on_end();
        }).detach();
        return {};
    }
    // The thread is detached and nothing joins it, so whatever on_end uses must still be valid
    // when the process ends. It must also hold a callable: an empty function would throw on this
    // thread and terminate the program.
    std::thread([pidfd, on_end = std::move(on_end)] {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        on_end();
    }).detach();
    return {};
}

std::expected<int, std::error_code> start_process(const ChildCommand& command) {
    // The streams are the command's own here, while run_command_with_limits puts its capture files
    // in their place.
    auto spawned = spawn(command, command.standard_output, command.standard_error);
    if (!spawned) return std::unexpected(spawned.error());
    return static_cast<int>(*spawned);
}

std::optional<std::uint32_t> try_reap(int pid) {
    int status = 0;
    pid_t got;
    // WNOHANG returns 0 while the child runs, which ends up as none below. The code is handed out
    // once: after a successful reap, a further call for the same child gives 255.
    while ((got = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<pid_t>(pid)) return exit_code(status);
    if (got < 0) return 255;  // not ours, or gone already: nothing to wait for
    return std::nullopt;
}

// The thread blocks until the child ends and discards its status. Don't combine it with try_reap
// for the same child, as whichever waits first takes the exit code.
void reap_in_background(int pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace kavex::platform
