// The diagnosis's child programs for its tests: the certificate-chain
// inspector (started with its switch, as the program starts it), and a CA
// repair or a CA restore that ends itself with SIGKILL right before its
// chosen file step:
//
//   kavex_diagnose_helper repair <step to die at, 0: none> <roots file>
//   kavex_diagnose_helper restore <step to die at, 0: none> <roots file> <backup folder name>
//
// The home, user store and data folder come from the environment it inherits
// (HOME, XDG_CONFIG_HOME, KAVEX_DATA_DIR). Exit status 0 when the repair
// saved the bundle, 3 when it refused (the reason on standard error).
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "diagnose/ca_repair.hpp"
#include "diagnose/chain_check.hpp"
#include "diagnose/user_environment.hpp"

using namespace kavex;
using namespace kavex::diagnose;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    maybe_run_chain_inspector(args);
    const bool restore = args.size() == 5 && args[1] == "restore";
    if (!restore && (args.size() != 4 || args[1] != "repair")) return 2;
    const int kill_at = std::stoi(args[2]);
    async::Runtime runtime(2, 2);
    RecoveryEnv env;
    env.data_dir = data_dir();
    env.blocking = &runtime.blocking_pool();
    env.tls.roots.file = args[3];
    env.chain.program = args[0];
    env.chain.roots.file = args[3];
    int steps = 0;
    env.on_step = [&](std::string_view step) {
        if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
        std::cout << "STEP " << step << std::endl;
    };
    auto home = resolve_recovery_codex_home();
    if (!home) {
        std::cerr << home.error().display() << "\n";
        return 3;
    }
    if (restore) {
        auto restored = restore_ca_environment(*home, args[4], env);
        if (!restored) std::cerr << restored.error().display() << "\n";
        return restored ? 0 : 3;
    }
    auto checked = runtime.block_on(check_recovery_connection(*home, env));
    if (!checked) {
        std::cerr << checked.error().display() << "\n";
        return 3;
    }
    auto repaired = runtime.block_on(repair_codex_ca(*home, *checked, env));
    if (!repaired) {
        std::cerr << repaired.error().display() << "\n";
        return 3;
    }
    return repaired->status == "waiting_restart" ? 0 : 3;
}
