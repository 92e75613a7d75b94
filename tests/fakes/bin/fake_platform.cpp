// Serves the fake platform and a fake relay line on loopback until a signal
// arrives (or, with --stop-on-stdin-eof, until stdin closes), for the front
// end and browser tests:
//
//   fake_platform [--token TOKEN] [--relay-key KEY] [--seed-keys] [--announcements ITEMS_JSON]
//                 [--relay-tls-host NAME] [--relay-models ID,ID...] [--limited-key NAME=ID,ID...]
//                 [--no-key-options] [--lose-creation-answers] [--stop-on-stdin-eof]
//
// --seed-keys gives the account a few more personal keys in different states
// (disabled, limited quota, several groups, expiring) for the key pages;
// --relay-models replaces the line's model list; --limited-key (repeatable)
// adds a personal key NAME allowed only the listed models; --no-key-options
// answers the key options as a deployment without them does (404), so the
// front end takes the groups of the model catalog; --lose-creation-answers
// creates the first personal key and mints the first application key asked
// for, and loses both answers (the connection closes without one);
// --announcements replaces the published announcements (a JSON array);
// --relay-tls-host serves the relay line over TLS with a certificate for NAME
// made at start (its CA is printed as "relay_ca").
//
// prints one JSON line: {"platform":ORIGIN,"relay":ORIGIN,"token":TOKEN,"relay_key":KEY,"relay_ca":PEM,"user_key":SECRET}
// where user_key is the secret of the account's first key ("Kavex desktop").

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "fakes/pki.hpp"
#include "standalone.hpp"

namespace {


// The PEM text inside a JSON string: its line breaks escaped.
std::string json_text(const std::string& pem) {
    std::string out;
    for (char c : pem) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string token = "fake-access-token";
    std::string relay_key = "sk-fakerelaykey0123456789abcdef";
    bool watch_stdin = false;
    bool seed_keys = false;
    bool key_options = true;
    bool lose_creation_answers = false;
    std::string announcements;
    std::string relay_host;
    std::vector<std::string> relay_models;
    std::vector<std::pair<std::string, std::string>> limited_keys;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--token" && i + 1 < argc) token = argv[++i];
        else if (flag == "--relay-key" && i + 1 < argc) relay_key = argv[++i];
        else if (flag == "--seed-keys") seed_keys = true;
        else if (flag == "--no-key-options") key_options = false;
        else if (flag == "--lose-creation-answers") lose_creation_answers = true;
        else if (flag == "--announcements" && i + 1 < argc) announcements = argv[++i];
        else if (flag == "--relay-tls-host" && i + 1 < argc) relay_host = argv[++i];
        else if (flag == "--relay-models" && i + 1 < argc) relay_models = split_list(argv[++i]);
        else if (flag == "--limited-key" && i + 1 < argc) {
            std::string given = argv[++i];
            const auto eq = given.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::cerr << "--limited-key wants NAME=MODELS\n";
                return 2;
            }
            limited_keys.emplace_back(given.substr(0, eq), given.substr(eq + 1));
        }
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    kavex::fakes::FakePlatform platform;
    platform.sign_in(token, "user-1");
    if (seed_keys) platform.seed_demo_keys("user-1");
    if (!key_options) platform.set_key_options_json(std::nullopt);
    if (lose_creation_answers) {
        platform.lose_next_answer("POST", "/api/app-account/keys");
        platform.lose_next_answer("POST", "/api/app-account/cli-key");
    }
    if (!announcements.empty()) platform.set_announcements_json(announcements);
    for (const auto& [name, models] : limited_keys) {
        kavex::fakes::FakeUserKey key;
        key.name = name;
        key.model_limits_enabled = true;
        key.model_limits = models;
        platform.add_user_key("user-1", std::move(key));
    }
    std::optional<kavex::fakes::TestPki> pki;
    if (!relay_host.empty()) pki = kavex::fakes::make_test_pki({relay_host});
    kavex::fakes::FakeRelay relay(kavex::fakes::ScriptedServer::Options{pki.has_value(), pki});
    relay.accept_key(relay_key);
    if (!relay_models.empty()) relay.set_models(relay_models);
    for (const auto& secret : platform.issued_secrets()) relay.accept_key(secret);

    kavex::fakes::standalone::stop_on_signals();
    std::cout << R"({"platform":")" << platform.origin() << R"(","relay":")" << relay.origin() << R"(","token":")"
              << token << R"(","relay_key":")" << relay_key << R"(","relay_ca":")" << json_text(pki ? pki->ca_cert_pem : "")
              << R"(","user_key":")" << platform.issued_secrets().front() << "\"}" << std::endl;

    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
