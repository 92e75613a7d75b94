// Previews and applies one binding the way the command does, and kills itself
// with SIGKILL before the mutating file step given (counting every atomic
// write and delete of the apply: backups, manifest, vault, journal, client
// files, settings). Arguments: the test root, the step, the tool ("codex":
// the desktop app's binding, no network; "claude": verified against the relay
// lines), and for "claude" the two line ports and the CA file. With
// "disconnect" last it takes the applied binding back out instead, as the
// access page's restore does (the way back's disconnect, keepProviderId true).
// Exit 0: the apply or disconnect finished; 3: it failed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../binding_harness.hpp"
#include "account/credential_checks.hpp"
#include "agents/agent_ops.hpp"
#include "../../../binding/tests/transaction_fixture.hpp"

using namespace kavex;
using namespace kavex::agents;
using namespace kavex::agents::bindingtest;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const fs::path root = argv[1];
    const int step = std::atoi(argv[2]);
    const std::string tool = argv[3];
    RelayEndpoints relays;
    const bool disconnect = std::string(argv[argc - 1]) == "disconnect";
    if (tool == "claude") {
        if (argc != (disconnect ? 8 : 7)) return 2;
        relays.main_port = static_cast<std::uint16_t>(std::atoi(argv[4]));
        relays.backup_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
        relays.ca_pem = file_text(argv[6]).value_or("");
    }
    point_env_at(root);
    // One thread runs every task, so the file calls it counts are all of the apply's.
    async::Runtime runtime(1, 1);
    auto app = load_app(runtime, relays);
    if (!app) return 3;
    BindingEnv env = installed_clients_env([]() -> async::Task<Result<SecretString>> { co_return SecretString(); });
    binding::testing::StepFaults faults(step, binding::testing::StepFaults::Action::kill);
    // The counting calls are installed on the task thread, where the operation runs.
    auto count_steps = [&] {
        runtime.block_on([](binding::testing::StepFaults& f) -> async::Task<void> {
            static thread_local std::optional<ScopedFileOps> scope;
            scope.emplace(f);
            co_return;
        }(faults));
    };
    if (disconnect) {
        count_steps();
        auto done = runtime.block_on(run_way_back_of(*app, env, tool, kWayBackDisconnect));
        if (!done) std::fprintf(stderr, "%s\n", done.error().display().c_str());
        runtime.shutdown();
        return done ? 0 : 3;
    }
    ConfigRequest request;
    request.target_tools = {tool};
    request.credential_ref = runtime.block_on(account::resolve_default_credential(*app)).value();
    request.model = tool == "codex" ? "gpt-5.1" : "claude-opus";
    auto preview = runtime.block_on(build_agent_config_preview(*app, env, request));
    if (!preview) {
        std::fprintf(stderr, "%s\n", preview.error().display().c_str());
        return 3;
    }
    int status = 3;
    {
        count_steps();
        auto applied = runtime.block_on(apply_previewed_agent_config(*app, env, preview->preview_id, std::nullopt));
        if (applied && applied->targets.size() == 1 && applied->targets[0].status == "success") status = 0;
        else if (applied && applied->targets[0].error)
            std::fprintf(stderr, "%s\n", applied->targets[0].error->display().c_str());
    }
    runtime.shutdown();
    return status;
}
