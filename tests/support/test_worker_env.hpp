#pragma once
// The install worker as test programs run it: elevated by assumption, its
// sites and trust taken from the environment the test set:
//   KAVEX_TEST_MIRROR    the only Node.js mirror (and checksum site)
//   KAVEX_TEST_REGISTRY  the npm mirror; the public registry is its "/public"
//   KAVEX_TEST_PUBLIC_REGISTRY  set: the public registry instead
//   KAVEX_TEST_CA_FILE   the CA certificate the worker trusts
//   KAVEX_TEST_WORKER_UNELEVATED  set: the worker is not elevated
//   KAVEX_TEST_SYSTEM_PATH  the folders the worker takes for the system's
//   KAVEX_TEST_SWAP_PACKAGE  set: the Node.js package in the cache is replaced
//                        by other bytes right after its check, as a user could

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agents/install_worker.hpp"

namespace kavex::test_worker {

inline std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline agents::WorkerEnv test_worker_env() {
    agents::WorkerEnv env;
    const bool unelevated = std::getenv("KAVEX_TEST_WORKER_UNELEVATED") != nullptr;
    env.is_elevated = [unelevated]() -> Result<bool> { return !unelevated; };
    if (auto file = env_text("KAVEX_TEST_CA_FILE"); !file.empty()) {
        std::ifstream in(file);
        env.ca_bundle_pem.assign(std::istreambuf_iterator<char>(in), {});
    }
    env.host = [] {
        auto h = codex::CodexInstallHost::system();
        const std::string mirror = env_text("KAVEX_TEST_MIRROR");
        h.setup.endpoints.node_mirrors = {mirror};
        h.setup.endpoints.node_checksum_sites = {mirror};
        h.setup.endpoints.npm_mirror = env_text("KAVEX_TEST_REGISTRY");
        h.setup.endpoints.npm_public = env_text("KAVEX_TEST_PUBLIC_REGISTRY");
        if (h.setup.endpoints.npm_public.empty()) h.setup.endpoints.npm_public = env_text("KAVEX_TEST_REGISTRY") + "/public";
        h.updater.prefixes = {};
        if (std::getenv("KAVEX_TEST_SWAP_PACKAGE") != nullptr)
            h.setup.package_checked = [](const std::filesystem::path& package) {
                std::ofstream(package, std::ios::binary | std::ios::trunc) << "swapped by the user";
            };
        return h;
    };
    if (auto path = env_text("KAVEX_TEST_SYSTEM_PATH"); !path.empty()) env.system_path = path;
    env.connect_limit = std::chrono::seconds(10);
    return env;
}

}  // namespace kavex::test_worker
