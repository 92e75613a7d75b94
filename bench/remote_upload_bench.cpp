// The upload of a 100 MB backup to a private WebDAV share on loopback
// (apache2 with its lock database, and rclone), replacing one already there
// that the user inspected, beside curl's PUT of the same bytes to the same
// share, the two taking turns at going first round by round. The upload
// holds a lock, reads the version under it, writes the backup beside the
// object, moves it over the object and checks pieces of it; the ratio
// (curl's time over ours) is what those cost over the PUT alone.
// Usage: remote_upload_bench [rounds] [MB] (default 5 rounds of 100 MB).
// Prints the median of each side and their ratio for each server.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backup/remote_transfer.hpp"
#include "core/async/runtime.hpp"
#include "support/remote_peers.hpp"
#include "remote_bench_support.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using bench::incompressible_bytes;
using bench::median;
using bench::seconds_since;
using bench::Steady;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-dav-password";
constexpr const char* kOurKey = "backups/ours.kavex-backup";
constexpr const char* kCurlKey = "backups/curl.kavex-backup";

backup::Remote remote_at(const std::string& origin) {
    backup::Remote r;
    r.kind = "webdav";
    r.endpoint = origin + "/";
    r.object_key = kOurKey;
    r.username = kUser;
    r.password = SecretString(kPassword);
    return r;
}

struct Sides {
    std::vector<double> ours, curl;
};

// `settle`: what makes the object as a user's later inspection finds it
// (apache calls an ETag weak within the second of its write).
bool measure(const std::string& name, const std::string& origin, const fs::path& file,
             const std::shared_ptr<const std::string>& bytes, int rounds, const std::function<void()>& settle) {
    async::Runtime rt{2, 2};
    backup::RemoteEnv env;
    env.network = http::Network{rt.executor()};
    const backup::Remote remote = remote_at(origin);
    auto client = backup::build_remote_client(env);
    if (!client) return false;
    const auto inspect = [&]() -> std::optional<backup::RemoteVersion> {
        settle();
        auto fetched = rt.block_on(backup::fetch_remote_backup(*client, remote, env));
        if (!fetched) {
            std::fprintf(stderr, "%s: inspect: %s\n", name.c_str(), fetched.error().display().c_str());
            return std::nullopt;
        }
        return fetched->version();
    };
    const std::string curl = "curl -sS -f -o /dev/null -u " + std::string(kUser) + ":" + kPassword + " -T '" +
                             file.string() + "' '" + origin + "/" + kCurlKey + "'";
    // Both objects there from the start (the upload makes their folder): each round replaces them.
    auto first = inspect();
    if (!first || !rt.block_on(backup::upload_backup_bytes(env, remote, *first, bytes))) return false;
    if (std::system(curl.c_str()) != 0) return false;
    Sides sides;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (r % 2 == 0)) {
                auto seen = inspect();
                if (!seen) return false;
                const auto t = Steady::now();
                auto done = rt.block_on(backup::upload_backup_bytes(env, remote, *seen, bytes));
                sides.ours.push_back(seconds_since(t));
                if (!done) {
                    std::fprintf(stderr, "%s: upload: %s\n", name.c_str(), done.error().display().c_str());
                    return false;
                }
            } else {
                const auto t = Steady::now();
                if (std::system(curl.c_str()) != 0) return false;
                sides.curl.push_back(seconds_since(t));
            }
        }
    }
    const double ours = median(sides.ours);
    const double put = median(sides.curl);
    std::printf("%-8s upload %7.3f s  curl PUT %7.3f s  ratio %.2f (curl / ours)\n", name.c_str(), ours, put,
                put / ours);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t mb = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100;
    const auto bytes = std::make_shared<const std::string>(incompressible_bytes(mb * 1'000'000, 7));
    const fs::path root = fs::temp_directory_path() / ("kavex-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path file = root / "backup.bin";
    std::ofstream(file, std::ios::binary) << *bytes;
    std::printf("%zu MB, %d rounds, medians\n", mb, rounds);
    int failed = 0;
    {
        test::remote_peers::Apache apache(kUser, kPassword);
        if (!apache.missing.empty()) {
            std::fprintf(stderr, "apache2 not measured: %s\n", apache.missing.c_str());
        } else {
            failed += !measure("apache2", apache.origin(), file, bytes, rounds, [&] {
                if (fs::exists(apache.documents / kOurKey)) apache.age(kOurKey);
            });
        }
    }
    {
        test::remote_peers::Rclone rclone(kUser, kPassword);
        if (!rclone.missing.empty()) {
            std::fprintf(stderr, "rclone not measured: %s\n", rclone.missing.c_str());
        } else {
            failed += !measure("rclone", rclone.origin(), file, bytes, rounds, [] {});
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return failed == 0 ? 0 : 1;
}
