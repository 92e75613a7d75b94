/*
 * Runs the settings commands against real files in a temporary folder, a fake window host and an
 * autostart facility that can be told to fail. A typical test stores settings, loads an App from
 * them, sends a patch and compares the places a change can reach: the reply, the App's memory,
 * settings.json, the window theme and the autostart entry. Some tests call the command functions
 * directly and others go through a Dispatcher to check the reply as the page gets it. The last two
 * work on the autostart entry's text and path alone. Environment variables choose the folders, so
 * they are set before anything is stored or loaded.
 */
#include "commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include "app/app.hpp"
#include "app/desktop_config_refresh.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "settings/settings_file.hpp"
#include "shell/autostart.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;
using settings::Settings;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The real XDG entry under a temp config folder, with failures on demand.
struct Autostart {
    fs::path entry;
    bool fail_read = false;
    bool fail_enable = false;
    bool fail_disable = false;
    int enables = 0;
    int disables = 0;

    shell::AutostartFacility facility() {
        // Built from entry as it stands now, so entry must be set before facility() is called. The
        // program path has a space in it on purpose, as such a path needs quoting in the entry.
        auto real = shell::xdg_autostart(entry, "/opt/kavex dir/kavex");
        // The lambdas hold this, so a failure flag set later takes effect at the next call. For
        // the same reason the facility must not be used after this struct is gone.
        return shell::AutostartFacility{
            .is_enabled = [this, real]() -> Result<bool> {
                if (fail_read) return fail(ErrorCode::IO, "refused");
                return real.is_enabled();
            },
            .enable = [this, real]() -> Status {
                // Counted before the failure check, so enables and disables are numbers of
                // attempts, not of successes.
                ++enables;
                if (fail_enable) return fail(ErrorCode::IO, "refused");
                return real.enable();
            },
            .disable = [this, real]() -> Status {
                ++disables;
                if (fail_disable) return fail(ErrorCode::IO, "refused");
                return real.disable();
            },
        };
    }
    // Looks at the file itself and so keeps answering while fail_read is set. It does not read the
    // entry's content.
    [[nodiscard]] bool registered() const { return fs::exists(entry); }
};

class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the tests of one run in separate folders, and remove_all clears
        // what an earlier run may have left under the same name.
        root_ = fs::temp_directory_path() /
                ("kavex-settings-cmd-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        // Lies under the same folder that XDG_CONFIG_HOME was just given. It has to come before
        // facility(), which builds the real entry from it.
        autostart_.entry = root_ / "config" / "autostart" / "kavex.desktop";
        handle_.host = &host_;
        handle_.facilities.autostart = autostart_.facility();
    }
    void TearDown() override {
        ::unsetenv("KAVEX_DATA_DIR");
        fs::remove_all(root_);
    }

    // Settings as stored before the App loads.
    void store(const Settings& s) { ASSERT_TRUE(settings::save_settings(s)); }

    // Throws on failure, so callers may dereference the result and gtest reports the load error's
    // text. Settings meant to be seen by the App must be stored before this call.
    std::shared_ptr<app::App> load() {
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        auto loaded = app::App::load(env);
        if (!loaded) throw std::runtime_error(loaded.error().display());
        return *loaded;
    }

    // Calls the command function without the Dispatcher, so argument checks and reply encoding are
    // not involved. The patch is passed bare here, not under a "patch" key.
    Result<Settings> update(app::App& core, std::string_view patch) {
        return runtime_.block_on(
            update_settings(core, handle_, json::parse_json_value(patch).value(), runtime_.blocking_pool()));
    }
    app::Snapshot snapshot(app::App& core) {
        return runtime_.block_on(snapshot_with_shell(core, handle_, runtime_.blocking_pool()));
    }
    // Returns a copy of the settings in memory, so the caller holds nothing of the App's. The App
    // comes in as a parameter because a coroutine keeps its parameters in its frame, whereas a
    // capture would live only as long as the temporary closure.
    Settings live(app::App& core) {
        return runtime_.block_on(
            [](app::App& a) -> async::Task<Settings> { co_return *co_await a.settings.read(); }(core));
    }
    // Gives the raw bytes, which lets a test prove that the file was not rewritten with other
    // content. A missing file reads as an empty string.
    std::string file_text() {
        std::ifstream in(root_ / "data" / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Settings on_disk() { return settings::parse_settings_json(file_text()).value(); }
    // The theme the window was last given.
    shell::Theme window_theme() {
        // Work queued on the host's loop has to run first, or a theme change still waiting there
        // would be missed.
        host_.loop().run_pending();
        return host_.theme();
    }

    fs::path root_;
    Autostart autostart_;
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    // Declared last and so destroyed first, while the host, the handle and the autostart state
    // that its tasks may use still exist.
    async::Runtime runtime_{2, 2};
};

}  // namespace

// The first row is plain multiplication: 2.5 x 500000 = 1250000. Then 1.25 x 2 = 2.5 goes to 3 and
// -2.5 to -3, away from zero on both sides. Products beyond the 64-bit range stop at its ends, and
// NaN gives 0. 9.3e18 is just above the largest value, about 9.22e18, while the last input is
// exactly the smallest value and fits.
TEST(SettingsThreshold, RoundsHalfAwayFromZeroAndSaturates) {
    EXPECT_EQ(threshold_raw_units(2.5, 500000), 1250000);
    EXPECT_EQ(threshold_raw_units(1.25, 2), 3);
    EXPECT_EQ(threshold_raw_units(-1.25, 2), -3);
    EXPECT_EQ(threshold_raw_units(1e300, 500000), kMax);
    EXPECT_EQ(threshold_raw_units(-1e300, 500000), kMin);
    EXPECT_EQ(threshold_raw_units(std::numeric_limits<double>::quiet_NaN(), 500000), 0);
    EXPECT_EQ(threshold_raw_units(9.3e18, 1), kMax);
    EXPECT_EQ(threshold_raw_units(-9223372036854775808.0, 1), kMin);
}

TEST_F(SettingsCommands, PatchesAreAppliedSavedAndReturned) {
    struct Row {
        const char* patch;
        // Stored before the patch is sent, because threshold_usd is multiplied by it: 3 with 2
        // gives 6, and -2 with 500000 gives -1000000.
        std::int64_t quota_per_unit;
        std::function<void(Settings&)> expect;  // the change from the stored settings
        // The window gets a theme from every update in the table, even when the patch names none,
        // so Light is expected from the rows that leave the stored theme alone.
        shell::Theme theme = shell::Theme::Light;
    };
    // For patches that must change nothing. Unknown keys, unknown theme names and values of the
    // wrong type are passed over without an error; "Dark" counts as unknown because the match is
    // case-sensitive.
    const auto same = [](Settings&) {};
    const Row rows[] = {
        {"{}", 500000, same},
        {R"({"theme":"blue","unknown":1})", 500000, same},
        {R"({"theme":"Dark"})", 500000, same},
        {R"({"autostart":"true"})", 500000, same},
        {R"({"autostart":1})", 500000, same},
        {R"({"selection_group":null,"selection_model":7,"language":null,"close_to_tray":"no"})", 500000, same},
        {R"({"threshold_usd":"5","notify_enabled":0,"disclosure_accepted":null})", 500000, same},
        {R"({"theme":"dark","language":"en","close_to_tray":false,"notify_enabled":false,)"
         R"("selection_group":"g","selection_model":"m","disclosure_accepted":true})",
         500000,
         [](Settings& s) {
             s.theme = "dark";
             s.language = "en";
             s.close_to_tray = false;
             s.notify.enabled = false;
             s.selection_group = "g";
             s.selection_model = "m";
             s.disclosure_accepted = true;
         },
         shell::Theme::Dark},
        {R"({"theme":"system"})", 500000, [](Settings& s) { s.theme = "system"; }, shell::Theme::System},
        {R"({"language":5,"theme":"dark","close_to_tray":"no","autostart":null,"notify_enabled":false})", 500000,
         [](Settings& s) {
             // Fields are judged one by one: the language, close_to_tray and autostart values have
             // the wrong type and are skipped, while the two good fields beside them still apply.
             s.theme = "dark";
             s.notify.enabled = false;
         },
         shell::Theme::Dark},
        {R"({"threshold_usd":2.5})", 500000, [](Settings& s) { s.notify.threshold_raw_units = 1250000; }},
        {R"({"threshold_usd":1.25})", 2, [](Settings& s) { s.notify.threshold_raw_units = 3; }},
        {R"({"threshold_usd":-1.25})", 2, [](Settings& s) { s.notify.threshold_raw_units = -3; }},
        {R"({"threshold_usd":3})", 2, [](Settings& s) { s.notify.threshold_raw_units = 6; }},
        {R"({"threshold_usd":-2})", 500000, [](Settings& s) { s.notify.threshold_raw_units = -1000000; }},
        {R"({"threshold_usd":1e300})", 500000, [](Settings& s) { s.notify.threshold_raw_units = kMax; }},
        {R"({"threshold_usd":-1e300})", 500000, [](Settings& s) { s.notify.threshold_raw_units = kMin; }},
        {R"({"relay_base_url":"https://cdn.morvane.example"})", 500000,
         [](Settings& s) { s.relay_base_url = "https://cdn.morvane.example"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.patch);
        // Each row starts from an empty data folder, so a change saved by one row cannot reach the
        // next. The order matters: clear, store, then load.
        fs::remove_all(root_ / "data");
        Settings stored = settings::default_settings_from_site();
        stored.quota_per_unit = row.quota_per_unit;
        // A value set by the test, so that a patch with "selection_group":null would show up if it
        // cleared the field.
        stored.selection_group = "kept";
        store(stored);
        auto core = load();
        ASSERT_TRUE(core);
        // Puts the window on a theme other than Light, so a row that expects Light fails if the
        // update never reaches the window.
        host_.set_theme(shell::Theme::System);

        auto reply = update(*core, row.patch);
        ASSERT_TRUE(reply) << reply.error().display();
        // Starts from the whole stored settings, so the comparisons below also catch a change to a
        // field that the patch did not name.
        Settings expected = stored;
        row.expect(expected);
        EXPECT_EQ(*reply, expected);
        EXPECT_EQ(live(*core), expected);
        EXPECT_EQ(on_disk(), expected);
        EXPECT_EQ(window_theme(), row.theme);
        // No row holds a true or false for autostart, so the registration must not be touched, not
        // even to set it to what it already is.
        EXPECT_EQ(autostart_.enables + autostart_.disables, 0);
    }
}

TEST_F(SettingsCommands, RelayBaseUrlOutsideTheSiteLinesIsRefusedAndNothingChanges) {
    store(settings::default_settings_from_site());
    auto core = load();
    const std::string before = file_text();
    // Each patch also carries a valid language, and the first a valid autostart, to show that a
    // refused address stops the whole patch. The second address only begins with an accepted host
    // name, and the third adds a path to an accepted one; neither counts as a match.
    for (const char* patch : {R"({"relay_base_url":"https://attacker.example","autostart":true,"language":"en"})",
                              R"({"relay_base_url":"https://cdn.morvane.example.attacker.example/","language":"en"})",
                              R"({"relay_base_url":"https://cdn.morvane.example/x","language":"en"})"}) {
        SCOPED_TRACE(patch);
        auto reply = update(*core, patch);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(reply.error().message(), kRelayNotALine);
        EXPECT_EQ(file_text(), before);
        // Memory and disk must still agree after the refusal; together with the unchanged file
        // this shows that memory did not move either.
        EXPECT_EQ(live(*core), on_disk());
        EXPECT_EQ(autostart_.enables, 0);
        EXPECT_FALSE(autostart_.registered());
    }
    // A trailing "/" names the same line.
    auto slash = update(*core, R"({"relay_base_url":"https://cdn.morvane.example/"})");
    ASSERT_TRUE(slash) << slash.error().display();
    // The address is kept as it was sent, with the slash, and not rewritten to the form in the
    // list of lines.
    EXPECT_EQ(on_disk().relay_base_url, "https://cdn.morvane.example/");
}

TEST_F(SettingsCommands, AutostartIsSwitchedFirstEvenWhenUnchanged) {
    auto core = load();
    auto on = update(*core, R"({"autostart":true})");
    ASSERT_TRUE(on) << on.error().display();
    EXPECT_TRUE(on->autostart);
    EXPECT_TRUE(autostart_.registered());
    EXPECT_TRUE(on_disk().autostart);

    // Already on: enable runs again; when it fails nothing is saved.
    const std::string before = file_text();
    // From here the count rises on the attempt although nothing gets enabled, which gives the 2
    // expected below: one success and one failure.
    autostart_.fail_enable = true;
    auto again = update(*core, R"({"autostart":true,"language":"en"})");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::IO);
    EXPECT_EQ(again.error().message(), kAutostartUpdateFailed);
    EXPECT_TRUE(again.error().params().empty());
    EXPECT_EQ(autostart_.enables, 2);
    EXPECT_EQ(file_text(), before);
    // The patch asked for "en" too. The registration is switched before anything is saved, so its
    // failure also holds back the fields that have nothing to do with autostart.
    EXPECT_EQ(live(*core).language, "zh-CN");

    // Unreadable registration: nothing is switched or saved.
    autostart_.fail_enable = false;
    autostart_.fail_read = true;
    auto unread = update(*core, R"({"autostart":false})");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code(), ErrorCode::IO);
    EXPECT_EQ(unread.error().message(), kAutostartReadFailed);
    // The current registration is read before it is switched. If it cannot be read, the update
    // stops there, since it would not know what to go back to after a failed save.
    EXPECT_EQ(autostart_.disables, 0);
    EXPECT_TRUE(autostart_.registered());
    EXPECT_EQ(file_text(), before);
}

TEST_F(SettingsCommands, FailedSaveRestoresRegistrationAndMemory) {
    // Uses a facility of its own, so this call does not count in autostart_.enables.
    ASSERT_TRUE(shell::xdg_autostart(autostart_.entry, "/opt/kavex").enable());
    auto core = load();
    const Settings before = live(*core);
    host_.set_theme(shell::Theme::Light);
    // settings.json cannot be replaced while a folder stands in its place.
    fs::remove(root_ / "data" / "settings.json");
    // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it
    // away either. This is done after load(), which needed a usable settings file or none.
    fs::create_directories(root_ / "data" / "settings.json" / "inside");

    auto reply = update(*core, R"({"autostart":false,"language":"en","theme":"dark"})");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), ErrorCode::IO);
    // The parameter appears only when putting the registration back has failed. Here it worked, so
    // the error is about the save alone.
    EXPECT_EQ(reply.error().param("autostart_restore_error"), nullptr);
    EXPECT_TRUE(autostart_.registered());
    EXPECT_EQ(autostart_.disables, 1);
    // One disable for the patch and one enable to undo it after the failed save.
    EXPECT_EQ(autostart_.enables, 1);
    EXPECT_EQ(live(*core), before);
    // The window keeps its theme because a theme is applied only once the save has succeeded.
    EXPECT_EQ(window_theme(), shell::Theme::Light);

    // The restoration itself fails: the reply says so and the registration stays off.
    autostart_.fail_enable = true;
    // The folder is still in the way, so the save fails again: disable succeeds, the save fails,
    // and the enable meant to undo it is refused. The entry is therefore gone, while memory still
    // holds the old settings.
    auto unrestored = update(*core, R"({"autostart":false})");
    ASSERT_FALSE(unrestored);
    EXPECT_EQ(unrestored.error().code(), ErrorCode::IO);
    ASSERT_NE(unrestored.error().param("autostart_restore_error"), nullptr);
    EXPECT_EQ(unrestored.error().param("autostart_restore_error")->as_str(), kAutostartRestoreFailed);
    EXPECT_FALSE(autostart_.registered());
    EXPECT_EQ(live(*core), before);
}

TEST_F(SettingsCommands, SnapshotReportsTheSystemRegistration) {
    Settings stored = settings::default_settings_from_site();
    // Stored as on while no entry exists, so the two sources disagree and the snapshot shows which
    // one it used.
    stored.autostart = true;
    store(stored);
    auto core = load();
    // Not registered: the system's answer, though settings.json says otherwise.
    EXPECT_FALSE(snapshot(*core).settings.autostart);

    ASSERT_TRUE(shell::xdg_autostart(autostart_.entry, "/opt/kavex").enable());
    EXPECT_TRUE(snapshot(*core).settings.autostart);

    // Unreadable: the stored value, not an error; nothing stored changes.
    ASSERT_TRUE(shell::xdg_autostart(autostart_.entry, "/opt/kavex").disable());
    // The entry has just been removed, so true can now come only from the stored value.
    autostart_.fail_read = true;
    EXPECT_TRUE(snapshot(*core).settings.autostart);
    autostart_.fail_read = false;
    // A folder where the entry should be cannot be read either.
    fs::create_directories(autostart_.entry);
    // fail_read is off again, so this time the error comes from the real reader and not from the
    // test's flag.
    EXPECT_TRUE(snapshot(*core).settings.autostart);
    // Taking a snapshot only reports. It must not write the system's answer back into memory or
    // into the file, even where the two differ.
    EXPECT_EQ(live(*core), stored);
    EXPECT_EQ(on_disk(), stored);
}

TEST_F(SettingsCommands, SnapshotSaysWhetherTheDesktopShowsATray) {
    auto core = load();
    // Three states: nothing until the host has been told, then false or true. An unknown answer
    // must not be passed off as "no tray".
    EXPECT_EQ(snapshot(*core).tray_shown, std::nullopt);
    host_.set_tray_shown(false);
    const app::Snapshot without = snapshot(*core);
    EXPECT_EQ(without.tray_shown, false);
    EXPECT_NE(app::snapshot_to_json(without).find(R"("tray_shown":false)"), std::string::npos);
    host_.set_tray_shown(true);
    EXPECT_EQ(snapshot(*core).tray_shown, true);
}

TEST_F(SettingsCommands, CommandsAnswerThroughTheDispatcher) {
    auto core = load();
    Dispatcher dispatcher(runtime_, register_managed_states(core, &handle_), built_command_bodies(),
                          built_record_checks());
    // Waits for the reply, so the promise captured by reference stays alive until it has been set.
    auto call = [&](std::string name, std::string_view args) {
        std::promise<shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        dispatcher.handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                             shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
        return future.get();
    };

    ASSERT_TRUE(shell::xdg_autostart(autostart_.entry, "/opt/kavex").enable());
    auto snap = call("get_snapshot", "{}");
    ASSERT_TRUE(snap.ok);
    EXPECT_EQ(snap.result()["settings"]["autostart"], json::Value(true));
    EXPECT_EQ(snap.result()["version"].as_str(), "1.2.7");

    auto missing = call("update_settings", "{}");
    EXPECT_FALSE(missing.ok);
    // A missing argument is refused with a plain string, before the command runs. Errors from the
    // command itself are objects with a code, as in the cases further down.
    EXPECT_EQ(missing.result().as_str(),
              "invalid args `patch` for command `update_settings`: command update_settings missing required key patch");

    auto saved = call("update_settings", R"({"patch":{"threshold_usd":2.5}})");
    ASSERT_TRUE(saved.ok);
    auto v = saved.result();
    ASSERT_TRUE(v.is_object());
    // The reply holds the full settings, not only the fields that were patched. Adding or removing
    // a field in the JSON form changes this count.
    EXPECT_EQ(v.if_object()->size(), 27u);
    EXPECT_EQ(v["notify"]["threshold_raw_units"].as_i64(), 1250000);
    // Compared as text, so the order of keys and the number format must also match what the
    // settings writer gives for the saved file.
    EXPECT_EQ(json::compact_text(v), settings::settings_to_compact_json(on_disk()));

    auto refused = call("update_settings", R"({"patch":{"relay_base_url":"http://elsewhere.example"}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.result()["code"].as_str(), "CONFIG_AMBIGUOUS");

    // A patch that is not an object is refused, and nothing is saved.
    const std::string before = settings::settings_to_compact_json(on_disk());
    // Valid JSON of every kind except an object. An empty object is different: it is accepted and
    // changes nothing.
    for (const char* patch : {"[1,2]", "null", "\"dark\"", "7", "true"}) {
        SCOPED_TRACE(patch);
        auto wrong = call("update_settings", std::string(R"({"patch":)") + patch + "}");
        ASSERT_FALSE(wrong.ok) << json::compact_text(wrong.result());
        EXPECT_EQ(wrong.result()["code"].as_str(), "CONFIG_AMBIGUOUS");
        EXPECT_EQ(wrong.result()["message"].as_str(), "设置的更改必须是 JSON 对象，未保存任何设置。");
        EXPECT_EQ(wrong.result()["params"]["reason"].as_str(), "input_invalid");
        EXPECT_EQ(settings::settings_to_compact_json(on_disk()), before);
    }
}

TEST_F(SettingsCommands, RefreshWithThePlatformUnreachableStillAnswersWithTheSnapshot) {
    auto core = load();
    // The platform's name leads to a loopback port where nothing listens.
    auto env = std::make_shared<app::DesktopConfigRefreshEnv>();
    http::Network net;
    net.executor = runtime_.executor();
    // A proxy would look up the host name by itself and bypass the override below, so the system's
    // proxy is left out.
    net.system_proxy_allowed = false;
    net.host_overrides.push_back(http::PinnedHost{"www.morvane.example", 443, {"127.0.0.1"}});
    env->network = net;
    http::ClientConfig transport;
    // Short limits keep the test from hanging if the connection is not refused at once.
    transport.connect_timeout = http::Milliseconds(2000);
    transport.total_timeout = http::Milliseconds(3000);
    env->transport = transport;
    // Set before the first command runs, so that the refresh uses this network and not the real
    // one.
    core->desktop_config_refresh_env = env;
    ASSERT_TRUE(shell::xdg_autostart(autostart_.entry, "/opt/kavex").enable());

    Dispatcher dispatcher(runtime_, register_managed_states(core, &handle_), built_command_bodies(),
                          built_record_checks());
    // force may be absent, null or true; each form must get through the argument checks.
    for (const char* args : {"{}", R"({"force":null})", R"({"force":true})"}) {
        SCOPED_TRACE(args);
        std::promise<shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        dispatcher.handler()(shell::InvokeRequest{"refresh_desktop_config", json::parse_json_value(args).value()},
                             shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
        auto outcome = future.get();
        // A failed refresh is not a failed command. The reply is the normal snapshot, and the
        // failure is found inside desktop_config, next to the time of the check.
        ASSERT_TRUE(outcome.ok) << json::compact_text(outcome.result());
        auto v = outcome.result();
        EXPECT_EQ(v["settings"]["autostart"], json::Value(true));
        EXPECT_FALSE(v["desktop_config"]["checked_at"].is_null());
        EXPECT_TRUE(v["desktop_config"]["error"].is_object()) << json::compact_text(v["desktop_config"]);
    }
}

TEST(AutostartEntry, ExecLineQuotingAndHiddenEntries) {
    struct Quote {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping add up here. Quoting puts a backslash before a quote, backtick,
    // dollar or backslash, and the entry's string format then doubles each backslash. So one quote
    // ends up with two backslashes before it, and one backslash becomes four. A newline needs only
    // the second layer and turns into \n, and % is doubled because a single one starts a field
    // code.
    const Quote quotes[] = {
        {"/opt/kavex/kavex", R"("/opt/kavex/kavex")"},
        {"/opt/my apps/kavex", R"("/opt/my apps/kavex")"},
        {"/opt/a\"b`c$d/kavex", R"("/opt/a\\"b\\`c\\$d/kavex")"},
        {"/opt/a\\b/kavex", R"("/opt/a\\\\b/kavex")"},
        {"/opt/100%/kavex", R"("/opt/100%%/kavex")"},
        {"/opt/a\nb", R"("/opt/a\nb")"},
    };
    for (const auto& q : quotes) {
        SCOPED_TRACE(q.path);
        EXPECT_EQ(shell::desktop_exec_argument(q.path), q.exec);
    }

    struct Entry {
        const char* text;
        bool enabled;
    };
    // Hidden=true turns an entry off only inside the [Desktop Entry] group, so the same line in an
    // action group or behind "#" has no effect. Spaces around "=" and a carriage return at the end
    // of the line are tolerated. The GNOME key turns an entry off when it is false; an entry with
    // neither key counts as on.
    const Entry entries[] = {
        {"[Desktop Entry]\nType=Application\nExec=kavex\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=kavex\n[Desktop Action x]\nHidden=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\n", true},
        {"[Desktop Entry]\nExec=kavex\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(shell::autostart_entry_enabled(e.text), e.enabled);
    }
}

TEST(AutostartEntry, EntryFollowsXdgConfigHomeAndEnableWritesThisProgram) {
    const fs::path root = fs::temp_directory_path() /
                          ("kavex-autostart-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require, and the path
    // falls back to .config under HOME.
    EXPECT_EQ(shell::autostart_entry_path(), root / "home" / ".config" / "autostart" / "kavex.desktop");
    ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
    const fs::path entry = root / "cfg" / "autostart" / "kavex.desktop";
    // The variable is read at each call, so the new value counts at once.
    EXPECT_EQ(shell::autostart_entry_path(), entry);

    auto facility = shell::xdg_autostart();
    // A missing entry means "not enabled" and is not an error.
    EXPECT_EQ(facility.is_enabled(), Result<bool>(false));
    // The autostart folder does not exist yet, so enable has to create it along with the file.
    ASSERT_TRUE(facility.enable());
    EXPECT_EQ(facility.is_enabled(), Result<bool>(true));
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // /proc/self/exe links to the running binary, here the test program, so this proves that the
    // entry starts whichever program wrote it.
    EXPECT_NE(text.find("Exec=" + shell::desktop_exec_argument(fs::read_symlink("/proc/self/exe").native()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
    ASSERT_TRUE(facility.disable());
    EXPECT_FALSE(fs::exists(entry));
    // Disabling twice succeeds: with no entry left, the wanted state is already reached.
    EXPECT_TRUE(facility.disable());
    fs::remove_all(root);
}
