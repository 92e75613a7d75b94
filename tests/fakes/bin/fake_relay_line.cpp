// Serves one fake relay line on loopback until a signal arrives (or, with
// --stop-on-stdin-eof, until stdin closes); start several for several lines:
//
//   fake_relay_line [--tls-host NAME] [--key KEY]... [--models A,B] [--latency MS] [--jitter MS] [--first-delta MS]
//                   [--error-rate R] [--error-status N] [--stall head|stream]
//                   [--capability enabled|disabled|unsupported|missing] [--seed N] [--stop-on-stdin-eof]
//
// --tls-host serves HTTPS with a certificate for NAME made at start (its CA is
// printed as "ca"); --latency and --jitter delay every answer's head; --first-delta
// is how long a probe stream waits before its first text.
//
// prints one JSON line: {"origin":ORIGIN,"ca":PEM}

#include <atomic>
#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/pki.hpp"
#include "fakes/relay_line.hpp"
#include "standalone.hpp"

namespace {


std::string json_text(const std::string& pem) {
    std::string out;
    for (char c : pem) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    kavex::fakes::LineKnobs knobs;
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> models;
    std::string host;
    bool watch_stdin = false;
    std::uint32_t seed = 1;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string flag = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
                return argv[++i];
            };
            if (flag == "--stop-on-stdin-eof") watch_stdin = true;
            else if (flag == "--tls-host") host = next();
            else if (flag == "--key") keys.push_back(next());
            else if (flag == "--latency") knobs.latency = kavex::fakes::Ms(std::stol(next()));
            else if (flag == "--jitter") knobs.jitter = kavex::fakes::Ms(std::stol(next()));
            else if (flag == "--first-delta") knobs.first_delta = kavex::fakes::Ms(std::stol(next()));
            else if (flag == "--error-rate") knobs.error_rate = std::stod(next());
            else if (flag == "--error-status") knobs.error_status = std::stoi(next());
            else if (flag == "--seed") seed = static_cast<std::uint32_t>(std::stoul(next()));
            else if (flag == "--capability") knobs.capability = next();
            else if (flag == "--stall") {
                const std::string how = next();
                knobs.stall = how == "head" ? kavex::fakes::LineKnobs::Stall::head : kavex::fakes::LineKnobs::Stall::stream;
            } else if (flag == "--models") {
                std::vector<std::string> list;
                std::stringstream in(next());
                for (std::string m; std::getline(in, m, ',');) list.push_back(m);
                models = list;
            } else {
                std::cerr << "unknown option " << flag << "\n";
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "bad option: " << e.what() << "\n";
        return 2;
    }
    std::optional<kavex::fakes::TestPki> pki;
    if (!host.empty()) pki = kavex::fakes::make_test_pki({host});
    kavex::fakes::FakeRelayLine line(kavex::fakes::ScriptedServer::Options{pki.has_value(), pki}, seed);
    line.set_knobs(knobs);
    for (auto& k : keys) line.accept_key(k);
    if (models) line.set_models(*models);

    kavex::fakes::standalone::stop_on_signals();
    std::cout << R"({"origin":")" << line.origin() << R"(","ca":")" << json_text(pki ? pki->ca_cert_pem : "") << "\"}"
              << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
