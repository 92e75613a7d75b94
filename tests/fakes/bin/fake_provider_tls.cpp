// A model provider's TLS and WebSocket endpoint as a program of its own, for
// the browser test and manual runs (see fakes/provider_tls.hpp for its modes):
//
//   fake_provider_tls [--stop-on-stdin-eof]
//
// prints one JSON line: {"origins":{"full":URL,...},"aia":URL,"root":PEM,
// "intermediate":PEM}, then answers until a signal arrives (or its input closes).

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/provider_tls.hpp"
#include "standalone.hpp"

namespace {


std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else if (c != '\r') out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    using kavex::fakes::ProviderTlsFake;
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") {
            watch_stdin = true;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    ProviderTlsFake fake;
    kavex::fakes::standalone::stop_on_signals();
    std::string origins;
    for (auto mode : ProviderTlsFake::kModes)
        origins += (origins.empty() ? "\"" : ",\"") + std::string(ProviderTlsFake::mode_name(mode)) + "\":\"" +
                   fake.origin(mode) + "\"";
    std::cout << R"({"origins":{)" << origins << R"(},"aia":"http://127.0.0.1:)" << fake.aia_port()
              << R"(","root":)" << json_text(fake.root().cert_pem)
              << R"(,"intermediate":)" << json_text(fake.intermediate().cert_pem) << "}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
