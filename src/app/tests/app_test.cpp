/*
 * Runs App loading, the snapshot and the shared queries against real files in a temporary folder.
 * The fixture points the data folder variable there, and a test usually writes settings, a vault
 * entry or a journal before App::load, since loading is what reads them. It then checks the App
 * through a snapshot, a query, or the files left on disk. Hooks in LoadEnv replace the site, the
 * login line check, the journal's targets and the network. Some tests take the App's locks
 * themselves and must release them before a query that waits for the same lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "app/line_probe.hpp"
#include "app/snapshot.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/transaction.hpp"
#include "fakes/scripted_server.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::app;
namespace fs = std::filesystem;

namespace {

// Sets a process-wide environment variable, so two tests of this fixture cannot run at once in one
// process.
class AppLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the tests of a run apart. The seed may be the same in the next
        // run, so a folder left by a run that died is cleared first.
        root_ = fs::temp_directory_path() / ("kavex-app-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Named but not created, so a load can be seen to make the folder itself.
        data_ = root_ / "data";
        ::setenv("KAVEX_DATA_DIR", data_.c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
    }
    // The variable goes too, or later code in the process would still point at the removed folder.
    void TearDown() override {
        ::unsetenv("KAVEX_DATA_DIR");
        fs::remove_all(root_);
    }

    // Returns a fresh value, so a hook replaced in one test does not reach another.
    LoadEnv env() {
        LoadEnv e;
        // The vault file of the data folder: no desktop keyring in tests.
        e.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        return e;
    }

    void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before a load reads it.
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
    // also shows that the file is there.
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    settings::Settings defaults() { return settings::default_settings_from_site(); }

    fs::path root_;
    fs::path data_;
};

}  // namespace

TEST_F(AppLoad, FreshFolderGivesSiteDefaultsAndTouchesNothingElse) {
    auto app = App::load(env());
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_TRUE(fs::is_directory(data_));
    // The mask drops bits such as set-group-ID, which a parent folder can pass on, and leaves
    // exactly 0700 to compare.
    EXPECT_EQ((fs::status(data_).permissions() & fs::perms::all), fs::perms::owner_all);
    auto snap = build_snapshot_blocking(**app);
    EXPECT_EQ(snap.settings, defaults());
    EXPECT_FALSE(snap.signed_in);
    EXPECT_EQ(snap.vault_backend, "file");
    // Nothing cached yet: the site's own lines stand in, unconfirmed.
    EXPECT_EQ(snap.desktop_config.status, "compatibility");
    EXPECT_EQ(snap.desktop_config.backend_url, site_config().issuer + "/api/desktop/config");
    ASSERT_TRUE(snap.desktop_config.current);
    // Version 0 goes with a configuration derived from the site instead of a published one.
    EXPECT_EQ(snap.desktop_config.current->config_version, 0u);
    EXPECT_EQ(snap.desktop_config.current->config.relay.lines.size(), site_config().lines.size());
    EXPECT_EQ(snap.site, site_config());

    // The snapshot's keys, in order; whether the desktop shows a tray is the
    // shell's to fill in, none here.
    auto v = json::parse_json_value(snapshot_to_json(snap)).value();
    // Comparing whole vectors catches a missing, an added and a moved key alike.
    std::vector<std::string> keys;
    for (const auto& [k, _] : *v.if_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "settings", "signed_in", "username", "account_subject",
                                              "display_name", "vault_backend", "has_cli_key", "key_minting_available",
                                              "user_key_read_available", "user_key_write_available", "site",
                                              "desktop_config", "tray_shown"}));
    EXPECT_TRUE(v["tray_shown"].is_null());
    // A literal, so it has to change together with kAppVersion.
    EXPECT_EQ(v["version"].as_str(), "1.2.7");
    std::vector<std::string> status_keys;
    for (const auto& [k, _] : *v["desktop_config"].if_object()) status_keys.push_back(k);
    EXPECT_EQ(status_keys,
              (std::vector<std::string>{"backend_url", "status", "current", "fetched_at", "checked_at", "error"}));
    EXPECT_TRUE(v["desktop_config"]["fetched_at"].is_null());
}

// The folder starts as 0755 and must end as 0700. The same load also clears leftover temporary
// files and sets damaged settings aside.
TEST_F(AppLoad, AnExistingDataFolderIsTightenedAndCrashedWritesAreCleared) {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    // Left by a crashed writer (999999999 is above any process id): may hold a deleted secret.
    write(data_ / ".vault.json.kavex-tmp-999999999-1-0", R"({"cli-key":"sk-deleted"})");
    // And by copies killed midway, in the folders of an apply's restore point.
    const fs::path point = data_ / "backups/configuration/op-1/codex";
    // The copies lie at different depths of two backup trees, so clearing the top of the data
    // folder alone would leave them behind.
    const std::vector<fs::path> copies = {point / ".0-config.toml.redacted.kavex-tmp-999999999-2-0",
                                          point / ".ledger.json.kavex-tmp-999999998-3-1",
                                          data_ / "backups/connection-modes/m1/.0-auth.json.kavex-tmp-999999999-4-0"};
    for (const auto& copy : copies) {
        fs::create_directories(copy.parent_path());
        write(copy, "experimental_bearer_token = \"sk-deleted\"");
    }
    // A finished file beside the temporary ones, which must survive: clearing goes by the
    // temporary name, not by the folder.
    write(point / "ledger.json", "{}");
    write(data_ / "settings.json", "{ damaged");
    auto app = App::load(env());
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(data_ / ".vault.json.kavex-tmp-999999999-1-0"));
    for (const auto& copy : copies) EXPECT_FALSE(fs::exists(copy)) << copy;
    EXPECT_TRUE(fs::exists(point / "ledger.json"));
    // The damaged settings were set aside, and the App says where, for the window to tell once.
    ASSERT_TRUE((*app)->settings_kept_aside);
    EXPECT_EQ(read(*(*app)->settings_kept_aside), "{ damaged");
    EXPECT_EQ((*app)->settings_kept_aside->parent_path(), data_);
    // The path belongs to the load that moved the file. This second load finds no damaged settings
    // and has nothing to report.
    auto again = App::load(env());
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->settings_kept_aside);
}

// load_for_start adds to the plain error the file concerned, a summary and advice, which are
// checked here for two different causes.
TEST_F(AppLoad, AStartThatStopsNamesTheFileAndWhatToDo) {
    // settings.json that is a folder.
    fs::create_directories(data_ / "settings.json");
    auto folder = App::load_for_start(env());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().path, data_ / "settings.json");
    EXPECT_EQ(folder.error().summary, "无法读取设置文件。");
    EXPECT_FALSE(folder.error().advice.empty());
    // The folder is empty, so a plain remove works, and the next load meets the journal as its
    // sole obstacle.
    fs::remove(data_ / "settings.json");

    // A journal that is a link.
    fs::create_symlink(root_ / "elsewhere", transaction_journal_path(data_ / "settings.json"));
    // The link points to a name that was not created, so the refusal cannot come from a journal's
    // content.
    auto link = App::load_for_start(env());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().error.code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(link.error().path, transaction_journal_path(data_ / "settings.json"));
    EXPECT_EQ(link.error().summary, "上次中断的设置保存无法完成。");
    // Advice is compared instead of spelled out: the two causes have to tell the user different
    // things.
    EXPECT_NE(link.error().advice, folder.error().advice);
}

TEST_F(AppLoad, PlaceholderClientIdIsRepairedOnlyUnderTheSiteIssuer) {
    auto s = defaults();
    // Blanks count as a missing client id, just as a placeholder text does.
    s.client_id = "  ";
    ASSERT_TRUE(settings::save_settings(s));
    auto app = App::load(env());
    ASSERT_TRUE(app) << app.error().display();
    // Saved to the file, not only repaired in memory.
    EXPECT_EQ(settings::parse_settings_json(read(data_ / "settings.json"))->client_id, site_config().client_id);

    // Under another issuer the site's client id would be wrong, so even an obvious placeholder
    // stays. Comparing the file's text before and after shows that the load did not rewrite it.
    auto other = defaults();
    other.issuer = "https://other.example";
    other.client_id = "REPLACE_ME";
    ASSERT_TRUE(settings::save_settings(other));
    std::string before = read(data_ / "settings.json");
    ASSERT_TRUE(App::load(env()));
    EXPECT_EQ(read(data_ / "settings.json"), before);
}

TEST_F(AppLoad, InterruptedSettingsTransactionIsSettled) {
    auto s = defaults();
    s.language = "en";
    std::string old_text = settings::settings_file_text(s);
    write(data_ / "settings.json", old_text);
    fs::path client = root_ / "client.toml";
    write(client, "model = \"new\"\n");
    // A transaction that wrote the client file but not the store: rolled back.
    TransactionJournal journal;
    // The change holds a label, the text before and the text after. The client file now has the
    // after text, so a rollback has something to undo.
    journal.changes.push_back(ClientFileChange{"codex-config", "model = \"old\"\n", "model = \"new\"\n"});
    // The digest does not match the settings file on disk, which is how the load can tell that the
    // store was not written and that the client file must go back.
    journal.store_digest = sha256_hex("something never written");
    write(transaction_journal_path(data_ / "settings.json"), json::to_compact(journal).value());

    auto e = env();
    // The journal names its targets by label, and this hook turns a label into a path; an unknown
    // label is an error.
    e.settings_targets = [&](std::string_view label) -> Result<fs::path> {
        if (label == "codex-config") return client;
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "unknown");
    };
    auto app = App::load(e);
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_EQ(read(client), "model = \"old\"\n");
    // The settled journal is gone, so the next start does not roll back again.
    EXPECT_FALSE(fs::exists(transaction_journal_path(data_ / "settings.json")));
}

// The site hook returns a changed copy, so the compiled configuration stays as it is for other
// tests.
TEST_F(AppLoad, BrokenSiteConfigurationStopsTheLoadWithItsText) {
    auto e = env();
    e.site = [] {
        auto site = site_config();
        site.client_id = "REPLACE_WITH_CLIENT_ID";
        return site;
    };
    auto app = App::load(e);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(app.error().message(), "registered native OIDC client_id is missing from this build");
    // The site is checked before anything is written, so a refused build leaves no data folder.
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(AppLoad, UnreadableSessionAndRefusedRouteStillStart) {
    // An entry that is not JSON must read as signed out and must not stop the start.
    ASSERT_TRUE(vault_put(open_vault(nullptr, data_), "oidc-session", "{not json"));
    auto app = App::load(env());
    ASSERT_TRUE(app) << app.error().display();
    auto snap = build_snapshot_blocking(**app);
    EXPECT_FALSE(snap.signed_in);
    EXPECT_EQ(snap.username, std::nullopt);

    ASSERT_TRUE(vault_put(open_vault(nullptr, data_), "oidc-session", R"({"refresh_token":"r","family_started_at":1,"account_route":"https://evil.example"})"));
    auto e = env();
    // The expectation inside the hook proves nothing if the hook is not called, so the call itself
    // is recorded.
    bool asked = false;
    e.check_login_line_origin = [&](std::string_view, std::string_view, std::string_view route) -> Result<std::string> {
        asked = true;
        EXPECT_EQ(route, "https://evil.example");
        return fail(ErrorCode::ISSUER_REJECTED, "no");
    };
    auto second = App::load(e);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(asked);
    auto client = build_snapshot_blocking(**second);
    // Refusing the route costs the route, not the session: the user stays signed in.
    EXPECT_TRUE(client.signed_in);
}

TEST_F(AppLoad, StoredSignInLineBindsTheAccountOrigin) {
    // The site's issuer is the main site: a stored line route is honoured,
    // an unknown one falls back to the issuer itself.
    auto origin_after_load = [&](std::string_view route) {
        // The route is pasted into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        std::string text = std::string(R"({"refresh_token":"r","family_started_at":1,"account_route":")") +
                           std::string(route) + "\"}";
        EXPECT_TRUE(vault_put(open_vault(nullptr, data_), "oidc-session", text));
        // The origin is bound while loading, so trying another route takes a new vault entry and a
        // new App.
        auto app = App::load(env());
        EXPECT_TRUE(app) << app.error().display();
        return (*app)->api_client.try_read().value()->account_origin;
    };
    EXPECT_EQ(origin_after_load("hk"), "https://hk.morvane.example");
    EXPECT_EQ(origin_after_load("strandvault"), "https://auth.morvane-relay.example");
    // Route names compare with their letter case, so "HK" is unknown and gives the issuer, while
    // "hk" above is a line.
    EXPECT_EQ(origin_after_load("HK"), site_config().issuer);
}

TEST_F(AppLoad, IssuerWithSeveralSlashesGivesOneSlashLine) {
    auto s = defaults();
    s.issuer = site_config().issuer + "///";
    ASSERT_TRUE(settings::save_settings(s));
    auto e = env();
    // Filled from inside the hook, so the line can be checked although the load itself fails.
    std::string seen_default;
    ASSERT_TRUE(vault_put(open_vault(nullptr, data_), "oidc-session", R"({"refresh_token":"r","family_started_at":1,"account_route":"x"})"));
    e.check_login_line_origin = [&](std::string_view, std::string_view def, std::string_view) -> Result<std::string> {
        seen_default = std::string(def);
        return fail(ErrorCode::ISSUER_REJECTED, "no");
    };
    // The line is made before the platform client refuses an issuer with a path.
    auto app = App::load(e);
    EXPECT_EQ(seen_default, site_config().issuer + "/connect/authorize");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(), "issuer must be a host root with no path");
}

TEST_F(AppLoad, LoginAttemptsAndEvents) {
    auto app = App::load(env()).value();
    emit_app_event(*app, AuthChanged{true});  // nobody listens: dropped
    // Subscribed after the first event, so the first thing received must be the second one.
    auto rx = app->events.subscribe();
    emit_app_event(*app, LineSwitched{std::nullopt, "hk"});
    auto got = rx.try_recv();
    // What arrives is a variant with AppEvent as one of its alternatives. The check for a value
    // comes first, as the dereference needs one.
    ASSERT_TRUE(got && std::holds_alternative<AppEvent>(*got));
    EXPECT_EQ(app_event_to_json(std::get<AppEvent>(*got)), R"({"kind":"line_switched","from":null,"to":"hk"})");

    auto first = begin_login_attempt(*app);
    EXPECT_TRUE(ensure_current_login(*app, first));
    // Starting again makes the earlier number stale, so a login still under way with it is refused
    // at its next check.
    begin_login_attempt(*app);  // a cancel or a new attempt
    auto stale = ensure_current_login(*app, first);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), ErrorCode::SESSION_EXPIRED);
    EXPECT_EQ(stale.error().message(), "login was cancelled or replaced");

    EXPECT_EQ(read_cli_key(*app), std::nullopt);
    ASSERT_TRUE(store_cli_key(*app, "sk-test"));
    EXPECT_EQ(read_cli_key(*app), "sk-test");
    // The snapshot reads the vault anew, so a key stored after the load shows at once.
    EXPECT_TRUE(build_snapshot_blocking(*app).has_cli_key);
    // A CLI key is not a session; the two are separate vault entries.
    EXPECT_FALSE(has_stored_session(*app));
}

// A blocking lock whose holder threw must answer later callers with an error instead of hanging or
// throwing, and work that can do without the guarded data must go on.
TEST_F(AppLoad, PoisonedBlockingLocksReportTheirMessageToEveryCaller) {
    auto app = App::load(env()).value();
    {
        // The block ends this guard normally, so that the cache is not yet poisoned and is free
        // for the lambda below.
        auto cache = app->lock_key_cache().value();
        cache->keys.emplace("7", CachedKeyEntry{SecretString("sk-cached"), MonoTime{}, 0});
    }
    // A holder that leaves by an exception poisons the lock it held.
    auto poison = [](auto lock) {
        try {
            // The guard is destroyed while the exception unwinds, and that is what marks the lock
            // as poisoned.
            auto guard = lock().value();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    poison([&] { return app->lock_key_cache(); });
    // A probe run's registry has locks of its own.
    poison([&] { return app->line_probe_state->active.lock(); });

    // Takes the guard by value, so a lock that was obtained after all is released on return and
    // not held into the next call.
    auto status_of = [](auto locked) -> Status {
        if (!locked) return std::unexpected(std::move(locked.error()));
        return {};
    };
    struct Case {
        std::function<Status()> lock;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return status_of(app->lock_key_cache()); }, ErrorCode::CONFIG_AMBIGUOUS, "本地密钥缓存不可用。"},
    };
    for (const auto& c : cases) {
        // Each refusal releases the lock again, so callers on other threads
        // meet the same poisoning instead of waiting for ever.
        for (int caller = 0; caller < 3; ++caller) {
            // A real second thread for each call. The three run one after another, because get()
            // waits; if a refusal kept the lock, the next call would hang here.
            auto got = std::async(std::launch::async, c.lock).get();
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), c.code);
            EXPECT_EQ(got.error().message(), c.message);
            EXPECT_EQ(got.error().reason(), "system_unavailable");
        }
    }
    // Sign-in attempts and probe cancels go on past the poisoned locks.
    auto before = app->login_generation->load();
    // The generation is a counter that grows by one with an attempt, and the new value is the
    // attempt's number.
    EXPECT_EQ(begin_login_attempt(*app), before + 1);
    cancel_active_probe_run(*app);
    // Neither call above healed the lock: the poisoning stays.
    EXPECT_FALSE(app->lock_key_cache());
}

TEST_F(AppLoad, SnapshotDoesNotWaitForABusyCacheAndShowsABackendChange) {
    auto app = App::load(env()).value();
    {
        // The snapshot falls back to this stored status when the cache is busy, so the guard has
        // to end with the block for the snapshot to read it.
        auto g = app->desktop_config_status.try_write();
        ASSERT_TRUE(g);
        (*g)->status = "cached";
        (*g)->backend_url = site_config().issuer + "/api/desktop/config";
    }
    auto busy = app->desktop_config.try_lock();  // a refresh holds the cache
    ASSERT_TRUE(busy);
    EXPECT_EQ(build_snapshot_blocking(*app).desktop_config.status, "cached");

    {
        auto g = app->settings.try_write();
        (*g)->issuer = "https://elsewhere.example";
    }
    // The cache is still held, so this snapshot also starts from the stored status. That status
    // names the site's backend while the settings now name another, and the mismatch replaces
    // "cached" by "unavailable".
    auto changed = build_snapshot_blocking(*app).desktop_config;
    EXPECT_EQ(changed.status, "unavailable");
    EXPECT_EQ(changed.backend_url, "https://elsewhere.example/api/desktop/config");
    ASSERT_TRUE(changed.error);
    EXPECT_EQ(changed.error->code(), ErrorCode::DESKTOP_CONFIG_UNAVAILABLE);
    EXPECT_EQ(changed.error->message(), "desktop configuration backend has changed; refresh it first");
}

TEST(AppEvents, JsonForms) {
    EXPECT_EQ(app_event_to_json(AuthChanged{false}), R"({"kind":"auth_changed","signed_in":false})");
    EXPECT_EQ(app_event_to_json(InstallProgress{"desktop-checking", 10, std::nullopt}),
              R"({"kind":"install_progress","stage":"desktop-checking","downloaded":10,"total":null})");
    // A negative quota keeps its sign, and a whole amount is still written as 3.0.
    EXPECT_EQ(app_event_to_json(QuotaUpdated{-5, true, "zero", 3.0}),
              R"({"kind":"quota_updated","quota":-5,"unlimited":true,"band":"zero","usd":3.0})");
    // The division gives infinity, which JSON cannot express, so the amount is written as null.
    EXPECT_EQ(app_event_to_json(QuotaUpdated{0, false, "warn", 1.0 / 0.0}),
              R"({"kind":"quota_updated","quota":0,"unlimited":false,"band":"warn","usd":null})");
    EXPECT_EQ(app_event_to_json(error_event(new_error(ErrorCode::DISK_FULL, "m"))),
              R"({"kind":"error","code":"DiskFull","message":"m"})");
    // The two error events spell their codes differently: "DiskFull" in the general one above,
    // capitals with underscores here.
    EXPECT_EQ(app_event_to_json(login_failed_event(new_error(ErrorCode::STATE_MISMATCH, "m"))),
              R"({"kind":"login_failed","code":"STATE_MISMATCH","message":"m"})");
    // Members left unset still appear, as 0, an empty string or null, so the reader meets the same
    // keys in any phase.
    LineProbeProgress p;
    p.run_id = "r";
    p.phase = lines::ProbePhase::terminal;
    p.terminal_reason = "deadline";
    EXPECT_EQ(app_event_to_json(p),
              R"({"kind":"line_probe_progress","run_id":"r","scope_fingerprint":"","event_seq":0,"elapsed_ms":0,)"
              R"("remaining_ms":0,"line_id":null,"sample_index":null,"phase":"terminal","sample":null,"summary":null,)"
              R"("terminal_reason":"deadline","snapshot":null})");
}

TEST(CodexProvider, ManifestDecidesOnlyWithOneProviderKey) {
    auto m = [](const char* t) { return json::parse_json_value(t).value(); };
    EXPECT_EQ(provider_from_manifest(m(R"({"files":{"codex_config":{"prior_values":[{"key":"model"},{"key":"model_providers.kavex"}]}}})")),
              "kavex");
    EXPECT_EQ(provider_from_manifest(m(R"({"files":{"codex_config":{"prior_values":[{"key":"model_providers.a"},{"key":"model_providers.b"}]}}})")),
              std::nullopt);
    EXPECT_EQ(provider_from_manifest(m(R"({"files":{"codex_config":{"prior_values":[{"key":"model_providers."}]}}})")),
              std::nullopt);
    // A bare prefix names nothing: before the provider key it is passed over, after it the id is undecided.
    EXPECT_EQ(provider_from_manifest(m(R"({"files":{"codex_config":{"prior_values":[{"key":"model_providers."},{"key":"model_providers.a"}]}}})")),
              "a");
    EXPECT_EQ(provider_from_manifest(m(R"({"files":{"codex_config":{"prior_values":[{"key":"model_providers.a"},{"key":"model_providers."}]}}})")),
              std::nullopt);
    // Lookups along a missing path yield no array, which counts as undecided and not as an error.
    EXPECT_EQ(provider_from_manifest(m(R"({"files":{}})")), std::nullopt);
}

TEST_F(AppLoad, SnapshotWritesEveryMemberOfItsRecordsInOrder) {
    auto e = env();
    // Optional members are emptied on purpose: the key lists below then show that an absent value
    // keeps its key.
    e.site = [] {
        auto site = site_config();
        site.app_title.reset();
        site.lines.resize(1);
        site.lines[0].description.reset();
        return site;
    };
    auto app = App::load(e);
    ASSERT_TRUE(app) << app.error().display();
    auto v = json::parse_json_value(snapshot_to_json(build_snapshot_blocking(**app))).value();

    // Anything that is not an object gives an empty list, so a member of the wrong type fails as a
    // mismatch in the table below.
    auto keys = [](const json::Value& object) {
        std::vector<std::string> out;
        if (auto* o = object.if_object())
            for (const auto& [k, _] : *o) out.push_back(k);
        return out;
    };
    using Keys = std::vector<std::string>;
    struct Row {
        const char* what;
        // Refers into the parsed document, which therefore has to outlive the table.
        const json::Value& object;
        Keys keys;
    };
    const Row rows[] = {
        {"settings", v["settings"],
         Keys{"schema_version", "language", "theme", "issuer", "client_id", "relay_base_url", "selection_group",
              "selection_model", "agents", "configuration_keys", "local_providers", "connection_modes",
              "provider_gateways", "pending_local_credential_cleanup", "notify", "quota_per_unit", "close_to_tray",
              "autostart", "telemetry_opted_in", "lines_mode", "pinned_line", "cli_key_id", "cli_key_masked",
              "cli_key_source", "cli_key_issuer", "cli_key_subject", "disclosure_accepted"}},
        {"site", v["site"],
         Keys{"site_id", "display_name", "app_title", "product_name", "auto_key_name", "issuer", "client_id",
              "relay_base_url", "web_url", "quota_per_unit", "codex_provider_id", "codex_default_model",
              "codex_pinned_version", "codex_desktop_windows_installer_url", "lines", "skill_directory_url"}},
        {"line", v["site"]["lines"].if_array()->at(0), Keys{"id", "display_name", "base_url", "weight", "description"}},
        {"desktop_config", v["desktop_config"],
         Keys{"backend_url", "status", "current", "fetched_at", "checked_at", "error"}},
    };
    for (const auto& row : rows) {
        // The same expectation runs for all rows, so the trace is what names the failing record.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(keys(row.object), row.keys);
    }
    // Absent values are written as null, empty maps as objects.
    EXPECT_TRUE(v["site"]["app_title"].is_null());
    EXPECT_TRUE(v["site"]["lines"].if_array()->at(0)["description"].is_null());
    EXPECT_TRUE(v["settings"]["selection_group"].is_null());
    EXPECT_EQ(json::compact_text(v["settings"]["agents"]), "{}");
    for (const char* k : {"username", "account_subject", "display_name"}) EXPECT_TRUE(v[k].is_null()) << k;
}

TEST_F(AppLoad, CodexProviderIdFromBindingManifestOrSite) {
    auto e = env();
    // The App's copy gets an id of its own; otherwise it could not be told from the compiled
    // site's id in the answers below.
    e.site = [] {
        auto site = site_config();
        site.codex_provider_id = "app-copy";  // as a published configuration may have changed it
        return site;
    };
    auto app = App::load(e).value();
    async::Runtime rt{1, 1};
    auto inspect = [&] { return rt.block_on(inspect_codex_provider_config(*app, rt.blocking_pool())); };
    // No state means that the agent is erased. The guard ends with the lambda, as the query reads
    // the same settings, and a failed ASSERT in here leaves the lambda, not the test.
    auto set_codex = [&](std::optional<settings::AgentState> codex) {
        auto g = app->settings.try_write();
        ASSERT_TRUE(g);
        if (codex)
            (*g)->agents.insert_or_assign("codex", *codex);
        else
            (*g)->agents.erase("codex");
    };

    // Nothing bound and no manifest: the App's copy of the site.
    EXPECT_EQ(inspect(), Result<std::string>("app-copy"));
    // Once Codex was connected: the compiled site's id.
    settings::AgentState connected;
    connected.connected = true;
    set_codex(connected);
    EXPECT_EQ(inspect(), Result<std::string>(site_config().codex_provider_id));
    // A single provider key in the manifest decides; two do not.
    write(data_ / "manifest.json",
          R"({"files":{"codex_config":{"prior_values":[{"key":"model"},{"key":"model_providers.mine"}]}}})");
    EXPECT_EQ(inspect(), Result<std::string>("mine"));
    // Two provider keys decide nothing, and Codex is still connected, so the answer falls back to
    // the compiled id and not to "app-copy".
    write(data_ / "manifest.json",
          R"({"files":{"codex_config":{"prior_values":[{"key":"model_providers.a"},{"key":"model_providers.b"}]}}})");
    EXPECT_EQ(inspect(), Result<std::string>(site_config().codex_provider_id));
    write(data_ / "manifest.json", "{not json");
    EXPECT_EQ(inspect(), Result<std::string>(site_config().codex_provider_id));
    // The applied binding's id comes first, without reading the manifest.
    settings::AgentState bound;
    bound.applied_binding.emplace();
    bound.applied_binding->codex_provider_id = "bound";
    // The damaged manifest is still in place, yet the binding answers.
    set_codex(bound);
    EXPECT_EQ(inspect(), Result<std::string>("bound"));
    // A manifest that cannot be read is the answer.
    set_codex(std::nullopt);
    // A folder under the manifest's name exists but cannot be read as a file. That is an error,
    // whereas a missing file would count as empty. The agent was erased first because a binding
    // would have answered before the read.
    fs::remove(data_ / "manifest.json");
    fs::create_directories(data_ / "manifest.json");
    auto unreadable = inspect();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), ErrorCode::IO);
}

TEST_F(AppLoad, CurrentDesktopConfigFollowsTheSettingsBackend) {
    auto app = App::load(env()).value();
    async::Runtime rt{1, 1};
    auto current = [&] { return rt.block_on(current_desktop_config(*app)); };
    // Changes the settings after the load, so the cache still belongs to the backend it was made
    // for.
    auto set_issuer = [&](std::string issuer) {
        auto g = app->settings.try_write();
        ASSERT_TRUE(g);
        (*g)->issuer = std::move(issuer);
    };

    // Nothing fetched yet: the cache's own answer, unchanged.
    auto unconfirmed = current();
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error().code(), ErrorCode::DESKTOP_CONFIG_UNAVAILABLE);
    EXPECT_EQ(unconfirmed.error().message(), "no published desktop configuration is available");
    // Once the platform confirmed it publishes nothing: the configuration derived from the site.
    {
        // The block gives the cache back: current() waits for this same lock and would not return
        // while the test held it.
        auto cache = app->desktop_config.try_lock();
        ASSERT_TRUE(cache);
        (*cache)->compatibility_confirmed = true;
    }
    auto derived = current();
    ASSERT_TRUE(derived) << derived.error().display();
    EXPECT_EQ(derived->config_version, 0u);
    EXPECT_EQ(derived->config.relay.lines.size(), site_config().lines.size());

    // The confirmation above was given for the old backend and must not carry over to a new one.
    set_issuer("https://elsewhere.example");
    auto moved = current();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), ErrorCode::DESKTOP_CONFIG_UNAVAILABLE);
    EXPECT_EQ(moved.error().message(), "desktop configuration backend has changed; refresh it first");

    // An issuer that gives no backend address fails with the address's own error.
    set_issuer("https://elsewhere.example/path");
    auto bad = current();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "issuer must be a host root with no path");
}

// The session is put in the vault before the load, and no discovery document is held at first.
TEST_F(AppLoad, SnapshotOfASignedInSession) {
    ASSERT_TRUE(vault_put(open_vault(nullptr, data_), "oidc-session",
                          R"({"refresh_token":"r","family_started_at":1,"sub":"u-1","username":"ann",)"
                          R"("display_name":"Ann","scopes":["Keys.Read","keys.write"]})"));
    auto app = App::load(env()).value();
    auto snap = build_snapshot_blocking(*app);
    EXPECT_TRUE(snap.signed_in);
    EXPECT_EQ(snap.username, "ann");
    EXPECT_EQ(snap.account_subject, "u-1");
    EXPECT_EQ(snap.display_name, "Ann");
    // Scopes compare exactly: a different letter case grants nothing.
    EXPECT_FALSE(snap.user_key_read_available);
    EXPECT_TRUE(snap.user_key_write_available);
    // The user's own write scope is not enough; minting also needs a discovery document that
    // advertises the scope.
    EXPECT_FALSE(snap.key_minting_available);
    EXPECT_TRUE(has_stored_session(*app));

    {
        // Fills in by hand what a discovery request would bring, in a block so that the next
        // snapshot can read it.
        auto g = app->discovery.try_write();
        ASSERT_TRUE(g);
        Discovery document;
        document.scopes_supported = {"openid", "keys.write"};
        **g = document;
    }
    EXPECT_TRUE(build_snapshot_blocking(*app).key_minting_available);
}

TEST_F(AppLoad, SnapshotOfAConfiguredAppCarriesItsStoredSettings) {
    auto stored = defaults();
    stored.language = "en";
    settings::AgentState codex;
    codex.connected = true;
    codex.model = "gpt-5";
    codex.applied_binding.emplace();
    codex.applied_binding->codex_provider_id = "kavex";
    codex.applied_binding->relay_base_url = stored.relay_base_url;
    stored.agents.insert_or_assign("codex", codex);
    settings::LocalProvider provider;
    provider.id = "p1";
    provider.agent = "claude";
    provider.name = "Mine";
    provider.base_url = "https://api.example.com";
    // The mask contains a character outside ASCII, so the comparison below also covers how such
    // text is written and read back.
    provider.masked_key = "sk-abc…wxyz";
    stored.local_providers.insert_or_assign("p1", provider);
    settings::ConnectionMode direct;
    direct.mode = "direct";
    direct.default_provider = "p1";
    // Members and default provider refer to the local provider by its id, the key it is stored
    // under above.
    direct.members = {"p1"};
    stored.connection_modes.insert_or_assign("claude", direct);
    ASSERT_TRUE(settings::save_settings(stored));

    auto app = App::load(env());
    ASSERT_TRUE(app) << app.error().display();
    auto v = json::parse_json_value(snapshot_to_json(build_snapshot_blocking(**app))).value();

    // The settings as the file holds them, member for member.
    auto on_disk = settings::parse_settings_json(read(data_ / "settings.json"));
    ASSERT_TRUE(on_disk) << on_disk.error().display();
    // Both sides are compact text, so a member that is lost, renamed or moved on the way through
    // the App shows up here.
    EXPECT_EQ(json::compact_text(v["settings"]), settings::settings_to_compact_json(*on_disk));
    EXPECT_EQ(*v["settings"]["agents"]["codex"]["applied_binding"]["codex_provider_id"].if_string(), "kavex");
    EXPECT_EQ(*v["settings"]["local_providers"]["p1"]["masked_key"].if_string(), "sk-abc…wxyz");
    // A configured agent and a local provider do not make a sign-in.
    EXPECT_FALSE(*v["signed_in"].if_bool());
    EXPECT_EQ(*v["vault_backend"].if_string(), "file");
}

// The program's quit while a request holds the announcements lock and waits on
// the platform for the sign-in endpoints, which never come, another request
// waits behind it for the session's set-up, and a third for the announcements.
// On the runtime's network the platform transfer ends within the runtime's
// shutdown, and so does every one of those tasks, while the App is there.
TEST_F(AppLoad, RequestsWaitingOnThePlatformEndWithinTheRuntimesShutdown) {
    fakes::ScriptedServer platform;
    // The request arrives but no answer follows, so the holder can end by the shutdown and not by
    // a reply.
    platform.set_handler([](const fakes::RecordedRequest&) { return fakes::Reply::hanging(); });
    auto s = defaults();
    s.issuer = platform.origin();
    ASSERT_TRUE(settings::save_settings(s));

    // Held in an optional so that the test can destroy it at a chosen point, after the App is
    // gone.
    std::optional<async::Runtime> runtime(std::in_place, 2, 1);
    auto e = env();
    // Puts the platform's transfers on the runtime's executor; this is what lets its shutdown end
    // them.
    e.platform_network = http::Network{runtime->executor()};
    auto loaded = App::load(e);
    ASSERT_TRUE(loaded) << loaded.error().display();
    std::shared_ptr<App> app = std::move(*loaded);

    // Counts in its destructor, so a coroutine is counted when its frame goes, whether it ran to
    // the end or was cut short in a wait.
    struct Counted {
        std::atomic<int>* ended;
        ~Counted() { ++*ended; }
    };
    std::atomic<int> ended{0}, started{0};
    // State comes in as parameters, which the coroutine frame copies. The App is a plain pointer,
    // so the tasks do not keep it alive, and the owner check at the end means something.
    auto holder = [](App* app, std::atomic<int>* ended, std::atomic<int>* started) -> async::Task<void> {
        Counted counted{ended};
        auto store = co_await app->announcements.lock();
        // Counted once the announcements lock is held, so that the third task is certain to find
        // it taken.
        ++*started;
        auto token = co_await app->sessions->access_token();
        ADD_FAILURE() << "the platform answered: " << (token ? "a token" : token.error().display());
    };
    auto behind_the_set_up = [](App* app, std::atomic<int>* ended, std::atomic<int>* started) -> async::Task<void> {
        Counted counted{ended};
        // Counted before the wait, because nothing after it is meant to run.
        ++*started;
        auto token = co_await app->sessions->access_token();
        ADD_FAILURE() << "the set-up ended";
    };
    auto behind_the_store = [](App* app, std::atomic<int>* ended, std::atomic<int>* started) -> async::Task<void> {
        Counted counted{ended};
        ++*started;
        auto store = co_await app->announcements.lock();
        ADD_FAILURE() << "the announcements lock came free";
    };
    runtime->spawn(holder(app.get(), &ended, &started));
    // Once the request has reached the server, the holder has the lock and is inside the session's
    // set-up. The other two are started after that, so they queue behind it.
    ASSERT_TRUE(platform.wait_for_requests(1)) << "the discovery request never reached the platform";
    runtime->spawn(behind_the_set_up(app.get(), &ended, &started));
    runtime->spawn(behind_the_store(app.get(), &ended, &started));
    // Polls up to 5000 times with a sleep of 1 ms, at least 5 seconds in all, so a task that does
    // not start fails the test instead of hanging it.
    for (int i = 0; i < 5000 && started.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(started.load(), 3);

    runtime->shutdown();
    // Checked before the App is released: the tasks use it through plain pointers and must have
    // ended while it exists.
    EXPECT_EQ(ended.load(), 3) << "a task outlived the runtime's shutdown";
    // Shows that the test held the last owner: had a task or the runtime kept a share, the App
    // would survive the reset.
    const std::weak_ptr<App> gone = app;
    app.reset();
    EXPECT_TRUE(gone.expired());
    runtime.reset();
    // Destroying the runtime must find no frame left to destroy, so the count stays at 3.
    EXPECT_EQ(ended.load(), 3);
}
