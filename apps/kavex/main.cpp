// Process entry. Started with the install-worker switch as its first argument
// the program is the install worker; otherwise the desktop application.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "desktop_app.hpp"
#include "platform/memory.hpp"

using namespace kavex;

namespace {

constexpr std::string_view kInstallWorkerSwitch = "--kavex-install-worker";

// The install worker (parent's process id, loopback port, nonce) comes with
// the install subsystem; until then the switch is refused plainly.
Status run_install_worker(std::span<const std::string> args) {
    (void)args;
    return fail(ErrorCode::INTERNAL, "the install worker is not available in this build");
}

}  // namespace

int main(int argc, char** argv) {
    platform::keep_freed_heap_for_reuse();
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == kInstallWorkerSwitch) {
        auto worker = run_install_worker(std::span(args).subspan(2));
        if (!worker) std::fprintf(stderr, "%s\n", worker.error().display().c_str());
        return 1;
    }
    return desktop::run_desktop_app(args);
}
