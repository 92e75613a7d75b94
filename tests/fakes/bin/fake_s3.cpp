// Amazon S3 as the remote backup speaks to it (fakes/s3_service.hpp), as a
// program of its own for the browser tests and manual runs:
//
//   fake_s3 [--bucket NAME]... [--key-id ID] [--secret SECRET] [--region REGION] [--stop-on-stdin-eof]
//
// prints one JSON line {"origin":"http://127.0.0.1:PORT","keyId":ID,"secret":SECRET,"region":REGION},
// then answers path-style requests until a signal arrives (or its input closes).

#include <iostream>
#include <string>

#include "fakes/s3_service.hpp"
#include "standalone.hpp"

int main(int argc, char** argv) {
    bool watch_stdin = false;
    kavex::fakes::S3Service::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--stop-on-stdin-eof") watch_stdin = true;
        else if (flag == "--bucket" && i + 1 < argc) options.buckets.emplace_back(argv[++i]);
        else if (flag == "--key-id" && i + 1 < argc) options.key_id = argv[++i];
        else if (flag == "--secret" && i + 1 < argc) options.secret = argv[++i];
        else if (flag == "--region" && i + 1 < argc) options.region = argv[++i];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    kavex::fakes::S3Service s3(options);
    kavex::fakes::ScriptedServer server;
    server.set_handler([&](const kavex::fakes::RecordedRequest& r) { return s3.answer(r); });
    kavex::fakes::standalone::stop_on_signals();
    // The texts are the caller's own words or the defaults, none with quotes.
    std::cout << R"({"origin":")" << server.origin() << R"(","keyId":")" << options.key_id << R"(","secret":")"
              << options.secret << R"(","region":")" << options.region << "\"}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
