// A WebDAV share that answers locks as WsgiDAV does (fakes/remote_store.hpp:
// a Lock-Token without angle brackets, an empty object made by a lock on a
// new path, a PUT's body written into its object as it arrives), as a
// program of its own for manual runs and other tests:
//
//   fake_wsgidav [--stop-on-stdin-eof]
//
// prints one JSON line {"origin":"http://127.0.0.1:PORT"}, then serves the
// share at "/" until a signal arrives (or its input closes).

#include <iostream>
#include <string>

#include "fakes/remote_store.hpp"
#include "standalone.hpp"

int main(int argc, char** argv) {
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") {
            watch_stdin = true;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    kavex::fakes::RemoteStore store;
    store.wsgidav();
    kavex::fakes::ScriptedServer server;
    server.set_handler([&](const kavex::fakes::RecordedRequest& r) { return store.answer(r); });
    server.set_cut_handler([&](const kavex::fakes::RecordedRequest& r) { store.cut(r); });
    kavex::fakes::standalone::stop_on_signals();
    std::cout << R"({"origin":")" << server.origin() << "\"}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
