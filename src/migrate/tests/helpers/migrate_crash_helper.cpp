// Runs a provider migration ("apply": its preview and the run behind it), the
// restore of a backup ("restore <id>") or a thread recovery to the provider
// "morvane-relay" recording where they came from ("recover"), the same to the
// official "openai" ("recover-official"), or the way back of the threads such
// a move recorded ("move-back"; "move-back-touching <rollout>": a line is
// appended to that rollout just before the kill, as a Codex writing to it
// would; "move-back-removing <rollout>": the rollout is removed then), on
// the Codex home given, and kills itself with SIGKILL before the
// n-th step that changes a file or an index (for the recovery and its way
// back, every file call and flush counting too).
// Arguments: the home, the scenario, the step, the backup id for a restore.
// Exit 0: finished; 3: failed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "migrate/conversation_transition.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/thread_recovery.hpp"

using namespace kavex;
using namespace kavex::migrate;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::filesystem::path home = argv[1];
    const std::string scenario = argv[2];
    const int kill_at = std::atoi(argv[3]);
    MigrationEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    int steps = 0;
    env.before_step = [&](std::string_view) {
        if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
    };
    Status done;
    if (scenario == "apply") {
        auto run = run_provider_migration(MigrationParams{home, "newer", true, false}, env);
        if (!run) done = fail(std::move(run).error());
    } else if (scenario == "restore" && argc == 5) {
        auto restored = restore_migration_backup(home, argv[4], env);
        if (!restored) done = fail(std::move(restored).error());
    } else if (scenario == "recover" || scenario == "recover-official") {
        // Each file step counts too, its flush among them: a kill there
        // leaves a written temporary that never took its target's place.
        kavex::test::StepFaults files(kill_at, kavex::test::StepFaults::Action::kill, false, true);
        ScopedFileOps scope(files);
        RecoveryEnv recovery;
        recovery.step = [&files](std::string_view) { files.step(); };
        // As a move runs it: where each thread came from is written down first.
        RecoveryRequest request{home, scenario == "recover" ? "morvane-relay" : "openai", std::nullopt,
                                [] { return Status{}; }};
        request.record_origins = true;
        auto run = recover_threads(request, recovery);
        if (!run) done = fail(std::move(run).error());
    } else if (scenario == "move-back" ||
               ((scenario == "move-back-touching" || scenario == "move-back-removing") && argc == 5)) {
        kavex::test::StepFaults files(kill_at, kavex::test::StepFaults::Action::kill, false, true);
        if (scenario == "move-back-removing") {
            const std::string removed = argv[4];
            files.before_kill = [removed] { (void)::unlink(removed.c_str()); };
        } else if (scenario == "move-back-touching") {
            const std::string touched = argv[4];
            files.before_kill = [touched] {
                if (FILE* f = std::fopen(touched.c_str(), "ab")) {
                    std::fputs("{\"timestamp\":\"2026-01-02T03:04:07.000Z\",\"ordinal\":3,\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"still here\"}}\n", f);
                    std::fclose(f);
                }
            };
        }
        ScopedFileOps scope(files);
        TransitionEnv transition;
        transition.processes = env.processes;
        transition.codex_home = [&] { return home; };
        transition.recovery.step = [&files](std::string_view) { files.step(); };
        auto run = move_conversations_back(transition);
        if (!run) done = fail(std::move(run).error());
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
