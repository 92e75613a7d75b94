#pragma once
// A machine for installation tests: a temp home (HOME points there), a folder
// of fake tools first on PATH, a runtime with a blocking pool, and the install
// HTTP client trusting the fake sites' CA.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/install_sites.hpp"
#include "install/https_fetch.hpp"
#include "install/install_setup.hpp"
#include "support/build_tree.hpp"

namespace kavex::install_test {

using namespace kavex::install;

using namespace std::chrono_literals;

using kavex::test::ScopedEnv;

// node and npm that work, an npm whose global prefix is {dir}/prefix and whose
// install asks the registry and leaves a codex there.
inline constexpr const char* kWorkingNodeTools = R"({"rules":[
    {"tool":"node","match":["--version"],"stdout":"v22.12.0\n"},
    {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
    {"tool":"npm","match":["config","prefix"],"stdout":"{dir}/prefix\n"},
    {"tool":"npm","match":["install"],"npm_install":{"package":"@openai/codex","program":"{dir}/prefix/bin/codex",
                                                  "version_output":"codex-cli {version}"}}]})";

class InstallMachine {
public:
    InstallMachine()
        : tools_(kavex::test::built(KAVEX_FAKE_TOOL), root_ / "tools"),
          home_env_("HOME", (root_ / "home").string()),
          path_env_("PATH", (root_ / "tools").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
        std::filesystem::create_directories(root_ / "tools");
        std::filesystem::create_directories(root_ / "home");
    }

    [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
    [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }
    [[nodiscard]] const fakes::FakeToolBox& tools() const { return tools_; }

    // The tool host sees only the fake tools on its PATH, plus `extra` variables.
    [[nodiscard]] ToolHost tool_host(std::vector<platform::StoredVariable> extra = {}) const {
        ToolHost h;
        std::vector<platform::StoredVariable> env{{"PATH", (root_ / "tools").string()},
                                                  {"HOME", (root_ / "home").string()}};
        env.insert(env.end(), extra.begin(), extra.end());
        h.process_environment = [env] { return env; };
        h.stored_environment = [](platform::EnvironmentStore) { return StoredSource(); };
        h.probe_limit = 5s;
        return h;
    }

    // For a test that runs the machine's real npm: a global prefix, cache and
    // user and global npmrc of the test's own, so that neither the machine's
    // npm settings nor what its npm installed for all users (a Codex CLI in
    // /usr/bin, say) is seen. HOME is the test's already.
    [[nodiscard]] std::vector<platform::StoredVariable> own_npm_settings() const {
        const std::filesystem::path npm = root_ / "npm";
        std::filesystem::create_directories(npm / "prefix" / "bin");
        std::filesystem::create_directories(npm / "cache");
        for (const char* file : {"npmrc", "global-npmrc"})
            if (!std::filesystem::exists(npm / file)) kavex::test::write_file(npm / file, "");
        return {{"npm_config_prefix", (npm / "prefix").string()},
                {"npm_config_cache", (npm / "cache").string()},
                {"npm_config_userconfig", (npm / "npmrc").string()},
                {"npm_config_globalconfig", (npm / "global-npmrc").string()}};
    }

    // A setup that is elevated (or not), with the given sites as its only
    // configured mirrors and registries.
    [[nodiscard]] InstallSetup setup(bool elevated, const std::vector<std::string>& mirrors,
                                     std::vector<platform::StoredVariable> extra = {}) const {
        InstallSetup s;
        s.tools = tool_host(std::move(extra));
        s.is_elevated = [elevated]() -> Result<bool> { return elevated; };
        s.endpoints.node_mirrors = mirrors;
        s.endpoints.node_checksum_sites = mirrors;
        s.msi_limit = 10s;
        s.npm_limit = 10s;
        return s;
    }

private:
    kavex::test::TempDir root_;
    fakes::FakeToolBox tools_;
    ScopedEnv home_env_;
    ScopedEnv path_env_;
};

// A runtime and install clients that trust one CA.
class Net {
public:
    explicit Net(std::string ca_pem) : ca_(std::move(ca_pem)) {}

    InstallClient client(FetchLimits limits = {}) {
        http::Network n;
        n.executor = runtime_.executor();
        n.ca_bundle_pem = ca_;
        n.system_proxy_allowed = false;
        auto c = make_install_client(n, limits, &runtime_.blocking_pool());
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    // Runs a task to its end (its value need not be default-constructible).
    template <class T>
    T run(async::Task<T> task) {
        auto wrapped = [](async::Task<T> t) -> async::Task<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*runtime_.block_on(wrapped(std::move(task))));
    }
    async::Runtime& runtime() { return runtime_; }

private:
    std::string ca_;
    async::Runtime runtime_{2, 4};
};

}  // namespace kavex::install_test
