/*
 * Reads variables from the running process and from the environment.d folders, and writes single
 * files into the user's folder. The store functions first ask store_folder for the location; the
 * readers of a whole store then list its "*.conf" files and parse them in order into one vector,
 * where a repeated name stays as several entries. Both writers fill a temporary file beside the
 * target and rename it into place, so a reader meets the old content or the new, not a
 * half-written file. Nothing is cached; the only shared state is the announcement counter.
 */
#include "platform/environment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/user.hpp"

extern char** environ;

namespace kavex::platform {
namespace {

namespace fs = std::filesystem;

// A relative XDG_CONFIG_HOME is passed over, and an unset or empty HOME falls back to the
// account's home folder. None means no absolute folder could be worked out; whether the folder
// exists is left to the callers.
std::optional<fs::path> store_folder(EnvironmentStore store) {
    if (store == EnvironmentStore::machine) return fs::path("/etc/environment.d");
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "environment.d";
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else home = account_home_dir();
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    return fs::path(*home) / ".config" / "environment.d";
}

// Stripping "\r" as well lets files with CRLF line ends parse like the others.
std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Appends to `out` without clearing it, so that one vector can gather several files. The line `
// NAME = "a b" ` yields NAME and `a b`: blanks around the name and value go first, then the
// quotes, so blanks inside the quotes survive.
std::error_code read_conf(const fs::path& file, std::vector<StoredVariable>& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::error_code(errno ? errno : EIO, std::generic_category());
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::make_error_code(std::errc::io_error);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trim_blank(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_blank(line.substr(0, eq));
        std::string_view value = trim_blank(line.substr(eq + 1));
        if (name.empty()) continue;
        // The size check keeps a lone quote character from being taken as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out.push_back({std::string(name), std::string(value)});
    }
    return {};
}

// The store's "*.conf" files in name order, or why they cannot be listed.
std::expected<std::vector<fs::path>, std::error_code> conf_files(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A failure to open the folder or to step through it ends the loop with `ec` set, which is
    // told apart from a normal end below it.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != ".conf") continue;
        std::error_code kind;
        if (it->is_regular_file(kind)) files.push_back(p);
        else if (kind) return std::unexpected(kind);
    }
    if (ec) return std::unexpected(ec);
    // Directory iteration has no promised order. All paths share one folder, so sorting them sorts
    // by name, and 90-kavex-path.conf comes before any 91-kavex file.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::vector<StoredVariable> process_environment() {
    std::vector<StoredVariable> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Searching from index 1 splits "=C:=x" into "=C:" and "x" instead of giving an empty
        // name.
        auto eq = entry.find('=', 1);  // a name may begin with "=" on some systems
        if (eq == std::string_view::npos) continue;
        out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
    }
    return out;
}


std::optional<std::vector<StoredVariable>> read_stored_environment(EnvironmentStore store) {
    auto folder = store_folder(store);
    if (!folder) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return std::nullopt;
    auto files = conf_files(*folder);
    if (!files) return std::nullopt;
    std::vector<StoredVariable> out;
    for (const auto& f : *files) (void)read_conf(f, out);  // a file that cannot be read adds nothing
    return out;
}

std::expected<std::optional<std::vector<StoredVariable>>, std::error_code> read_stored_environment_checked(
    EnvironmentStore store) {
    auto folder = store_folder(store);
    if (!folder) return std::nullopt;
    std::error_code ec;
    // A missing folder may set `ec` too, so the not_found type has to be tested before the error;
    // otherwise an absent store would be reported as a failure.
    const auto status = fs::status(*folder, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return std::unexpected(ec);
    if (status.type() != fs::file_type::directory) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    auto files = conf_files(*folder);
    if (!files) return std::unexpected(files.error());
    std::vector<StoredVariable> out;
    // The first file that fails discards what was gathered, so the caller never takes a partial
    // list for the whole store.
    for (const auto& f : *files)
        if (auto failed = read_conf(f, out)) return std::unexpected(failed);
    return out;
}

namespace {

constexpr std::string_view kPathTail = ":${PATH}";
std::atomic<std::uint64_t> announcements{0};

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_user_path_value() {
    auto folder = store_folder(EnvironmentStore::user);
    if (!folder) return std::optional<std::string>();
    std::ifstream in(*folder / kPathFile, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A file that is there but did not open is an error, not a missing value.
        if (fs::exists(*folder / kPathFile, ec)) return std::unexpected(std::make_error_code(std::errc::io_error));
        return std::optional<std::string>();
    }
    std::string line;
    // The first line starting with "PATH=" decides. "PATH=/a:/b:${PATH}" gives "/a:/b", while a
    // line without that tail gives its value whole.
    while (std::getline(in, line)) {
        std::string_view v = trim_blank(line);
        if (v.rfind("PATH=", 0) != 0) continue;
        v.remove_prefix(5);
        // This is how the writer stores an empty value. It has no leading colon, so the tail check
        // below would not match it.
        if (v == "${PATH}") return std::optional<std::string>(std::string());
        if (v.size() >= kPathTail.size() && v.substr(v.size() - kPathTail.size()) == kPathTail)
            v.remove_suffix(kPathTail.size());
        return std::optional<std::string>(std::string(v));
    }
    return std::optional<std::string>();
}

std::error_code write_user_path_value(std::string_view value) {
    // A line break would end the PATH line early and turn the rest into a line of its own.
    if (value.find_first_of("\n\r") != std::string_view::npos) return std::make_error_code(std::errc::invalid_argument);
    auto folder = store_folder(EnvironmentStore::user);
    if (!folder) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return ec;
    std::string text = "# Written by Kavex: its tools folder in front of the inherited search path.\nPATH=";
    text += value;
    // With an empty value the colon must go too, since an empty search-path entry stands for the
    // current directory.
    text += value.empty() ? "${PATH}" : kPathTail;
    text += "\n";
    const fs::path target = *folder / kPathFile;
    // Being in the same folder keeps the rename within one file system. The name ends in
    // ".tmp-<pid>", so conf_files does not pick up a leftover.
    const fs::path temp = *folder / (std::string(kPathFile) + ".tmp-" + std::to_string(::getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing brings a failed buffered write to light before the check; the enclosing block
        // then closes the file ahead of the rename.
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return std::make_error_code(std::errc::io_error);
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
    }
    return ec;
}

namespace {

bool variable_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// What the session manager and the reader above take as it is written.
bool literal_value(std::string_view value) {
    // The length is given because the set contains a NUL, which would otherwise cut it short after
    // "\r".
    if (value.find_first_of(std::string_view("\n\r\0$\\\"'`", 8)) != std::string_view::npos) return false;
    return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

// Call this right after the failing call, before another one can overwrite errno.
std::error_code last_errno() { return {errno, std::system_category()}; }

// Flushes the folder itself, so that a rename or removal in it lasts through a crash. EINVAL is
// let pass because some file systems cannot sync a folder.
std::error_code sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_errno();
    std::error_code ec;
    if (::fsync(fd) != 0 && errno != EINVAL) ec = last_errno();
    ::close(fd);
    return ec;
}

}  // namespace

// Returns success only once the change and its folder entry have been flushed. An error from the
// final folder sync comes after the rename, so the new value may already be in place then.
std::error_code write_user_variable(std::string_view name, const std::optional<std::string>& value) {
    if (!variable_name(name) || (value && !literal_value(*value)))
        return std::make_error_code(std::errc::invalid_argument);
    auto folder = store_folder(EnvironmentStore::user);
    if (!folder) return std::make_error_code(std::errc::no_such_file_or_directory);
    const fs::path target = *folder / ("91-kavex-" + std::string(name) + ".conf");
    std::error_code ec;
    if (!value) {
        // Removing a variable that was never stored counts as success.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return last_errno();
        if (fs::is_directory(*folder, ec)) return sync_folder(*folder);
        return {};
    }
    fs::create_directories(*folder, ec);
    if (ec) return ec;
    const std::string text = "# Written by Kavex.\n" + std::string(name) + "=" + *value + "\n";
    const fs::path temp = target.string() + ".tmp-" + std::to_string(::getpid());
    // O_TRUNC reuses a leftover of the same name, and O_NOFOLLOW makes the open fail if that name
    // is a symbolic link.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_errno();
    std::size_t done = 0;
    while (done < text.size() && !ec) {
        // A write may take only part of the text, so the loop resumes at `done`; an interrupted
        // one (EINTR) is simply tried again.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) ec = last_errno();
        else if (n == 0) ec = std::make_error_code(std::errc::io_error);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!ec && ::fsync(fd) != 0) ec = last_errno();
    ::close(fd);
    if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_errno();
    if (ec) {
        (void)::unlink(temp.c_str());
        return ec;
    }
    return sync_folder(*folder);
}

// The count rises although the answer is false. It is atomic, so calls from several threads are
// all counted.
bool announce_environment_change() {
    announcements.fetch_add(1);
    return false;
}
std::uint64_t environment_change_count() { return announcements.load(); }

}  // namespace kavex::platform
