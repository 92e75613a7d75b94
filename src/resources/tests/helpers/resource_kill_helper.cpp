// One toggle of the resource libraries as the commands run it, killed with
// SIGKILL before the mutating file step given. Arguments: the test's root
// folder (laid out as ResourceLayout), the toggle ("mcp-on", "mcp-off",
// "prompt-on", "prompt-off": server "kavex-x" or prompt "p" of Claude Code),
// the step. Exit 0: the toggle finished; 3: it was refused.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "../resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const resources::test::ResourceLayout layout{argv[1]};
    const std::string toggle = argv[2];
    kavex::test::StepFaults faults(std::atoi(argv[3]), kavex::test::StepFaults::Action::kill);
    ScopedFileOps scope(faults);
    Status done = toggle.starts_with("mcp-")
                      ? set_mcp_server_enabled(layout.mcp(), "kavex-x", "claude", toggle == "mcp-on")
                      : set_prompt_enabled(layout.prompts(), "claude", "p", toggle == "prompt-on");
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
