// The vendors' balance endpoints as a program of their own, for the browser
// test and manual runs:
//
//   fake_balance_vendors [--key KEY] [--stop-on-stdin-eof]
//
// prints one JSON line: {"port":PORT,"ca":PEM,"hosts":[NAMES]}, then answers
// until a signal arrives (or its input closes).

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/balance_vendors.hpp"
#include "standalone.hpp"

namespace {


std::string json_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool watch_stdin = false;
    std::string key = "sk-fake-vendor-key-0123456789";
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--key" && i + 1 < argc) key = argv[++i];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    kavex::fakes::FakeBalanceVendors vendors;
    vendors.accept_key(key);
    kavex::fakes::standalone::stop_on_signals();
    std::cout << R"({"port":)" << vendors.port() << R"(,"ca":")" << json_text(vendors.ca_pem()) << R"(","hosts":[)";
    const auto& hosts = kavex::fakes::FakeBalanceVendors::hosts();
    for (std::size_t i = 0; i < hosts.size(); ++i) std::cout << (i ? "," : "") << '"' << hosts[i] << '"';
    std::cout << "]}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
