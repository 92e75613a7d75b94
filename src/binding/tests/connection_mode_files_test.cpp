// The client-file side of connection modes: the digest of a client's files,
// what a preview shows of a planned change, the environment variables that
// would override a mode, and the backup copies with their ledger.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "binding/connection_mode_files.hpp"
#include "binding/tool_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "../../core/tests/temp_dir.hpp"

namespace kavex::binding {
namespace {

namespace fs = std::filesystem;

class ModeFilesHome : public ::testing::Test {
protected:
    test::TempDir tmp;
    // The client paths and the data folder are looked up through these variables, so they must
    // point into the temporary folder before a test asks for a path.
    void SetUp() override {
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("CODEX_HOME", (tmp / "home/.codex").c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", (tmp / "home/.claude").c_str(), 1);
    }
};

// The fingerprint is the SHA-256 of a compact JSON array holding one hex digest per file, with
// null for a missing file. The expected values are built by hand here, so a change of order,
// spacing or null handling shows up.
TEST_F(ModeFilesHome, ConnectionFingerprintCountsEveryByteAndEveryFile) {
    const std::string config = "model = \"m\"\n";
    const std::string auth = "{}\n";
    test::write_file(codex_config_path(), config);
    test::write_file(codex_auth_path(), auth);
    // Two digests and null: the catalog is missing.
    const std::string two = "[\"" + sha256_hex(config) + "\",\"" + sha256_hex(auth) + "\",null]";
    EXPECT_EQ(fingerprint_agent_connection("codex").value(), sha256_hex(two));

    // Creating the catalog turns the third slot from null into a digest, which changes the
    // fingerprint although config and auth are the same.
    test::write_file(connection_catalog_path("codex"), "[]");
    EXPECT_EQ(connection_catalog_path("codex"), data_dir() / "connection-catalogs" / "codex.json");
    const std::string three =
        "[\"" + sha256_hex(config) + "\",\"" + sha256_hex(auth) + "\",\"" + sha256_hex("[]") + "\"]";
    EXPECT_EQ(fingerprint_agent_connection("codex").value(), sha256_hex(three));

    // Any other client is fingerprinted over the Claude Code pair.
    EXPECT_EQ(fingerprint_agent_connection("gemini").value(), sha256_hex("[null,null]"));
    test::write_file(claude_settings_path(), "{}");
    EXPECT_EQ(fingerprint_agent_connection("claude").value(), sha256_hex("[\"" + sha256_hex("{}") + "\",null]"));

    // Text that is not UTF-8 is refused by the text read, not by the digest.
    test::write_file(codex_auth_path(), "\xff");
    // The digest works on raw bytes, so the single byte \xff still gives a fingerprint, while
    // reading the same file as text gives an error.
    EXPECT_TRUE(fingerprint_agent_connection("codex"));
    EXPECT_EQ(read_connection_file_text(codex_auth_path()).error().message(), "配置不是 UTF-8。");
    EXPECT_EQ(read_connection_file_text(codex_config_path()).value(), config);
    // A missing file is a successful read with no text; a directory at the path is a failure.
    // Callers have to tell these two apart.
    EXPECT_EQ(read_connection_file_text(tmp / "none").value(), std::nullopt);
    fs::create_directories(tmp / "dir");
    EXPECT_FALSE(read_connection_file_text(tmp / "dir"));
}

TEST(ModePreview, TextsAreRedactedPrettyJson) {
    struct Case {
        std::string in;
        std::string out;
    };
    // JSON and TOML both come out as indented JSON with their key order kept. Redaction goes by
    // key name and matches parts of a name, so "keyboard" and "monkey" are hidden because they
    // contain "key", whatever the value type. A whole env object is replaced by one marker,
    // whereas env_http_headers is entered and only its token_b is hidden. Text that parses as
    // neither format, including JSON with trailing characters, gives the fixed sentence instead of
    // raw text.
    for (const auto& c : std::vector<Case>{
             {"", "{}"},
             {" [1, {\"a\": true}] ", "[\n  1,\n  {\n    \"a\": true\n  }\n]"},
             {R"({ "env": { "A": "1" }, "apiKey": 5, "model": "x", "nested": [ { "Authorization": "t" } ] })",
              "{\n  \"env\": \"[已隐藏]\",\n  \"apiKey\": \"[已隐藏]\",\n  \"model\": \"x\",\n  \"nested\": [\n    {\n"
              "      \"Authorization\": \"[已隐藏]\"\n    }\n  ]\n}"},
             {R"({"keyboard":1,"monkey":2,"env_http_headers":{"X":"v","token_b":"s"}})",
              "{\n  \"keyboard\": \"[已隐藏]\",\n  \"monkey\": \"[已隐藏]\",\n  \"env_http_headers\": {\n"
              "    \"X\": \"v\",\n    \"token_b\": \"[已隐藏]\"\n  }\n}"},
             {"model = \"m\"\n[model_providers.x]\nexperimental_bearer_token = \"sk\"\nname = \"X\"\n",
              "{\n  \"model\": \"m\",\n  \"model_providers\": {\n    \"x\": {\n      \"experimental_bearer_token\": "
              "\"[已隐藏]\",\n      \"name\": \"X\"\n    }\n  }\n}"},
             {"a = ", "[无法安全预览此配置，请在本机备份中检查]"},
             {"{\"a\":1} x", "[无法安全预览此配置，请在本机备份中检查]"},
         })
        EXPECT_EQ(preview_config_text(c.in), c.out) << c.in;
}

// The secret sits under model and m2, names that redaction by key leaves alone, so it has to be
// found by its value.
TEST(ModePreview, FilesHideTheSecretEvenWhereRedactionWouldNot) {
    const std::string secret = "tok-0123456789";
    std::vector<ConfigChange> changes{
        {"codex_primary", "/h/.codex/config.toml", std::nullopt, "model = \"tok-0123456789\"\nm2 = \"tok-0123456789\"\n"},
        {"codex_aux", "/h/.codex/auth.json", "{\"a\":1}", std::nullopt},
        {"proxy", "/d/config.json", "{}", "not json or toml tok-0123456789 ="},
    };
    // In each change the third member is the text before and the fourth the text after. A missing
    // before gives an empty text and creates_file true; a missing after, a removal, gives an empty
    // text and creates_file false.
    auto files = build_preview_files(changes, secret);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, fs::path("/h/.codex/config.toml"));
    EXPECT_EQ(files[0].before, "");
    EXPECT_TRUE(files[0].creates_file);
    EXPECT_EQ(files[0].after, "{\n  \"model\": \"[已隐藏]\",\n  \"m2\": \"[已隐藏]\"\n}");
    EXPECT_EQ(files[1].after, "");
    EXPECT_FALSE(files[1].creates_file);
    // Text that cannot be parsed is replaced as a whole, which also removes the secret it
    // contained.
    EXPECT_EQ(files[2].after, "[无法安全预览此配置，请在本机备份中检查]");
    for (const auto& f : files) EXPECT_EQ(f.after.find(secret), std::string::npos);
}

// Names are matched by prefix without regard to case, and reported as stored: OpenAI_Base_URL
// counts for codex, MY_OPENAI_KEY does not. The store whose variables are nullopt is passed over
// without ending the search, so machine entries still follow the user ones.
TEST(ModeEnvironment, OverridesByPrefixUserFirst) {
    EnvironmentStores stores = [] {
        return std::vector<StoredEnvironment>{
            {"user", std::vector<std::pair<std::string, std::string>>{
                         {"OpenAI_Base_URL", "x"}, {"MY_OPENAI_KEY", "y"}, {"ANTHROPIC_AUTH_TOKEN", "z"}}},
            {"broken", std::nullopt},
            {"machine", std::vector<std::pair<std::string, std::string>>{{"OPENAI_BASE_URL", "x"},
                                                                         {"GOOGLE_API_KEY_2", "g"}}},
        };
    };
    EXPECT_EQ(read_machine_environment_value("codex", stores),
              (std::vector<EnvironmentOverride>{{"OpenAI_Base_URL", "user"}, {"OPENAI_BASE_URL", "machine"}}));
    EXPECT_EQ(read_machine_environment_value("claude", stores),
              (std::vector<EnvironmentOverride>{{"ANTHROPIC_AUTH_TOKEN", "user"}}));
    EXPECT_EQ(read_machine_environment_value("gemini", stores),
              (std::vector<EnvironmentOverride>{{"GOOGLE_API_KEY_2", "machine"}}));
    // For a client with no matching prefixes the stores must not be queried at all; the flag would
    // show a call.
    bool asked = false;
    EXPECT_TRUE(read_machine_environment_value("qoder", [&] {
                    asked = true;
                    return std::vector<StoredEnvironment>{};
                }).empty());
    EXPECT_FALSE(asked);
}

TEST_F(ModeFilesHome, BackupCopiesEveryFileWithItsLedgerPrivately) {
    test::write_file(tmp / "a.txt", "alpha");
    test::write_file(tmp / "c.txt", "");
    // Nothing here creates this folder, so the backup has to make it, parents included.
    const fs::path folder = mode_backups_dir() / "1-2";
    auto ledger = record_mode_backup(folder, "1-2", {tmp / "a.txt", tmp / "b.txt", tmp / "c.txt"});
    ASSERT_TRUE(ledger) << ledger.error().display();
    ASSERT_EQ(ledger->files.size(), 3u);
    // The missing b.txt still gets an empty copy at its own index, so numbering follows the list.
    // Its digest is that of empty text, the same as for the existing but empty c.txt.
    // original_exists is what separates them, and a restore needs it to choose between removing a
    // file and writing an empty one.
    EXPECT_EQ(ledger->files[1].backup, folder / "1.backup");
    EXPECT_FALSE(ledger->files[1].original_exists);
    EXPECT_EQ(ledger->files[1].sha256, sha256_hex(""));
    EXPECT_TRUE(ledger->files[2].original_exists);
    EXPECT_TRUE(ledger->files[0].created_at.ends_with("+00:00"));
    EXPECT_EQ(test::read_file(folder / "0.backup"), "alpha");
    EXPECT_EQ(test::read_file(folder / "1.backup"), "");

    // The ledger on disk has to read back equal to the one returned.
    auto again = parse_operation_backup_json(*test::read_file(folder / "ledger.json"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ledger);
    // Copies of client files may hold keys: owner only, in a private folder.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"0.backup", "ledger.json"}) {
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    // A link in the list ends the backup before its ledger.
    fs::create_symlink(tmp / "a.txt", tmp / "link");
    // a.txt is copied before the link is reached, so 0.backup exists. The ledger is written last,
    // which makes its absence the sign of an incomplete backup.
    EXPECT_FALSE(record_mode_backup(mode_backups_dir() / "3", "3", {tmp / "a.txt", tmp / "link"}));
    EXPECT_TRUE(fs::exists(mode_backups_dir() / "3" / "0.backup"));
    EXPECT_FALSE(fs::exists(mode_backups_dir() / "3" / "ledger.json"));

    // The empty list gives a ledger with no files.
    auto empty = record_mode_backup(mode_backups_dir() / "4", "4", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
}

}  // namespace
}  // namespace kavex::binding
