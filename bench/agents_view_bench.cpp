// The agents view built whole (its five detections side by side, then the
// file half) against the same detections run one after another, in one run
// on the same fake tools. Each fake answers "--version" after a pause of the
// order real Node.js-based tools take to start, so the view should cost
// about its slowest detection, not their sum.
//
// Usage: agents_view_bench [rounds]. Prints the medians and the ratios of the
// view to its slowest single detection and to the sum of all five.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/agents_view.hpp"
#include "agents/claude_detect.hpp"
#include "app/app.hpp"
#include "codex/cli_detection.hpp"
#include "codex/desktop_app.hpp"
#include "fakes/fake_tools.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char tmpl[] = "/tmp/kavex-agents-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path tools = root / "tools";
    const fs::path home = root / "home";
    fs::create_directories(tools);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("KAVEX_VAULT_FILE", (root / "vault.json").c_str(), 1);
    ::setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);

    fakes::FakeToolBox box(KAVEX_FAKE_TOOL, tools);
    for (const char* t : {"codex", "node", "npm", "claude", "powershell.exe"}) box.plant(t);
    box.set_table(R"({"rules":[
        {"tool":"codex","match":["--version"],"sleep_ms":250,"stdout":"codex-cli 0.153.4\n"},
        {"tool":"node","match":["--version"],"sleep_ms":120,"stdout":"v22.3.0\n"},
        {"tool":"npm","match":["--version"],"sleep_ms":300,"stdout":"10.9.0\n"},
        {"tool":"claude","match":["--version"],"sleep_ms":200,"stdout":"2.1.3 (Claude Code)\n"},
        {"tool":"powershell.exe","match":["Get-AppxPackage"],"sleep_ms":280,
         "stdout":"{\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":\"1.2.3.0\",\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"}"}]})");

    async::Runtime runtime(2, 8);
    app::LoadEnv load;
    load.open_vault = [](const fs::path& d) { return open_vault(nullptr, d); };
    auto loaded = app::App::load(load);
    if (!loaded) {
        std::fprintf(stderr, "the App did not load: %s\n", loaded.error().display().c_str());
        return 1;
    }
    std::shared_ptr<app::App> core = *loaded;
    agents::AgentsViewEnv env;
    auto& pool = runtime.blocking_pool();

    std::vector<double> whole, files, codex, node, npm, claude, desktop, sum;
    for (int r = 0; r < rounds; ++r) {
        auto t = Steady::now();
        auto view = runtime.block_on(agents::build_agents_view(*core, env, pool, true));
        whole.push_back(ms_since(t));
        if (!view || !view->claude.installed || !view->codex.installed) {
            std::fprintf(stderr, "the view did not find the fake tools\n");
            return 1;
        }
        // The file half alone, on results already at hand.
        agents::AgentDetections found;
        t = Steady::now();
        (void)agents::assemble_agents_view(found, "", "", {}, *core);
        files.push_back(ms_since(t));
        // The same five, one after another.
        t = Steady::now();
        (void)codex::detect_codex_cli(codex::CodexCliHost{env.tools});
        codex.push_back(ms_since(t));
        t = Steady::now();
        (void)install::probe_node(env.tools);
        node.push_back(ms_since(t));
        t = Steady::now();
        (void)install::probe_npm(env.tools);
        npm.push_back(ms_since(t));
        t = Steady::now();
        (void)agents::detect_claude_code(env.tools);
        claude.push_back(ms_since(t));
        t = Steady::now();
        codex::DesktopHost host;
        host.tools = env.tools;
        (void)runtime.block_on(codex::detect_codex_desktop_app(host));
        desktop.push_back(ms_since(t));
        sum.push_back(codex.back() + node.back() + npm.back() + claude.back() + desktop.back());
    }
    const double slowest = std::max({median(codex), median(node), median(npm), median(claude), median(desktop)});
    std::printf("agents view, %d rounds (median ms)\n", rounds);
    std::printf("  whole view (detections side by side + files): %8.1f\n", median(whole));
    std::printf("  of which the file half alone:                 %8.1f\n", median(files));
    std::printf("  codex CLI %.1f, node %.1f, npm %.1f, claude %.1f, desktop %.1f\n", median(codex), median(node),
                median(npm), median(claude), median(desktop));
    std::printf("  one after another (sum):                      %8.1f\n", median(sum));
    std::printf("  ratio view / slowest single detection: %.2f (target <= 1.20)\n", median(whole) / slowest);
    std::printf("  ratio view / sequential sum:           %.2f\n", median(whole) / median(sum));
    core->events.close();
    runtime.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
