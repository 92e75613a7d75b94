// The on-demand refresh of the published desktop configuration against a
// scripted TLS platform, with a clock that moves only when told to: when it
// asks, what it keeps, what it shows and returns, and which locks it holds.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop_config_refresh.hpp"
#include "app/snapshot.hpp"
#include "core/digest.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/scripted_server.hpp"
#include "platform/file.hpp"
#include "settings/desktop_config_validate.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::app;
using fakes::Reply;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

std::string envelope(std::uint64_t version, std::string main_name = "Main", std::uint32_t schema = 1) {
    return R"({"success":true,"message":"","data":{"product":"kavex-desktop","schema_version":)" +
           std::to_string(schema) + R"(,"config_version":)" + std::to_string(version) +
           R"(,"published_at":"2026-03-01T10:00:00Z","config":{"codex":{"default_model":"gpt-pub",)"
           R"("model_reasoning_effort":"high","service_tier":null,"provider_id":"pub","provider_name":"Pub",)"
           R"("windows":{"sandbox":null}},"claude":{"default_model":"claude-pub"},"relay":{"default_line_id":"hk",)"
           R"("lines":[{"id":"main","display_name":")" +
           main_name +
           R"(","base_url":"https://relay.example"},{"id":"hk","display_name":"HK",)"
           R"("base_url":"https://HK.relay.example/"}]}}}})";
}

Reply published(std::uint64_t version, std::string main_name = "Main") {
    return Reply::json(200, envelope(version, std::move(main_name)))
        .with_header("ETag", "\"desktop-config-" + std::to_string(version) + "\"");
}

class DesktopConfigRefresh : public ::testing::Test {
protected:
    DesktopConfigRefresh()
        : data_env_("KAVEX_DATA_DIR", (tmp_ / "data").string()), vault_env_("KAVEX_VAULT_FILE", {}) {}

    // The App of a site (and settings) whose issuer is the scripted platform.
    std::shared_ptr<App> load(const fakes::ScriptedServer& server) {
        auto s = settings::default_settings_from_site();
        s.issuer = server.origin();
        EXPECT_TRUE(settings::save_settings(s));
        LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        env.site = [origin = server.origin()] {
            SiteConfig site = site_config();
            site.issuer = origin;
            return site;
        };
        auto app = App::load(env).value();
        auto refresh_env = std::make_shared<DesktopConfigRefreshEnv>();
        refresh_env->clock = &clock_;
        http::Network net;
        net.executor = rt_.executor();
        net.ca_bundle_pem = server.pki().ca_cert_pem;
        net.system_proxy_allowed = false;
        refresh_env->network = net;
        auto transport = api_config();
        refresh_env->transport = transport;
        app->desktop_config_refresh_env = refresh_env;
        return app;
    }
    static http::ClientConfig api_config() {
        http::ClientConfig c;
        c.user_agent = "Kavex-Desktop/1.2.7";
        c.http1_only = true;
        c.connect_timeout = http::Milliseconds(2000);
        c.total_timeout = http::Milliseconds(3000);
        return c;
    }

    // The cache file work goes to the runtime's blocking pool, as the command does it.
    Result<settings::PublishedConfigPair> refresh(App& app, bool force) {
        return rt_.block_on(refresh_published_desktop_config(app, force, &rt_.blocking_pool()));
    }
    // A copy of the cache (taken while no refresh runs).
    settings::DesktopConfigCache cache(App& app) {
        auto g = app.desktop_config.try_lock();
        EXPECT_TRUE(g);
        return **g;
    }
    settings::DesktopConfigStatus status_view(App& app) { return **app.desktop_config_status.try_read(); }
    fs::path cache_dir() { return tmp_ / "data" / "desktop-config"; }
    fs::path cache_file(std::string_view backend) { return cache_dir() / (sha256_hex(backend) + ".json"); }
    // What another running copy of the program stores for `backend`.
    Status stored_elsewhere(std::string_view backend, std::uint64_t version) {
        auto theirs = settings::load_desktop_config_cache(std::string(backend), cache_dir());
        auto config = settings::parse_desktop_config_response(envelope(version)).value();
        return settings::store_published_config(theirs, std::move(config), settings::expected_desktop_config_etag(version),
                                                clock_);
    }

    test::TempDir tmp_;
    test::ScopedEnv data_env_;
    test::ScopedEnv vault_env_;
    ManualClock clock_{make_utc_time(2026, 3, 2, 8, 0, 0)};
    async::Runtime rt_{2, 1};
};

fakes::ScriptedServer::Options tls() { return {.tls = true, .pki = std::nullopt}; }

TEST_F(DesktopConfigRefresh, ThrottlingForcingAndRetryAfter) {
    fakes::ScriptedServer server(tls());
    auto app = load(server);
    const std::string backend = server.url("/api/desktop/config");

    server.enqueue(published(5));
    auto first = refresh(*app, false);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->first, backend);
    EXPECT_EQ(first->second.config_version, 5u);
    auto c = cache(*app);
    EXPECT_EQ(c.status, "ready");
    EXPECT_EQ(c.retry_interval, seconds(60));
    EXPECT_EQ(c.checked_at, "2026-03-02T08:00:00+00:00");
    EXPECT_EQ(status_view(*app).status, "ready");
    const std::string stored = test::read_file(cache_file(backend)).value();

    // Within 60 s of a success an unforced refresh asks nothing, yet answers and republishes the view.
    clock_.advance(seconds(30));
    {
        auto g = app->desktop_config_status.try_write();
        (*g)->status = "stale";
    }
    auto quiet = refresh(*app, false);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->second.config_version, 5u);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(status_view(*app).status, "ready");

    // Forced: asks with the stored tag; a weak 304 of that tag confirms it, nothing is written.
    server.enqueue(Reply::empty(304).with_header("ETag", "W/\"desktop-config-5\""));
    ASSERT_TRUE(refresh(*app, true));
    EXPECT_EQ(server.requests().at(1).header("if-none-match"), "\"desktop-config-5\"");
    EXPECT_EQ(cache(*app).status, "ready");
    EXPECT_EQ(cache(*app).checked_at, "2026-03-02T08:00:30+00:00");
    EXPECT_EQ(test::read_file(cache_file(backend)), stored);

    // A 304 under another tag fails, and the cached configuration stays in use.
    clock_.advance(seconds(61));
    server.enqueue(Reply::empty(304).with_header("ETag", "\"desktop-config-4\""));
    auto other_tag = refresh(*app, false);
    ASSERT_TRUE(other_tag);
    EXPECT_EQ(other_tag->second.config_version, 5u);
    c = cache(*app);
    EXPECT_EQ(c.status, "cached");
    EXPECT_EQ(c.last_error->message(), "desktop configuration returned a different ETag with 304");
    EXPECT_EQ(c.retry_interval, seconds(15));

    // 15 s after a failure: unforced waits, forced asks (no Retry-After was given).
    clock_.advance(seconds(2));
    ASSERT_TRUE(refresh(*app, false));
    EXPECT_EQ(server.request_count(), 3u);
    server.enqueue(Reply::empty(429).with_header("Retry-After", "30"));
    ASSERT_TRUE(refresh(*app, true));
    EXPECT_EQ(server.request_count(), 4u);
    c = cache(*app);
    EXPECT_EQ(c.retry_interval, seconds(30));
    EXPECT_EQ(c.status, "cached");

    // The platform's own wait holds even against force; the recorded failure stays.
    clock_.advance(seconds(2));
    auto waited = refresh(*app, true);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->second.config_version, 5u);
    EXPECT_EQ(server.request_count(), 4u);
    EXPECT_EQ(cache(*app).last_error->message(), "desktop configuration requests are temporarily rate limited");

    // Short hints give 15 s, long ones are kept.
    clock_.advance(seconds(29));
    server.enqueue(Reply::empty(429).with_header("Retry-After", "5"));
    ASSERT_TRUE(refresh(*app, true));
    EXPECT_EQ(cache(*app).retry_interval, seconds(15));
    clock_.advance(seconds(15));
    server.enqueue(Reply::empty(503).with_header("Retry-After", "300"));
    ASSERT_TRUE(refresh(*app, true));
    EXPECT_EQ(cache(*app).retry_interval, seconds(300));
    EXPECT_EQ(server.request_count(), 6u);

    for (const auto& req : server.requests()) {
        EXPECT_FALSE(req.has_header("authorization"));
        EXPECT_FALSE(req.has_header("cookie"));
    }
}

TEST_F(DesktopConfigRefresh, NotFoundConfirmsCompatibilityUnlessSomethingWasRejected) {
    fakes::ScriptedServer server(tls());
    auto app = load(server);
    const SiteConfig site_before = **app->site.try_read();
    EXPECT_EQ(status_view(*app).status, "compatibility");

    server.enqueue(Reply::empty(404));
    auto compat = refresh(*app, false);
    ASSERT_TRUE(compat) << compat.error().display();
    EXPECT_EQ(compat->second.config_version, 0u);
    auto c = cache(*app);
    EXPECT_EQ(c.status, "compatibility");
    EXPECT_TRUE(c.compatibility_confirmed);
    EXPECT_EQ(status_view(*app).current->config_version, 0u);
    EXPECT_EQ(**app->site.try_read(), site_before);  // version 0 applies nothing

    // Any other failure withdraws the confirmation; without a configuration the failure itself is the
    // answer, also when a forced refresh is held back by the platform's Retry-After.
    clock_.advance(seconds(15));
    server.enqueue(Reply::empty(429).with_header("Retry-After", "30"));
    auto limited = refresh(*app, true);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message(), "desktop configuration requests are temporarily rate limited");
    c = cache(*app);
    EXPECT_EQ(c.status, "unavailable");
    EXPECT_FALSE(c.compatibility_confirmed);
    EXPECT_FALSE(c.rejected);
    EXPECT_FALSE(status_view(*app).current);
    clock_.advance(seconds(2));
    auto held_back = refresh(*app, true);
    ASSERT_FALSE(held_back);
    EXPECT_EQ(held_back.error(), limited.error());
    EXPECT_EQ(server.request_count(), 2u);

    // A configuration of a newer schema is rejected for good: a later 404 confirms nothing.
    clock_.advance(seconds(30));
    server.enqueue(Reply::json(200, envelope(3, "Main", 2)));
    auto unsupported = refresh(*app, false);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().code(), ErrorCode::DESKTOP_CONFIG_UNSUPPORTED);
    EXPECT_EQ(cache(*app).status, "unavailable");
    EXPECT_TRUE(cache(*app).rejected);

    clock_.advance(seconds(15));
    server.enqueue(Reply::empty(404));
    auto after = refresh(*app, false);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "NewAPI has not published a desktop configuration");
    EXPECT_EQ(status_view(*app).status, "unavailable");
    EXPECT_EQ(status_view(*app).error->message(), "NewAPI has not published a desktop configuration");
}

TEST_F(DesktopConfigRefresh, AnotherRunningCopyAndItsCacheFile) {
    fakes::ScriptedServer server(tls());
    auto app = load(server);
    const std::string backend = server.url("/api/desktop/config");

    // What the other copy stored before the attempt is asked about with its tag.
    ASSERT_TRUE(stored_elsewhere(backend, 5));
    server.enqueue(Reply::empty(304).with_header("ETag", "\"desktop-config-5\""));
    auto confirmed = refresh(*app, true);
    ASSERT_TRUE(confirmed) << confirmed.error().display();
    EXPECT_EQ(confirmed->second.config_version, 5u);
    EXPECT_EQ(server.requests().at(0).header("if-none-match"), "\"desktop-config-5\"");
    EXPECT_EQ(cache(*app).status, "ready");

    // Its lock held while this copy stores: recorded, and the cached configuration stays in use.
    {
        auto lock_path = cache_file(backend);
        lock_path.replace_extension("lock");
        auto held = platform::try_lock_exclusive(lock_path);
        ASSERT_TRUE(held);
        server.enqueue(published(6));
        auto busy = refresh(*app, true);
        ASSERT_TRUE(busy) << busy.error().display();
        EXPECT_EQ(busy->second.config_version, 5u);
        auto c = cache(*app);
        EXPECT_EQ(c.status, "cached");
        EXPECT_EQ(c.last_error->code(), ErrorCode::DESKTOP_CONFIG_UNAVAILABLE);
        EXPECT_EQ(c.last_error->message(), "another process is updating desktop configuration");
        EXPECT_FALSE(c.rejected);
    }

    // What it stores while this copy's request is out becomes current when the request fails.
    server.set_handler([&](const fakes::RecordedRequest&) {
        EXPECT_TRUE(stored_elsewhere(backend, 7));
        return Reply::empty(503);
    });
    auto failed = refresh(*app, true);
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(failed->second.config_version, 7u);
    EXPECT_EQ(cache(*app).status, "cached");
    EXPECT_EQ(status_view(*app).current->config_version, 7u);
    EXPECT_EQ((**app->site.try_read()).relay_base_url, "https://hk.relay.example");

    // An unreadable file while nothing is current rejects the backend: a 404 then confirms nothing.
    fakes::ScriptedServer fresh(tls());
    auto app2 = load(fresh);
    ASSERT_EQ(cache(*app2).status, "compatibility");
    test::write_file(cache_file(fresh.url("/api/desktop/config")), "{damaged");
    fresh.enqueue(Reply::empty(404));
    auto none = refresh(*app2, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "NewAPI has not published a desktop configuration");
    auto c2 = cache(*app2);
    EXPECT_TRUE(c2.rejected);
    EXPECT_FALSE(c2.compatibility_confirmed);
    EXPECT_EQ(c2.status, "unavailable");
}

TEST_F(DesktopConfigRefresh, NotModifiedWithoutABodyToConfirm) {
    fakes::ScriptedServer server(tls());
    auto app = load(server);
    server.set_handler([](const fakes::RecordedRequest&) { return Reply::empty(304); });
    auto r = refresh(*app, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "desktop configuration returned 304 without a cached body");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("if-none-match"));
    EXPECT_FALSE(reqs[1].has_header("if-none-match"));
    EXPECT_EQ(cache(*app).status, "unavailable");

    // A current configuration without a tag: the 304 is asked again without one and the body taken.
    fakes::ScriptedServer untagged(tls());
    auto app2 = load(untagged);
    untagged.enqueue(Reply::json(200, envelope(5)));
    ASSERT_TRUE(refresh(*app2, true));
    untagged.enqueue(Reply::empty(304));
    untagged.enqueue(published(6));
    clock_.advance(seconds(1));
    auto taken = refresh(*app2, true);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(taken->second.config_version, 6u);
    EXPECT_EQ(untagged.request_count(), 3u);
}

TEST_F(DesktopConfigRefresh, IssuerChangeStartsTheNewBackendsCache) {
    fakes::ScriptedServer first(tls());
    fakes::ScriptedServer second({.tls = true, .pki = first.pki()});  // trusted through the same roots
    auto app = load(first);
    first.enqueue(published(5));
    ASSERT_TRUE(refresh(*app, false));

    {
        auto s = app->settings.try_write();
        (*s)->issuer = second.origin();
    }
    second.enqueue(Reply::empty(404));
    auto moved = refresh(*app, false);  // a new cache: never throttled by the old one, no compatibility
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "NewAPI has not published a desktop configuration");
    EXPECT_EQ(second.request_count(), 1u);
    auto c = cache(*app);
    EXPECT_EQ(c.backend_url, second.url("/api/desktop/config"));
    EXPECT_FALSE(c.compatibility);
    EXPECT_EQ(status_view(*app).backend_url, second.url("/api/desktop/config"));
    EXPECT_TRUE(fs::exists(cache_file(first.url("/api/desktop/config"))));

    // A refused issuer fails before the cache or the view is touched.
    {
        auto s = app->settings.try_write();
        (*s)->issuer = "http://platform.example";
    }
    auto refused = refresh(*app, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::ISSUER_REJECTED);
    EXPECT_EQ(cache(*app).backend_url, second.url("/api/desktop/config"));
    EXPECT_EQ(status_view(*app).backend_url, second.url("/api/desktop/config"));
}

TEST_F(DesktopConfigRefresh, LockOrderSiteCopyAndProbeRun) {
    fakes::ScriptedServer server(tls());
    auto app = load(server);
    Reply slow = published(5);
    slow.head_delay = fakes::Ms(800);
    server.enqueue(std::move(slow));

    auto pending = boost::asio::co_spawn(rt_.context(), refresh_published_desktop_config(*app, false),
                                         boost::asio::use_future);
    ASSERT_TRUE(server.wait_for_requests(1));
    // While the request is out: the cache is held; settings and site are not.
    EXPECT_FALSE(app->desktop_config.try_lock());
    EXPECT_TRUE(app->settings.try_write());
    EXPECT_TRUE(app->site.try_write());
    EXPECT_EQ(build_snapshot_blocking(*app).desktop_config.status, "compatibility");  // the last view, no wait
    auto done = pending.get();
    ASSERT_TRUE(done) << done.error().display();

    // The published lines and defaults reach the site copy.
    SiteConfig site = **app->site.try_read();
    EXPECT_EQ(site.relay_base_url, "https://hk.relay.example");
    EXPECT_EQ(site.codex_provider_id, "pub");
    EXPECT_EQ(site.codex_default_model, "gpt-pub");
    ASSERT_EQ(site.lines.size(), 2u);
    EXPECT_EQ(site.lines[1], (LineConfig{"hk", "HK", "https://hk.relay.example", 100, std::nullopt}));
    // The next start takes them from the cache before anything is fetched.
    {
        auto restarted = load(server);
        EXPECT_EQ(**restarted->site.try_read(), site);
        EXPECT_EQ((*restarted->desktop_config_status.try_read())->status, "cached");
    }

    // Same lines: a running probe run goes on; a renamed line stops it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    **app->line_probe_state->active.lock() = lines::ActiveRun{"run", cancel};
    clock_.advance(seconds(60));
    server.enqueue(published(6));
    ASSERT_TRUE(refresh(*app, false));
    EXPECT_FALSE(cancel->load());
    clock_.advance(seconds(60));
    server.enqueue(published(7, "Main renamed"));
    ASSERT_TRUE(refresh(*app, false));
    EXPECT_TRUE(cancel->load());
}

}  // namespace
