// One operation of the binding world (see binding_kill_ops.hpp), killed with
// SIGKILL before the mutating file step given (0: never). Arguments: the
// client, the operation, the step. Exit 0: done; 3: refused.

#include <cstdio>
#include <cstdlib>

#include "binding_kill_ops.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    if (auto done = kavex::providers::test::run_binding_operation(argv[1], argv[2], std::atoi(argv[3])); !done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
