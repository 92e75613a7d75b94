// A private apache2 WebDAV share (mod_dav, mod_dav_fs, Basic authentication of
// one user) on 127.0.0.1 for the browser tests, started as the backup tests
// start theirs:
//
//   real_webdav --user NAME --password TEXT [--stop-on-stdin-eof]
//
// prints one JSON line {"origin":"http://127.0.0.1:PORT","documents":DIR}
// (or {"missing":WHY} when apache2 cannot be started here), then serves until
// a signal arrives or its input closes, and removes its folder.

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "standalone.hpp"
#include "support/remote_peers.hpp"

namespace {

std::string json_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    bool watch_stdin = false;
    std::string user = "kavex";
    std::string password = "dav-secret";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--user" && i + 1 < argc) user = argv[++i];
        else if (flag == "--password" && i + 1 < argc) password = argv[++i];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    kavex::fakes::standalone::stop_on_signals();
    kavex::test::remote_peers::Apache apache(user, password);
    if (!apache.missing.empty()) {
        std::cout << R"({"missing":")" << json_text(apache.missing) << "\"}" << std::endl;
    } else {
        std::cout << R"({"origin":")" << apache.origin() << R"(","documents":")" << json_text(apache.documents.string())
                  << "\"}" << std::endl;
    }
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
