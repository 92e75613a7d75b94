#include "core/paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/user.hpp"

namespace kavex {

namespace {

// The variable when set and not empty.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v);
}

std::optional<std::filesystem::path> env_absolute(const char* name) {
    auto p = env_path(name);
    if (p && p->is_absolute()) return p;
    return std::nullopt;
}

std::optional<std::filesystem::path> absolute_home() {
    std::optional<std::filesystem::path> home = env_path("HOME");
    if (!home) {
        if (auto account = platform::account_home_dir()) home = std::filesystem::path(*account);
    }
    if (home && home->is_absolute()) return home;
    return std::nullopt;
}

}  // namespace

std::filesystem::path home_dir() { return absolute_home().value_or(std::filesystem::path(".")); }

std::filesystem::path data_dir() {
    if (auto p = env_path("KAVEX_DATA_DIR")) return *p;
    if (auto xdg = env_absolute("XDG_DATA_HOME")) return *xdg / "kavex-desktop";
    if (auto home = absolute_home()) return *home / ".local" / "share" / "kavex-desktop";
    return home_dir() / ".kavex" / "data";
}

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }
std::filesystem::path manifest_path() { return data_dir() / "manifest.json"; }
std::filesystem::path backups_dir() { return data_dir() / "backups"; }
std::filesystem::path bin_dir() { return home_dir() / ".kavex" / "bin"; }
std::filesystem::path runtime_dir() { return home_dir() / ".kavex" / "runtime"; }
std::filesystem::path user_tools_dir() { return data_dir() / "tools"; }

std::filesystem::path codex_home() { return env_path("CODEX_HOME").value_or(home_dir() / ".codex"); }
std::filesystem::path codex_config_path() { return codex_home() / "config.toml"; }
std::filesystem::path codex_auth_path() { return codex_home() / "auth.json"; }

std::filesystem::path claude_config_dir() { return env_path("CLAUDE_CONFIG_DIR").value_or(home_dir() / ".claude"); }
std::filesystem::path claude_settings_path() { return claude_config_dir() / "settings.json"; }

std::filesystem::path gemini_home() { return env_path("GEMINI_CLI_HOME").value_or(home_dir()) / ".gemini"; }

std::filesystem::path opencode_config_dir() {
    return env_absolute("XDG_CONFIG_HOME").value_or(home_dir() / ".config") / "opencode";
}

std::filesystem::path opencode_data_dir() {
    return env_absolute("XDG_DATA_HOME").value_or(home_dir() / ".local/share") / "opencode";
}

std::filesystem::path opencode_db_path() {
    if (auto db = env_path("OPENCODE_DB")) {
        if (db->is_absolute()) return *db;
        return opencode_data_dir() / *db;
    }
    return opencode_data_dir() / "opencode.db";
}

Result<std::filesystem::path> opencode_config_path() {
    if (auto p = env_path("OPENCODE_CONFIG")) {
        if (p->is_absolute()) return *p;
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "OPENCODE_CONFIG 是相对路径，请改为绝对路径后管理 OpenCode 配置。");
    }
    std::filesystem::path dir = opencode_config_dir();
    for (const char* name : {"opencode.jsonc", "opencode.json"}) {
        std::filesystem::path candidate = dir / name;
        auto info = platform::stat_nofollow(candidate);
        if (info) return candidate;
        if (info.error() != std::errc::no_such_file_or_directory)
            return fail(KavexError(io_failure_from_code(info.error())));
    }
    return dir / "opencode.json";
}

}  // namespace kavex

namespace kavex {

namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty()) continue;
        if (s == "." && !out.empty()) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.lexically_normal();
    auto r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
        ++pi;
    }
    return true;
}

}  // namespace kavex
