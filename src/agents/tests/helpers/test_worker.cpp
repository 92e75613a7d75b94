// The program's worker role for the install tests: the worker switch with
// the test's sites (tests/support/test_worker_env.hpp); anything else ends
// with 2.
#include <string>
#include <vector>

#include "support/test_worker_env.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    kavex::agents::maybe_run_install_worker(args, kavex::test_worker::test_worker_env());
    return 2;
}
