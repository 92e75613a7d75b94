// Runs one three-file client transaction the way a caller does (lock,
// settle, begin) and kills itself with SIGKILL before the mutating file step
// given as the second argument. Arguments: the test's root folder, the step.
// Exit 0: the transaction finished; 3: it failed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../transaction_fixture.hpp"
#include "binding/shared_provider_lock.hpp"

using namespace kavex;
using namespace kavex::binding;
using namespace kavex::binding::testing;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    fs::path root = argv[1];
    int step = std::atoi(argv[2]);
    Vault vault = open_vault(nullptr, root / "data");
    auto changes = three_changes(root);
    auto lock = acquire_shared_provider_lock(changes[0].path);
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().message().c_str());
        return 3;
    }
    JournalPlace place = place_in(root);
    place.marker_path = lock->marker_path();
    StepFaults faults(step, StepFaults::Action::kill);
    ScopedFileOps scope(faults);
    auto done = begin_client_config_transaction(vault, place, "t" + std::to_string(step), changes,
                                                "idx-" + std::to_string(step));
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
