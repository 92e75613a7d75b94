// Serves the fake update site over HTTPS on loopback until a signal arrives
// (or, with --stop-on-stdin-eof, until stdin closes), for the front end and
// browser tests:
//
//   fake_update_feed [--version V] [--chunk-delay-ms N] [--stop-on-stdin-eof]
//
// It offers version V (default 1.3.0) of a small package, signed with a key
// pair made at start, and prints one JSON line:
// {"origin":ORIGIN,"endpoint":TEMPLATE,"pubkey":BASE64,"ca":PEM}

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/update_feed.hpp"

namespace {

std::atomic<bool> stop_requested = false;
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) { stop_requested = true; }

// The PEM text as a JSON string: its line breaks escaped (it holds no quotes or backslashes).
std::string pem_json(const std::string& pem) {
    std::string out = "\"";
    for (char c : pem) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    kavex::fakes::FakeRelease release;
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--version" && i + 1 < argc) release.version = argv[++i];
        else if (flag == "--chunk-delay-ms" && i + 1 < argc) release.chunk_delay = kavex::fakes::Ms(std::atoi(argv[++i]));
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    // The package's first line names its version, so a replaced program can be told apart.
    release.package = "installed " + release.version + "\n" + std::string(400 * 1024, 'k');
    release.chunk_bytes = 16 * 1024;
    kavex::fakes::FakeUpdateFeed feed;
    feed.offer(release);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << R"({"origin":)" << kavex::fakes::json_str(feed.origin())
              << R"(,"endpoint":)" << kavex::fakes::json_str(feed.endpoint())
              << R"(,"pubkey":)" << kavex::fakes::json_str(feed.key().public_key())
              << R"(,"ca":)" << pem_json(feed.pki().ca_cert_pem) << "}" << std::endl;
    if (watch_stdin) std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        stop_requested = true;
    }).detach();
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
