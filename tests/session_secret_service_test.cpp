// The signed-in session over a real Secret Service: gnome-keyring in a
// private D-Bus session (see support/private_keyring.hpp). A full cycle
// against the fake provider: sign-in, a restart served from the keyring's
// access cache, sign-out that empties the entries and revokes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/session_setup.hpp"
#include "core/async/runtime.hpp"
#include "core/credential_chunks.hpp"
#include "core/tests/temp_dir.hpp"
#include "core/vault.hpp"
#include "fakes/oidc_provider.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_file.hpp"
#include "support/oidc_sign_in.hpp"
#include "support/private_keyring.hpp"

using namespace kavex;
namespace fs = std::filesystem;

namespace {

// Opens a new store on each call, so the answer comes from the keyring itself and not from
// anything a loaded App holds. A failed read also gives nullopt, but it fails the test first, so
// it can't pass for an absent entry.
std::optional<std::string> keyring_entry(std::string_view user) {
    auto store = platform::make_secret_service_store();
    auto v = read_credential(*store, kVaultService, user);
    EXPECT_TRUE(v) << v.error().message();
    if (!v || !*v) return std::nullopt;
    return (*v)->str();
}

// Returns void because the ASSERT macros leave the function with a plain return. The steps build
// on each other: the restart needs the entries the sign-in stored, and the sign-out needs the
// restarted App.
void run_cycle() {
    test::TempDir dir;
    const fs::path data = dir / "data";
    test::ScopedEnv data_env("KAVEX_DATA_DIR", data.string());
    test::ScopedEnv no_vault_file("KAVEX_VAULT_FILE", std::nullopt);
    fakes::FakeOidcProvider provider;
    fs::create_directories(data);
    auto s = settings::default_settings_from_site();
    s.issuer = provider.origin();
    s.client_id = "kavex-desktop";
    // Saved before the first load, so that the App starts with the fake provider as its issuer.
    ASSERT_TRUE(settings::save_settings(s));

    async::Runtime runtime{2, 1};
    app::LoadEnv env;
    // Both loads use this same opener, so the second App finds what the first one left in the
    // keyring.
    env.open_vault = [](const fs::path& folder) { return open_vault(platform::make_secret_service_store(), folder); };
    auto app = app::App::load(env).value();
    ASSERT_EQ(app->vault->backend_label(), "keychain");

    test::sign_in_through_fake(*app, provider, runtime);
    ASSERT_TRUE(keyring_entry("oidc-session"));
    auto first = runtime.block_on(app->sessions->access_token());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(keyring_entry("oidc-access-cache-v1"));

    // The old App has to go first: in the assignment alone, load would run while the old one was
    // still alive, which is no restart.
    app.reset();
    app = app::App::load(env).value();
    auto who = app->sessions->account().value();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->username, "ann");
    auto again = runtime.block_on(app->sessions->access_token());
    ASSERT_TRUE(again) << again.error().display();
    // The same token with no refresh request counted shows that it came from the stored cache, not
    // from the provider.
    EXPECT_EQ(again->str(), first->str());
    EXPECT_EQ(provider.token_requests("refresh_token"), 0u);

    ASSERT_TRUE(runtime.block_on(app->sessions->sign_out()));
    for (auto name : {"oidc-session", "oidc-access-cache-v1", "oidc-refresh-pending-v1"})
        EXPECT_EQ(keyring_entry(name), std::nullopt) << name;
    // Polls for the revocation for about 2 s at most (200 waits of 10 ms) and stops at the first
    // one seen.
    for (int i = 0; i < 200 && provider.revoked_tokens().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(provider.revoked_tokens().size(), 1u);

    // Nothing of the session reached the data folder.
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (!e.is_regular_file()) continue;
        std::string bytes = test::read_file(e.path()).value_or("");
        for (const auto& token : provider.issued_tokens()) EXPECT_EQ(bytes.find(token), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(data / "vault.json"));
}

}  // namespace

// Runs in two stages: the outer one starts the private session and names this very test to run
// there, the inner one sees the stage "unlocked" and does the cycle. Renaming the test means
// changing the name passed below too.
TEST(SecretServiceSession, FullCycleInAPrivateKeyring) {
    if (std::string_view(test::secret_service_stage()) == "unlocked") return run_cycle();
    if (!test::program_exists("dbus-run-session"))
        GTEST_SKIP() << "no session bus can be started here: dbus-run-session is missing";
    // A missing session bus skips the test, but once there is one, a missing keyring daemon fails
    // it.
    ASSERT_TRUE(test::program_exists("gnome-keyring-daemon")) << "gnome-keyring is missing (scripts/install-deps.sh)";
    test::TempDir root;
    auto run = test::run_in_private_keyring_session(root.path(), "SecretServiceSession.FullCycleInAPrivateKeyring",
                                                    "unlocked", true);
    if (!run.started) GTEST_SKIP() << "no session bus could be started:\n" << run.log;
    EXPECT_EQ(run.status, 0) << run.log;
}
