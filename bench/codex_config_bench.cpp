// Codex config.toml: plan, write and verify of a hand-commented file with 20
// profiles, at 16, 64 and 256 KiB. Per operation: the plan alone; the plan and
// the check of its text (no disk); plan, atomic write, read-back and checks;
// and the whole writer (backups off, manifest
// saved, prior provider entry into the file vault). Side by side in the same
// run: toml++ parsing and re-serialising the same text, and a plain atomic
// write of the same bytes. Best of alternating rounds, median of each round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "binding/client_config_files.hpp"
#include "codex/config_plan.hpp"
#include "codex/config_writer.hpp"
#include "codex/multi_agent.hpp"
#include "codex_write_input.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times the stages of rewriting a configuration text and prints one table row per size. main
// points the environment into a temp folder, generates the text, and has median_ms time each
// stage; the smallest median over the rounds goes into the table. Two inputs that differ in the
// model alternate between iterations, so that successive writes to the same file have something to
// change. A failure caught by must ends the program, so a row appears only after the checks for
// its size have passed.
std::string make_config(std::size_t target) {
    std::string out =
        "# Codex configuration, kept by hand\nmodel = \"o3\"   # the model I like\nmodel_provider = \"kavex\"\n"
        "approval_policy = \"on-request\" # ask first\nprofile = \"p0\"\n\n"
        "[model_providers.kavex] # the relay\nname = \"Kavex\"\nbase_url = \"https://relay.example/v1\"\n"
        "experimental_bearer_token = \"sk-bench-0123456789abcdef\"   # pasted\n\n";
    // The profiles are added whatever the target, so they set a lower bound on the size.
    // max_threads cycles from 1 to 8: profile 7 gets 8, profile 8 gets 1 again.
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        out += "# profile " + n + ": for the " + n + "th project\n[profiles.p" + n + "]\nmodel = 'o4-mini' # quick\n";
        out += "model_reasoning_effort = \"high\"\nagents = { enabled = true, max_threads = " + std::to_string(i % 8 + 1) +
               " }\n\n";
    }
    // The size is tested before a whole server block is added, so the text ends on a complete
    // table and overshoots the target by less than one block.
    for (std::size_t i = 0; out.size() < target; ++i) {
        const std::string n = std::to_string(i);
        out += "# server " + n + " -----------------------------------------\n[mcp_servers.s" + n +
               "]\ncommand = \"npx\"\nargs = [\n  \"-y\",   # no prompt\n  \"@scope/server-" + n +
               "\",\n]\nstartup_timeout_sec = 20.5\nenv = { LOG = \"info\" } # quiet\n\n";
    }
    return out;
}

template <class F>
double median_ms(int n, F&& f) {
    std::vector<double> t;
    // The index is passed on so that the callback can alternate its input.
    for (int i = 0; i < n; ++i) {
        auto s = Clock::now();
        f(i);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    std::sort(t.begin(), t.end());
    // n must be at least 1. For an even n this is the upper of the two middle values: with 40
    // samples, index 20 of the sorted times.
    return t[t.size() / 2];
}

// Exits without returning to main, so the temp folder is left in place after a failure.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    // The process id keeps runs at the same time in separate folders.
    fs::path root = fs::temp_directory_path() / ("kavex-codex-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    kavex::Vault vault = kavex::open_vault(nullptr, root / "vault");
    // Resolved after the three variables are set; a lookup before that would see the caller's own
    // environment.
    const fs::path config = kavex::codex_config_path();
    const auto in_a = kavex::bench::codex_write_input("gpt-5.1-codex");
    const auto in_b = kavex::bench::codex_write_input("gpt-5.1-codex-max");
    constexpr int kRounds = 5, kIters = 40;

    std::printf("%-8s %9s %11s %11s %10s %10s %9s %11s %11s %10s\n", "size", "plan ms", "+check ms", "+disk ms",
                "writer ms", "toml++ ms", "write ms", "check/tml", "writer/ref", "check us/KiB");
    for (std::size_t kib : {16, 64, 256}) {
        const std::string text = make_config(kib << 10);
        // Start values far above any expected median, so the first std::min replaces them.
        double plan = 1e9, checks = 1e9, plan_io = 1e9, writer = 1e9, ref = 1e9, raw = 1e9;
        // All the stages run once in each round, so a slow spell of the machine touches several
        // columns and the minimum can drop it.
        for (int round = 0; round < kRounds; ++round) {
            plan = std::min(plan, median_ms(kIters, [&](int i) {
                must(kavex::codex::plan_codex_config(text, i % 2 ? in_a : in_b, std::nullopt).has_value(), "plan");
            }));
            checks = std::min(checks, median_ms(kIters, [&](int i) {
                // Even iterations, the first included, take in_b and odd ones in_a.
                const auto& in = i % 2 ? in_a : in_b;
                auto p = kavex::codex::plan_codex_config(text, in, std::nullopt);
                must(p && kavex::codex::verify_codex_multi_agent(p->after, in.codex_multi_agent).has_value(), "checks");
            }));
            // Puts the generated text back, outside the timing, because the stages that write to
            // disk leave a changed file behind.
            kavex::atomic_write(config, text, true);
            plan_io = std::min(plan_io, median_ms(kIters, [&](int i) {
                const auto& in = i % 2 ? in_a : in_b;
                // From the second iteration on this reads what the previous one wrote, with the
                // other model in it, not the generated text.
                auto current = kavex::binding::read_client_config_file(config);
                auto p = kavex::codex::plan_codex_config(*current, in, std::nullopt);
                must(p && kavex::binding::write_client_config_file(config, p->after), "write");
                auto back = kavex::binding::read_client_config_file(config);
                // There are two layers to test before comparing: the read itself, then whether it
                // gave a text.
                must(back && *back && **back == p->after, "read-back");
                must(kavex::codex::verify_codex_multi_agent(**back, in.codex_multi_agent).has_value(), "verify");
            }));
            kavex::atomic_write(config, text, true);
            // New for each round but shared by its 40 iterations, so the later ones work with what
            // the earlier ones recorded.
            kavex::clients::Manifest manifest;
            writer = std::min(writer, median_ms(kIters, [&](int i) {
                must(kavex::codex::write_codex_config_toml(i % 2 ? in_a : in_b, manifest, vault, false, std::nullopt)
                         .has_value(),
                     "writer");
            }));
            // Parses and formats in memory only. The raw write below supplies the disk part, and
            // the sum of both is the divisor of the writer/ref column.
            ref = std::min(ref, median_ms(kIters, [&](int) {
                auto table = toml::parse(text);
                std::ostringstream out;
                out << toml::toml_formatter{table};
                must(!out.str().empty(), "toml++");
            }));
            raw = std::min(raw, median_ms(kIters, [&](int) { must(kavex::atomic_write(config, text, true).has_value(), "raw"); }));
        }
        // The last column turns milliseconds into microseconds per KiB: 0.32 ms at 16 KiB gives
        // 20. A value that stays level over the three sizes means linear cost.
        std::printf("%-8s %9.3f %11.3f %11.3f %10.3f %10.3f %9.3f %11.2f %11.2f %10.2f\n",
                    (std::to_string(kib) + " KiB").c_str(), plan, checks, plan_io, writer, ref, raw, checks / ref,
                    writer / (ref + raw), checks * 1000.0 / static_cast<double>(kib));
    }
    fs::remove_all(root);
    return 0;
}
