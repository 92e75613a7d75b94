// The start's sweep of what killed runs left, at 1,000 and 10,000 orphaned
// connection-mode backups (a ledger and the copies of config.toml and
// settings.json each, as a mode's backup writes them, which nothing keeps):
// the whole start step (agents::clear_client_leftovers_at_start) beside the
// removal of the same folders with std::filesystem::remove_all, the floor of
// deleting them. Wall and CPU time of each, best of alternating rounds, each
// round on freshly planted backups, and the sweep's wall time per orphan.
//
// Usage: start_sweep_bench [rounds] [orphans ...] (defaults 3, 1000 10000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/client_homes.hpp"
#include "bench_clock.hpp"
#include "binding/connection_mode_files.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "settings/settings_file.hpp"

namespace {

namespace fs = std::filesystem;

using kavex::bench::cpu_now;
using kavex::bench::must;
using kavex::bench::wall_now;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_plain(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    must(static_cast<bool>(out), "plant");
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string backup_id(std::size_t i) {
    std::string n = std::to_string(i);
    return "1767000000000-" + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n;
}

// `orphans` backups as the mode's backup writes them: the first made by it,
// the others its copies under their own ids (written without flushes: the
// planting is not measured).
std::vector<fs::path> plant(std::size_t orphans) {
    const fs::path root = kavex::binding::mode_backups_dir();
    fs::remove_all(root);
    const std::vector<fs::path> files{kavex::codex_config_path(), kavex::settings_path()};
    const std::string first = backup_id(0);
    must(kavex::binding::record_mode_backup(root / first, first, files).has_value(), "mode backup");
    const std::string ledger = read_all(root / first / "ledger.json");
    const std::string copies[2] = {read_all(root / first / "0.backup"), read_all(root / first / "1.backup")};
    std::vector<fs::path> out{root / first};
    for (std::size_t i = 1; i < orphans; ++i) {
        const std::string id = backup_id(i);
        const fs::path folder = root / id;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        write_plain(folder / "0.backup", copies[0]);
        write_plain(folder / "1.backup", copies[1]);
        write_plain(folder / "ledger.json", replaced_all(ledger, first, id));
        out.push_back(folder);
    }
    ::sync();
    return out;
}

struct Best {
    double wall = 1e9, cpu = 1e9;
    void take(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

template <class F>
void timed(Best& best, F&& f) {
    const double cpu = cpu_now(), wall = wall_now();
    f();
    best.take(wall_now() - wall, cpu_now() - cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    if (sizes.empty()) sizes = {1000, 10000};
    const fs::path base = fs::temp_directory_path() / ("kavex-start-sweep-bench-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "codex");
    fs::create_directories(base / "tmp");
    ::setenv("CODEX_HOME", (base / "codex").c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (base / "data").c_str(), 1);
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
    must(kavex::atomic_write(kavex::codex_config_path(), "model = \"o3\"\n", true).has_value(), "config.toml");
    must(kavex::ensure_private_dir(kavex::data_dir()).has_value(), "data folder");
    // The first-run record, as a new install saves it.
    auto settings = kavex::settings::load_settings();
    must(settings && kavex::settings::save_settings(*settings).has_value(), "settings.json");

    std::printf("%-10s %12s %10s %14s %10s %12s %12s\n", "orphans", "sweep wall s", "sweep CPU", "remove_all wall",
                "rm CPU", "sweep/rm wall", "ms per orphan");
    for (std::size_t orphans : sizes) {
        Best sweep, floor;
        for (int round = 0; round < rounds; ++round) {
            for (int side = 0; side < 2; ++side) {
                const bool sweep_first = round % 2 == 0;
                const std::vector<fs::path> folders = plant(orphans);
                if ((side == 0) == sweep_first) {
                    kavex::agents::StartClearing cleared;
                    timed(sweep, [&] { cleared = kavex::agents::clear_client_leftovers_at_start(); });
                    if (!cleared.mode_backups) {
                        std::fprintf(stderr, "the sweep failed: %s\n", cleared.mode_backups.error().display().c_str());
                        std::exit(1);
                    }
                    must(fs::is_empty(kavex::binding::mode_backups_dir()), "the sweep left a backup");
                } else {
                    timed(floor, [&] {
                        for (const fs::path& folder : folders) fs::remove_all(folder);
                    });
                }
            }
        }
        std::printf("%-10zu %12.3f %10.3f %14.3f %10.3f %12.2f %12.3f\n", orphans, sweep.wall, sweep.cpu, floor.wall,
                    floor.cpu, sweep.wall / floor.wall, sweep.wall * 1e3 / static_cast<double>(orphans));
    }
    fs::remove_all(base);
    return 0;
}
