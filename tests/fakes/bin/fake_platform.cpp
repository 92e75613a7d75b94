// Serves the fake platform and a fake relay line on loopback until stdin
// closes or a signal arrives, for the front end and browser tests:
//
//   kavex_fake_platform_server [--token TOKEN] [--relay-key KEY]
//
// prints one JSON line: {"platform":ORIGIN,"relay":ORIGIN,"token":TOKEN,"relay_key":KEY}

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/fake_platform.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
    std::string token = "fake-access-token";
    std::string relay_key = "sk-fakerelaykey0123456789abcdef";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--token") token = argv[i + 1];
        else if (flag == "--relay-key") relay_key = argv[i + 1];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    kavex::fakes::FakePlatform platform;
    platform.sign_in(token, "user-1");
    kavex::fakes::FakeRelay relay;
    relay.accept_key(relay_key);
    for (const auto& secret : platform.issued_secrets()) relay.accept_key(secret);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << R"({"platform":")" << platform.origin() << R"(","relay":")" << relay.origin() << R"(","token":")"
              << token << R"(","relay_key":")" << relay_key << "\"}" << std::endl;

    // stdin closing ends the program as a signal does.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        stop_requested = 1;
    }).detach();
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
