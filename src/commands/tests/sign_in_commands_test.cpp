// The sign-in commands through the real dispatcher, the fake provider and the
// fake browser: login answers at once and the outcome comes as an event;
// cancel_login and logout answer null.
#include "commands/sign_in_commands.hpp"
#include "dispatch_call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/snapshot.hpp"
#include "auth/session.hpp"
#include "core/tests/temp_dir.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fakes/fake_browser.hpp"
#include "fakes/oidc_provider.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Joins a provider, a browser and an App loaded from a temporary folder behind one Dispatcher. The
// environment and the settings must be in place before App::load, and the handle's opener before a
// login. dispatcher_ is declared last and so destroyed first, ahead of the core, handle and
// runtime it was built from.
class SignInCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of this run's own: two runs at once must not share one.
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("KAVEX_VAULT_FILE", (root_ / "vault.json").c_str(), 1);
        oidc_.set_client_id("kvx_cmd");
        auto s = settings::default_settings_from_site();
        s.issuer = oidc_.issuer();
        // Must equal the id given to the provider above, since both sides of the sign-in have to
        // name the same client.
        s.client_id = "kvx_cmd";
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        handle_.facilities.open = [this](const std::string& url) -> Status {
            // Fails before the fake browser is told anything, so the sign-in cannot go on behind
            // the error.
            if (!opener_works_) return fail(ErrorCode::IO, "xdg-open: no method available for opening the URL");
            browser_.open(url);
            return {};
        };
        dispatcher_ = std::make_unique<Dispatcher>(runtime_, register_managed_states(core_, &handle_),
                                                   built_command_bodies(), built_record_checks());
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp has failed, and core_ may still be empty
        // then.
        if (core_) core_->events.close();
        runtime_.shutdown();
        ::unsetenv("KAVEX_DATA_DIR");
        ::unsetenv("KAVEX_VAULT_FILE");
    }

    // Folds the outcome into one line, such as "ok null", so that a single comparison covers both
    // the flag and the body.
    std::string call(std::string name, std::string_view args = "{}") {
        auto o = kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), args);
        return std::string(o.ok ? "ok " : "rejected ") + json::compact_text(o.result());
    }
    // Polls for at most 1000 x 5 ms, about 5 seconds, and then gives nullopt, so a missing event
    // fails the comparison instead of hanging the test. Anything received that is not an AppEvent
    // is dropped.
    std::optional<std::string> next_event(async::Broadcast<app::AppEvent>::Receiver& rx) {
        for (int i = 0; i < 1000; ++i) {
            if (auto got = rx.try_recv(); got && std::holds_alternative<app::AppEvent>(*got))
                return app::app_event_to_json(std::get<app::AppEvent>(*got));
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    kavex::test::TempDir root_;
    fakes::FakeOidcProvider oidc_;
    fakes::FakeBrowser browser_;
    bool opener_works_ = true;
    async::Runtime runtime_{2, 2};
    shell::AppHandle handle_;
    std::shared_ptr<app::App> core_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace

TEST_F(SignInCommands, LoginAnswersNullAndTheEventBringsTheOutcome) {
    // Subscribed before the login starts, so the event cannot slip by between the reply and the
    // first poll.
    auto rx = core_->events.subscribe();
    EXPECT_EQ(call("login", "{}"), "ok null");
    EXPECT_EQ(next_event(rx), R"({"kind":"auth_changed","signed_in":true})");
    // The snapshot already says signed in once the event has arrived, so a listener may fetch it
    // at once.
    EXPECT_TRUE(app::build_snapshot_blocking(*core_).signed_in);

    // The login is over by now, so there is nothing to cancel. That is still a success and does
    // not sign the user out.
    EXPECT_EQ(call("cancel_login"), "ok null");
    EXPECT_EQ(call("logout"), "ok null");
    EXPECT_EQ(next_event(rx), R"({"kind":"auth_changed","signed_in":false})");
    // Logout removes the session from the vault too, not just from memory; otherwise the next
    // start would find it again.
    EXPECT_FALSE(auth::read_stored_oidc_session(*core_->vault));
    // Signed out already: still null, and said again.
    EXPECT_EQ(call("logout"), "ok null");
    EXPECT_EQ(next_event(rx), R"({"kind":"auth_changed","signed_in":false})");
}

TEST_F(SignInCommands, ABrowserThatCannotOpenIsTheLoginsError) {
    // The opener's failure must come back as the reply to login itself, with its text unchanged,
    // and not as a later event.
    opener_works_ = false;
    EXPECT_EQ(call("login", R"({"route":"main"})"),
              R"(rejected {"code":"INTERNAL","message":"xdg-open: no method available for opening the URL"})");
    // The failed login leaves nothing behind that would make a cancel fail.
    EXPECT_EQ(call("cancel_login"), "ok null");
    // A line route is refused before any browser is asked: this issuer is no main site.
    EXPECT_EQ(call("login", R"({"route":"hk"})"),
              R"(rejected {"code":"ISSUER_REJECTED","message":"登录线路不属于当前站点。"})");
}
