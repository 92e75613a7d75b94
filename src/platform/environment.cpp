#include "platform/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/user.hpp"

extern char** environ;

namespace kavex::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> store_folder(EnvironmentStore store) {
    if (store == EnvironmentStore::machine) return fs::path("/etc/environment.d");
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "environment.d";
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else home = account_home_dir();
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    return fs::path(*home) / ".config" / "environment.d";
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

void read_conf(const fs::path& file, std::vector<StoredVariable>& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text(std::istreambuf_iterator<char>(in), {});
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
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out.push_back({std::string(name), std::string(value)});
    }
}

}  // namespace

std::vector<StoredVariable> process_environment() {
    std::vector<StoredVariable> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=', 1);  // a name may begin with "=" on some systems
        if (eq == std::string_view::npos) continue;
        out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
    }
    return out;
}

std::optional<std::filesystem::path> stored_environment_folder(EnvironmentStore store) { return store_folder(store); }

std::optional<std::vector<StoredVariable>> read_stored_environment(EnvironmentStore store) {
    auto folder = store_folder(store);
    if (!folder) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return std::nullopt;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() == ".conf" && it->is_regular_file(ec)) files.push_back(p);
    }
    if (ec) return std::nullopt;
    std::sort(files.begin(), files.end());
    std::vector<StoredVariable> out;
    for (const auto& f : files) read_conf(f, out);
    return out;
}

}  // namespace kavex::platform
