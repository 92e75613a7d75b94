#include "platform/process_table.hpp"

#include <unistd.h>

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

}  // namespace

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
