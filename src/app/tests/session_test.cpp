// The App's signed-in session end to end against the fake provider: set-up
// on first use, sign-in commit, concurrent refresh, restart, sign-out with
// background revocation, and no token anywhere but the vault.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/session_setup.hpp"
#include "auth/pkce.hpp"
#include "auth/token.hpp"
#include "core/async/runtime.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/oidc_provider.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_file.hpp"
#include "support/concurrent_calls.hpp"
#include "support/oidc_sign_in.hpp"

using namespace kavex;
using namespace kavex::app;
using kavex::fakes::FakeOidcProvider;
namespace fs = std::filesystem;

namespace {

// Every file under the folder, as bytes.
std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& root) {
    // Entries that are not regular files are skipped; a file whose read gives no value is still
    // listed, with empty bytes, so the walk goes on.
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.emplace_back(e.path(), test::read_file(e.path()).value_or(""));
    return out;
}

// Each test gets its own data folder, provider, credential store and log capture. The folder,
// provider and store belong to the fixture, not to the App, so a second App loaded in the same
// test finds what the first one left behind; that is how a restart is played.
class AppSession : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_ / "data";
        ::setenv("KAVEX_DATA_DIR", data_.c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        fs::create_directories(data_);
        // KAVEX_DATA_DIR has to be set by now, because save_settings is given no folder. The
        // issuer is the fake provider's own origin, which sends the App's OIDC traffic there.
        auto s = settings::default_settings_from_site();
        s.issuer = provider_.origin();
        s.client_id = "kavex-desktop";
        ASSERT_TRUE(settings::save_settings(s));
        // Everything logged while the test runs.
        log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // The default logger is shared by the whole process and the sink refers to log_, so
        // TearDown has to take it out again before the fixture is destroyed.
        spdlog::default_logger()->sinks().push_back(log_sink_);
        // The old level is read before the change to trace, so that TearDown can put it back for
        // later tests.
        previous_level_ = spdlog::get_level();
        spdlog::set_level(spdlog::level::trace);
    }
    // Also runs when the ASSERT in SetUp stopped it early. log_sink_ is then null and matches no
    // sink, and previous_level_ still has its default, info.
    void TearDown() override {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink_), sinks.end());
        spdlog::set_level(previous_level_);
        ::unsetenv("KAVEX_DATA_DIR");
    }

    // With `keychain` the vault sits on memory_, shared by the Apps of one test; without it
    // open_vault gets a null store and the secrets land in vault.json in the data folder.
    std::shared_ptr<App> load(bool keychain) {
        LoadEnv env;
        if (keychain) env.open_vault = [this](const fs::path& data) { return open_vault(memory_, data); };
        else env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        auto app = App::load(env);
        EXPECT_TRUE(app) << app.error().display();
        return *app;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    void sign_in(App& app) { test::sign_in_through_fake(app, provider_, runtime_); }

    // Drains what has arrived so far without waiting, so each call reports the changes since the
    // call before. Items that are not an AppEvent, and events other than AuthChanged, are dropped.
    std::vector<bool> auth_events(async::Broadcast<AppEvent>::Receiver& rx) {
        std::vector<bool> out;
        while (auto got = rx.try_recv())
            if (auto* e = std::get_if<AppEvent>(&*got))
                if (auto* a = std::get_if<AuthChanged>(e)) out.push_back(a->signed_in);
        return out;
    }

    // nullopt means that the vault answered and holds no such entry; a failed vault read is not
    // folded into it.
    std::optional<std::string> entry(const App& app, std::string_view name) {
        auto v = vault_get(*app.vault, name).value();
        if (!v) return std::nullopt;
        return v->str();
    }

    // No token the provider handed out appears in a file of the data folder
    // (the vault file's secrets excepted when `vault_file_may_hold` says so)
    // or in a log line.
    void expect_no_token_outside_the_vault() {
        // Flushed before the copy, so that lines the logger may still be holding are searched too.
        spdlog::default_logger()->flush();
        const std::string logs = log_.str();
        for (const auto& token : provider_.issued_tokens()) {
            EXPECT_EQ(logs.find(token), std::string::npos) << "token in the logs";
            // The raw search takes in vault.json as well, so a token may not stand there in plain
            // text even under oidc-session. The parsed secrets are then searched on their own,
            // because a secret need not appear verbatim in the file's bytes.
            for (const auto& [path, bytes] : files_under(data_)) {
                EXPECT_EQ(bytes.find(token), std::string::npos) << path;
                if (path.filename() == "vault.json") {
                    for (const auto& [handle, secret] : parse_vault_file(bytes).secrets) {
                        if (handle == "oidc-session") continue;  // the refresh token's one home
                        EXPECT_EQ(secret.view().find(token), std::string::npos) << handle;
                    }
                }
            }
        }
    }

    // Members are destroyed in reverse order: the runtime goes before the memory store and the
    // provider its tasks may use, and the temporary folder goes last.
    test::TempDir dir_;
    fs::path data_;
    FakeOidcProvider provider_;
    std::shared_ptr<platform::MemoryCredentialStore> memory_ = std::make_shared<platform::MemoryCredentialStore>();
    async::Runtime runtime_{4, 1};
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
    spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

TEST_F(AppSession, FullCycleInTheCredentialStore) {
    auto app = load(true);
    auto rx = app->events.subscribe();
    EXPECT_EQ(app->sessions->account().value(), std::nullopt);
    auto none = run(app->sessions->access_token());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "not signed in");
    // The two lookups without a session publish exactly one signed-out event between them.
    EXPECT_EQ(auth_events(rx), std::vector<bool>{false});

    provider_.set_access_ttl(0);  // the first token is due at once
    sign_in(*app);
    // Back to an hour before anyone asks for a token, so the refreshed one is not due again and
    // can still be served after the restart.
    provider_.set_access_ttl(3600);
    EXPECT_EQ(auth_events(rx), std::vector<bool>{true});
    auto who = app->sessions->account().value();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->sub, "user-1");
    EXPECT_EQ(who->username, "ann");
    EXPECT_EQ(who->display_name, "Ann Example");
    EXPECT_EQ(who->account_route, std::nullopt);

    // Twenty callers at once: one refresh, one token.
    auto tokens = test::tokens_of_concurrent_callers(runtime_.executor(), [&] { return ensure_oidc_session(*app); });
    // The result holds distinct tokens, so a size of one means that all callers got the same one.
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(provider_.token_requests("refresh_token"), 1u);
    // Counted from the request log by path, since token requests reach the same server. One
    // discovery has to serve both the sign-in and the refresh.
    std::size_t discoveries = 0;
    for (const auto& r : provider_.server().requests())
        discoveries += r.target == "/.well-known/openid-configuration";
    EXPECT_EQ(discoveries, 1u);
    {
        auto client = app->api_client.try_read();
        ASSERT_TRUE(client);
        EXPECT_EQ((**client).account_origin, provider_.origin());
    }

    // A restart finds the session and its cached token.
    app.reset();
    // The test lets go of its old App before loading the next; memory_ and the data folder carry
    // the state across.
    app = load(true);
    // The channel belongs to the App, so the old receiver would not see the new App's events.
    rx = app->events.subscribe();
    EXPECT_EQ(app->sessions->account().value(), who);
    auto again = run(app->sessions->access_token());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->str(), *tokens.begin());
    // The count still stands at one, so the token above came from the vault's cache entry and not
    // from the provider.
    EXPECT_EQ(provider_.token_requests("refresh_token"), 1u);

    // Sign-out empties the entries at once and revokes in the background.
    const std::string stored_text = entry(*app, "oidc-session").value();
    const std::string refresh = auth::parse_oidc_session_json(stored_text).value().refresh_token.str();
    ASSERT_TRUE(run(app->sessions->sign_out()));
    EXPECT_EQ(auth_events(rx), std::vector<bool>{false});
    for (auto name : {"oidc-session", "oidc-access-cache-v1", "oidc-refresh-pending-v1"})
        EXPECT_EQ(entry(*app, name), std::nullopt) << name;
    EXPECT_FALSE(app->sessions->signed_in());
    // Revocation runs after sign_out has returned, so the test polls for at most 200 times 10 ms,
    // about two seconds, and stops at the first revoked token.
    for (int i = 0; i < 200 && provider_.revoked_tokens().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one revocation, of the refresh token; the access token is not sent.
    EXPECT_EQ(provider_.revoked_tokens(), std::vector<std::string>{refresh});
    EXPECT_EQ(run(app->sessions->access_token()).error().message(), "not signed in");
    // Comes last so that it covers every token issued and every line logged by the steps above,
    // the background revocation included.
    expect_no_token_outside_the_vault();
}

TEST_F(AppSession, FullCycleInTheVaultFile) {
    auto app = load(false);
    sign_in(*app);
    auto first = run(app->sessions->access_token());
    ASSERT_TRUE(first);
    const fs::path vault_file = data_ / "vault.json";
    ASSERT_TRUE(fs::exists(vault_file));
    EXPECT_EQ(fs::status(vault_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto secrets = parse_vault_file(test::read_file(vault_file).value()).secrets;
    EXPECT_TRUE(secrets.contains("oidc-session"));
    // The access token is not written to the file, unlike with the credential store, where it has
    // an entry of its own.
    EXPECT_FALSE(secrets.contains("oidc-access-cache-v1"));

    // A restart keeps the session; its access token lived in memory only.
    app.reset();
    app = load(false);
    ASSERT_TRUE(app->sessions->signed_in());
    auto second = run(app->sessions->access_token());
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_NE(second->str(), first->str());
    // The first run used the token from the sign-in itself, so the single refresh belongs to the
    // second run.
    EXPECT_EQ(provider_.token_requests("refresh_token"), 1u);

    // Without a document read in this run there is nothing to revoke with.
    app.reset();
    app = load(false);
    ASSERT_TRUE(run(app->sessions->sign_out()));
    secrets = parse_vault_file(test::read_file(vault_file).value()).secrets;
    EXPECT_FALSE(secrets.contains("oidc-session"));
    EXPECT_FALSE(secrets.contains("oidc-refresh-pending-v1"));
    // That something does not happen can only be checked after a pause: a revocation started in
    // the background gets 50 ms to reach the provider.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(provider_.revoked_tokens().empty());
    expect_no_token_outside_the_vault();
}

TEST_F(AppSession, SetUpRunsOnceForTwentyCallersAndKeepsAnUnknownRouteOnTheMainLine) {
    {
        // This App only leaves a session behind; it goes out of scope before the App under test is
        // loaded.
        auto app = load(true);
        sign_in(*app);
        // A line this site does not know.
        auto stored = auth::parse_oidc_session_json(entry(*app, "oidc-session").value()).value();
        stored.account_route = "zz";
        ASSERT_TRUE(vault_put(*app->vault, "oidc-session", auth::write_oidc_session_json(stored).value().view()));
    }
    auto app = load(true);
    // The sign-in above has already made requests to the same provider, so only the growth from
    // here on is compared.
    const std::size_t before = provider_.server().request_count();
    std::vector<std::future<Result<std::shared_ptr<auth::OidcSessionStore>>>> setups;
    // All twenty coroutines are started before the first get(), so that they can overlap in the
    // set-up.
    for (int i = 0; i < 20; ++i)
        setups.push_back(boost::asio::co_spawn(runtime_.executor(), ensure_session_store(*app), boost::asio::use_future));
    // Compared by address: one element means one shared store. The pointer is used after the
    // shared_ptr from get() is gone, so this relies on the App holding the store.
    std::set<auth::OidcSessionStore*> stores;
    for (auto& s : setups) stores.insert(s.get().value().get());
    EXPECT_EQ(stores.size(), 1u);
    EXPECT_EQ(provider_.server().request_count(), before + 1);  // one discovery
    // With the route "zz" unknown, both the token endpoint and the account origin stay at the
    // provider's own address.
    EXPECT_EQ((*stores.begin())->token_endpoint(), provider_.origin() + "/connect/token");
    auto client = app->api_client.try_read();
    ASSERT_TRUE(client);
    EXPECT_EQ((**client).account_origin, provider_.origin());
    EXPECT_TRUE(run(app->sessions->access_token()));
}

TEST_F(AppSession, DiscoveryIsCachedAndAFailedFetchIsNot) {
    auto app = load(false);
    provider_.set_discovery_reply(fakes::Reply::empty(503));
    auto down = run(oidc_discovery(*app));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "discovery endpoint unavailable (HTTP 503)");
    // The store's set-up fails the same way and leaves no store.
    auto token = run(app->sessions->access_token());
    EXPECT_EQ(token.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    // No half-made store is kept after the failure.
    EXPECT_EQ(run(app->sessions->existing_store()), nullptr);

    // nullopt takes the override away, and the provider serves its own document again.
    provider_.set_discovery_reply(std::nullopt);
    auto first = run(oidc_discovery(*app));
    ASSERT_TRUE(first);
    // Failing again on purpose: a second call that went to the network would now get an error, so
    // its success shows the cached copy.
    provider_.set_discovery_reply(fakes::Reply::empty(503));
    auto second = run(oidc_discovery(*app));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    // Three requests: the failed discovery, the failed set-up and the first good fetch. The second
    // good call adds none.
    EXPECT_EQ(provider_.server().request_count(), 3u);
    // Sign-out leaves the cache as it is.
    ASSERT_TRUE(run(app->sessions->sign_out()));
    EXPECT_TRUE(run(oidc_discovery(*app)));
    EXPECT_EQ(provider_.server().request_count(), 3u);
}

}  // namespace
