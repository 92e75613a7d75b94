/*
 * Checks how the manifest, the JSON record of the client files the program manages, is read,
 * written, recovered when damaged and compared with the files on disk. The codec cases work on
 * text alone and pass it through the parser and the writer. The fixture cases point KAVEX_DATA_DIR
 * at a fresh folder before any path is asked for, so loading, saving and the settings file stay
 * inside it. Drift is tested with simple identity functions handed in by the test, and the last
 * case sets manifest, settings and vault against each other to see which vault entries are
 * dropped.
 */
#include "clients/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/record_entries.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"

using namespace kavex;
using namespace kavex::clients;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One comparison covers both directions. A refusal comes back with "ERR " in front, which no
// written manifest can equal.
std::string reading(std::string_view text) {
    auto m = parse_manifest_json(text);
    if (!m) return "ERR " + m.error().message;
    return manifest_json_text(*m).value();
}

// All six members are written even when they are empty, and the text ends without a newline. The
// test of a damaged manifest expects the same bytes on disk.
constexpr const char* kEmpty = R"({
  "files": {},
  "binaries": [],
  "binary_sha256": {},
  "path_entries": [],
  "shell_profile_lines": [],
  "symlinks": []
})";

TEST(ManifestCodec, ReadingAndWritingCases) {
    EXPECT_EQ(reading("{}"), kEmpty);
    // Optional members that were absent are written as null, but an absent strategy becomes an
    // empty string. Reading null for it is refused further down.
    EXPECT_EQ(reading(R"({"files":{"codex_config":{"path":"/h/.codex/config.toml"}}})"), R"({
  "files": {
    "codex_config": {
      "path": "/h/.codex/config.toml",
      "pinned_original": null,
      "last_backup": null,
      "prior_values": null,
      "written_sha256": null,
      "connection_sha256": null,
      "strategy": ""
    }
  },
  "binaries": [],
  "binary_sha256": {},
  "path_entries": [],
  "shell_profile_lines": [],
  "symlinks": []
})");
    // A member a later version added is skipped and gone from the next write.
    EXPECT_EQ(reading(R"({"files":{"codex_config":{"later":{"v":[2]},"path":"/h/.codex/config.toml"}}})"),
              reading(R"({"files":{"codex_config":{"path":"/h/.codex/config.toml"}}})"));
    // Map keys come back in byte order; a repeated scope keeps the later record.
    auto m = parse_manifest_json(
        R"({"files":{"codex_config":{"path":"a"},"claude_settings":{"path":"b"},"codex_config":{"path":"c"}},)"
        R"("binary_sha256":{"z":"1","a":"2"},"future":{"deep":[[[{"x":1}]]]}})");
    // A repeated scope is tolerated because scopes are map keys, whereas a repeated field of a
    // record is refused below. The nested "future" member shows that skipping works at depth.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->files.begin()->first, "claude_settings");
    EXPECT_EQ(m->files.at("codex_config").path, "c");
    EXPECT_EQ(m->binary_sha256.begin()->first, "a");

    // prior_values keeps any value with its member order; backups keep their defaults.
    auto kept = parse_manifest_json(
        R"({"files":{"s":{"path":"p","prior_values":{"z":1,"a":[true,null]},"strategy":"json env merge",)"
        R"("last_backup":{"original":"/o","backup":"/b","sha256":"d","created_at":"t","pinned":false}}}})");
    ASSERT_TRUE(kept);
    const ManagedFile& f = kept->files.at("s");
    // The text leaves original_exists out, and it defaults to true. An explicit null is not the
    // same as leaving it out and is refused below.
    EXPECT_TRUE(f.last_backup->original_exists);
    // "z" stays ahead of "a": unlike the map keys above, these members are not sorted.
    EXPECT_EQ(json::to_compact(f.prior_values).value(), R"({"z":1,"a":[true,null]})");
    EXPECT_EQ(parse_manifest_json(manifest_json_text(*kept).value()).value(), *kept);

    // Messages are searched as parts, so the parser may add a position around them. The rows
    // separate absent, repeated and null: path must be there once, while strategy may be absent
    // but not null.
    struct Refusal {
        const char* text;
        const char* message;
    } refusals[] = {
        {R"({"files":{"s":{}}})", "missing field `path`"},
        {R"({"files":{"s":{"path":"p","path":"p"}}})", "duplicate field `path`"},
        {R"({"binaries":[],"binaries":[]})", "duplicate field `binaries`"},
        {R"({"files":{"s":{"path":"p","strategy":null}}})", "invalid type"},
        {R"({"files":null})", "invalid type"},
        {R"({"files":{"s":{"path":"p","last_backup":{"original":"/o","backup":"/b","sha256":"d","created_at":"t",)"
         R"("pinned":false,"original_exists":null}}}})",
         "invalid type"},
        {R"({"files":{"s":{"path":"p","last_backup":{"original":"/o","backup":"/b","sha256":"d","created_at":"t"}}}})",
         "missing field `pinned`"},
        {"[", "EOF"},
    };
    for (const auto& r : refusals) {
        auto got = parse_manifest_json(r.text);
        ASSERT_FALSE(got) << r.text;
        EXPECT_NE(got.error().message.find(r.message), std::string::npos) << r.text << " -> " << got.error().message;
    }
}

class ManifestFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
        // buffer and not a constant.
        std::string tmpl = (fs::temp_directory_path() / "kavex-manifest-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(ManifestFile, LoadSaveAndUpsert) {
    // No file exists yet; that yields an empty manifest, not an error.
    Manifest m = load_manifest().value();
    EXPECT_EQ(m, Manifest{});
    ManagedFile& rec = upsert_managed_file(m, "claude_settings", "/h/.claude/settings.json");
    rec.strategy = "json env merge";
    // A second upsert of a scope returns the record already there, and its path is not replaced by
    // the new argument.
    EXPECT_EQ(upsert_managed_file(m, "claude_settings", "/elsewhere").path, "/h/.claude/settings.json");
    m.binaries.push_back("/h/.kavex/bin/claude");
    ASSERT_TRUE(save_manifest(m));
    // The mask leaves just the permission bits. Only the owner may read or write the file, and an
    // additional bit for the group or others would fail.
    EXPECT_EQ(fs::status(manifest_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(read_text(manifest_path()).ends_with("\n"));
    EXPECT_EQ(load_manifest().value(), m);
}

TEST_F(ManifestFile, AnUnreadableManifestIsKeptAsideBeforeAnEmptyOneIsUsed) {
    // This is valid JSON, but the record lacks its path, so the refusal comes from its shape and
    // not from its syntax.
    const std::string damaged = R"({"files":{"codex_config":{"pinned_original":{"original":"/o"}}}})";
    fs::create_directories(manifest_path().parent_path());
    // The temporary stream closes at the end of the statement, so the load sees the whole text.
    std::ofstream(manifest_path()) << damaged;
    Manifest m = load_manifest().value();
    EXPECT_EQ(m, Manifest{});
    // The damaged file is moved, not copied, which frees the name for the next save.
    EXPECT_FALSE(fs::exists(manifest_path()));
    // The end of the kept file's name varies, so it is found by its prefix. Counting makes sure
    // that a single load leaves exactly one copy.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(manifest_path().parent_path())) {
        if (e.path().filename().string().starts_with("manifest.json.damaged-")) {
            ++kept;
            EXPECT_EQ(read_text(e.path()), damaged);
        }
    }
    EXPECT_EQ(kept, 1);
    ASSERT_TRUE(save_manifest(m));
    EXPECT_EQ(read_text(manifest_path()), kEmpty);
}

TEST_F(ManifestFile, DriftByDigestByIdentityAndByFileKind) {
    fs::path file = root_ / "settings.json";
    std::ofstream(file) << "written";
    // The writers' identities: here the content itself, marked by scope.
    ConnectionIdentities ids{
        [](std::string_view scope, const std::optional<std::string>& c) -> std::optional<std::string> {
            if (scope == "claude_settings" && !c) return std::nullopt;
            return std::string(scope) + "-v2:" + c.value_or("<none>");
        },
        [](std::string_view, const std::optional<std::string>& c) -> std::optional<std::string> {
            // The older form has no identity for a missing file in any scope.
            return c ? std::optional<std::string>("old:" + *c) : std::nullopt;
        }};
    auto drifted = [&](std::string_view scope, ManagedFile f) { return managed_file_drifted(scope, f, ids).value(); };

    ManagedFile none{file.string()};
    EXPECT_FALSE(drifted("claude_settings", none));
    ManagedFile by_digest{file.string()};
    by_digest.written_sha256 = sha256_hex("written");
    EXPECT_FALSE(drifted("claude_settings", by_digest));
    ManagedFile by_identity{file.string()};
    by_identity.connection_sha256 = "claude_settings-v2:written";
    EXPECT_FALSE(drifted("claude_settings", by_identity));
    ManagedFile older_config{file.string()};
    older_config.connection_sha256 = "old:written";
    EXPECT_FALSE(drifted("codex_config", older_config));
    // For codex_config the first function would return exactly this text. It is still compared
    // with the older form, "old:written", and therefore counts as drift.
    older_config.connection_sha256 = "codex_config-v2:written";
    EXPECT_TRUE(drifted("codex_config", older_config)) << "not the v2 prefix: compared with the older form";

    // Opening the stream truncates the file, so both the digest and the identity now describe
    // content that is gone.
    std::ofstream(file) << "edited";
    EXPECT_TRUE(drifted("claude_settings", by_digest));
    EXPECT_TRUE(drifted("claude_settings", by_identity));
    fs::remove(file);
    EXPECT_TRUE(drifted("claude_settings", by_digest));
    EXPECT_FALSE(drifted("claude_settings", none)) << "no digest: never drifted";
    // A directory at the path is drift, not a read error; the helper's value() would fail on an
    // error.
    fs::create_directory(file);
    EXPECT_TRUE(drifted("claude_settings", by_identity));
    fs::remove(file);
    // The link's target was never created. A link in place of the managed file counts as drift.
    fs::create_symlink(root_ / "elsewhere", file);
    EXPECT_TRUE(drifted("claude_settings", by_identity));

    Manifest m;
    m.files["claude_settings"] = by_identity;
    // Nothing was created at this path either, so a recorded digest meets a missing file. Gemini
    // has no record in this manifest and hence no drift.
    ManagedFile unreadable{(root_ / "dir-as-file").string()};
    unreadable.written_sha256 = "x";
    m.files["claude_config"] = unreadable;
    EXPECT_TRUE(agent_files_drifted(m, "claude", ids).value());
    EXPECT_FALSE(agent_files_drifted(m, "gemini", ids).value());
    EXPECT_EQ(agent_scopes("claude_code"), (std::vector<std::string_view>{"claude_settings", "claude_config"}));
}

// The start drops the vault entries of the records' kinds that neither the
// manifest nor the settings name (a write killed between its entry and its
// record, a record dropped without its entry); what they name stays, and so
// do other kinds and what a copy of the manifest kept aside as damaged names.
// Nothing goes while a records file cannot be read.
TEST_F(ManifestFile, TheStartDropsTheRecordsVaultEntriesNoRecordNames) {
    const Vault vault = open_vault(nullptr, root_ / "vault");
    fs::create_directories(manifest_path().parent_path());
    // The handle sits inside prior_values, so the sweep has to look into that free-form value and
    // not only at fixed fields.
    std::ofstream(manifest_path()) << R"({"files":{"codex_config":{"path":"/c","prior_values":)"
                                      R"({"config.toml":{"vault_ref":"manifest.codex_config.original.1"}}},)"
                                      R"("claude_settings":{"path":"/s"}}})";
    std::ofstream(settings_path()) << R"({"agents":{"codex":{"applied_binding":{"vault_handle":"tool-credential-codex-1"}}}})";
    // The string is not even closed, so no JSON parser would accept this copy. Its handle can only
    // be found by searching the text.
    std::ofstream(manifest_path().string() + ".damaged-20260101-000000-000") << "{\"broken\": \"manifest.aside.1";
    for (const char* handle : {"manifest.codex_config.original.1", "manifest.codex_config.original.2",
                               "manifest-prior-claude_settings", "manifest-prior-gone", "tool-credential-codex-1",
                               "tool-credential-codex-0", "tool-credential-mode-9", "oidc-session", "manifest.aside.1"})
        ASSERT_TRUE(vault_put(vault, handle, "sk-secret-0123456789"));
    auto dropped = drop_unnamed_record_entries(vault);
    ASSERT_TRUE(dropped) << dropped.error().message();
    // The four are original.2, manifest-prior-gone, codex-0 and mode-9.
    // manifest-prior-claude_settings stays because its scope has a record, and oidc-session
    // because it is of another kind.
    EXPECT_EQ(*dropped, 4u);
    EXPECT_EQ(vault_handles(vault).value(),
              (std::vector<std::string>{"manifest-prior-claude_settings", "manifest.aside.1",
                                        "manifest.codex_config.original.1", "oidc-session", "tool-credential-codex-1"}));

    // Neither file names this handle, so a sweep that ran would drop it; only the refusal over the
    // cut-off settings file keeps it.
    ASSERT_TRUE(vault_put(vault, "tool-credential-codex-2", "sk-secret-0123456789"));
    std::ofstream(settings_path()) << "{\"agents\": ";
    EXPECT_FALSE(drop_unnamed_record_entries(vault));
    EXPECT_EQ(vault_get(vault, "tool-credential-codex-2").value()->view(), "sk-secret-0123456789");
}

}  // namespace
