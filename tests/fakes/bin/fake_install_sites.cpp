// Serves the fake Node.js mirror and npm-like registry on loopback over TLS
// until a signal arrives (or, with --stop-on-stdin-eof, until stdin closes),
// for the front end and browser tests:
//
//   fake_install_sites --ca-file FILE [--package NAME=LATEST]... [--cut-archive N]
//                      [--untrusted-registry] [--stop-on-stdin-eof]
//
// writes the CA certificate that clients must trust to FILE and prints one
// JSON line: {"mirror":URL,"registry":URL,"ca_file":FILE,"node_version":V},
// with "untrusted_registry":URL too (the registry behind a certificate of a
// CA nobody trusts) when asked for. --cut-archive N cuts the first N
// downloads of the Linux archive off halfway.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/install_sites.hpp"
#include "standalone.hpp"

int main(int argc, char** argv) {
    std::string ca_file;
    bool watch_stdin = false;
    bool untrusted = false;
    kavex::fakes::FakeInstallSites sites;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") {
            watch_stdin = true;
        } else if (flag == "--untrusted-registry") {
            untrusted = true;
        } else if (flag == "--cut-archive" && i + 1 < argc) {
            sites.cut_linux_archive(std::atoi(argv[++i]));
        } else if (flag == "--ca-file" && i + 1 < argc) {
            ca_file = argv[++i];
        } else if (flag == "--package" && i + 1 < argc) {
            std::string package = argv[++i];
            auto eq = package.rfind('=');
            if (eq == std::string::npos || eq == 0) {
                std::cerr << "--package wants NAME=LATEST\n";
                return 2;
            }
            sites.set_package(package.substr(0, eq), package.substr(eq + 1));
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (ca_file.empty()) {
        std::cerr << "--ca-file is required\n";
        return 2;
    }
    std::ofstream(ca_file) << sites.pki().ca_cert_pem;
    kavex::fakes::standalone::stop_on_signals();
    std::cout << "{\"mirror\":" << kavex::fakes::json_str(sites.mirror())
              << ",\"registry\":" << kavex::fakes::json_str(sites.registry())
              << ",\"ca_file\":" << kavex::fakes::json_str(ca_file)
              << ",\"node_version\":" << kavex::fakes::json_str(sites.node_version());
    if (untrusted) std::cout << ",\"untrusted_registry\":" << kavex::fakes::json_str(sites.untrusted_registry());
    std::cout << "}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
