// The legacy repair's scan (the body of codex_legacy_repair_scan: the plan of
// every rollout head and index row that moves off "openai"/"OpenAI", and its
// token) over a large Codex home: 10,000 rollouts whose first line is the one
// Codex CLI 0.177.3 wrote (about 21 KiB), nine in ten of them recorded under
// a legacy provider, each with its threads row. Beside it, in alternating
// rounds of the same run with the same warm page cache, two floors:
//  - reading each rollout's first line through an 8 KiB buffer, as the scan
//    must (the rest of a rollout is never read);
//  - the least the plan and its token ask for on top: the base64 of each
//    changing head, and the SHA-256 of the plan's compact text, which holds
//    every changing head in base64 twice (as found and as it will be).
// CPU time (user and system) of this process, medians of the rounds.
// Usage: legacy_repair_bench [rollout_count] [rounds] [keep] [only] [history]
// (defaults 10000, 7). With "keep" the home stays under $TMPDIR and a later
// run reuses it; with "scan" as `only` only the scan runs (for a profile of
// it), "all" runs every side. With "history" the home also has the history
// index Codex keeps, one turn and its projection point for every thread
// (three offsets behind each head, which the report counts).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex_template.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/sqlite.hpp"
#include "repair/legacy_repair.hpp"
#include "repair/legacy_scan.hpp"
#include "scan_bench_support.hpp"

using namespace kavex;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelayKey = "sk-legacy-0123456789abcdef";

repair::LegacyRepairContext context() {
    return repair::LegacyRepairContext{"morvane", "morvane", "https://www.morvane.example", SecretString(kRelayKey)};
}

// config.toml as the assistant writes it for the verified relay.
std::string connected_config() {
    return "model = \"gpt-6-astra\"\nmodel_provider = \"morvane\"\n\n[model_providers.morvane]\n"
           "name = \"morvane\"\nbase_url = \"https://www.morvane.example/v1\"\nwire_api = \"responses\"\n"
           "experimental_bearer_token = \"" +
           std::string(kRelayKey) + "\"\nrequires_openai_auth = false\n";
}

// The first line, through an 8 KiB buffer, into `head` (kept between files).
void read_first_line(const fs::path& file, std::string& head) {
    head.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got <= 0) break;
        const std::string_view chunk(block, static_cast<std::size_t>(got));
        const auto newline = chunk.find('\n');
        head.append(chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1));
        if (newline != std::string_view::npos) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const bool keep = argc > 3 && std::string_view(argv[3]) == "keep";
    const auto lines = bench::template_lines();
    if (lines.size() < 2) {
        std::printf("template rollout missing: %s\n", bench::kTemplate.c_str());
        return 1;
    }
    const bool history = argc > 5 && std::string_view(argv[5]) == "history";
    const fs::path home = fs::temp_directory_path() / (history ? "kavex-legacy-repair-bench-history" : "kavex-legacy-repair-bench");
    const fs::path marker = home / ("written-" + std::to_string(count));
    std::vector<fs::path> files;
    std::vector<bool> legacy;
    auto path_of = [&](int i, std::string& id) {
        char buffer[40], rel[160];
        std::snprintf(buffer, sizeof buffer, "01a2875e-e681-7a70-9535-%012d", i);
        id = buffer;
        std::snprintf(rel, sizeof rel, "sessions/2026/%02d/%02d/rollout-2026-%02d-%02dT04-17-53-%s.jsonl", 1 + i % 12,
                      1 + (i / 12) % 28, 1 + i % 12, 1 + (i / 12) % 28, buffer);
        return home / rel;
    };
    const bool reuse = keep && fs::exists(marker);
    if (!reuse) {
        fs::remove_all(home);
        fs::create_directories(home);
        std::ofstream(home / "config.toml", std::ios::binary) << connected_config();
        auto state = sqlite::Database::open(home / "state_5.sqlite", {.write = true, .create = true});
        if (!state || !state->exec("PRAGMA journal_mode=WAL; CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT,"
                                   " model_provider TEXT, host_id TEXT); BEGIN")) {
            std::puts("index setup failed");
            return 1;
        }
        auto insert = state->prepare("INSERT INTO threads VALUES(?1,?2,?3,'local')");
        for (int i = 0; i < count; ++i) {
            std::string id;
            const fs::path p = path_of(i, id);
            const char* provider = i % 10 == 9 ? "morvane" : i % 2 ? "OpenAI" : "openai";
            std::string text;
            for (const auto& line : lines) text += line;
            bench::replace_all(text, bench::kTemplateId, id);
            bench::replace_all(text, "\"model_provider\":\"fake\"", std::string("\"model_provider\":\"") + provider + "\"");
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << text;
            insert->reset();
            if (!insert->bind(1, std::string_view(id)) || !insert->bind(2, p.native()) ||
                !insert->bind(3, std::string_view(provider)) || !insert->step()) {
                std::puts("index insert failed");
                return 1;
            }
        }
        if (!state->exec("COMMIT")) return 1;
        if (history) {
            auto turns = sqlite::Database::open(home / "thread_history_1.sqlite", {.write = true, .create = true});
            if (!turns || !turns->exec(std::string(bench::kHistoryOffsetTables) + " BEGIN")) {
                std::puts("history index setup failed");
                return 1;
            }
            auto turn = turns->prepare("INSERT INTO thread_turns VALUES(?1,'t1',1,?2,2,?3)");
            auto point = turns->prepare("INSERT INTO thread_history_projection_state VALUES(?1,?2,3)");
            std::string first_line;
            for (int i = 0; i < count; ++i) {
                std::string id;
                const fs::path p = path_of(i, id);
                read_first_line(p, first_line);
                const auto head_bytes = static_cast<std::int64_t>(first_line.size());
                const auto size = static_cast<std::int64_t>(fs::file_size(p));
                turn->reset();
                point->reset();
                if (!turn->bind(1, std::string_view(id)) || !turn->bind(2, head_bytes) || !turn->bind(3, size) ||
                    !turn->step() || !point->bind(1, std::string_view(id)) || !point->bind(2, size) || !point->step()) {
                    std::puts("history insert failed");
                    return 1;
                }
            }
            if (!turns->exec("COMMIT")) return 1;
        }
        std::ofstream{marker};
    }
    for (int i = 0; i < count; ++i) {
        std::string id;
        files.push_back(path_of(i, id));
        legacy.push_back(i % 10 != 9);
    }

    const fs::path canonical = fs::canonical(home);
    const repair::LegacyRepairContext ctx = context();
    const repair::LegacyRepairEnv env;
    auto first = repair::scan_legacy_repair(canonical, ctx, env);
    if (!first) {
        std::printf("scan failed: %s\n", first.error().message().c_str());
        return 1;
    }
    // The floor digests the plan's own text, made here once (not in the scan-only profile).
    const bool scan_only = argc > 4 && std::string_view(argv[4]) == "scan";
    std::string compact;
    if (!scan_only) compact = *repair::legacy::plan_compact(*repair::scan_legacy_conversations(canonical, ctx));
    std::size_t head_bytes = 0;
    std::string head;
    for (const auto& f : files) {
        read_first_line(f, head);
        head_bytes += head.size();
    }
    std::printf("home: %d rollouts, %zu on a legacy provider, %llu threads rows, %llu offsets that move; first lines "
                "%.1f MiB, compact plan %.1f MiB\n",
                count, static_cast<std::size_t>(first->session_files), static_cast<unsigned long long>(first->catalog_rows),
                static_cast<unsigned long long>(first->offsets_changed),
                static_cast<double>(head_bytes) / (1 << 20), static_cast<double>(compact.size()) / (1 << 20));

    std::size_t sink = 0;
    std::vector<bench::Side> sides;
    sides.push_back({"codex_legacy_repair_scan (scan, token, backups)", [&] {
                         auto report = repair::scan_legacy_repair(canonical, ctx, env);
                         if (!report || report->scan_token != first->scan_token) std::puts("(scan changed)");
                         sink += report ? report->session_files : 0;
                     }});
    sides.push_back({"each rollout's first line through 8 KiB", [&] {
                         for (const auto& f : files) {
                             read_first_line(f, head);
                             sink += head.size();
                         }
                     }});
    sides.push_back({"first lines, base64 of changing heads, SHA-256 of the plan", [&] {
                         for (std::size_t i = 0; i < files.size(); ++i) {
                             read_first_line(files[i], head);
                             if (legacy[i]) sink += base64_encode(head).size();
                         }
                         Sha256 sha;
                         sha.update(compact);
                         sink += sha.finish()[0];
                     }});
    if (scan_only) sides.resize(1);
    bench::run_rounds(sides, rounds);
    std::printf("%d rounds, sides in turn:\n", rounds);
    for (const auto& side : sides) bench::print_side(side);
    if (sides.size() == 3) {
        bench::print_ratio(sides[0], sides[1], "");
        bench::print_ratio(sides[0], sides[2], "at most 1.5x");
    }
    if (sink == 1) std::puts("(unlikely)");
    if (!keep) fs::remove_all(home);
    return 0;
}
