// Process entry. Started with the install-worker switch as its first argument
// the program is the install worker, with the chain-inspector switch the
// certificate-chain check of the Codex diagnosis; otherwise the desktop application.
#include <string>
#include <vector>

#include "agents/install_worker.hpp"
#include "diagnose/chain_check.hpp"
#include "desktop_app.hpp"
#include "platform/memory.hpp"

using namespace kavex;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Before anything else starts: the worker needs none of the desktop's set-up.
    agents::maybe_run_install_worker(args);
    diagnose::maybe_run_chain_inspector(args);
    platform::keep_freed_heap_for_reuse();
    return desktop::run_desktop_app(args);
}
