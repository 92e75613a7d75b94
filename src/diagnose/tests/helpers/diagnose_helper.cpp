// The diagnosis's child programs for its tests: the certificate-chain
// inspector (started with its switch, as the program starts it), and a CA
// repair killed at a chosen file step.
#include <string>
#include <vector>

#include "diagnose/chain_check.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    kavex::diagnose::maybe_run_chain_inspector(args);
    return 2;
}
