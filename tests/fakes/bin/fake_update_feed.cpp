// Serves the fake update site over HTTPS on loopback until a signal arrives
// (or, with --stop-on-stdin-eof, until stdin closes), for the front end and
// browser tests:
//
//   fake_update_feed [--version V] [--chunk-delay-ms N] [--stop-on-stdin-eof]
//
// It offers version V (default 1.3.0) of a small package, signed with a key
// pair made at start, and prints one JSON line:
// {"origin":ORIGIN,"endpoint":TEMPLATE,"pubkey":BASE64,"ca":PEM}

#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/update_feed.hpp"
#include "standalone.hpp"

using kavex::fakes::standalone::pem_json;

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

    std::cout << R"({"origin":)" << kavex::fakes::json_str(feed.origin())
              << R"(,"endpoint":)" << kavex::fakes::json_str(feed.endpoint())
              << R"(,"pubkey":)" << kavex::fakes::json_str(feed.key().public_key())
              << R"(,"ca":)" << pem_json(feed.pki().ca_cert_pem) << "}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
