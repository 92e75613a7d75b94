// Writing, verifying and taking back config.toml and auth.json in a Codex home
// and data folder of the test's own: backups, the manifest record, the prior
// secrets in the vault, the read-back check and the restore of originals.
#include <gtest/gtest.h>

#include "codex/auth_json.hpp"
#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "codex_test_support.hpp"
#include "core/backup.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

constexpr const char* kPriorSecret = "sk-previous-SECRET-77777777777";

const std::string kOriginal = std::string(R"(# My Codex settings
model = "o3"   # the model I like
model_provider = "old" # where it goes
approval_policy = "on-request" # ask first

[mcp_servers.docs]
# the docs server
command = "npx"

# the relay I set up by hand
[model_providers.kavex] # mine
name = "Old"
base_url = "https://old.example/v1"
experimental_bearer_token = ")") + kPriorSecret + R"("   # pasted by hand

[model_providers.old]
name = "Old provider"
)";

struct Fixture {
    CodexHome home;
    Vault vault = open_vault(nullptr, home.dir / "vault-store");
    clients::Manifest manifest;
    binding::ClientWriteInput in = input();
    Fixture() { in.full_access = true; }

    std::vector<std::string> backups() const {
        std::vector<std::string> out;
        for (const auto& name : kavex::test::names_in(home.dir / "codex"))
            if (name.find(".kavex-") != std::string::npos) out.push_back(name);
        return out;
    }
    std::string config_text() const { return read_file(home.config()).value_or("<none>"); }
};

// Every byte under the folder, as one text.
std::string all_bytes_under(const std::filesystem::path& dir) {
    std::string out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out += read_file(e.path()).value_or("") + "\n";
    return out;
}

TEST(CodexConfigWriter, FullCycleKeepsLayoutAndSecretsStayInTheVault) {
    Fixture f;
    write_file(f.home.config(), kOriginal);
    auto plan = write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    const std::string written = f.config_text();
    EXPECT_EQ(written, plan->after);
    EXPECT_NE(written.find("model = \"gpt-5.1-codex\"   # the model I like\n"), std::string::npos) << written;
    EXPECT_NE(written.find("approval_policy = \"never\" # ask first\n"), std::string::npos) << written;
    auto ref = reference(written);
    EXPECT_EQ(ref_string(ref, "model_providers.kavex.experimental_bearer_token"), kKey);
    EXPECT_EQ(ref_string(ref, "model_provider"), "kavex");

    const auto& rec = f.manifest.files.at("codex_config");
    EXPECT_EQ(rec.path, f.home.config().string());
    ASSERT_TRUE(rec.pinned_original && rec.last_backup);
    EXPECT_EQ(rec.written_sha256, sha256_hex(written));
    EXPECT_EQ(rec.connection_sha256, codex_config_identity(written));
    EXPECT_EQ(rec.strategy, kCodexConfigStrategy);
    // The prior provider entry sits in the vault; the manifest holds its reference.
    const json::Value* ref_member = rec.prior_values["model_providers.kavex"].get(kVaultRefMember);
    ASSERT_TRUE(ref_member && ref_member->is_string());
    const std::string handle = *ref_member->if_string();
    auto stored = vault_get(f.vault, handle);
    ASSERT_TRUE(stored && *stored);
    EXPECT_NE((*stored)->str().find(kPriorSecret), std::string::npos);
    auto loaded = clients::load_manifest();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, f.manifest);

    // Again: the same bytes, no new backup, the digests refreshed.
    auto before_backups = f.backups();
    auto again = write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(f.config_text(), written);
    EXPECT_EQ(f.backups(), before_backups);

    ASSERT_TRUE(write_codex_auth_json(kKey, f.manifest, true));
    ASSERT_TRUE(disconnect_codex_config("kavex", f.manifest, f.vault, false));
    EXPECT_EQ(f.config_text(), kOriginal);
    EXPECT_FALSE(f.manifest.files.contains("codex_config"));
    EXPECT_FALSE(*vault_get(f.vault, handle));

    // Nothing of the data folder holds either key in clear.
    const std::string data = all_bytes_under(f.home.dir / "data");
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(data.find(kKey), std::string::npos);
    EXPECT_EQ(data.find(kPriorSecret), std::string::npos);
}

TEST(CodexConfigWriter, NewFileAndFolderWithPinnedRecordOfNothing) {
    Fixture f;
    auto plan = write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(plan->created);
    EXPECT_EQ(f.config_text(), plan->after);
    const auto& rec = f.manifest.files.at("codex_config");
    ASSERT_TRUE(rec.pinned_original);
    EXPECT_FALSE(rec.pinned_original->original_exists);
    EXPECT_FALSE(rec.last_backup);
    // Without backups nothing is copied.
    Fixture g;
    ASSERT_TRUE(write_codex_config_toml(g.in, g.manifest, g.vault, false, std::nullopt));
    EXPECT_FALSE(g.manifest.files.at("codex_config").pinned_original);
    EXPECT_TRUE(g.backups().empty());
}

TEST(CodexConfigWriter, RefusalsLeaveEverythingAsItWas) {
    Fixture f;
    std::filesystem::create_directories(f.home.config());
    auto folder = write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "config.toml path exists but is not a regular file");
    EXPECT_TRUE(f.manifest.files.empty());

    Fixture g;
    write_file(g.home.config(), "model = = 1\n");
    auto broken = write_codex_config_toml(g.in, g.manifest, g.vault, true, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("config.toml does not parse: "));
    EXPECT_EQ(g.config_text(), "model = = 1\n");
    EXPECT_TRUE(g.backups().empty());
}

TEST(CodexConfigWriter, FailedReadBackPutsTheOldBytesBack) {
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed);
        Fixture f;
        const std::string original = "model = \"o3\" # mine\n";
        if (existed) write_file(f.home.config(), original);
        auto refused = write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt,
                                               [](const std::filesystem::path& p) { write_file(p, "model = \"x\"\n"); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::IO);
        EXPECT_EQ(refused.error().message(), "verify after write failed");
        EXPECT_EQ(read_file(f.home.config()), existed ? std::optional<std::string>(original) : std::nullopt);
        // The manifest on disk was not touched.
        EXPECT_FALSE(std::filesystem::exists(manifest_path()));
    }
}

TEST(CodexConfigWriter, DisconnectRestoresRecordedValues) {
    struct Case {
        const char* name;
        std::string original;
        bool keep_provider;
        std::string expected;
    };
    std::vector<Case> cases{
        {"no earlier provider, entry kept without its token", "model = \"o3\"\n", true,
         "model = \"o3\"\nmodel_provider = \"kavex\"\n\n[model_providers.kavex]\nname = \"Kavex\"\n"
         "base_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\nsupports_websockets = true\n"
         "requires_openai_auth = false\n"},
        {"no earlier provider, entry removed", "model = \"o3\"\n", false, "model = \"o3\"\n"},
        {"numeric value comes back", "service_tier = 1\n", false, "service_tier = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.in.full_access = false;
        write_file(f.home.config(), c.original);
        ASSERT_TRUE(write_codex_config_toml(f.in, f.manifest, f.vault, false, std::nullopt));
        ASSERT_TRUE(disconnect_codex_config("kavex", f.manifest, f.vault, c.keep_provider));
        EXPECT_EQ(f.config_text(), c.expected);
        reference(f.config_text());
    }
    // A deleted file: nothing written, the record kept.
    Fixture g;
    ASSERT_TRUE(write_codex_config_toml(g.in, g.manifest, g.vault, false, std::nullopt));
    std::filesystem::remove(g.home.config());
    ASSERT_TRUE(disconnect_codex_config("kavex", g.manifest, g.vault, false));
    EXPECT_FALSE(std::filesystem::exists(g.home.config()));
    EXPECT_TRUE(g.manifest.files.contains("codex_config"));
    // A recorded item text that no longer reads removes the key.
    json::Object prior;
    prior.insert_or_assign("model", json::Value(json::Object{{"__toml_item", json::Value(" [1,")}}));
    g.manifest.files["codex_config"].prior_values = json::Value(prior);
    write_file(g.home.config(), "model = \"x\"\nother = 1\n");
    ASSERT_TRUE(disconnect_codex_config("kavex", g.manifest, g.vault, false));
    EXPECT_EQ(g.config_text(), "other = 1\n");
}

TEST(CodexAuthWriter, Outcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> original;
        std::optional<std::string> expected;  // none: untouched
        std::string outcome;
    };
    std::vector<Case> cases{
        {"missing", std::nullopt, "{}\n", "missing_written"},
        {"not JSON", "oops", "{}\n", "invalid_replaced"},
        {"key removed by swap", R"({"OPENAI_API_KEY":"sk-x","tokens":{"a":1},"third":true})",
         "{\n  \"third\": true,\n  \"tokens\": {\n    \"a\": 1\n  }\n}\n", "global_api_key_removed"},
        {"blank key removed", R"({"OPENAI_API_KEY":"  "})", "{}\n", "global_api_key_removed"},
        {"null key untouched", R"({"OPENAI_API_KEY":null,"tokens":{}})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.original) write_file(f.home.auth(), *c.original);
        ASSERT_TRUE(write_codex_auth_json(kKey, f.manifest, true));
        EXPECT_EQ(read_file(f.home.auth()), c.expected ? c.expected : c.original);
        if (!c.expected) {
            EXPECT_FALSE(f.manifest.files.contains("codex_auth"));
            continue;
        }
        const auto& rec = f.manifest.files.at("codex_auth");
        EXPECT_EQ(rec.strategy, "json OPENAI_API_KEY merge (" + c.outcome + ")");
        EXPECT_EQ(rec.written_sha256, sha256_hex(*c.expected));
        EXPECT_EQ(rec.pinned_original->original_exists, c.original.has_value());
        EXPECT_EQ(rec.last_backup.has_value(), c.original.has_value());
        EXPECT_TRUE(rec.prior_values.is_null());
    }
    Fixture f;
    write_file(f.home.auth(), "[1]");
    auto array = write_codex_auth_json(kKey, f.manifest, true);
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().message(), "auth.json is not a JSON object");
    auto empty = write_codex_auth_json("  ", f.manifest, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), ErrorCode::API_KEY_INVALID);
    EXPECT_EQ(read_file(f.home.auth()), "[1]");
}

TEST(CodexOriginals, RestoreBringsBackTheFirstSeenFiles) {
    Fixture f;
    write_file(f.home.config(), kOriginal);
    write_file(f.home.auth(), R"({"OPENAI_API_KEY":"sk-old-1234567890"})");
    ASSERT_TRUE(write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt));
    ASSERT_TRUE(write_codex_auth_json(kKey, f.manifest, true));
    auto second = f.in;
    second.model = "other";
    ASSERT_TRUE(write_codex_config_toml(second, f.manifest, f.vault, true, std::nullopt));
    ASSERT_TRUE(restore_codex_originals(f.manifest, f.vault));
    EXPECT_EQ(f.config_text(), kOriginal);
    EXPECT_EQ(read_file(f.home.auth()), R"({"OPENAI_API_KEY":"sk-old-1234567890"})");
    EXPECT_TRUE(f.manifest.files.empty());

    // Nothing to restore: manifest.json is not written.
    Fixture g;
    ASSERT_TRUE(restore_codex_originals(g.manifest, g.vault));
    EXPECT_FALSE(std::filesystem::exists(manifest_path()));
}

}  // namespace
}  // namespace kavex::codex
