// Runs the legacy repair, or the restore of one of its backups, the way
// codex_legacy_repair_run and codex_legacy_repair_restore do (config.toml
// written and put back with the connection's record), and kills itself with
// SIGKILL before the file step given (a database commit counts as one too).
// Arguments: "run" STEP SITE PROVIDER ENDPOINT, with the relay key in
// KAVEX_TEST_RELAY_KEY; or "restore" STEP SITE ID. The Codex home, data
// folder and vault file come from the environment. Exit 0: finished; 3: failed.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../../../repair/tests/chat_faults.hpp"
#include "commands/repair_commands.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "repair/legacy_repair.hpp"

using namespace kavex;

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string mode = argv[1];
    const char* key = std::getenv("KAVEX_TEST_RELAY_KEY");
    if ((mode == "run" && (argc != 6 || !key)) || (mode == "restore" && argc != 5)) return 2;
    const commands::RepairCommandEnv command{{}, [] { return std::vector<platform::ProcessEntry>(); }};
    repair::LegacyRepairEnv env = commands::legacy_repair_env(command, std::make_shared<const Vault>(open_vault()));
    const std::filesystem::path home = codex_home();
    repair::test::ChatStepFaults faults(std::atoi(argv[2]));
    env.before_step = [&faults](std::string_view) { faults.step(); };
    Status done;
    if (mode == "run") {
        const repair::LegacyRepairContext context{argv[3], argv[4], argv[5], SecretString(key)};
        auto scan = repair::scan_legacy_repair(home, context, env);
        if (!scan) {
            std::fprintf(stderr, "%s\n", scan.error().message().c_str());
            return 3;
        }
        ScopedFileOps scope(faults);
        if (auto ran = repair::run_legacy_repair(home, context, scan->scan_token, env); !ran) done = fail(ran.error());
    } else {
        ScopedFileOps scope(faults);
        if (auto restored = repair::restore_legacy_repair(home, argv[3], argv[4], env); !restored)
            done = fail(restored.error());
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
