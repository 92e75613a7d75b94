// A kill at every file step of an apply, then a start: the recovery of
// settings.json's journal leaves the client files all as they were or all as
// the apply wrote them, the settings say which, and the manifest agrees (the
// tool is never shown as changed from outside).

#include <gtest/gtest.h>

#include <random>

#include "account/credential_checks.hpp"
#include "agents/tool_config.hpp"
#include "binding_harness.hpp"
#include "clients/manifest.hpp"
#include "core/paths.hpp"
#include "core/transaction.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/pki.hpp"
#include "../../core/tests/step_faults.hpp"
#include "../../repair/tests/legacy_backup_fixture.hpp"
#include "support/build_tree.hpp"
#include "support/text_files.hpp"

namespace kavex::agents {
namespace {

using namespace bindingtest;

constexpr std::string_view kCrashKey = "sk-crashkey0123456789abcdefABCDEF";

// The files below the folder whose bytes hold `text`.
std::vector<std::string> holding(const fs::path& folder, std::string_view text) {
    return kavex::test::files_holding(folder, {text});
}

struct Pair {
    std::optional<std::string> primary;
    std::optional<std::string> aux;
    friend bool operator==(const Pair&, const Pair&) = default;
    friend void PrintTo(const Pair& p, std::ostream* os) {
        *os << "primary: " << p.primary.value_or("<none>") << "\naux: " << p.aux.value_or("<none>");
    }
};

class BindingCrash : public ::testing::TestWithParam<std::string> {
protected:
    BindingCrash()
        : pki_(fakes::make_test_pki({std::string(kMainHost), std::string(kBackupHost)})),
          main_(fakes::ScriptedServer::Options{true, pki_}),
          backup_(fakes::ScriptedServer::Options{true, pki_}) {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-binding-crash-" + std::to_string(random()));
        start_ = root_.string() + "-start";
        main_.accept_key(std::string(kCrashKey));
        backup_.accept_key(std::string(kCrashKey));
        if (GetParam() == "claude") {
            relays_ = {main_.server().port(), backup_.server().port(), pki_.ca_cert_pem, ""};
            plant_file(root_.string() + "-ca.pem", pki_.ca_cert_pem);
        }
    }
    ~BindingCrash() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(start_, ec);
        fs::remove(root_.string() + "-ca.pem", ec);
    }

    fs::path primary() { return GetParam() == "codex" ? root_ / "home/.codex/config.toml" : root_ / "home/.claude/settings.json"; }
    fs::path aux() { return GetParam() == "codex" ? root_ / "home/.codex/auth.json" : root_ / "home/.claude/config.json"; }
    Pair now() { return {file_text(primary()), file_text(aux())}; }

    // A fresh root: the user's own files and an imported default key.
    void prepare() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_ / "data");
        point_env_at(root_);
        if (GetParam() == "codex") {
            plant_file(primary(), "# mine\nmodel = \"o3\"\n");
            plant_file(aux(), "{\n  \"OPENAI_API_KEY\": \"sk-user-own\",\n  \"auth_mode\": \"apikey\"\n}\n");
        } else {
            plant_file(primary(), "{\n  \"theme\": \"light\"\n}\n");
        }
        async::Runtime runtime(1, 1);
        auto app = load_app(runtime, relays_);
        ASSERT_TRUE(app);
        ASSERT_TRUE(import_external_key(runtime, *app, kCrashKey));
        runtime.shutdown();
    }

    // Runs the helper; true when it finished the apply (or the disconnect), false when killed.
    bool run_helper(int step, bool disconnect = false) {
        std::vector<std::string> args = {kavex::test::built(KAVEX_BINDING_CRASH_HELPER), root_.string(),
                                         std::to_string(step), GetParam()};
        if (GetParam() == "claude")
            for (const auto& a : {std::to_string(relays_.main_port), std::to_string(relays_.backup_port),
                                  root_.string() + "-ca.pem"})
                args.push_back(a);
        if (disconnect) args.emplace_back("disconnect");
        return test::run_killable_helper(std::move(args), "step " + std::to_string(step));
    }

    struct Started {
        bool bound = false;
        bool drifted = false;  // as the agents view would show the tool
    };
    // A start: the App's load settles the journal.
    Started start() {
        async::Runtime runtime(1, 1);
        auto app = load_app(runtime, relays_);
        EXPECT_TRUE(app) << "the start was refused";
        if (!app) return {};
        EXPECT_FALSE(fs::exists(transaction_journal_path(settings_path())));
        auto state = runtime.block_on([](app::App& a, std::string key) -> async::Task<std::optional<settings::AgentState>> {
            auto s = co_await a.settings.read();
            auto it = s->agents.find(key);
            co_return it == s->agents.end() ? std::nullopt : std::optional(it->second);
        }(*app, GetParam() == "codex" ? "codex" : "claude_code"));
        auto drifted = detect_tool_drift(GetParam(), state, clients::load_manifest().value(), *app->vault);
        EXPECT_TRUE(drifted) << drifted.error().display();
        runtime.shutdown();
        return {state.has_value(), drifted.value_or(true)};
    }

    fs::path root_;
    fs::path start_;  // the world each kill starts from, made once and copied in
    fakes::TestPki pki_;
    fakes::FakeRelay main_;
    fakes::FakeRelay backup_;
    RelayEndpoints relays_;
};

TEST_P(BindingCrash, EveryStepLeavesAllOldOrAllNew) {
    prepare();
    const Pair before = now();
    test::copy_world(root_, start_);
    ASSERT_TRUE(run_helper(100000));
    const Pair after = now();
    ASSERT_NE(after, before);

    int killed = 0;
    for (int step = 1; step < 200; ++step) {
        test::copy_world(start_, root_);
        if (run_helper(step)) break;
        ++killed;
        const Started started = start();
        const Pair files = now();
        if (started.bound) EXPECT_EQ(files, after) << "step " << step;
        else EXPECT_EQ(files, before) << "step " << step;
        // A rolled-back apply leaves no record of its write behind to be taken for another program's edit.
        EXPECT_FALSE(started.drifted) << "step " << step;
    }
    EXPECT_GT(killed, 5);
}

INSTANTIATE_TEST_SUITE_P(Tools, BindingCrash, ::testing::Values("codex", "claude"));

// The access page's restore (the way back's disconnect, keepProviderId true) killed
// at every file step, then a start. Codex's way back is one journaled
// change: still connected with the files as the apply wrote them, or
// disconnected with the user's own bytes back, the manifest agreeing either
// way. Claude Code's is redone by its retry. Once disconnected (by the start,
// or by a retry after it), no file under the client's home holds the key:
// neither the copies beside its files nor, for Codex, a legacy repair's
// backup made while it was connected.
using DisconnectCrash = BindingCrash;

TEST_P(DisconnectCrash, EveryStepEndsDisconnectedWithNoKeyLeft) {
    prepare();
    const bool journaled = GetParam() == "codex";
    // Claude Code's config.json keeps the placeholder the connection wrote: its settings.json is what goes back.
    const auto files_now = [&] { return journaled ? now() : Pair{now().primary, std::nullopt}; };
    const Pair original = files_now();
    ASSERT_TRUE(run_helper(100000));
    const Pair connected = files_now();
    const fs::path client = primary().parent_path();
    if (journaled) repair::test::plant_legacy_backup(client, *connected.primary);
    ASSERT_FALSE(holding(client, kCrashKey).empty());
    test::copy_world(root_, start_);
    ASSERT_TRUE(run_helper(100000, true));
    ASSERT_EQ(files_now(), original);
    EXPECT_EQ(holding(client, kCrashKey), std::vector<std::string>{});

    int killed = 0;
    for (int step = 1; step < 100; ++step) {
        test::copy_world(start_, root_);
        if (run_helper(step, true)) break;
        ++killed;
        const Started started = start();
        if (journaled) {
            EXPECT_EQ(files_now(), started.bound ? connected : original) << "step " << step;
            EXPECT_FALSE(started.drifted) << "step " << step;
            const auto manifest = clients::load_manifest().value();
            EXPECT_EQ(manifest.files.contains("codex_config"), started.bound) << "step " << step;
            EXPECT_EQ(manifest.files.contains("codex_auth"), started.bound) << "step " << step;
            if (!started.bound) {
                EXPECT_EQ(holding(client, kCrashKey), std::vector<std::string>{}) << "step " << step;
            }
        }
        // The retry ends where the finished way back ended.
        ASSERT_TRUE(run_helper(100000, true)) << "step " << step;
        EXPECT_EQ(files_now(), original) << "step " << step;
        EXPECT_EQ(holding(client, kCrashKey), std::vector<std::string>{}) << "step " << step;
    }
    EXPECT_GT(killed, 3);
}

INSTANTIATE_TEST_SUITE_P(Tools, DisconnectCrash, ::testing::Values("codex", "claude"));

}  // namespace
}  // namespace kavex::agents
