// Serves the fake OpenID Connect provider on loopback until a signal arrives
// (or, with --stop-on-stdin-eof, until stdin closes), for the front end and
// browser tests:
//
//   fake_oidc_provider [--client-id ID] [--sub SUB] [--username NAME] [--name DISPLAY]
//                      [--access-ttl SECONDS] [--no-rotation] [--id-alg ALG] [--stop-on-stdin-eof]
//
// prints one JSON line: {"issuer":ISSUER,"client_id":ID}

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "fakes/oidc_provider.hpp"
#include "standalone.hpp"

int main(int argc, char** argv) {
    using namespace kavex;
    fakes::FakeOidcProvider provider;
    fakes::FakeOidcAccount account;
    std::string client_id = "kavex-desktop";
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        bool has_value = i + 1 < argc;
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--no-rotation") provider.set_refresh_rotation(fakes::RefreshRotation::Same);
        else if (flag == "--client-id" && has_value) client_id = argv[++i];
        else if (flag == "--sub" && has_value) account.sub = argv[++i];
        else if (flag == "--username" && has_value) account.preferred_username = argv[++i];
        else if (flag == "--name" && has_value) account.name = argv[++i];
        else if (flag == "--access-ttl" && has_value) provider.set_access_ttl(std::stoll(argv[++i]));
        else if (flag == "--id-alg" && has_value) provider.set_id_token_alg(argv[++i]);
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    provider.set_account(account);
    provider.set_client_id(client_id);

    kavex::fakes::standalone::stop_on_signals();
    json::Object line;
    line.insert_or_assign("issuer", json::Value(provider.issuer()));
    line.insert_or_assign("client_id", json::Value(client_id));
    std::cout << json::compact_text(json::Value(std::move(line))) << std::endl;

    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
