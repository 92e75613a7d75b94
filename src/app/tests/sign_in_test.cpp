// The whole sign-in against the fake provider and the fake browser: the
// loopback listener, PKCE, the code exchange, the ID token, the stored
// session, the events, restart, cancel, replacement, sign-out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/sign_in.hpp"
#include "app/snapshot.hpp"
#include "auth/session.hpp"
#include "core/async/runtime.hpp"
#include "core/url.hpp"
#include "fakes/fake_browser.hpp"
#include "fakes/oidc_provider.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClientId = "kvx_sign_in_test";

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The query parameter of a URL.
std::string query_param(const std::string& url_text, std::string_view name) {
    auto u = url::parse(url_text).value();
    for (auto& [k, v] : u.query_pairs())
        if (k == name) return v;
    return {};
}

// Plays a whole sign-in inside one process: provider, browser and runtime belong to the fixture,
// and the App works on files below root_. The wait for the redirect runs on rt_ in the background,
// so tests learn its outcome from the App's events and not from login().
class SignInFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the running test, so two tests do not share a folder; a leftover from an
        // interrupted run is removed first.
        root_ = fs::temp_directory_path() /
                ("kavex-sign-in-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("KAVEX_VAULT_FILE", (root_ / "vault.json").c_str(), 1);
        // The provider and the saved settings have to agree on the client id.
        oidc_.set_client_id(std::string(kClientId));
        write_settings(std::string(kClientId));
    }
    void TearDown() override {
        // The channel is closed and the runtime stopped before the folder is removed, so that
        // background work does not go on writing to files that are being deleted.
        if (app_) app_->events.close();
        rt_.shutdown();
        ::unsetenv("KAVEX_DATA_DIR");
        ::unsetenv("KAVEX_VAULT_FILE");
        fs::remove_all(root_);
    }

    // Separate from SetUp so that a test can change the client id; the tests call it before they
    // load the App that should see the change.
    void write_settings(std::string client_id) {
        auto s = settings::default_settings_from_site();
        s.issuer = oidc_.issuer();
        s.client_id = std::move(client_id);
        ASSERT_TRUE(settings::save_settings(s));
    }

    std::shared_ptr<App> load() {
        LoadEnv env;
        // No credential store, so secrets go to the file named by KAVEX_VAULT_FILE. That file lies
        // beside the data folder, not in it, which lets a test search all of data/ for tokens
        // without an exception.
        env.open_vault = [this](const fs::path& data) { return open_vault(nullptr, data); };
        auto loaded = App::load(env);
        EXPECT_TRUE(loaded) << loaded.error().display();
        // Kept for TearDown, which closes the events of the App loaded last.
        app_ = *loaded;
        return app_;
    }

    // By default the fake browser follows the URL through the provider and back to the listener.
    // Tests pass their own opener to refuse, record or count instead.
    SignInEnv env(std::function<Status(const std::string&)> open = {}) {
        SignInEnv e;
        e.open_browser = open ? std::move(open) : [this](const std::string& url) -> Status {
            browser_.open(url);
            return {};
        };
        // login() hands over the rest of the attempt here and returns once the browser has been
        // sent off; without it there would be nobody waiting for the redirect.
        e.spawn = [this](async::Task<void> t) { rt_.spawn(std::move(t), "sign-in"); };
        // Much shorter than the default limit of 300 seconds, so a redirect that does not come
        // cannot hold a test up for minutes.
        e.time_limit = 5s;
        return e;
    }

    // The next event of the App, within the time.
    std::optional<std::string> next_event(async::Broadcast<AppEvent>::Receiver& rx, std::chrono::milliseconds wait = 5000ms) {
        // Polls every 5 ms against the steady clock, which a change of the system time does not
        // move. nullopt at the deadline also serves as proof of silence, as in the cancel test.
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto got = rx.try_recv(); got && std::holds_alternative<AppEvent>(*got))
                return app_event_to_json(std::get<AppEvent>(*got));
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // The App's reference goes first and then the runtime, since members are destroyed in reverse;
    // the browser and provider they talk to outlive them.
    fs::path root_;
    fakes::FakeOidcProvider oidc_;
    fakes::FakeBrowser browser_;
    async::Runtime rt_{2, 2};
    std::shared_ptr<App> app_;
};

}  // namespace

TEST_F(SignInFlow, SignsInStoresTheSessionAndSurvivesARestart) {
    auto app = load();
    auto rx = app->events.subscribe();
    // Success here means only that the browser was opened. The session is there once the
    // auth_changed event has arrived, so the vault is read after it.
    Status started = rt_.block_on(login(app, "main", env()));
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(next_event(rx), R"({"kind":"auth_changed","signed_in":true})");

    // The browser was sent to the provider with PKCE and came back to the loopback page.
    ASSERT_TRUE(browser_.wait_for_loads(1));
    const std::string sent = browser_.opened().at(0);
    // The expected prefix stops at the encoded colon because the port differs from run to run.
    EXPECT_TRUE(sent.starts_with(oidc_.issuer() + "/connect/authorize?response_type=code&client_id=kvx_sign_in_test&redirect_uri=http%3A%2F%2F127.0.0.1%3A")) << sent;
    EXPECT_EQ(query_param(sent, "code_challenge_method"), "S256");
    // The two keys scopes are there because the provider's document lists them; requested_scope
    // leaves out those it does not offer.
    EXPECT_EQ(query_param(sent, "scope"), "openid profile offline_access models.read usage.read keys.read keys.write");
    auto page = browser_.results().at(0);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    // The page's Chinese heading for a successful sign-in.
    EXPECT_NE(page->body.find("登录成功"), std::string::npos);

    auto stored = auth::read_stored_oidc_session(*app->vault);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sub, "user-1");
    EXPECT_EQ(stored->display_name, "Ann Example");
    EXPECT_FALSE(stored->account_route);
    auto snap = build_snapshot_blocking(*app);
    EXPECT_TRUE(snap.signed_in);
    EXPECT_EQ(snap.display_name, "Ann Example");
    // The App is a parameter and not a capture: a coroutine keeps its parameters in its own frame,
    // while captures stay in the closure object.
    EXPECT_EQ(rt_.block_on([](App& a) -> async::Task<std::string> { co_return (co_await a.api_client.read())->account_origin; }(*app)),
              oidc_.issuer());

    // The vault file is the owner's alone; no token lies anywhere else.
    struct stat st{};
    ASSERT_EQ(::stat((root_ / "vault.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving read and write for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "data")) {
        if (!entry.is_regular_file()) continue;
        const std::string text = read_all(entry.path());
        for (const auto& token : oidc_.issued_tokens())
            EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
    }

    // A new start finds the same account and gets a token for it.
    app->events.close();
    app_.reset();
    auto again = load();
    auto restored = build_snapshot_blocking(*again);
    EXPECT_TRUE(restored.signed_in);
    EXPECT_EQ(restored.username, "ann");
    auto token = rt_.block_on(again->sessions->access_token());
    EXPECT_TRUE(token) << token.error().display();
}

TEST_F(SignInFlow, ProviderErrorAndWrongStateEndInLoginFailed) {
    auto app = load();
    auto rx = app->events.subscribe();
    // The "browser" goes straight back with the provider's refusal.
    auto refuse = [this](const std::string& url) -> Status {
        // Carries the right state, so the refusal itself is what ends the attempt and not the
        // state check.
        browser_.open(query_param(url, "redirect_uri") + "?error=access_denied&state=" + query_param(url, "state"));
        return {};
    };
    ASSERT_TRUE(rt_.block_on(login(app, std::nullopt, env(refuse))));
    // complete_authorization joins error and description with ": ". The redirect has no
    // error_description, so the message ends after the colon and space.
    EXPECT_EQ(next_event(rx), R"({"kind":"login_failed","code":"TOKEN_EXCHANGE_FAILED","message":"access_denied: "})");

    auto wrong_state = [this](const std::string& url) -> Status {
        // A code is present, yet the foreign state has to stop the attempt before a session is
        // stored.
        browser_.open(query_param(url, "redirect_uri") + "?code=abc&state=not-it");
        return {};
    };
    ASSERT_TRUE(rt_.block_on(login(app, std::nullopt, env(wrong_state))));
    EXPECT_EQ(next_event(rx), R"({"kind":"login_failed","code":"STATE_MISMATCH","message":"state mismatch on the OAuth callback"})");
    EXPECT_FALSE(auth::read_stored_oidc_session(*app->vault));
}

TEST_F(SignInFlow, CancelAndReplacementEndTheWaitSilently) {
    auto app = load();
    auto rx = app->events.subscribe();
    std::vector<std::string> urls;
    // Records the URL and does not follow it, so the listener goes on waiting until something else
    // ends it.
    auto keep = [&urls](const std::string& url) -> Status {
        urls.push_back(url);
        return {};
    };
    ASSERT_TRUE(rt_.block_on(login(app, std::nullopt, env(keep))));
    // Starting a second attempt ends the first one's wait; the cancel below ends the second.
    ASSERT_TRUE(rt_.block_on(login(app, std::nullopt, env(keep))));
    ASSERT_EQ(urls.size(), 2u);
    rt_.block_on(cancel_pending_login(*app));
    // Both listeners are gone; a late redirect finds nobody, and nothing was said.
    std::this_thread::sleep_for(100ms);
    for (const auto& url : urls) {
        // Sent with the correct state, so a failure here can only mean that nobody is listening on
        // the port.
        auto late = fakes::browse(query_param(url, "redirect_uri") + "?code=x&state=" + query_param(url, "state"), 0, 1000ms);
        EXPECT_FALSE(late) << url;
    }
    // Neither the replaced nor the cancelled attempt may publish login_failed.
    EXPECT_EQ(next_event(rx, 300ms), std::nullopt);
}

TEST_F(SignInFlow, PlaceholderClientIdAndAFailedOpener) {
    write_settings("REPLACE_ME_client");
    auto app = load();
    // The site's own client id replaces a placeholder only under the site's issuer.
    Status refused = rt_.block_on(login(app, "main", env()));
    ASSERT_FALSE(refused);
    // check_client_id refuses an id holding "REPLACE", and login returns that directly, before a
    // browser is opened.
    EXPECT_EQ(refused.error().code(), ErrorCode::OIDC_DISABLED);
    EXPECT_EQ(refused.error().message(), "no native client_id is configured for this build");

    write_settings(std::string(kClientId));
    auto second = load();
    auto no_browser = [](const std::string&) -> Status { return fail(ErrorCode::IO, "no browser installed"); };
    Status failed = rt_.block_on(login(second, "main", env(no_browser)));
    ASSERT_FALSE(failed);
    // The opener's IO code becomes INTERNAL on the way out, while its text is kept.
    EXPECT_EQ(failed.error().code(), ErrorCode::INTERNAL);
    EXPECT_EQ(failed.error().message(), "no browser installed");
}

TEST_F(SignInFlow, OnlyHttpsOrLoopbackAuthorizationEndpointsReachTheBrowser) {
    const std::string loopback = oidc_.issuer() + "/connect/authorize";
    const std::string document = oidc_.discovery_json();
    // Puts another authorization endpoint into the provider's real document. If the original URL
    // were not found, replace would throw std::out_of_range, so the test cannot go on with an
    // unchanged document.
    auto with_endpoint = [&](std::string_view endpoint) {
        std::string body = document;
        auto at = body.find(loopback);
        body.replace(at, loopback.size(), endpoint);
        return body;
    };
    int opened = 0;
    auto counting = [&opened](const std::string&) -> Status {
        ++opened;
        return {};
    };
    for (std::string_view refused : {"file:///etc/passwd", "javascript:alert(1)", "x-custom-scheme://open?x=1",
                                     "http://idp.example/connect/authorize", "ftp://127.0.0.1/connect/authorize",
                                     "http://10.0.0.1/connect/authorize"}) {
        oidc_.set_discovery_reply(fakes::Reply::json(200, with_endpoint(refused)));
        // A new App for each endpoint, because an App keeps the discovery document it has fetched.
        auto app = load();
        Status started = rt_.block_on(login(app, "main", env(counting)));
        ASSERT_FALSE(started) << refused;
        EXPECT_EQ(started.error().code(), ErrorCode::ISSUER_REJECTED) << refused;
        EXPECT_EQ(started.error().message(),
                  "authorization endpoint must use https (plain http only on a loopback address)")
            << refused;
    }
    EXPECT_EQ(opened, 0);
    // https may name any host; plain http passes for the name localhost and for the IPv6 loopback
    // address.
    for (std::string_view accepted : {"https://idp.example/connect/authorize", "http://localhost:9/connect/authorize",
                                      "http://[::1]:9/connect/authorize"}) {
        oidc_.set_discovery_reply(fakes::Reply::json(200, with_endpoint(accepted)));
        auto app = load();
        ASSERT_TRUE(rt_.block_on(login(app, "main", env(counting)))) << accepted;
        // The counting opener does not visit the URL, so the attempt would otherwise wait out its
        // time limit.
        rt_.block_on(cancel_pending_login(*app));
    }
    EXPECT_EQ(opened, 3);
}

TEST_F(SignInFlow, LogoutRevokesAndForgetsTheSession) {
    auto app = load();
    auto rx = app->events.subscribe();
    ASSERT_TRUE(rt_.block_on(login(app, "main", env())));
    ASSERT_EQ(next_event(rx), R"({"kind":"auth_changed","signed_in":true})");
    // Copied into a string because logout deletes the entry, and the view would point into a
    // temporary.
    const std::string refresh(auth::read_stored_oidc_session(*app->vault)->refresh_token.view());
    Status out = rt_.block_on(logout(*app));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(next_event(rx), R"({"kind":"auth_changed","signed_in":false})");
    EXPECT_FALSE(auth::read_stored_oidc_session(*app->vault));
    EXPECT_FALSE(build_snapshot_blocking(*app).signed_in);
    // The logout does not wait for the revocation; up to about two seconds are allowed for it.
    for (int i = 0; i < 200 && oidc_.revoked_tokens().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(oidc_.revoked_tokens(), std::vector<std::string>{refresh});
}
