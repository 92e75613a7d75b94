#pragma once
// Runs this test program again inside a private D-Bus session with its own
// gnome-keyring, home and XDG folders, so the user's keyring is never
// touched. The run inside is told its stage by KAVEX_SECRET_SERVICE_STAGE.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/tests/temp_dir.hpp"

namespace kavex::test {

inline const char* secret_service_stage() {
    const char* s = std::getenv("KAVEX_SECRET_SERVICE_STAGE");
    return s ? s : "";
}

inline bool program_exists(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// The sanitizers' settings of this run (its options and suppressions), as
// `env` arguments: a child started under `env -i` keeps them, so what the
// sanitizer reports there is judged as in this process.
inline std::string sanitizer_settings() {
    std::string out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value && std::string_view(value).find('\'') == std::string_view::npos)
            out += std::string(" ") + name + "='" + value + "'";
    return out;
}

struct PrivateSessionRun {
    bool started = false;  // false: no session bus could be started here
    int status = -1;
    std::string log;
};

// Runs `gtest_filter` of this program with the stage set, under a clean
// environment; with `unlock`, a fresh login keyring is made and unlocked first.
inline PrivateSessionRun run_in_private_keyring_session(const std::filesystem::path& root,
                                                        std::string_view gtest_filter, std::string_view stage,
                                                        bool unlock) {
    auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    for (const char* d : {"home", "data", "config", "cache", "run"}) std::filesystem::create_directories(root / d);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto started = root / "session-started";
    const auto output = root / "output.txt";
    std::filesystem::remove(started);
    std::ofstream(root / "session.sh")
        << "touch " << quoted(started) << "\n"
        << (unlock ? "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 92\n" : "")
        << "KAVEX_SECRET_SERVICE_STAGE=" << stage << " exec " << quoted(self) << " --gtest_filter=" << gtest_filter
        << "\n";
    // No display to autolaunch a bus, no address of the user's own bus.
    std::string command = "env -i" + sanitizer_settings() + " PATH=/usr/local/bin:/usr/bin:/bin HOME=" + quoted(root / "home") +
                          " XDG_DATA_HOME=" + quoted(root / "data") + " XDG_CONFIG_HOME=" + quoted(root / "config") +
                          " XDG_CACHE_HOME=" + quoted(root / "cache") + " XDG_RUNTIME_DIR=" + quoted(root / "run") +
                          " timeout 120 dbus-run-session -- sh " + quoted(root / "session.sh") + " >" +
                          quoted(output) + " 2>&1";
    PrivateSessionRun run;
    run.status = std::system(command.c_str());
    run.log = read_file(output).value_or("");
    run.started = std::filesystem::exists(started);
    return run;
}

}  // namespace kavex::test
