// Writing, verifying and taking back config.toml and auth.json in a Codex home
// and data folder of the test's own: backups, the manifest record, the prior
// secrets in the vault, the read-back check and the restore of originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "binding/client_config_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "codex/recorded_write.hpp"
#include "codex/way_back.hpp"
#include "codex_test_support.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/toml/document.hpp"
#include "core/vault.hpp"
#include "repair/legacy_config.hpp"
#include "support/text_files.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

const std::string& kOriginal = kOriginalConfig;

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

    ASSERT_TRUE(write_codex_auth_json(kKey, f.manifest, f.vault, true));
    ASSERT_TRUE(disconnect_codex_config("kavex", f.manifest, f.vault, kSettingsText));
    EXPECT_EQ(f.config_text(), kOriginal);
    // The auth.json the write created goes again.
    EXPECT_FALSE(std::filesystem::exists(f.home.auth()));
    EXPECT_TRUE(f.manifest.files.empty());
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
    // A file the writes created goes with the disconnect, after any number of them.
    ASSERT_TRUE(write_codex_config_toml(other_input(), g.manifest, g.vault, false, std::nullopt));
    ASSERT_TRUE(disconnect_codex_config("kavex", g.manifest, g.vault, kSettingsText));
    EXPECT_FALSE(std::filesystem::exists(g.home.config()));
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

    // A file nobody may write keeps its mode, and no copy or record is made of it.
    Fixture r;
    write_file(r.home.config(), kOriginal);
    std::filesystem::permissions(r.home.config(), std::filesystem::perms(0444));
    auto read_only = write_codex_config_toml(r.in, r.manifest, r.vault, true, std::nullopt);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().message(), "客户端配置文件 " + r.home.config().string() +
                                               " 是只读的，未更改。如需由本程序更改，请先取消它的只读属性。");
    EXPECT_EQ(r.config_text(), kOriginal);
    EXPECT_EQ(kavex::test::mode_of(r.home.config()), 0444u);
    EXPECT_TRUE(r.backups().empty());
    EXPECT_TRUE(r.manifest.files.empty());
}

TEST(CodexConfigWriter, AFailedReadBackPutsBackOnlyWhatWasWritten) {
    const std::string original = "model = \"o3\" # mine\n";
    // Another program writes the file between the write and its read-back, or
    // puts a link in its place: its text is not ours to replace, so nothing is
    // put back, the record stays for a later disconnect, and the failure says so.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> meddle;
        std::string message;
    };
    std::vector<Case> cases{
        {"another text", [](const std::filesystem::path& p) { write_file(p, "model = \"x\"\n"); },
         "verify after write failed; the earlier config.toml was not put back: 客户端配置已变化，请重新加载。"},
        {"a link", [](const std::filesystem::path& p) {
             std::filesystem::rename(p, p.parent_path() / "elsewhere.toml");
             std::filesystem::create_symlink("elsewhere.toml", p);
         },
         "verify after write failed: {link}; the earlier config.toml was not put back: {link}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.home.config(), original);
        auto refused = write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt, c.meddle);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::IO);
        std::string expected = c.message;
        const std::string link = "客户端配置 " + f.home.config().string() +
                                 " 是符号链接（指向 elsewhere.toml），本程序不经链接读写客户端配置。请把链接换成它所指文件的普通副本后重试。";
        for (std::size_t at; (at = expected.find("{link}")) != std::string::npos;) expected.replace(at, 6, link);
        EXPECT_EQ(refused.error().message(), expected);
        EXPECT_NE(read_file(f.home.config()), std::optional<std::string>(original));
        auto on_disk = clients::load_manifest();
        ASSERT_TRUE(on_disk);
        EXPECT_TRUE(on_disk->files.contains("codex_config"));
        EXPECT_EQ(*on_disk, f.manifest);
    }
}

TEST(CodexConfigWriter, AReadBackThatFailsOnOurOwnTextPutsTheOldBytesBack) {
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed);
        Fixture f;
        const std::string original = "model = \"o3\" # mine\n";
        if (existed) write_file(f.home.config(), original);
        clients::Manifest manifest;
        bool forgotten = false;
        RecordedWrite write{f.home.config(),
                            "config.toml",
                            existed ? std::optional<std::string>(original) : std::nullopt,
                            "model = \"new\"\n",
                            new_error(ErrorCode::IO, "verify after write failed"),
                            [](std::string_view) -> Status { return fail(ambiguous_error("check refused")); },
                            {},
                            [&] { forgotten = true; }};
        clients::Manifest on_disk = manifest;
        clients::upsert_managed_file(manifest, "codex_config", f.home.config().string());
        auto refused = write_with_record(write, manifest, on_disk);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "check refused");
        EXPECT_EQ(read_file(f.home.config()), existed ? std::optional<std::string>(original) : std::nullopt);
        // The record saved before the write is taken back with the vault entries it named.
        EXPECT_TRUE(forgotten);
        EXPECT_TRUE(on_disk.files.empty());
        auto loaded = clients::load_manifest();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, on_disk);
    }
}

TEST(CodexConfigWriter, DisconnectRestoresRecordedValues) {
    struct Case {
        const char* name;
        std::string original;
        std::string expected;  // once the keys the write set are taken back
    };
    std::vector<Case> cases{
        // Kept without its key the entry would fail every request.
        {"no earlier provider, entry removed", "model = \"o3\"\n", "model = \"o3\"\n"},
        {"numeric value comes back", "service_tier = 1\n", "service_tier = 1\n"},
        {"the file's header above the access keys the write removed",
         "# Codex settings, kept by hand\n\napproval_policy = \"on-request\" # ask\nsandbox_mode = 'workspace-write'\n\n"
         "[projects.\"/src\"]\ntrust_level = \"trusted\"\n",
         "# Codex settings, kept by hand\n\napproval_policy = \"on-request\" # ask\nsandbox_mode = 'workspace-write'\n\n"
         "[projects.\"/src\"]\ntrust_level = \"trusted\"\n"},
    };
    // Untouched since the write, the file gets its bytes back; edited since,
    // the user's edit stays and the recorded keys come back around it.
    const std::string edit = "\n[projects.\"/added/later\"]\ntrust_level = \"trusted\"\n";
    for (const auto& c : cases) {
        for (bool edited : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (edited ? ", edited since" : ""));
            Fixture f;
            f.in.full_access = false;
            write_file(f.home.config(), c.original);
            ASSERT_TRUE(write_codex_config_toml(f.in, f.manifest, f.vault, false, std::nullopt));
            if (edited) write_file(f.home.config(), f.config_text() + edit);
            ASSERT_TRUE(disconnect_codex_config("kavex", f.manifest, f.vault, kSettingsText));
            EXPECT_EQ(f.config_text(), edited ? c.expected + edit : c.original);
            reference(f.config_text());
            EXPECT_TRUE(f.manifest.files.empty());
        }
    }
    // A deleted file: nothing written, the record kept.
    Fixture g;
    ASSERT_TRUE(write_codex_config_toml(g.in, g.manifest, g.vault, false, std::nullopt));
    std::filesystem::remove(g.home.config());
    ASSERT_TRUE(disconnect_codex_config("kavex", g.manifest, g.vault, kSettingsText));
    EXPECT_FALSE(std::filesystem::exists(g.home.config()));
    EXPECT_TRUE(g.manifest.files.contains("codex_config"));
    // A recorded item text that no longer reads removes the key.
    json::Object prior;
    prior.insert_or_assign("model", json::Value(json::Object{{"__toml_item", json::Value(" [1,")}}));
    g.manifest.files["codex_config"].prior_values = json::Value(prior);
    write_file(g.home.config(), "model = \"x\"\nother = 1\n");
    ASSERT_TRUE(disconnect_codex_config("kavex", g.manifest, g.vault, kSettingsText));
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
        ASSERT_TRUE(write_codex_auth_json(kKey, f.manifest, f.vault, true));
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
        // The file before the write is in the vault, the record holds a reference to it.
        const json::Value* original = rec.prior_values.get("auth.json");
        ASSERT_TRUE(original);
        EXPECT_EQ(original->is_null(), !c.original.has_value());
        EXPECT_EQ(rec.prior_values.get("written_sha256")->as_str(), sha256_hex(*c.expected));
    }
    Fixture f;
    write_file(f.home.auth(), "[1]");
    auto array = write_codex_auth_json(kKey, f.manifest, f.vault, true);
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().message(), "auth.json is not a JSON object");
    auto empty = write_codex_auth_json("  ", f.manifest, f.vault, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), ErrorCode::API_KEY_INVALID);
    EXPECT_EQ(read_file(f.home.auth()), "[1]");
}

TEST(CodexOriginals, RestoreBringsBackTheFirstSeenFiles) {
    Fixture f;
    write_file(f.home.config(), kOriginal);
    write_file(f.home.auth(), R"({"OPENAI_API_KEY":"sk-old-1234567890"})");
    ASSERT_TRUE(write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt));
    ASSERT_TRUE(write_codex_auth_json(kKey, f.manifest, f.vault, true));
    auto second = f.in;
    second.model = "other";
    ASSERT_TRUE(write_codex_config_toml(second, f.manifest, f.vault, true, std::nullopt));
    ASSERT_TRUE(restore_codex_originals("kavex", f.manifest, f.vault, kSettingsText));
    EXPECT_EQ(f.config_text(), kOriginal);
    EXPECT_EQ(read_file(f.home.auth()), R"({"OPENAI_API_KEY":"sk-old-1234567890"})");
    EXPECT_TRUE(f.manifest.files.empty());
    // Restored already: refused, and the refusal says so rather than guess.
    auto again = restore_codex_originals("kavex", f.manifest, f.vault, kSettingsText);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
    EXPECT_EQ(again.error().message(), "本应用对 Codex 配置文件的修改已经撤销，没有需要恢复的原始配置。未更改任何文件。");
    EXPECT_EQ(f.config_text(), kOriginal);

    // Never written: refused, not answered as restored, and nothing written.
    Fixture g;
    auto nothing = restore_codex_originals("kavex", g.manifest, g.vault, kSettingsText);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
    EXPECT_EQ(nothing.error().message(), "本应用没有修改过 Codex 配置文件的记录，没有可恢复的原始配置。未更改任何文件。");
    EXPECT_FALSE(std::filesystem::exists(manifest_path()));
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST(CodexOriginals, AnEditedCopyFromBeforeIsNamedAndTheDisconnectStillWorks) {
    Fixture f;
    write_file(f.home.config(), kOriginal);
    ASSERT_TRUE(write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt));
    const auto& pinned = f.manifest.files.at(std::string(kCodexConfigScope)).pinned_original;
    ASSERT_TRUE(pinned);
    write_file(pinned->backup, "model = \"edited by hand\"\n");
    const std::string written = f.config_text();

    auto refused = restore_codex_originals("kavex", f.manifest, f.vault, kSettingsText);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
    EXPECT_NE(refused.error().message().find(pinned->backup.string()), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find("断开接入"), std::string::npos) << refused.error().message();
    EXPECT_EQ(f.config_text(), written);
    // What the message offers does take the connection back.
    ASSERT_TRUE(disconnect_codex_config("kavex", f.manifest, f.vault, kSettingsText));
    EXPECT_EQ(f.config_text(), kOriginal);
}

TEST(CodexOriginals, ARecordsFileThatCouldNotBeReadIsNamedNotTakenForARestoreDone) {
    Fixture f;
    write_file(f.home.config(), kOriginal);
    ASSERT_TRUE(write_codex_config_toml(f.in, f.manifest, f.vault, true, std::nullopt));
    write_file(manifest_path(), "{\"files\": [");
    auto loaded = clients::load_manifest();
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(loaded->files.empty());

    auto refused = restore_codex_originals("kavex", *loaded, f.vault, kSettingsText);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
    const std::string& message = refused.error().message();
    const auto aside = latest_damaged_copy(manifest_path());
    ASSERT_TRUE(aside);
    EXPECT_EQ(read_file(*aside), "{\"files\": [");
    EXPECT_NE(message.find(aside->string()), std::string::npos) << message;
    // What is left to do: the copy from before connecting, named, and the disconnect.
    EXPECT_NE(message.find(pinned_copy_path(f.home.config()).string()), std::string::npos) << message;
    EXPECT_EQ(read_file(pinned_copy_path(f.home.config())), kOriginal);
    EXPECT_NE(message.find("断开接入"), std::string::npos) << message;
    EXPECT_EQ(nothing_to_restore_reason() + "未更改任何文件。", message);
    EXPECT_NE(f.config_text(), kOriginal);

    // Without its record the disconnect still takes the site's provider and
    // key out of the file; the rest stays as the connection left it.
    ASSERT_TRUE(disconnect_codex_config("kavex", *loaded, f.vault, kSettingsText, {"https://relay.example"}));
    auto left = reference(f.config_text());
    EXPECT_FALSE(left.at_path("model_providers.kavex")) << f.config_text();
    EXPECT_FALSE(left.at_path("model_provider")) << f.config_text();
    EXPECT_EQ(ref_string(left, "model_providers.old.name"), "Old provider");
    // No copy keeps the site's key; the copies of the user's own file, with
    // the key pasted by hand for another line, stay.
    const std::string copies = all_bytes_under(f.home.dir / "codex");
    EXPECT_EQ(copies.find(kKey), std::string::npos);
    EXPECT_NE(copies.find(kPriorSecret), std::string::npos);
}

}  // namespace
}  // namespace kavex::codex

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

struct Home {
    CodexHome home;
    Vault vault = open_vault(nullptr, home.dir / "vault-store");
    clients::Manifest manifest;
    std::string config() const { return read_file(home.config()).value_or("<none>"); }
    std::optional<std::string> auth() const { return read_file(home.auth()); }
};

TEST(CodexDisconnect, AfterSeveralWritesEveryFileIsAsBeforeTheFirst) {
    // Other keys, models, lines, access modes, multi-agent settings and even
    // another provider id: disconnect and restore both end where the user began.
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "disconnect");
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        write_file(h.home.auth(), kOriginalAuth);
        auto first = input();
        first.full_access = true;
        auto third = other_input("other");
        third.model = "gpt-6";
        third.codex_multi_agent = settings::CodexMultiAgent{true, 3};
        for (const auto& in : {first, other_input(), third}) {
            auto written = write_codex_config_toml(in, h.manifest, h.vault, true, std::nullopt);
            ASSERT_TRUE(written) << written.error().message();
            ASSERT_TRUE(write_codex_auth_json(in.api_key, h.manifest, h.vault, true));
            reference(h.config());
        }
        EXPECT_EQ(ref_string(reference(h.config()), "model_providers.other.experimental_bearer_token"),
                  "sk-test-SECOND-fedcba9876543210");
        if (restore) ASSERT_TRUE(restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText));
        else ASSERT_TRUE(disconnect_codex_config("other", h.manifest, h.vault, kSettingsText));
        EXPECT_EQ(h.config(), kOriginalConfig);
        EXPECT_EQ(h.auth(), kOriginalAuth);
        EXPECT_TRUE(h.manifest.files.empty());
        EXPECT_EQ(*clients::load_manifest(), h.manifest);
        EXPECT_EQ(vault_handles(h.vault).value(), std::vector<std::string>{});
        // No copy beside the files keeps a key the writes put there; the
        // copy of the user's own file, with the key pasted by hand, stays.
        const std::string left = all_bytes_under(h.home.dir / "codex");
        EXPECT_EQ(left.find(kKey), std::string::npos);
        EXPECT_EQ(left.find(other_input().api_key), std::string::npos);
        std::size_t own_copies = 0;
        for (const auto& name : kavex::test::names_in(h.home.dir / "codex"))
            if (name.starts_with("config.toml.kavex-backup-"))
                own_copies += read_file(h.home.dir / "codex" / name) == kOriginalConfig ? 1 : 0;
        EXPECT_EQ(own_copies, 1u);
    }
}

// The legacy repair adds to the connected file the alias "custom" of the
// site's provider, with the site's key. A disconnect gives back the file from
// before connecting without it: byte for byte when nothing else changed (a
// later write between or not), the managed keys back and the alias gone when
// the user edited the file since.
TEST(CodexDisconnect, TheLegacyRepairsAliasGoesWithTheConnection) {
    const auto add_alias = [](const std::filesystem::path& config) {
        auto doc = toml::parse_document(read_file(config).value());
        ASSERT_TRUE(doc);
        toml::Table& providers = *doc->root().get_table_like("model_providers");
        providers.insert("custom", repair::legacy_route_entry(*providers.get("kavex"), "kavex", nullptr));
        write_file(config, doc->render());
    };
    for (bool rebound : {false, true})
        for (bool edited : {false, true}) {
            SCOPED_TRACE(std::string(rebound ? "written again" : "written once") + (edited ? ", then edited" : ""));
            Home h;
            write_file(h.home.config(), kOriginalConfig);
            ASSERT_TRUE(write_codex_config_toml(first_input(), h.manifest, h.vault, true, std::nullopt));
            add_alias(h.home.config());
            ASSERT_NE(h.config().find(std::string(repair::kLegacyRoutePrefix)), std::string::npos);
            if (rebound) {
                ASSERT_TRUE(write_codex_config_toml(other_input(), h.manifest, h.vault, true, std::nullopt));
            }
            if (edited) write_file(h.home.config(), h.config() + "\n[profiles.mine]\nmodel = \"o4\"\n");
            ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
            const std::string back = h.config();
            for (std::string_view gone : {std::string_view(kKey), std::string_view("sk-test-SECOND"), repair::kLegacyRoutePrefix})
                EXPECT_EQ(back.find(gone), std::string::npos) << gone << "\n" << back;
            if (edited) EXPECT_NE(back.find("[profiles.mine]"), std::string::npos) << back;
            else EXPECT_EQ(back, kOriginalConfig);
        }
}

// A Codex an older release connected, which kept no record of it: the
// disconnect takes out the site's provider entry at one of its lines, with
// model_provider naming it and the legacy repair's alias of it; the user's
// own lines stay, and so does an entry of that id pointing elsewhere.
TEST(CodexDisconnect, AConnectionOfAnOlderReleaseGoesWithoutARecord) {
    const std::string site_entry = "[model_providers.kavex]\nname = \"kavex\"\nbase_url = \"https://relay.example/v1\"\n"
                                   "wire_api = \"responses\"\nexperimental_bearer_token = \"" +
                                   std::string(kKey) + "\"\nrequires_openai_auth = false\n";
    const std::string alias = "\n[model_providers.custom]\nname = \"Kavex legacy route: kavex\"\n"
                              "base_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"" +
                              std::string(kKey) + "\"\n";
    const std::string own = "# my own\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
    struct Case {
        const char* name;
        std::string config;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"alone", "model_provider = \"kavex\"\n\n" + site_entry, ""},
        {"over the user's own lines", "# my own\nmodel = \"o3\"\nmodel_provider = \"kavex\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n\n" + site_entry, own},
        {"with the legacy repair's alias", "model_provider = \"kavex\"\n\n" + site_entry + alias, ""},
        {"another provider active: only the site's entry goes",
         "model_provider = \"old\"\n\n" + site_entry + "\n[model_providers.old]\nname = \"Old\"\n",
         "model_provider = \"old\"\n\n[model_providers.old]\nname = \"Old\"\n"},
        {"the id pointing elsewhere stays", kOriginalConfig, kOriginalConfig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        write_file(h.home.config(), c.config);
        ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText, {"https://relay.example/"}));
        EXPECT_EQ(h.config(), c.expected);
        // Without the site's lines to tell it by, nothing is taken out.
        write_file(h.home.config(), c.config);
        ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
        EXPECT_EQ(h.config(), c.config);
    }
}

TEST(CodexDisconnect, AuthJsonGetsBackWhatTheWriteTookOut) {
    struct Case {
        const char* name;
        std::optional<std::string> original;
        std::function<void(const std::filesystem::path&)> meanwhile;
        std::optional<std::string> expected;
    };
    const std::string refreshed = "{\n  \"tokens\": {\n    \"id_token\": \"t\"\n  },\n  \"last_refresh\": \"2025\"\n}\n";
    std::vector<Case> cases{
        {"untouched since the write: the bytes before it", kOriginalAuth, {}, kOriginalAuth},
        {"rewritten by Codex without a key: the key goes back where it stood", kOriginalAuth,
         [&](const std::filesystem::path& p) { write_file(p, refreshed); },
         "{\n  \"OPENAI_API_KEY\": \"sk-old-login-1234567890\",\n  \"tokens\": {\n    \"id_token\": \"t\"\n  },\n"
         "  \"last_refresh\": \"2025\"\n}\n"},
        {"a key of the user's own since: kept", kOriginalAuth,
         [](const std::filesystem::path& p) { write_file(p, R"({"OPENAI_API_KEY":"sk-user-new"})"); },
         R"({"OPENAI_API_KEY":"sk-user-new"})"},
        {"logged out since: stays so", kOriginalAuth, [](const std::filesystem::path& p) { std::filesystem::remove(p); },
         std::nullopt},
        {"created by the write: removed", std::nullopt, {}, std::nullopt},
        {"not JSON before: its bytes come back", std::string("not json {"), {}, std::string("not json {")},
        {"not even UTF-8 before: its bytes come back", std::string("\xff\xfe{"), {}, std::string("\xff\xfe{")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        if (c.original) write_file(h.home.auth(), *c.original);
        ASSERT_TRUE(write_codex_auth_json(kKey, h.manifest, h.vault, false));
        EXPECT_FALSE(auth_json_state(h.auth()).has_api_key);
        if (c.meanwhile) c.meanwhile(h.home.auth());
        ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
        EXPECT_EQ(h.auth(), c.expected);
        EXPECT_TRUE(h.manifest.files.empty());
        EXPECT_EQ(vault_handles(h.vault).value(), std::vector<std::string>{});
    }
}

TEST(CodexOriginals, AStaleCopyFromAnEarlierCycleIsNeverPutBack) {
    Home h;
    // The first cycle began without config.toml and ended with a restore.
    ASSERT_TRUE(write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt));
    ASSERT_TRUE(restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText));
    EXPECT_FALSE(std::filesystem::exists(h.home.config()));
    EXPECT_TRUE(std::filesystem::exists(h.home.config().string() + ".kavex-original"));
    // The user's own file of later, then a new cycle.
    const std::string mine = "model = \"mine\" # later\n";
    write_file(h.home.config(), mine);
    ASSERT_TRUE(write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt));
    ASSERT_TRUE(restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText));
    EXPECT_EQ(h.config(), mine);
}

// The copy put back is the one the program made beside the file: a record
// pointed anywhere else, even at the same bytes, is refused and nothing changes.
TEST(CodexOriginals, OnlyThePinnedCopyBesideTheFileIsPutBack) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::string scope;
        std::function<void(BackupRecord&, const fs::path& elsewhere)> point;
    };
    const std::vector<Case> cases{
        {"config.toml's copy read from elsewhere", "codex_config",
         [](BackupRecord& r, const fs::path& elsewhere) { r.backup = elsewhere; }},
        {"auth.json's copy read from elsewhere", "codex_auth",
         [](BackupRecord& r, const fs::path& elsewhere) { r.backup = elsewhere; }},
        {"the record names another file", "codex_config",
         [](BackupRecord& r, const fs::path& elsewhere) { r.original = elsewhere.parent_path() / "config.toml"; }},
        {"a link in the copy's place", "codex_config",
         [](BackupRecord& r, const fs::path& elsewhere) {
             fs::remove(r.backup);
             fs::create_symlink(elsewhere, r.backup);
         }},
        {"not the pinned copy", "codex_config", [](BackupRecord& r, const fs::path&) { r.pinned = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        write_file(h.home.auth(), kOriginalAuth);
        ASSERT_TRUE(write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt));
        ASSERT_TRUE(write_codex_auth_json(kKey, h.manifest, h.vault, true));
        BackupRecord& pinned = *h.manifest.files.at(c.scope).pinned_original;
        // Another file with the very bytes the record's digest names.
        const fs::path elsewhere = h.home.dir / "elsewhere" / "copy";
        write_file(elsewhere, *read_file(pinned.backup));
        c.point(pinned, elsewhere);
        ASSERT_TRUE(clients::save_manifest(h.manifest));
        const std::string config = h.config();
        const auto auth = h.auth();

        auto refused = restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
        EXPECT_EQ(h.config(), config);
        EXPECT_EQ(h.auth(), auth);
        EXPECT_EQ(*clients::load_manifest(), h.manifest);
        EXPECT_FALSE(fs::exists(settings_path()));
    }
}

TEST(CodexOriginals, LinkedAndReadOnlyFilesAreRefusedNotReplaced) {
    {
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        ASSERT_TRUE(write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt));
        const std::string written = h.config();
        auto target = h.home.dir / "codex" / "real.toml";
        std::filesystem::rename(h.home.config(), target);
        std::filesystem::create_symlink("real.toml", h.home.config());
        auto refused = restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
        EXPECT_EQ(refused.error().message(), "客户端配置 " + h.home.config().string() +
                                                 " 是符号链接（指向 real.toml），本程序不经链接读写客户端配置。"
                                                 "请把链接换成它所指文件的普通副本后重试。");
        EXPECT_TRUE(std::filesystem::is_symlink(h.home.config()));
        EXPECT_EQ(read_file(target), written);
        EXPECT_TRUE(h.manifest.files.contains("codex_config"));
    }
    {
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        ASSERT_TRUE(write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt));
        const std::string written = h.config();
        std::filesystem::permissions(h.home.config(), std::filesystem::perms(0444));
        const std::string read_only =
            "客户端配置文件 " + h.home.config().string() + " 是只读的，未更改。如需由本程序更改，请先取消它的只读属性。";
        auto refused = restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_RESTORE_FAILED);
        EXPECT_EQ(refused.error().message(), read_only);
        // The writer and disconnect refuse it as well.
        auto again = other_input();
        auto write_refused = write_codex_config_toml(again, h.manifest, h.vault, true, std::nullopt);
        ASSERT_FALSE(write_refused);
        EXPECT_EQ(write_refused.error().message(), read_only);
        auto disconnect_refused = disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText);
        ASSERT_FALSE(disconnect_refused);
        EXPECT_EQ(disconnect_refused.error().message(), read_only);
        EXPECT_EQ(h.config(), written);
        EXPECT_EQ(kavex::test::mode_of(h.home.config()), 0444u);
        EXPECT_EQ(*clients::load_manifest(), h.manifest);
    }
}

// Writes the user's edit into the target while our new text is being
// flushed: after the writer's read, before its rename.
class EditWhileWriting : public FileOps {
public:
    EditWhileWriting(std::filesystem::path target, std::string edit) : target_(std::move(target)), edit_(std::move(edit)) {}
    std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) override {
        armed_ = p.filename().native().starts_with("." + target_.filename().native() + ".kavex-tmp-");
        return FileOps::create_new(p, mode);
    }
    std::error_code sync(const platform::File& f) override {
        if (armed_ && !done_) {
            done_ = true;
            write_file(target_, edit_);
        }
        return FileOps::sync(f);
    }

private:
    std::filesystem::path target_;
    std::string edit_;
    bool armed_ = false;
    bool done_ = false;
};

TEST(CodexConfigWriter, AnEditBetweenTheReadAndTheRenameIsRefusedAndKept) {
    Home h;
    write_file(h.home.config(), kOriginalConfig);
    const std::string edit = kOriginalConfig + "\n[profiles.new]\nmodel = \"added meanwhile\"\n";
    EditWhileWriting meddle(h.home.config(), edit);
    Result<CodexConfigPlan> refused = [&] {
        ScopedFileOps scope(meddle);
        return write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt);
    }();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "客户端配置已变化，请重新加载。");
    EXPECT_EQ(h.config(), edit);
    // The record saved before the write is taken back, with the prior token it kept in the vault.
    EXPECT_TRUE(h.manifest.files.empty());
    EXPECT_TRUE(clients::load_manifest()->files.empty());
    EXPECT_EQ(vault_handles(h.vault).value(), std::vector<std::string>{});
    auto names = kavex::test::names_in(h.home.dir / "codex");
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.find("kavex-tmp") != n.npos; }), 0);
}

TEST(CodexConfigWriter, AResultPastTheCapIsRefusedBeforeAnythingIsWritten) {
    Home h;
    const std::string big = "# " + std::string(binding::kClientConfigCap - 40, 'x') + "\nmodel = \"o3\"\n";
    write_file(h.home.config(), big);
    auto refused = write_codex_config_toml(input(), h.manifest, h.vault, true, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "config.toml would grow past the 1 MiB a client file may hold; nothing was changed");
    EXPECT_EQ(read_file(h.home.config()), big);

    // Pretty printing makes a compact auth.json near the cap grow past it.
    std::string compact = R"({"OPENAI_API_KEY":"sk-old","list":[)";
    while (compact.size() < binding::kClientConfigCap - 100) compact += "1,";
    compact += "1]}";
    write_file(h.home.auth(), compact);
    auto auth_refused = write_codex_auth_json(kKey, h.manifest, h.vault, true);
    ASSERT_FALSE(auth_refused);
    EXPECT_EQ(auth_refused.error().message(),
              "auth.json would grow past the 1 MiB a client file may hold; nothing was changed");
    EXPECT_EQ(read_file(h.home.auth()), compact);

    EXPECT_EQ(kavex::test::names_in(h.home.dir / "codex"), (std::vector<std::string>{"auth.json", "config.toml"}));
    EXPECT_FALSE(std::filesystem::exists(manifest_path()));
}

TEST(CodexConfigWriter, CopiesAKilledBackupLeftAreRemovedBeforeTheNextWrite) {
    Home h;
    write_file(h.home.config(), kOriginalConfig);
    // Left by a backup of a process that was killed (no process has that id).
    const std::string leftover = ".config.toml.kavex-backup-20250101-000000-000.kavex-tmp-999999999-1-0";
    write_file(h.home.dir / "codex" / leftover, kOriginalConfig);
    ASSERT_TRUE(write_codex_config_toml(input(), h.manifest, h.vault, false, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(h.home.dir / "codex" / leftover));
}

}  // namespace
}  // namespace kavex::codex

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

// A connection mode wrote the user's saved provider, with its key, into a
// Codex the program kept no record of; the switch to the official account
// took it out again, recorded from the mode's copy of the file, and a move
// wrote after it. The disconnect gives back the file from before the mode,
// and the copies beside it that hold the saved provider's key go: the key
// the program wrote is known from what the writes set, not only from the
// connection's own entries.
TEST(CodexDisconnect, NoCopyOfAKeyAModeWroteStaysAfterTheSwitchAndTheDisconnect) {
    const std::string saved_key = "sk-saved-provider-0123456789abcdef";
    const std::string original = "# mine\nmodel = \"o3\"\n";
    const std::string in_mode = "# mine\nmodel = \"saved-model\"\nmodel_provider = \"saved\"\n\n"
                                "[model_providers.saved]\nname = \"Saved\"\nbase_url = \"https://saved.example/v1\"\n"
                                "experimental_bearer_token = \"" + saved_key + "\"\n";
    const std::string official = "# mine\nmodel = \"o3\"\n\n[model_providers.saved]\nname = \"Saved\"\n";
    const std::string moved = official + "\n[features]\nkept = true\n";
    Home h;
    write_file(h.home.config(), in_mode);
    ASSERT_TRUE(create_backup(h.home.config(), false));  // a copy of the file in the mode
    ASSERT_TRUE(record_codex_config_write(h.manifest, in_mode, original, official, h.vault));
    ASSERT_TRUE(clients::save_manifest(h.manifest));
    write_file(h.home.config(), official);
    ASSERT_TRUE(write_codex_config_recorded(official, moved, h.vault));
    h.manifest = clients::load_manifest().value();

    ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
    EXPECT_EQ(h.config(), original);
    EXPECT_EQ(kavex::test::files_holding(h.home.dir / "codex", {saved_key}), std::vector<std::string>{});
    EXPECT_TRUE(h.manifest.files.empty());
}

// A record the release before this one wrote keeps no parts: it is still
// taken back, byte for byte while the file holds its text, the managed keys
// put back around the user's edit otherwise, and so after one more write of
// this release, whose parts then come first.
TEST(CodexDisconnect, ARecordWithoutPartsIsStillTakenBack) {
    const std::string edit = "\n[profiles.mine]\nmodel = \"o4\"\n";
    for (const int road : {0, 1, 2}) {
        SCOPED_TRACE(road == 0 ? "untouched" : road == 1 ? "edited" : "edited, then written again");
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        ASSERT_TRUE(write_codex_config_toml(first_input(), h.manifest, h.vault, true, std::nullopt));
        json::Object& prior = *h.manifest.files.at("codex_config").prior_values.if_object();
        for (std::string_view member : {kPartsMember, kChangedSinceMember, kFileModeMember}) prior.shift_remove(member);
        ASSERT_TRUE(clients::save_manifest(h.manifest));
        if (road > 0) write_file(h.home.config(), h.config() + edit);
        if (road == 2) {
            ASSERT_TRUE(write_codex_config_toml(other_input(), h.manifest, h.vault, true, std::nullopt));
        }
        ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
        const std::string back = h.config();
        if (road == 0) EXPECT_EQ(back, kOriginalConfig);
        else EXPECT_EQ(back, kOriginalConfig + edit);
        EXPECT_EQ(back.find(std::string(kKey)), std::string::npos);
        EXPECT_EQ(back.find("sk-test-SECOND"), std::string::npos);
    }
}


// A way back over a file that no longer parses (恢复原始配置, the uninstall)
// leaves no copy beside it holding a key the writes put there: the copies are
// matched by the keys the record knows, as text. The user's own key, pasted by
// hand in the file from before, stays in the copy of that file.
TEST(CodexDisconnect, AWayBackOverABrokenFileLeavesNoCopyHoldingAKeyItWrote) {
    for (const bool uninstall : {false, true}) {
        SCOPED_TRACE(uninstall ? "uninstall" : "restore");
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        ASSERT_TRUE(write_codex_config_toml(first_input(), h.manifest, h.vault, true, std::nullopt));
        ASSERT_TRUE(write_codex_config_toml(other_input(), h.manifest, h.vault, true, std::nullopt));
        write_file(h.home.config(), h.config() + "\n[[broken\n");
        if (uninstall) {
            auto reverted = revert_codex_for_uninstall("kavex", h.manifest, h.vault, kSettingsText, {});
            ASSERT_TRUE(reverted) << reverted.error().message();
        } else {
            auto restored = restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText);
            ASSERT_TRUE(restored) << restored.error().message();
        }
        EXPECT_EQ(kavex::test::files_holding(h.home.dir / "codex", {kKey, other_input().api_key}),
                  std::vector<std::string>{});
        EXPECT_NE(kavex::test::files_holding(h.home.dir / "codex", {kPriorSecret}), std::vector<std::string>{});
        EXPECT_EQ(vault_handles(h.vault).value(), std::vector<std::string>{});
    }
}

// A write over a connection an older release made, with no record of it (a
// line switch): the file from before connecting is the one its disconnect
// gives back, never the connected one, and no copy keeps the site's key.
TEST(CodexDisconnect, AWriteOverAConnectionOfAnOlderReleaseKeepsItsWayBack) {
    const std::string site_entry = "[model_providers.kavex]\nname = \"kavex\"\nbase_url = \"https://relay.example/v1\"\n"
                                   "wire_api = \"responses\"\nexperimental_bearer_token = \"" +
                                   std::string(kKey) + "\"\nrequires_openai_auth = false\n";
    const std::string own = "# my own\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
    const std::vector<std::string> relays{"https://relay.example/"};
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "disconnect");
        Home h;
        write_file(h.home.config(),
                   "# my own\nmodel = \"o3\"\nmodel_provider = \"kavex\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n\n" +
                       site_entry);
        auto line_two = other_input();
        line_two.site_relays = relays;
        ASSERT_TRUE(write_codex_config_toml(line_two, h.manifest, h.vault, true, std::nullopt));
        ASSERT_NE(h.config().find(line_two.api_key), std::string::npos);
        if (restore) ASSERT_TRUE(restore_codex_originals("kavex", h.manifest, h.vault, kSettingsText));
        else ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText, relays));
        EXPECT_EQ(h.config(), own);
        EXPECT_EQ(kavex::test::files_holding(h.home.dir / "codex", {kKey, line_two.api_key}), std::vector<std::string>{});
    }
}

// The file's mode from before the first write comes back with the way back;
// a recorded mode that is not permission bits alone (a records file someone
// else wrote) is not given to the file: never setuid, never a mode cut from a
// larger number.
TEST(CodexDisconnect, OnlyPermissionBitsAreGivenBack) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> recorded;  // none: as the write recorded it
        unsigned expected;
    };
    const std::vector<Case> cases{
        {"as recorded", std::nullopt, 0644u},
        {"setuid and world-writable", 04777u, 0600u},
        {"sticky", 01644u, 0600u},
        {"past the mode's bits", std::uint64_t{1} << 40, 0600u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        write_file(h.home.config(), kOriginalConfig);
        std::filesystem::permissions(h.home.config(), std::filesystem::perms(0644), std::filesystem::perm_options::replace);
        ASSERT_TRUE(write_codex_config_toml(first_input(), h.manifest, h.vault, true, std::nullopt));
        ASSERT_EQ(kavex::test::mode_of(h.home.config()), 0600u);
        if (c.recorded) {
            h.manifest.files.at("codex_config").prior_values.as_object_mut().insert_or_assign(
                std::string(kFileModeMember), json::Value(*c.recorded));
            ASSERT_TRUE(clients::save_manifest(h.manifest));
        }
        ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
        EXPECT_EQ(h.config(), kOriginalConfig);
        EXPECT_EQ(kavex::test::mode_of(h.home.config()), c.expected);
    }
}

// A comment the user wrote above the site's provider table after connecting
// is the user's: 断开接入 takes the table out and leaves the comment.
TEST(CodexDisconnect, TheUsersCommentAboveTheSitesTableStays) {
    Home h;
    const std::string own = "# mine\nmodel = \"o3\"\n";
    write_file(h.home.config(), own);
    ASSERT_TRUE(write_codex_config_toml(first_input(), h.manifest, h.vault, true, std::nullopt));
    std::string connected = h.config();
    const auto at = connected.find("[model_providers.kavex]");
    ASSERT_NE(at, std::string::npos) << connected;
    connected.insert(at, "# the site, noted by hand\n");
    write_file(h.home.config(), connected);
    ASSERT_TRUE(disconnect_codex_config("kavex", h.manifest, h.vault, kSettingsText));
    const std::string back = h.config();
    EXPECT_NE(back.find("# the site, noted by hand\n"), std::string::npos) << back;
    EXPECT_EQ(back.find("[model_providers.kavex]"), std::string::npos) << back;
    EXPECT_EQ(back.find(kKey), std::string::npos) << back;
    EXPECT_TRUE(back.starts_with(own)) << back;
}
}  // namespace
}  // namespace kavex::codex
