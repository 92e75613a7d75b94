#pragma once
// An App whose issuer is the fake platform, with its own data folder and
// vault file, a stored session for a subject, a clock that moves only when
// told to, and the sign-in services answering with the fake's token.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "account/guard.hpp"
#include "app/app.hpp"
#include "auth/session.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/fake_platform.hpp"
#include "settings/settings_file.hpp"

namespace kavex::account::test {

namespace fs = std::filesystem;

class AccountFixture : public ::testing::Test {
protected:
    AccountFixture()
        : data_env_("KAVEX_DATA_DIR", (tmp_.path() / "data").string()),
          vault_env_("KAVEX_VAULT_FILE", (tmp_.path() / "vault.json").string()) {}

    void SetUp() override {
        auto s = settings::default_settings_from_site();
        s.issuer = platform_.origin();
        s.relay_base_url = relay_.origin();
        s.quota_per_unit = 500000;
        adjust_settings(s);
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        auto loaded = app::App::load(env);
        ASSERT_TRUE(loaded) << loaded.error().display();
        app_ = *loaded;
        http::Network net;
        net.executor = rt_.executor();
        net.system_proxy_allowed = false;
        http::ClientConfig c;
        c.user_agent = "Kavex-Desktop/1.2.7";
        c.http1_only = true;
        c.connect_timeout = http::Milliseconds(2000);
        c.total_timeout = http::Milliseconds(5000);
        auto client = api::new_api_client(net, platform_.origin(), relay_.origin(), c, c);
        ASSERT_TRUE(client) << client.error().display();
        *app_->api_client.try_write().value() = *client;
        sign_in_as("user-1");
        env_.clock = &clock_;
        env_.access_token = [this](app::App&) -> async::Task<Result<SecretString>> {
            ++token_requests_;
            co_return SecretString(platform_.token());
        };
        env_.discovery_scopes = [this](app::App&) -> async::Task<Result<std::vector<std::string>>> {
            co_return scopes_;
        };
    }

    virtual void adjust_settings(settings::Settings&) {}

    // The stored session names `subject` (as a finished sign-in leaves it); the fake accepts its token.
    void sign_in_as(const std::string& subject) {
        store_session_of(subject);
        platform_.sign_in("token-" + subject, subject);
    }
    // Only the stored session changes: another account signed in while a request is answered.
    void store_session_of(const std::string& subject) {
        auth::Session session;
        session.refresh_token = SecretString("refresh-" + subject);
        session.sub = subject;
        session.family_started_at = 1767225600;
        auto text = auth::write_oidc_session_json(session).value();
        ASSERT_TRUE(vault_put(*app_->vault, auth::kSessionEntry, text.view()));
    }
    void sign_out() { ASSERT_TRUE(vault_delete(*app_->vault, auth::kSessionEntry)); }

    // Requests are counted from here on.
    void mark_requests() { mark_ = platform_.server().request_count(); }
    // Requests the fake read for a path (query ignored) since the mark.
    std::size_t requests_to(std::string_view path) {
        std::size_t n = 0;
        auto all = platform_.server().requests();
        for (std::size_t i = mark_; i < all.size(); ++i)
            if (std::string_view(all[i].target).substr(0, all[i].target.find('?')) == path) ++n;
        return n;
    }
    std::size_t requests_since_mark() { return platform_.server().request_count() - mark_; }

    // The next event sent, if any.
    static std::optional<app::AppEvent> next_event(async::Broadcast<app::AppEvent>::Receiver& r) {
        auto got = r.try_recv();
        if (!got) return std::nullopt;
        if (auto* e = std::get_if<app::AppEvent>(&*got)) return *e;
        return std::nullopt;
    }

    settings::Settings live_settings() { return **app_->settings.try_read(); }
    settings::Settings stored_settings() { return settings::load_settings().value(); }

    template <class T>
    T run(async::Task<T> task) {
        return rt_.block_on(std::move(task));
    }

    kavex::test::TempDir tmp_;
    kavex::test::ScopedEnv data_env_;
    kavex::test::ScopedEnv vault_env_;
    fakes::FakePlatform platform_;
    fakes::FakeRelay relay_;
    async::Runtime rt_{2, 1};
    ManualClock clock_{make_utc_time(2026, 3, 2, 8, 0, 0)};
    std::shared_ptr<app::App> app_;
    AccountEnv env_;
    std::vector<std::string> scopes_{"openid", "keys.read", "keys.write"};
    std::atomic<int> token_requests_{0};
    std::size_t mark_ = 0;
};

}  // namespace kavex::account::test
