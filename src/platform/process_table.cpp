#include "platform/process_table.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fstream>
#include <iterator>

namespace kavex::platform {

namespace {

std::optional<std::uint32_t> pid_of(const std::string& name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    std::uint32_t pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return pid;
}

std::string read_small(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char buffer[4096];
    while (in && out.size() < 65536) {
        in.read(buffer, sizeof buffer);
        out.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return out;
}

std::optional<std::filesystem::path> executable_of(const std::filesystem::path& dir) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink((dir / "exe").c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // A replaced or removed executable is still the program that runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return std::filesystem::path(std::move(target));
}

// "PPid:" and the first (real) id of "Uid:" in the status file.
void read_status(const std::filesystem::path& dir, ProcessEntry& entry) {
    const std::string status = read_small(dir / "status");
    auto number_after = [](std::string_view rest) -> std::optional<std::uint32_t> {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || end == rest.data()) return std::nullopt;
        return value;
    };
    std::string_view text = status;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.starts_with("PPid:")) entry.parent = number_after(line.substr(5));
        else if (line.starts_with("Uid:")) entry.user = number_after(line.substr(4));
    }
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

KillOutcome kill_process_if(std::uint32_t pid, const std::filesystem::path& executable, std::uint32_t user,
                            const std::filesystem::path& proc_root) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return errno == ESRCH ? KillOutcome::gone : KillOutcome::refused;
    // Read after the handle exists: what it names cannot change any more.
    const auto dir = proc_root / std::to_string(pid);
    ProcessEntry now{pid, {}, executable_of(dir)};
    read_status(dir, now);
    KillOutcome outcome = KillOutcome::gone;
    if (now.executable == executable && now.user == user) {
        if (::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0u) == 0)
            outcome = KillOutcome::killed;
        else if (errno != ESRCH)
            outcome = KillOutcome::refused;
    }
    ::close(static_cast<int>(fd));
    return outcome;
}

std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(const std::filesystem::path& proc_root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_root, ec);
    if (ec) return std::unexpected(ec);
    std::vector<ProcessEntry> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        auto pid = pid_of(it->path().filename().native());
        if (!pid) continue;
        const auto& dir = it->path();
        ProcessEntry entry{*pid, {}, executable_of(dir)};
        read_status(dir, entry);
        if (entry.executable) {
            entry.name = entry.executable->filename().native();
        } else {
            const std::string cmdline = read_small(dir / "cmdline");
            const std::string first = cmdline.substr(0, cmdline.find('\0'));
            if (!first.empty()) entry.name = std::filesystem::path(first).filename().native();
            if (entry.name.empty()) {
                std::string comm = read_small(dir / "comm");
                if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                entry.name = std::move(comm);
            }
        }
        // Gone meanwhile: nothing was readable.
        if (entry.name.empty() && !entry.executable) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace kavex::platform
