// The agents view built whole (its five detections side by side, then the
// file half) against the same detections run one after another, in one run
// on the same fake tools. Each fake answers "--version" after a pause of the
// order real Node.js-based tools take to start, so the view should cost
// about its slowest detection, not their sum.
//
// Two sets of fakes, one after the other in the same run: the fake_tool
// program the tests use (it records each call, and its own start-up costs
// some CPU, so five at once compete on a busy machine), and plain shell
// scripts that only sleep and print, which leaves the view's own overhead.
//
// Usage: agents_view_bench [rounds]. Prints, per set, the medians, the
// children one view started, and the ratios of the view to its slowest
// single detection and to the sum of all five.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agents/agents_view.hpp"
#include "agents/claude_detect.hpp"
#include "app/app.hpp"
#include "codex/cli_detection.hpp"
#include "codex/desktop_app.hpp"
#include "fakes/fake_tools.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double whole = 0, slowest = 0, sum = 0;
};

Figures measure(const char* label, int rounds, app::App& core, async::Runtime& runtime,
                const std::function<std::size_t()>& calls) {
    agents::AgentsViewEnv env;
    auto& pool = runtime.blocking_pool();
    std::vector<double> whole, files, codex, node, npm, claude, desktop, sum;
    std::size_t children = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::size_t before = calls();
        auto t = Steady::now();
        auto view = runtime.block_on(agents::build_agents_view(core, env, pool, true));
        whole.push_back(ms_since(t));
        children = calls() - before;
        if (!view || !view->claude.installed || !view->codex.installed) {
            std::fprintf(stderr, "the view did not find the fake tools\n");
            std::exit(1);
        }
        // The file half alone, on results already at hand.
        agents::AgentDetections found;
        t = Steady::now();
        (void)agents::assemble_agents_view(found, "", "", {}, core);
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
    Figures f;
    f.whole = median(whole);
    f.slowest = std::max({median(codex), median(node), median(npm), median(claude), median(desktop)});
    f.sum = median(sum);
    std::printf("%s, %d rounds (median ms)\n", label, rounds);
    std::printf("  whole view (detections side by side + files): %8.1f\n", f.whole);
    std::printf("  of which the file half alone:                 %8.1f\n", median(files));
    std::printf("  codex CLI %.1f, node %.1f, npm %.1f, claude %.1f, desktop %.1f\n", median(codex), median(node),
                median(npm), median(claude), median(desktop));
    std::printf("  one after another (sum):                      %8.1f\n", f.sum);
    std::printf("  children one view started:                    %8zu\n", children);
    std::printf("  ratio view / slowest single detection: %.2f (target <= 1.20)\n", f.whole / f.slowest);
    std::printf("  ratio view / sequential sum:           %.2f\n", f.whole / f.sum);
    return f;
}

std::size_t count_lines(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char tmpl[] = "/tmp/kavex-agents-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path tools = root / "tools";
    const fs::path scripts = root / "scripts";
    const fs::path home = root / "home";
    fs::create_directories(tools);
    fs::create_directories(scripts);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("KAVEX_VAULT_FILE", (root / "vault.json").c_str(), 1);
    ::setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    fakes::FakeToolBox box(kavex::test::built(KAVEX_FAKE_TOOL), tools);
    for (const char* t : {"codex", "node", "npm", "claude", "powershell.exe"}) box.plant(t);
    box.set_table(R"({"rules":[
        {"tool":"codex","match":["--version"],"sleep_ms":250,"stdout":"codex-cli 0.153.4\n"},
        {"tool":"node","match":["--version"],"sleep_ms":120,"stdout":"v22.3.0\n"},
        {"tool":"npm","match":["--version"],"sleep_ms":300,"stdout":"10.9.0\n"},
        {"tool":"claude","match":["--version"],"sleep_ms":200,"stdout":"2.1.3 (Claude Code)\n"},
        {"tool":"powershell.exe","match":["Get-AppxPackage"],"sleep_ms":280,
         "stdout":"{\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":\"1.2.3.0\",\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"}"}]})");
    // The same answers and pauses from shell scripts; each call leaves a line in calls.log.
    const std::string log = " echo \"$0 $*\" >> '" + (scripts / "calls.log").string() + "';";
    fakes::write_script(scripts / "codex", log + " sleep 0.25; echo 'codex-cli 0.153.4'");
    fakes::write_script(scripts / "node", log + " sleep 0.12; echo v22.3.0");
    fakes::write_script(scripts / "npm", log + " [ \"$1\" = --version ] || exit 0; sleep 0.3; echo 10.9.0");
    fakes::write_script(scripts / "claude", log + " sleep 0.2; echo '2.1.3 (Claude Code)'");
    fakes::write_script(scripts / "powershell.exe",
                        log + " sleep 0.28; echo '{\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":"
                              "\"1.2.3.0\",\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"}'");

    async::Runtime runtime(2, 8);
    app::LoadEnv load;
    load.open_vault = [](const fs::path& d) { return open_vault(nullptr, d); };
    auto loaded = app::App::load(load);
    if (!loaded) {
        std::fprintf(stderr, "the App did not load: %s\n", loaded.error().display().c_str());
        return 1;
    }
    std::shared_ptr<app::App> core = *loaded;

    ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
    auto fake = measure("agents view on the fake_tool program", rounds, *core, runtime,
                        [&] { return box.calls().size(); });
    ::setenv("PATH", (scripts.string() + ":/usr/bin:/bin").c_str(), 1);
    auto shell = measure("agents view on shell-script fakes", rounds, *core, runtime,
                         [&] { return count_lines(scripts / "calls.log"); });
    std::printf("summary: view/slowest %.2f (fake_tool) %.2f (shell); view/sum %.2f (fake_tool) %.2f (shell)\n",
                fake.whole / fake.slowest, shell.whole / shell.slowest, fake.whole / fake.sum,
                shell.whole / shell.sum);
    core->events.close();
    runtime.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
