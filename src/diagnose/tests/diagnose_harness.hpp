#pragma once
// What the diagnosis tests share: one provider TLS and WebSocket fake per test
// program (its root written as the "system" roots), short network limits, a
// runtime to await the probes on, and an isolated environment (home, Codex
// home, user environment store and data folder in a temp folder, no proxy).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/async/runtime.hpp"
#include "core/tests/temp_dir.hpp"
#include "diagnose/chain_check.hpp"
#include "diagnose/strict_probe.hpp"
#include "fakes/provider_tls.hpp"
#include "support/text_files.hpp"
#include "support/build_tree.hpp"

namespace kavex::diagnose::test {

using kavex::fakes::ProviderTlsFake;
using Mode = ProviderTlsFake::Mode;
namespace fs = std::filesystem;

inline ProviderTlsFake& provider() {
    static ProviderTlsFake fake;
    return fake;
}

inline async::Runtime& runtime() {
    static async::Runtime rt(2, 2);
    return rt;
}

// The fake's root as the only trusted root, in a file that lives as long as the program.
inline const fs::path& roots_file() {
    static kavex::test::TempDir dir;
    static const fs::path file = [] {
        const fs::path p = dir / "roots.pem";
        kavex::test::write_text(p, provider().root().cert_pem);
        return p;
    }();
    return file;
}

inline StrictTlsEnv strict_env() {
    StrictTlsEnv env;
    env.roots.file = roots_file();
    env.connect_timeout = std::chrono::milliseconds(800);
    env.request_timeout = std::chrono::milliseconds(800);
    return env;
}

inline ChainCheckEnv chain_env() {
    ChainCheckEnv env;
    env.program = kavex::test::built(KAVEX_DIAGNOSE_HELPER);
    env.roots.file = roots_file();
    env.connect_timeout = std::chrono::milliseconds(800);
    env.deadline = std::chrono::milliseconds(800);
    env.time_limit = std::chrono::milliseconds(10000);
    return env;
}

inline ProbeTarget target_of(Mode mode, std::string_view path = "/v1/responses") {
    ProbeTarget t;
    t.endpoint = url::parse(provider().origin(mode) + std::string(path)).value();
    return t;
}

inline StrictProbeResult probe(const ProbeTarget& target, std::string extra_ca = {}) {
    auto env = strict_env();
    auto r = runtime().block_on(probe_strict_tls_websocket(target, std::move(extra_ca), env));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(StrictProbeResult{});
}

// A temp home with its own Codex home, user environment store and data folder;
// the variables the diagnosis reads are cleared while it lives.
class IsolatedHome {
public:
    IsolatedHome() {
        for (const char* v : kVariables) {
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, std::string(old));
            ::unsetenv(v);
        }
        fs::create_directories(codex_home());
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", data().c_str(), 1);
    }
    ~IsolatedHome() {
        for (const char* v : kVariables) ::unsetenv(v);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    [[nodiscard]] fs::path root() const { return dir_.path(); }
    [[nodiscard]] fs::path codex_home() const { return dir_ / "home" / ".codex"; }
    [[nodiscard]] fs::path data() const { return dir_ / "data"; }
    [[nodiscard]] fs::path user_store() const { return dir_ / "config" / "environment.d"; }
    // A line NAME=VALUE in the user's stored environment.
    void set_user_variable(const std::string& name, const std::string& value) const {
        kavex::test::write_text(user_store() / ("50-test-" + name + ".conf"), name + "=" + value + "\n");
    }

private:
    static constexpr const char* kVariables[] = {"HOME",          "XDG_CONFIG_HOME", "KAVEX_DATA_DIR", "CODEX_HOME",
                                                 "CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "HTTPS_PROXY", "HTTP_PROXY",
                                                 "ALL_PROXY",     "NO_PROXY",        "https_proxy",    "all_proxy",
                                                 "no_proxy",      "LOCALAPPDATA"};
    kavex::test::TempDir dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace kavex::diagnose::test
