// The recorded writes of config.toml in a file of 400 and 4,000 MCP servers
// (a part each): the move's write (write_codex_config_recorded, which turns
// model_provider over), the connection's own writer (the model turned over),
// and a connection mode's record of its write, each adding a provider. Beside
// them in the same run, what any write of the file pays: the plain replace of
// the same bytes (read, compare, atomic write) and a parse of both texts. Per
// write: the median wall and CPU time, and the CPU per part, which stays flat
// from 400 to 4,000 while a write costs in proportion to the file.
//
// It compiles against releases without the mode's records too (they print no
// such side): recorded_write_pair.py runs two builds side by side.
//
// Usage: recorded_write_bench [writes per side] [servers ...] (defaults 15, 400 4000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "binding/client_config_files.hpp"
#include "codex_write_input.hpp"
#include "codex/config_writer.hpp"
#include "codex/way_back.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/toml/document.hpp"
#if __has_include("agents/mode_writes.hpp")
#include "agents/mode_writes.hpp"
#define KAVEX_BENCH_MODE_RECORDS 1
#endif

namespace {

namespace fs = std::filesystem;

using kavex::bench::codex_write_input;
using kavex::bench::cpu_now;
using kavex::bench::must;
using kavex::bench::wall_now;

// A hand-kept file: a few profiles, the relay, and `servers` MCP servers with comments.
std::string make_config(std::size_t servers) {
    std::string out =
        "# Codex configuration, kept by hand\nmodel = \"o3\"   # the model I like\nmodel_provider = \"kavex\"\n"
        "approval_policy = \"on-request\" # ask first\n\n"
        "[model_providers.kavex] # the relay\nname = \"Kavex\"\nbase_url = \"https://relay.example/v1\"\n\n";
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        out += "[profiles.p" + n + "]\nmodel = 'o4-mini' # quick\nmodel_reasoning_effort = \"high\"\n\n";
    }
    for (std::size_t i = 0; i < servers; ++i) {
        const std::string n = std::to_string(i);
        out += "# server " + n + "\n[mcp_servers.s" + n + "]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/server-" + n +
               "\"]\nstartup_timeout_sec = 20\nenv = { LOG = \"info\" }\n\n";
    }
    return out;
}

std::string with_top_value(const std::string& text, const char* key, const char* value) {
    auto doc = kavex::toml::parse_document(text);
    must(doc.has_value(), "parse");
    doc->root().set_keeping_decor(key, kavex::toml::Value::string(value));
    return doc->render();
}

struct Timing {
    std::vector<double> wall, cpu;
};

template <class F>
Timing timed(int writes, F&& write) {
    Timing t;
    for (int i = 0; i < writes; ++i) {
        const double cpu = cpu_now(), wall = wall_now();
        write(i);
        t.cpu.push_back(cpu_now() - cpu);
        t.wall.push_back(wall_now() - wall);
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print(const std::string& side, std::size_t servers, const Timing& t) {
    const double cpu = median(t.cpu);
    std::printf("side %s %zu wall %.6f cpu %.6f cpu_us_per_part %.4f\n", side.c_str(), servers, median(t.wall), cpu,
                cpu * 1e6 / static_cast<double>(servers));
}

// A fresh data folder, Codex home and vault for one side.
struct World {
    fs::path root;
    kavex::Vault vault;
    fs::path config;

    explicit World(const fs::path& at)
        : root(made(at)), vault(kavex::open_vault(nullptr, root / "vault")), config(kavex::codex_config_path()) {}
    ~World() { fs::remove_all(root); }

    static fs::path made(const fs::path& at) {
        fs::remove_all(at);
        fs::create_directories(at / "codex");
        ::setenv("CODEX_HOME", (at / "codex").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", (at / "data").c_str(), 1);
        ::setenv("HOME", (at / "home").c_str(), 1);
        return at;
    }
};

std::string file_text(const fs::path& path) {
    auto text = kavex::binding::read_client_config_file(path);
    must(text && *text, "read config.toml");
    return **text;
}

void run(std::size_t servers, int writes, const fs::path& base) {
    const std::string hand = make_config(servers);

    {
        // The plain replace and the parse, on the texts the move writes.
        World world(base / "floor");
        must(kavex::atomic_write(world.config, hand, true).has_value(), "seed");
        const std::string texts[2] = {hand, with_top_value(hand, "model_provider", "openai")};
        print("plain replace", servers, timed(writes, [&](int i) {
                  must(kavex::binding::replace_client_config_file(world.config, texts[i % 2], texts[(i + 1) % 2])
                           .has_value(),
                       "replace");
              }));
        print("parse both", servers, timed(writes, [&](int i) {
                  must(kavex::toml::parse_document(texts[i % 2]) && kavex::toml::parse_document(texts[(i + 1) % 2]),
                       "parse");
              }));
    }
    {
        // Connected once, then the move's writes, model_provider turned over each time.
        World world(base / "move");
        must(kavex::atomic_write(world.config, hand, true).has_value(), "seed");
        kavex::clients::Manifest manifest;
        must(kavex::codex::write_codex_config_toml(codex_write_input("gpt-5.1-codex"), manifest, world.vault, false,
                                                   std::nullopt)
                 .has_value(),
             "connect");
        const std::string connected = file_text(world.config);
        const std::string texts[2] = {connected, with_top_value(connected, "model_provider", "openai")};
        print("move recorded write", servers, timed(writes, [&](int i) {
                  must(kavex::codex::write_codex_config_recorded(texts[i % 2], texts[(i + 1) % 2], world.vault)
                           .has_value(),
                       "recorded write");
              }));
    }
    {
        // The connection's own writer, the model turned over each time.
        World world(base / "connection");
        must(kavex::atomic_write(world.config, hand, true).has_value(), "seed");
        kavex::clients::Manifest manifest;
        const kavex::binding::ClientWriteInput inputs[2] = {codex_write_input("gpt-5.1-codex"),
                                                            codex_write_input("gpt-5.1-codex-max")};
        must(kavex::codex::write_codex_config_toml(inputs[1], manifest, world.vault, false, std::nullopt).has_value(),
             "connect");
        print("connection write", servers, timed(writes, [&](int i) {
                  must(kavex::codex::write_codex_config_toml(inputs[i % 2], manifest, world.vault, false, std::nullopt)
                           .has_value(),
                       "connection write");
              }));
    }
#ifdef KAVEX_BENCH_MODE_RECORDS
    {
        // A mode's writes, each adding a provider, with their records committed
        // as the mode's commit does (the manifest's text, the file's).
        World world(base / "mode");
        must(kavex::atomic_write(world.config, hand, true).has_value(), "seed");
        std::string current = hand;
        auto mode_write = [&](int i) {
            const std::string n = std::to_string(i);
            std::string next = current + "[model_providers.mode" + n + "]\nname = \"Mode " + n +
                               "\"\nbase_url = \"http://127.0.0.1:4" + n + "/v1\"\n\n";
            const kavex::ConfigChange change{"codex_primary", world.config, current, next};
            auto recorded = kavex::agents::record_mode_writes("codex", i == 0, {change}, world.vault);
            must(recorded.has_value(), "mode record");
            if (recorded->manifest)
                must(kavex::atomic_write(recorded->manifest->path, *recorded->manifest->after, true).has_value(),
                     "manifest");
            must(kavex::atomic_write(world.config, next, true).has_value(), "mode write");
            kavex::agents::drop_mode_record_entries(recorded->released, world.vault);
            current = std::move(next);
        };
        mode_write(0);
        print("mode record", servers, timed(writes, [&](int i) { mode_write(i + 1); }));
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const int writes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    if (sizes.empty()) sizes = {400, 4000};
    const fs::path base = fs::temp_directory_path() / ("kavex-recorded-write-bench-" + std::to_string(::getpid()));
    for (std::size_t servers : sizes) run(servers, writes, base);
    fs::remove_all(base);
    return 0;
}
