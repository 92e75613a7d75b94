// The program's update flow as the installed program runs it, for the test
// of scripts/install.sh: the install records it looks at and the program it
// is are the defaults (the data folder's install.json, this executable), only
// the feed is the test's (KAVEX_PROBE_FEED, its CA in the file
// KAVEX_PROBE_CA_FILE, its key in KAVEX_PROBE_PUBKEY). It checks, and with
// the argument "install" downloads and installs too, printing each outcome as
// "<STEP> <phase> <error>", and "RESTART <program>" where the program would
// start its new version.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "shell/app_config.hpp"
#include "shell/app_updates.hpp"

using namespace kavex;
using namespace kavex::shell;
using Phase = AppUpdatePhase;

namespace {

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool busy(Phase p) { return p == Phase::Checking || p == Phase::Downloading || p == Phase::Installing; }

}  // namespace

int main(int argc, char** argv) {
    // Its output is the outcomes only; a warning would still say what went wrong.
    spdlog::set_level(spdlog::level::warn);
    async::Runtime runtime(2, 2);
    std::mutex lock;
    std::condition_variable changed;
    std::optional<AppUpdateStatus> last;
    const AppUpdates::Publish publish = [&](const AppUpdateStatus& s) {
        std::lock_guard g(lock);
        last = s;
        changed.notify_all();
    };
    // The status once the flow is no longer busy.
    auto settled = [&]() -> AppUpdateStatus {
        std::unique_lock g(lock);
        changed.wait_for(g, std::chrono::seconds(60), [&] { return last && !busy(last->phase); });
        return last.value_or(AppUpdateStatus{});
    };
    auto say = [](std::string_view step, const AppUpdateStatus& s) {
        std::cout << step << " " << json::enum_name(s.phase) << " " << s.error.value_or("") << std::endl;
    };

    AppUpdates updates{std::string(kVersionText)};
    UpdaterEnv env;
    env.network.executor = runtime.executor();
    env.network.system_proxy_allowed = false;
    std::ifstream ca(env_text("KAVEX_PROBE_CA_FILE"));
    env.network.ca_bundle_pem.assign(std::istreambuf_iterator<char>(ca), {});
    env.settings = UpdaterSettings{env_text("KAVEX_PROBE_PUBKEY"), {env_text("KAVEX_PROBE_FEED")}};
    env.restart = [](const std::filesystem::path& program) { std::cout << "RESTART " << program.string() << std::endl; };
    updates.set_env(std::move(env));

    updates.start_check(true, runtime, publish);
    const AppUpdateStatus checked = settled();
    say("CHECK", checked);
    if (argc > 1 && std::string_view(argv[1]) == "install" && checked.phase == Phase::Available) {
        {
            std::lock_guard g(lock);
            last.reset();
        }
        updates.start_download(runtime, publish);
        const AppUpdateStatus downloaded = settled();
        say("DOWNLOAD", downloaded);
        if (downloaded.phase == Phase::Ready) {
            async::AsyncMutex operation_lock;
            say("INSTALL", runtime.block_on(updates.install(operation_lock, runtime.blocking_pool(), publish)));
        }
    }
    runtime.shutdown();
    return 0;
}
