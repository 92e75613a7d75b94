// Process entry. Started with the install-worker switch as its first argument
// the program is the install worker; otherwise the desktop application.
#include <string>
#include <vector>

#include "agents/install_worker.hpp"
#include "desktop_app.hpp"
#include "platform/memory.hpp"

using namespace kavex;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Before anything else starts: the worker needs none of the desktop's set-up.
    agents::maybe_run_install_worker(args);
    platform::keep_freed_heap_for_reuse();
    return desktop::run_desktop_app(args);
}
