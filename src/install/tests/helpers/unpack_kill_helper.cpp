// Unpacks a Node.js archive into a tools folder as the install does and kills
// itself with SIGKILL before the file step given. Arguments: the archive, its
// version, the tools folder, the step. Exit 0: finished; 3: failed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "install/node_archive.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int at = std::atoi(argv[4]);
    int count = 0;
    auto placed = kavex::install::place_node_archive(argv[1], argv[2], argv[3], [&count, at] {
        if (++count == at) ::kill(::getpid(), SIGKILL);
    });
    if (!placed) {
        std::fprintf(stderr, "%s\n", placed.error().message().c_str());
        return 3;
    }
    return 0;
}
