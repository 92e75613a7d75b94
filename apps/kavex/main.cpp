// Process entry of the desktop program.
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "core/error.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    spdlog::info("kavex starting");
    return EXIT_SUCCESS;
}
