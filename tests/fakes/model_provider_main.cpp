// The fake model provider as a program of its own, for benchmarks and manual
// runs: prints its base URL, then answers until it is killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "fakes/model_provider.hpp"

int main() {
    kavex::fakes::FakeModelProvider provider;
    std::printf("%s\n", provider.origin().c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
