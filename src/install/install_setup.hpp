#pragma once
// What an installation run reads of the machine and of the world: the tool
// environment, whether the process is elevated, the download and registry
// addresses it may use, and its time limits. The defaults are the real ones;
// tests hand in fakes, loopback addresses and short limits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "install/tool_environment.hpp"

namespace kavex::install {

using namespace std::chrono_literals;

// The one message of every check that needs administrator rights.
inline constexpr std::string_view kElevationRequired =
    "Start installation from the desktop app and approve the system's administrator request (pkexec or sudo).";

struct InstallEndpoints {
    // The built-in Node.js mirrors, in order: a public npm mirror in China,
    // Tencent Cloud's, Huawei Cloud's, the official distribution site.
    std::vector<std::string> node_mirrors{"https://npmmirror.com/mirrors/node",
                                          "https://mirrors.cloud.tencent.com/nodejs-release",
                                          "https://repo.huaweicloud.com/nodejs", "https://nodejs.org/dist"};
    // Where the checksum lists that packages are verified against come from:
    // the configured mirrors only, never an address from the environment.
    std::vector<std::string> node_checksum_sites{"https://npmmirror.com/mirrors/node",
                                                 "https://mirrors.cloud.tencent.com/nodejs-release",
                                                 "https://repo.huaweicloud.com/nodejs", "https://nodejs.org/dist"};
    std::string npm_mirror = "https://registry.npmmirror.com";  // the mirror in China
    std::string npm_public = "https://registry.npmjs.org";      // the public npm registry
};

struct InstallSetup {
    ToolHost tools = ToolHost::system();
    // Whether this process runs with administrator rights.
    std::function<Result<bool>()> is_elevated;
    InstallEndpoints endpoints;
    std::chrono::nanoseconds msi_limit = 900s;
    std::chrono::nanoseconds npm_limit = 600s;
    // The run serves a user other than this process's own (the elevated
    // install worker): nothing of that user's settings may choose what runs,
    // so npm reads no user configuration file and keeps a cache of its own.
    bool for_another_user = false;
    // What this program's own downloads trust instead of the system's roots
    // (empty: the system's), handed to npm as well, beside its own roots.
    std::string ca_bundle_pem;
    // Tests: called once the Node.js package in the cache has passed its
    // check, before the installer runs (where a user's change could come).
    std::function<void(const std::filesystem::path&)> package_checked;
    // Where the Linux build of Node.js is unpacked (user_tools_dir), and,
    // for tests, what runs before each change the unpacking makes.
    std::filesystem::path tools_folder = user_tools_dir();
    std::function<void()> unpack_step;

    // The real machine (is_elevated asks the operating system).
    static InstallSetup system();
};

// Succeeds when is_elevated answers true; INSTALL_PERMISSION_REQUIRED otherwise.
Status require_elevation(const InstallSetup& setup);

// A variable of the process environment the tools see; none when unset or
// not valid UTF-8.
std::optional<std::string> process_env_text(const ToolHost& tools, std::string_view name);

}  // namespace kavex::install
