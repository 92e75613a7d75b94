// The fake model provider as a program of its own, for benchmarks and manual
// runs: prints its base URL, then answers until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fakes/model_provider.hpp"

// FAKE_EVENT_DELAY_MS: the pause before each event after the first.
int main() {
    kavex::fakes::FakeModelProvider provider;
    if (const char* delay = std::getenv("FAKE_EVENT_DELAY_MS")) {
        kavex::fakes::ProviderKnobs knobs;
        knobs.event_delay = kavex::fakes::Ms(std::atoi(delay));
        provider.set_knobs(knobs);
    }
    std::printf("%s\n", provider.origin().c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
