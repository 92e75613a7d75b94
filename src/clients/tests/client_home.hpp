/*
 * Gives one test its own home folder, environment and registry, and takes them away again when the
 * object goes out of scope. The constructor saves the listed variables and clears nearly all of
 * them before it points a few into a fresh folder; the destructor puts the saved values back and
 * deletes the folder. The environment belongs to the whole process, so no other thread may use it
 * meanwhile. The file helpers fill and read that folder.
 */
#pragma once
// A temp home for the further clients' tests: HOME and the variables that
// move the clients' folders point into it (and are put back afterwards), and
// the registry is an in-memory store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/registry.hpp"

namespace kavex::clients::test {

namespace fs = std::filesystem;

// A variable a test sets has to be in this list: one outside it is neither cleared beforehand nor
// restored.
inline constexpr const char* kMovedVariables[] = {
    "HOME",          "XDG_CONFIG_HOME",     "GEMINI_CLI_HOME", "LOCALAPPDATA",   "ProgramData",
    "ProgramFiles",  "ProgramFiles(x86)",   "SystemRoot",      "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR",
    "COPILOT_PROVIDERS_CONFIG", "COPILOT_HOME", "COPILOT_PROVIDER_BASE_URL", "KAVEX_DATA_DIR", "KAVEX_REGISTRY_ROOT",
    "OPENAI_API_KEY", "CODEX_HOME", "AGY_LLM_GATEWAY_URL", "KIMI_CODE_HOME", "MINIMAX_DATA_DIR", "MAVIS_DATA_DIR",
    "QODER_CONFIG_DIR", "QODERCN_CONFIG_DIR", "PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "PI_PROFILE", "OMP_PROFILE",
    "HERMES_HOME", "PATH"};

class ClientHome {
public:
    ClientHome() {
        char tmpl[] = "/tmp/kavex-clients-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* name : kMovedVariables) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            // PATH is saved but stays set, because programs still have to be found through it.
            if (std::string_view(name) != "PATH") ::unsetenv(name);
        }
        set("HOME", home().string());
        set("XDG_CONFIG_HOME", (root_ / "xdg").string());
        set("ProgramData", (root_ / "programdata").string());
        set("KAVEX_DATA_DIR", (root_ / "data").string());
        fs::create_directories(home());
    }
    ~ClientHome() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which would end the program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    ClientHome(const ClientHome&) = delete;
    ClientHome& operator=(const ClientHome&) = delete;

    [[nodiscard]] fs::path root() const { return root_; }
    [[nodiscard]] fs::path home() const { return root_ / "home"; }
    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    static void unset(const char* name) { ::unsetenv(name); }

    platform::MemoryRegistryStore registry;

private:
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
    // Declared after registry, so it is built once the store exists and destroyed before the store
    // goes.
    platform::ScopedRegistryStore scoped_{registry};
};

inline void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable script (the POSIX spawner ignores the Windows name).
inline void write_script(const fs::path& p, std::string_view body) {
    write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
}

}  // namespace kavex::clients::test
