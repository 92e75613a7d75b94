// The fake model provider as a program of its own, for benchmarks, manual
// runs and the page tests: prints its endpoints as one JSON line
// ({"origin": ..., "base_url": ...}), then answers until it is killed or,
// with --stop-on-stdin-eof, until its standard input closes. With
// --print-requests each request it answered follows as a line
// "REQUEST {"target": ..., "body": ...}", so that a test sees what a client sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/model_provider.hpp"
#include "fakes/scripted_server.hpp"
#include "standalone.hpp"

// FAKE_EVENT_DELAY_MS: the pause before each event after the first.
int main(int argc, char** argv) {
    bool watch_stdin = false;
    bool print_requests = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--stop-on-stdin-eof") watch_stdin = true;
        if (std::string_view(argv[i]) == "--print-requests") print_requests = true;
    }
    kavex::fakes::FakeModelProvider provider;
    if (const char* delay = std::getenv("FAKE_EVENT_DELAY_MS")) {
        kavex::fakes::ProviderKnobs knobs;
        knobs.event_delay = kavex::fakes::Ms(std::atoi(delay));
        provider.set_knobs(knobs);
    }
    kavex::fakes::standalone::stop_on_signals();
    std::printf("{\"origin\":\"%s\",\"base_url\":\"%s\"}\n", provider.origin().c_str(), provider.base_url().c_str());
    std::fflush(stdout);
    std::size_t printed = 0;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin, [&] {
        if (!print_requests) return;
        const auto requests = provider.requests();
        for (; printed < requests.size(); ++printed)
            std::cout << R"(REQUEST {"target":)" << kavex::fakes::json_str(requests[printed].target) << R"(,"body":)"
                      << kavex::fakes::json_str(requests[printed].body) << "}" << std::endl;
    });
    return 0;
}
