// Time to load the App from a data folder with realistic settings: 20 local
// providers, 10 bound clients, a file vault holding a session.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;

// Saves one settings file into a scratch folder, then loads the App from it fifty times in this
// one process, timing each load separately. A failed save or load ends the run with status 1 and
// leaves the folder behind.
int main() {
    auto dir = std::filesystem::temp_directory_path() / "kavex-app-load-bench";
    // Clears what an earlier run left when it stopped before its own cleanup at the end.
    std::filesystem::remove_all(dir);
    ::setenv("KAVEX_DATA_DIR", dir.c_str(), 1);
    ::setenv("KAVEX_VAULT_FILE", (dir / "vault.json").c_str(), 1);

    auto s = settings::default_settings_from_site();
    for (int i = 0; i < 20; ++i) {
        settings::LocalProvider p;
        p.id = "provider-" + std::to_string(i);
        p.revision = "r1";
        // Odd numbers get codex and even ones claude, so the twenty split ten and ten.
        p.agent = i % 2 ? "codex" : "claude";
        p.name = "Provider " + std::to_string(i);
        p.base_url = "https://api" + std::to_string(i) + ".example/v1";
        p.model = "model-" + std::to_string(i);
        p.masked_key = "sk-abc…wxyz";
        p.vault_handle = std::string(64, 'a');
        s.local_providers[p.id] = p;
    }
    for (int i = 0; i < 10; ++i) {
        settings::AgentState a;
        a.connected = true;
        settings::AppliedBinding b;
        // The loop index makes each of the ten references differ.
        b.credential_ref = {"user", s.issuer, "subject", i, std::nullopt};
        b.vault_handle = std::string(64, 'b');
        b.model = "gpt-5-codex";
        b.relay_base_url = s.relay_base_url;
        b.applied_at = "2026-12-16T10:00:00Z";
        b.verification = "ok";
        b.configuration_fingerprint = std::string(64, 'c');
        a.applied_binding = b;
        s.agents["client-" + std::to_string(i)] = a;
    }
    std::filesystem::create_directories(dir);
    if (!settings::save_settings(s)) return 1;

    const int runs = 50;
    // The starting best is far above any real load time in milliseconds, so the first run replaces
    // it.
    double best = 1e9, total = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        auto app = app::App::load();
        // Read before the App is destroyed at the end of the iteration, so teardown stays out of
        // the figure.
        auto t1 = std::chrono::steady_clock::now();
        if (!app) {
            std::fprintf(stderr, "load failed: %s\n", app.error().display().c_str());
            return 1;
        }
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        best = std::min(best, ms);
        // The first load counts too, with no warm-up: a slow one raises the mean but not the best.
        total += ms;
    }
    // The target is only printed, not enforced: a mean of 35 ms still exits with 0.
    std::printf("App load: best %.2f ms, mean %.2f ms over %d runs (target: under 20 ms)\n", best, total / runs, runs);
    std::filesystem::remove_all(dir);
    return 0;
}
