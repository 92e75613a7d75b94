// An upload to a distant WebDAV share beside curl's PUT of the same bytes, in
// the same run, turn about: curl's PUT, the backup client's PUT alone (the
// request an upload sends, under the stall limit), and the whole upload
// (its read of what is there, the lock, the PUT and the read-back). The
// share is given by the caller; remote_link_bench.py puts apache2 behind a
// delay line and runs this at each round trip.
// Usage: remote_link_bench ORIGIN USER PASSWORD [MIB] [ROUNDS]
// (default 100 MiB, 3 rounds). Prints the median seconds of each and the
// ratios to curl (curl's time over ours: 1 is curl's speed).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/remote_auth.hpp"
#include "backup/remote_target.hpp"
#include "backup/remote_transfer.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "remote_bench_support.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using bench::incompressible_bytes;
using bench::median;
using bench::seconds_since;
using bench::Steady;

namespace {

backup::Remote dav(const std::string& origin, const std::string& user, const std::string& password,
                   const std::string& key) {
    backup::Remote r;
    r.kind = "webdav";
    r.endpoint = origin + "/";
    r.object_key = key;
    r.username = user;
    r.password = SecretString(password);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: remote_link_bench ORIGIN USER PASSWORD [MIB] [ROUNDS]\n");
        return 2;
    }
    const std::string origin = argv[1], user = argv[2], password = argv[3];
    const std::size_t mib = argc > 4 ? std::max(1, std::atoi(argv[4])) : 100;
    const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;

    const auto bytes = std::make_shared<const std::string>(incompressible_bytes(mib << 20, 114));
    const fs::path file = fs::temp_directory_path() / ("kavex-link-bench-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << *bytes;

    async::Runtime rt{2, 2};
    backup::RemoteEnv env;
    env.network = http::Network{rt.executor()};
    env.limits.max_bytes = bytes->size() + 1;
    auto client = backup::build_remote_client(env);
    if (!client) return 1;
    const backup::Remote put_remote = dav(origin, user, password, "put.bin");
    const backup::Remote upload_remote = dav(origin, user, password, "upload.kavex-backup");

    std::vector<double> curl_put, our_put, our_upload;
    for (int r = 0; r < rounds; ++r) {
        const std::string command = "curl -sS -f -o /dev/null -u '" + user + ":" + password + "' -T '" +
                                    file.string() + "' '" + origin + "/curl.bin'";
        auto t = Steady::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed: %s\n", command.c_str());
            return 1;
        }
        curl_put.push_back(seconds_since(t));

        auto request = backup::build_remote_request(put_remote, http::Method::Put,
                                                    backup::validate_remote_target(put_remote).value(), {}, {});
        if (!request) return 1;
        request->shared_body = bytes;
        request->stall_timeout = env.limits.stall;
        t = Steady::now();
        auto put = rt.block_on(client->fetch(std::move(*request)));
        our_put.push_back(seconds_since(t));
        if (!put || put->status() / 100 != 2) {
            std::fprintf(stderr, "PUT failed: %s\n", put ? std::to_string(put->status()).c_str()
                                                          : put.error().display().c_str());
            return 1;
        }

        auto seen = rt.block_on(backup::fetch_remote_backup(*client, upload_remote, env));
        if (!seen) {
            std::fprintf(stderr, "inspect: %s\n", seen.error().display().c_str());
            return 1;
        }
        t = Steady::now();
        auto uploaded = rt.block_on(backup::upload_backup_bytes(env, upload_remote, seen->version(), bytes));
        our_upload.push_back(seconds_since(t));
        if (!uploaded) {
            std::fprintf(stderr, "upload: %s\n", uploaded.error().display().c_str());
            return 1;
        }
    }
    std::error_code ec;
    fs::remove(file, ec);

    const double curl = median(curl_put), put = median(our_put), upload = median(our_upload);
    std::printf("%zu MiB, median of %d: curl PUT %.2f s (%.1f Mbit/s), backup client PUT %.2f s (%.2fx curl), "
                "whole upload %.2f s (%.2fx curl)\n",
                mib, rounds, curl, static_cast<double>(bytes->size()) * 8 / curl / 1e6, put, curl / put, upload,
                curl / upload);
    return 0;
}
