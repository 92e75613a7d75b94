// The provider migration's plan over a large Codex home: 10,000 rollouts of
// 50-500 KiB made from one that Codex CLI 0.177.3 wrote (its head, then turns
// of the real shape), with their threads rows and two history offsets and a
// projection point each; in the same run, against reading each rollout's first
// line once, and against reading every file whole once (the plan must digest
// every body behind a head, so this is the floor of any such plan). The
// migration view's inventory is timed against the first-line floor too.
// Then the body of migrate_scan, in alternating rounds with two floors of
// the same work: each rollout's first line read through an 8 KiB buffer (the
// scan's own block), and through a 64 KiB one; CPU time, medians of the rounds.
// Usage: migration_bench [rollout_count] [keep] [rounds] [scan] (defaults 10000, 7).
// Writes ~3 GB under $TMPDIR; with "keep" the home stays, and a later run
// with the same count measures on it again without writing it anew.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codex_template.hpp"
#include "core/digest.hpp"
#include "core/sqlite.hpp"
#include "migrate/migration_scan.hpp"
#include "migrate/plan_builder.hpp"
#include "scan_bench_support.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A rollout of about `bytes`: the real head, then the real turn repeated with a tool call and its output.
std::string rollout(const std::vector<std::string>& lines, std::size_t bytes, const std::string& id, std::mt19937& random) {
    std::string out;
    for (std::size_t i = 0; i < 7; ++i) out += lines[i];
    std::uniform_int_distribution<std::size_t> output_size(200, 6000);
    const std::string ts = R"({"timestamp":"2026-12-18T04:17:54.000Z","ordinal":20,)";
    while (out.size() < bytes) {
        out += lines[7];
        out += ts + R"("type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
               std::string(output_size(random), 'o') + "\"}}\n";
        for (std::size_t i = 8; i < lines.size(); ++i) out += lines[i];
    }
    bench::replace_all(out, bench::kTemplateId, id);
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double first_lines(const std::vector<fs::path>& files) {
    auto start = Clock::now();
    std::size_t sum = 0;
    std::string line;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::getline(in, line);
        sum += line.size();
    }
    if (sum == 0) std::puts("(nothing read)");
    return seconds_since(start);
}

double whole_reads(const std::vector<fs::path>& files) {
    auto start = Clock::now();
    std::vector<char> buffer(1 << 16);
    std::size_t sum = 0;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            sum += static_cast<std::size_t>(in.gcount());
    }
    if (sum == 0) std::puts("(nothing read)");
    return seconds_since(start);
}

// Every file read whole once with its SHA-256: the work a plan must do at least.
double digested_reads(const std::vector<fs::path>& files) {
    auto start = Clock::now();
    std::vector<char> buffer(1 << 16);
    std::size_t sum = 0;
    for (const auto& f : files) {
        Sha256 sha;
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        sum += sha.finish()[0];
    }
    if (sum == 1) std::puts("(unlikely)");
    return seconds_since(start);
}

// Each file's first line through a buffer of `block` bytes, into `head` (kept between files).
std::size_t first_lines_through(const std::vector<fs::path>& files, std::size_t block, std::string& head) {
    std::vector<char> buffer(block);
    std::size_t sum = 0;
    for (const auto& f : files) {
        head.clear();
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
            const auto newline = chunk.find('\n');
            head.append(chunk.substr(0, newline));
            if (newline != std::string_view::npos) break;
        }
        ::close(fd);
        sum += head.size();
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const auto lines = bench::template_lines();
    if (lines.size() < 14) {
        std::printf("template rollout missing: %s\n", bench::kTemplate.c_str());
        return 1;
    }
    const bool keep = argc > 2 && std::string_view(argv[2]) == "keep";
    const fs::path home = fs::temp_directory_path() / "kavex-migration-bench";
    const fs::path marker = home / ("written-" + std::to_string(count));
    const bool reuse = keep && fs::exists(marker);
    if (!reuse) {
        fs::remove_all(home);
        fs::create_directories(home);
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(50 * 1024, 500 * 1024);
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    if (reuse) {
        for (const auto& e : fs::recursive_directory_iterator(home / "sessions"))
            if (e.is_regular_file()) {
                files.push_back(e.path());
                bytes += e.file_size();
            }
    } else {
        auto state = sqlite::Database::open(home / "state_5.sqlite", {.write = true, .create = true});
        auto history = sqlite::Database::open(home / "thread_history_1.sqlite", {.write = true, .create = true});
        if (!state || !history ||
            !state->exec("PRAGMA journal_mode=WAL; CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                         " model_provider TEXT NOT NULL); BEGIN") ||
            !history->exec("PRAGMA journal_mode=WAL; " + std::string(bench::kHistoryOffsetTables) + " BEGIN")) {
            std::puts("index setup failed");
            return 1;
        }
        auto thread = state->prepare("INSERT INTO threads VALUES(?1,?2,'fake')");
        auto turn = history->prepare("INSERT INTO thread_turns VALUES(?1,'t',1,?2,13,?3)");
        auto projection = history->prepare("INSERT INTO thread_history_projection_state VALUES(?1,?2,14)");
        for (int i = 0; i < count; ++i) {
            char id[40], name[128];
            std::snprintf(id, sizeof id, "01a2875e-e681-7a70-9535-%012d", i);
            std::snprintf(name, sizeof name, "sessions/2026/%02d/%02d/rollout-2026-%02d-%02dT04-17-53-%s.jsonl",
                          1 + i % 12, 1 + (i / 12) % 28, 1 + i % 12, 1 + (i / 12) % 28, id);
            const fs::path p = home / name;
            const std::string text = rollout(lines, size(random), id, random);
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << text;
            bytes += text.size();
            files.push_back(p);
            const auto head = static_cast<std::int64_t>(text.find('\n') + 1);
            const auto end = static_cast<std::int64_t>(text.size());
            for (auto* stmt : {&*thread, &*turn, &*projection}) stmt->reset();
            if (!thread->bind(1, std::string_view(id)) || !thread->bind(2, p.native()) || !thread->step() ||
                !turn->bind(1, std::string_view(id)) || !turn->bind(2, head) || !turn->bind(3, end) || !turn->step() ||
                !projection->bind(1, std::string_view(id)) || !projection->bind(2, end) || !projection->step()) {
                std::puts("index insert failed");
                return 1;
            }
        }
        if (!state->exec("COMMIT") || !history->exec("COMMIT")) return 1;
        std::ofstream{marker};
    }
    std::printf("home: %d rollouts (%.0f MiB), %d threads rows, %d offset rows\n", count,
                static_cast<double>(bytes) / (1 << 20), count, 2 * count);

    // Warm the page cache for every side alike.
    (void)whole_reads(files);
    // With "scan" fourth, only migrate_scan runs its rounds (for a profile of it).
    const bool scan_only = argc > 4 && std::string_view(argv[4]) == "scan";
    if (!scan_only) {
        const double floor_heads = first_lines(files);
        const double floor_whole = whole_reads(files);
        const double floor_digest = digested_reads(files);
        auto start = Clock::now();
        auto plan = migrate::build_migration_plan({home, "kavex", true, true});
        const double planning = seconds_since(start);
        if (!plan) {
            std::printf("plan failed: %s\n", plan.error().message().c_str());
            return 1;
        }
        start = Clock::now();
        auto indexes_only = migrate::build_migration_plan({home, "kavex", false, true});
        const double index_planning = seconds_since(start);
        start = Clock::now();
        const auto inventory = migrate::collect_provider_inventory(home, "kavex");
        const double inventorying = seconds_since(start);

        std::printf("reading each rollout's first line once: %.3f s\n", floor_heads);
        std::printf("reading every rollout whole once: %.3f s\n", floor_whole);
        std::printf("reading every rollout whole once with its SHA-256: %.3f s\n", floor_digest);
        std::printf("build_migration_plan: %.3f s, %zu file changes, %zu cells, %zu offset scopes\n", planning,
                    plan->files.size(), plan->cells.size(), plan->offsets.size());
        std::printf("  %.2fx the first-line floor, %.2fx one whole read of every file, %.2fx one digested read\n",
                    planning / floor_heads, planning / floor_whole, planning / floor_digest);
        std::printf("  of which the indexes alone (no rollout read): %.3f s\n", indexes_only ? index_planning : -1.0);
        std::printf("collect_provider_inventory: %.3f s, %llu rollouts; %.2fx the first-line floor\n", inventorying,
                    static_cast<unsigned long long>(inventory.rollout_count), inventorying / floor_heads);
    }

    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    std::string head;
    std::size_t sink = 0;
    std::vector<bench::Side> sides;
    sides.push_back({"migrate_scan (scan_provider_migration)", [&] {
                         sink += migrate::scan_provider_migration(home, "kavex", migrate::system_processes).jsonl_files;
                     }});
    sides.push_back({"each rollout's first line through 8 KiB", [&] { sink += first_lines_through(files, 8192, head); }});
    sides.push_back({"each rollout's first line through 64 KiB", [&] { sink += first_lines_through(files, 65536, head); }});
    if (scan_only) sides.resize(1);
    bench::run_rounds(sides, rounds);
    std::printf("%d rounds, sides in turn:\n", rounds);
    for (const auto& side : sides) bench::print_side(side);
    if (sides.size() == 3) {
        bench::print_ratio(sides[0], sides[1], "at most 2.5x");
        bench::print_ratio(sides[0], sides[2], "");
    }
    if (sink == 1) std::puts("(unlikely)");
    if (!keep) fs::remove_all(home);
    return 0;
}
