// Commits or restores Codex's route mode the way the commands do, or
// switches a Codex in its mode to the official login as codex_switch_official
// does, and kills itself with SIGKILL before the mutating file step given
// (counting every atomic write, its flush and every delete: backup copies,
// ledger, vault, journal, client files, proxy configuration, settings). Arguments: the test
// root, the step (0: never), "apply", "restore", "way_back" (the mode's part
// of a way back) or "switch". Exit 0:
// finished; 3: it failed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../mode_harness.hpp"
#include "codex/site_migration.hpp"
#include "../../../core/tests/step_faults.hpp"

using namespace kavex;
using namespace kavex::agents;
using namespace kavex::agents::modetest;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    point_env_at(argv[1]);
    const int step = std::atoi(argv[2]);
    const std::string action = argv[3];
    // One thread runs every task, so the file calls counted are all of the change's.
    async::Runtime runtime(1, 1);
    auto app = load_mode_app();
    if (!app) return 3;
    ModeEnv env = test_mode_env(app, runtime);
    proxy::Manager manager;
    // Each flush is a step too: a kill there leaves a written temporary behind.
    test::StepFaults faults(step, test::StepFaults::Action::kill, false, true);
    int status = 3;
    runtime.block_on([&]() -> async::Task<void> {
        auto view = co_await build_connection_mode_view(*app, manager, env, "codex");
        if (!view) co_return;
        binding::ConnectionModeRequest request{"codex", "route", "cx1", {"cx1", "cx2"}, view->config_fingerprint,
                                               view->state_fingerprint, false};
        CodexProxySwitch to_official;
        if (action == "switch") {
            to_official.config_before = file_text(codex_config_path());
            to_official.auth_before = file_text(codex_auth_path());
            auto official = codex::inspect_codex_openai_provider(to_official.config_before.value_or(""));
            if (!official) co_return;
            to_official.config_text = std::move(*official);
        }
        ScopedFileOps scope(faults);
        // Two statements: GCC 12 miscompiles co_await in both arms of a conditional.
        Status done;
        if (action == "apply") {
            auto applied = co_await ensure_route_mode_proxy(*app, manager, env, request);
            if (!applied) done = fail(applied.error());
        } else if (action == "restore") {
            auto restored = co_await restore_from_mode_backup(*app, manager, env, request);
            if (!restored) done = fail(restored.error());
        } else if (action == "way_back") {
            auto taken = co_await take_mode_back(*app, manager, env, "codex");
            if (!taken) done = fail(taken.error());
        } else {
            done = co_await prepare_codex_proxy_switch(*app, manager, env, std::move(to_official));
        }
        if (done) status = 0;
        else std::fprintf(stderr, "%s\n", done.error().display().c_str());
        co_await proxy::stop_local_proxy(manager);
    }());
    runtime.shutdown();
    return status;
}
