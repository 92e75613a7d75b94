// settings.json in a real temporary data folder: first run, damaged files kept
// aside, the client-id repair, save and reload.

#include <gtest/gtest.h>

#include "core/atomic.hpp"
#include "core/tests/temp_dir.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::settings;
using kavex::test::names_in;
using kavex::test::read_file;
using kavex::test::ScopedEnv;
using kavex::test::TempDir;
using kavex::test::write_file;

namespace {

// Members are built in declaration order: `data` is derived from `home`, `file` from `data`, and
// the environment values from both, so moving one up would read a member not yet built. The data
// folder is only named here, not created, and one test depends on its absence.
class SettingsFile : public ::testing::Test {
protected:
    TempDir home;
    std::filesystem::path data = home / "data";
    std::filesystem::path file = data / "settings.json";
    ScopedEnv data_env{"KAVEX_DATA_DIR", data.string()};
    ScopedEnv home_env{"HOME", home.path().string()};
    // Local time 2025-03-07 09:05:03.042 at +08:00.
    ManualClock clock{make_utc_time(2025, 3, 7, 1, 5, 3, 42'000'000), 8 * 3600};
};

// Every file call as usual, except that renames fail and retries do not wait.
class RenameRefused : public FileOps {
public:
    // Reports failure without touching either path, so a test can check that the file at the
    // target is still the old one.
    std::error_code rename(const std::filesystem::path&, const std::filesystem::path&) override {
        return std::make_error_code(std::errc::permission_denied);
    }
    void sleep(std::chrono::milliseconds) override {}
};

// Holds just the keys a settings file must have, leaving the rest to the reading defaults. The
// arguments are pasted in without JSON escaping, so a caller can pass an escape sequence such as
// `\t`, but must not pass a bare quote.
std::string required_only(std::string_view issuer, std::string_view client_id) {
    return R"({"schema_version":1,"language":"en","issuer":")" + std::string(issuer) + R"(","client_id":")" +
           std::string(client_id) + R"(","relay_base_url":"https://r.example","quota_per_unit":100})";
}

}  // namespace

TEST_F(SettingsFile, FirstRunRecordComesFromTheSite) {
    const SiteConfig site = site_config();
    const Settings s = default_settings_from_site();
    // Starts from an empty record and compares it whole, so a first-run value added for some other
    // field would fail here until it is listed.
    Settings expected;
    expected.schema_version = 1;
    expected.language = "zh-CN";
    expected.theme = "light";
    expected.issuer = site.issuer;
    expected.client_id = site.client_id;
    expected.relay_base_url = site.relay_base_url;
    expected.notify = NotifySettings{2500000, true, std::nullopt, std::nullopt};
    expected.quota_per_unit = site.quota_per_unit;
    expected.close_to_tray = true;
    expected.lines_mode = "auto";
    EXPECT_EQ(s, expected);
    EXPECT_EQ(s.quota_per_unit, 500000);  // this build's site document
    EXPECT_EQ(default_settings_from_site(), s);
}

TEST_F(SettingsFile, LoadChangeSaveReload) {
    // No file: the first-run record, and nothing is written.
    Settings s = load_settings(clock).value();
    EXPECT_EQ(s, default_settings_from_site());
    // Loading must not create even the folder, so the save below also has to create it.
    EXPECT_FALSE(std::filesystem::exists(data));

    s.theme = "dark";
    s.close_to_tray = false;
    // Indexing adds the missing "codex" entry, so the save covers nested records as well as plain
    // fields.
    s.agents["codex"].connected = true;
    s.agents["codex"].codex_multi_agent = CodexMultiAgent{true, 3};
    s.configuration_keys["codex"] = CredentialRef{"user", s.issuer, "sub", 7, std::nullopt};
    s.pending_local_credential_cleanup = {"h1"};
    ASSERT_TRUE(save_settings(s).has_value());

    const std::string written = read_file(file).value();
    EXPECT_EQ(written, settings_file_text(s));
    // Pins the layout: two-space indent, `agents` first, `theme` last, and no newline after the
    // closing brace.
    EXPECT_TRUE(written.starts_with("{\n  \"agents\": {"));
    EXPECT_TRUE(written.ends_with("\n  \"theme\": \"dark\"\n}"));
    EXPECT_EQ(load_settings(clock).value(), s);

    // The same record gives the same bytes.
    ASSERT_TRUE(save_settings(s).has_value());
    EXPECT_EQ(read_file(file).value(), written);
    // No temporary file may remain beside the settings after two saves.
    EXPECT_EQ(names_in(data), (std::vector<std::string>{"settings.json"}));
}

TEST_F(SettingsFile, ReadingDefaultsDifferFromTheFirstRunRecord) {
    const SiteConfig site = site_config();
    write_file(file, required_only("https://other.example", "c"));
    const Settings s = load_settings(clock).value();
    EXPECT_EQ(s.theme, "light");
    // An absent key does not mean the first-run value: `close_to_tray` reads as false where a
    // first run has true, and `lines_mode` reads as empty where a first run has "auto".
    EXPECT_FALSE(s.close_to_tray);
    EXPECT_EQ(s.lines_mode, "");
    EXPECT_EQ(s.notify, default_notify_settings());
    EXPECT_EQ(s.quota_per_unit, 100);
    EXPECT_NE(s.issuer, site.issuer);
}

TEST_F(SettingsFile, DamagedFileIsKeptAsideAndFirstRunSettingsAreUsed) {
    const std::string damaged[] = {
        "{",                                                              // not JSON
        "{}",                                                             // required keys missing
        "\xEF\xBB\xBF" + required_only("https://i.example", "c"),         // byte-order mark
        R"({"schema_version":1,"schema_version":1,"language":"en"})",     // a listed key twice
        R"({"schema_version":-1,"language":"en"})",                       // out of range
        required_only("https://i.example", "c") + "x",                    // text after the value
        R"({"theme":null})",                                              // null where none is allowed
    };
    std::vector<std::string> expected_names;
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        // Written again in each round, because the previous load moved the file away.
        write_file(file, damaged[i]);
        auto s = load_settings(clock);
        ASSERT_TRUE(s.has_value()) << damaged[i];
        EXPECT_EQ(*s, default_settings_from_site()) << damaged[i];
        // Same clock reading each time: later copies get a counter, none is overwritten.
        std::string name = "settings.json.damaged-20250307-090503-042";
        // The clock stands at 01:05:03.042 UTC with an eight-hour offset, so the name carries
        // local time, 090503-042. The first copy has no counter, the second ends in "-1" and the
        // seventh in "-6".
        if (i > 0) name += "-" + std::to_string(i);
        EXPECT_EQ(read_file(data / name), damaged[i]);
        expected_names.push_back(name);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    std::sort(expected_names.begin(), expected_names.end());

    // The next save writes a fresh file and leaves every kept copy alone.
    ASSERT_TRUE(save_settings(load_settings(clock).value()).has_value());
    // "settings.json" is a prefix of the kept names and so sorts before them; putting it at the
    // front keeps the list in order for the comparison.
    expected_names.insert(expected_names.begin(), "settings.json");
    EXPECT_EQ(names_in(data), expected_names);
}

TEST_F(SettingsFile, AFileAboveSixteenMebibytesIsKeptAsideUnread) {
    write_file(file, required_only("https://i.example", "c"));
    // Growing the file adds zero bytes after a valid record, one byte past the limit. The size
    // check below shows that the copy is set aside at full length, not cut.
    std::filesystem::resize_file(file, kSettingsFileLimit + 1);
    std::filesystem::path kept;
    auto s = load_settings(clock, nullptr, &kept);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, default_settings_from_site());
    EXPECT_EQ(kept, data / "settings.json.damaged-20250307-090503-042");
    EXPECT_EQ(std::filesystem::file_size(kept), kSettingsFileLimit + 1);
    EXPECT_FALSE(std::filesystem::exists(file));

    // At the limit it is still read (and here found damaged by its content).
    write_file(file, "{");
    std::filesystem::resize_file(file, kSettingsFileLimit);
    // Cleared so that the path from the earlier load cannot satisfy the next check. The new name
    // ends in "-1" because the clock has not moved and the first name is taken.
    kept.clear();
    ASSERT_TRUE(load_settings(clock, nullptr, &kept).has_value());
    EXPECT_EQ(kept, data / "settings.json.damaged-20250307-090503-042-1");
    // A readable file sets nothing aside.
    write_file(file, required_only("https://i.example", "c"));
    // Cleared again, since an empty path afterwards is the proof that nothing was set aside.
    kept.clear();
    EXPECT_EQ(load_settings(clock, nullptr, &kept).value().issuer, "https://i.example");
    EXPECT_TRUE(kept.empty());
}

TEST_F(SettingsFile, DamagedFileThatCannotBeKeptAsideFailsTheLoad) {
    write_file(file, "{");
    RenameRefused ops;
    // Declared after `ops` so that it is destroyed first and does not outlive the object it refers
    // to.
    ScopedFileOps scoped(ops);
    auto s = load_settings(clock);
    ASSERT_FALSE(s.has_value());
    // The load has to fail rather than fall back to first-run settings: a later save would then
    // replace the only copy of the damaged file.
    EXPECT_EQ(s.error().code(), ErrorCode::IO);
    EXPECT_EQ(read_file(file), "{");
}

TEST_F(SettingsFile, FileThatCannotBeReadFailsTheLoad) {
    // A directory at the file's path makes reading fail. That is an I/O error, not damage, so it
    // must stay in place and not be renamed.
    std::filesystem::create_directories(file);
    auto s = load_settings(clock);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), ErrorCode::IO);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(SettingsFile, PlaceholderClientIdIsRepairedUnderTheSiteIssuerOnly) {
    const SiteConfig site = site_config();
    struct Row {
        std::string issuer;
        std::string client_id;
        std::string expected;
    };
    // The marker counts anywhere in the id but only in upper case, so "my-REPLACE-me" is repaired
    // and "replace" is kept. The issuer must match exactly: one added slash makes it a different
    // issuer, and even an empty id is then left alone.
    const Row rows[] = {
        {site.issuer, "REPLACE", site.client_id},
        {site.issuer, "", site.client_id},
        {site.issuer, " \\t\u3000", site.client_id},  // an escaped tab and an ideographic space
        {site.issuer, "my-REPLACE-me", site.client_id},
        {site.issuer, "replace", "replace"},
        {site.issuer, "own-client", "own-client"},
        {"https://other.example", "REPLACE", "REPLACE"},
        {site.issuer + "/", "", ""},
    };
    for (const auto& row : rows) {
        const std::string text = required_only(row.issuer, row.client_id);
        write_file(file, text);
        EXPECT_EQ(load_settings(clock).value().client_id, row.expected) << row.issuer << " " << row.client_id;
        // The bytes on disk must stay the same after the load, so the repair reaches the file only
        // if the caller saves.
        EXPECT_EQ(read_file(file), text);  // repaired in memory only
    }
}

TEST_F(SettingsFile, FailedSaveLeavesThePreviousFile) {
    Settings s = default_settings_from_site();
    ASSERT_TRUE(save_settings(s).has_value());
    const std::string before = read_file(file).value();

    s.theme = "dark";
    RenameRefused ops;
    // Installed after the first save, which needs working renames to create the file that must
    // survive.
    ScopedFileOps scoped(ops);
    auto saved = save_settings(s);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code(), ErrorCode::IO);
    // The old bytes survive because new content takes the file's place by a rename; writing
    // straight into it would already have changed them.
    EXPECT_EQ(read_file(file), before);
}
