// Runs a chat repair (scan, then run with its token) or the restore of the
// site's one backup on the Codex home given, and is killed before the file
// step given; "legacy-run" and "legacy-restore" do the same for the legacy
// repair, whose database commits count as steps too. Arguments: the mode,
// the home, the step. Exit 0: finished; 3: failed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../migrate/tests/config_owner.hpp"
#include "chat_faults.hpp"
#include "repair/chat_manifest.hpp"
#include "repair/chat_repair.hpp"
#include "repair/legacy_repair.hpp"

using namespace kavex;
using namespace kavex::repair;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    ChatRepairEnv env{argv[2], "morvane", [] { return std::vector<platform::ProcessEntry>(); }};
    Status done;
    if (mode == "legacy-run" || mode == "legacy-restore") {
        LegacyRepairEnv legacy;
        legacy.processes = [] { return std::vector<platform::ProcessEntry>(); };
        migrate::test::with_config_owner(legacy);
        const LegacyRepairContext context{"morvane", "morvane", "https://www.morvane.example",
                                          SecretString("sk-legacy-0123456789abcdef")};
        auto scan = scan_legacy_repair(argv[2], context, legacy);
        if (!scan) return 3;
        test::ChatStepFaults faults(std::atoi(argv[3]));
        legacy.before_step = [&faults](std::string_view) { faults.step(); };
        ScopedFileOps scope(faults);
        if (mode == "legacy-run") {
            auto ran = run_legacy_repair(argv[2], context, scan->scan_token, legacy);
            if (!ran) done = fail(ran.error());
        } else {
            if (scan->backups.empty()) return 3;
            auto restored = restore_legacy_repair(argv[2], "morvane", scan->backups.front().id, legacy);
            if (!restored) done = fail(restored.error());
        }
    } else if (mode == "run") {
        auto scan = scan_chat_repair(env);
        if (!scan) return 3;
        test::ChatStepFaults faults(std::atoi(argv[3]));
        ScopedFileOps scope(faults);
        auto ran = run_chat_repair(env, scan->scan_token);
        if (!ran) done = fail(ran.error());
    } else {
        auto scan = scan_chat_repair(env);
        if (!scan || scan->backups.empty()) return 3;
        test::ChatStepFaults faults(std::atoi(argv[3]));
        ScopedFileOps scope(faults);
        auto restored = restore_chat_repair(env, scan->backups.front().id);
        if (!restored) done = fail(restored.error());
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
