// The managed Codex provider id, read from a loaded App.
#include <gtest/gtest.h>

#include "clients/manifest.hpp"
#include "codex/provider_settings.hpp"
#include "codex_test_support.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

// Climbs the sources from weakest to strongest. Earlier state is left in place where it can be, so
// each new answer shows which source wins.
TEST(CodexProviderSettings, BindingThenManifestThenSite) {
    CodexHome home;
    app::LoadEnv env;
    env.open_vault = [](const std::filesystem::path& data) { return open_vault(nullptr, data); };
    env.site = [] {
        SiteConfig s = site_config();
        // Differs from the built-in site id, so the answer tells which of the two was used.
        s.codex_provider_id = "site-record";
        return s;
    };
    auto loaded = app::App::load(env);
    ASSERT_TRUE(loaded) << loaded.error().display();
    app::App& app = **loaded;
    async::Runtime rt(2, 1);
    auto id = [&] { return rt.block_on(load_codex_provider_settings(app)); };
    // The state travels as a coroutine parameter and not as a capture, so the frame owns it. The
    // write guard ends with the coroutine, before the next read of the settings.
    auto set_codex = [&](settings::AgentState state) {
        rt.block_on([](app::App& a, settings::AgentState s) -> async::Task<void> {
            auto g = co_await a.settings.write();
            g->agents["codex"] = std::move(s);
        }(app, std::move(state)));
    };

    EXPECT_EQ(id(), "site-record");
    settings::AgentState connected;
    connected.connected = true;
    set_codex(connected);
    // Connected, but with neither binding nor manifest record, the id comes from the built-in
    // site.
    EXPECT_EQ(id(), site_config().codex_provider_id);

    clients::Manifest m;
    clients::upsert_managed_file(m, "codex_config", "/x").prior_values =
        json::Value(json::Object{{"model_providers.recorded", json::Value()}});
    ASSERT_TRUE(clients::save_manifest(m));
    EXPECT_EQ(id(), "recorded");

    settings::AgentState bound;
    bound.applied_binding.emplace();
    bound.applied_binding->codex_provider_id = "bound";
    set_codex(bound);
    // The manifest still says "recorded", so the binding outranks it.
    EXPECT_EQ(id(), "bound");
}

}  // namespace
}  // namespace kavex::codex
