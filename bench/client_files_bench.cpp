// The journaled client transaction of three 64 KiB files (marker, vault
// journal, index commit, settling) against three plain atomic writes of the
// same files; and the child-process runner against posix_spawn and waitpid,
// both starting /bin/true. Wall time: fsync and process start dominate.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "binding/secure_client_transaction.hpp"
#include "file_bench_support.hpp"
#include "platform/process.hpp"

using namespace kavex;
using namespace kavex::binding;
using kavex::bench::fresh_dir;

// Registers four benchmarks that form two pairs, and main prints one ratio per pair. In the first
// pair both sides write three files of the same size, so the ratio shows what the transaction
// adds; in the second both sides start the same program, so it shows what the runner adds. The
// pairs are tied together by name alone: a name in main that matches no measured benchmark makes
// its ratio line disappear without an error.
extern char** environ;

namespace {

constexpr std::size_t kFileSize = 64 * 1024;

void BM_ThreePlainAtomicWrites64KiB(benchmark::State& state) {
    bench::three_plain_atomic_writes(state, kFileSize, {"a.yaml", "b.yaml", "c.yaml"});
}

void BM_JournaledClientTransaction3x64KiB(benchmark::State& state) {
    auto dir = fresh_dir("client-txn");
    ::unsetenv("KAVEX_VAULT_FILE");
    // Opened once, before the timed loop, so the cost of opening the vault stays out of the
    // result.
    Vault vault = open_vault(nullptr, dir / "data");
    JournalPlace place{dir / "locks" / "k.pending", "com.morvane.desktop:dsh", "community-provider-dsh-journal",
                       "community-provider-dsh-index"};
    const std::filesystem::path files[] = {dir / "dsh" / "a.yaml", dir / "dsh" / "b.yaml", dir / "dsh" / "c.yaml"};
    const std::string one(kFileSize, 'a'), two(kFileSize, 'b');
    bench::flip_three_files(state, files, one, two, [&](const std::string& before, const std::string& after,
                                                         std::uint64_t round) {
        std::vector<ClientConfigChange> changes{
            {"a", files[0], before, after}, {"b", files[1], before, after}, {"c", files[2], before, after}};
        // The round number starts at 1 and keeps the ids of successive transactions apart: "t1"
        // with "i1", then "t2" with "i2".
        return bool(begin_client_config_transaction(vault, place, "t" + std::to_string(round), changes,
                                                    "i" + std::to_string(round)));
    });
    std::filesystem::remove_all(dir);
}

void BM_RunnerTrue(benchmark::State& state) {
    platform::ChildCommand c = platform::new_hidden_command("/bin/true");
    for (auto _ : state) {
        auto r = platform::run_command_with_limits(c, std::chrono::seconds(10));
        // A missing result is tested first, so status is read only when there is one.
        if (!r || r->status != 0) state.SkipWithError("run failed");
    }
}

void BM_PosixSpawnTrue(benchmark::State& state) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
        // Waiting reaps the child and puts its whole run inside the timing, as the runner's side
        // does; without it zombies would pile up.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

BENCHMARK(BM_ThreePlainAtomicWrites64KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournaledClientTransaction3x64KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunnerTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // The runner pair gives no target, so its ratio is printed without a verdict. A verdict of
    // OVER does not change the exit code.
    return bench::run_with_ratios(
        argc, argv,
        {{"BM_JournaledClientTransaction3x64KiB", "BM_ThreePlainAtomicWrites64KiB", 3.0},
         {"BM_RunnerTrue", "BM_PosixSpawnTrue"}});
}
