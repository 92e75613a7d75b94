// A backup made on one machine and restored on another: what arrives, what
// is kept, how the preview's token ties the two steps together, and that a
// refused or failed restore leaves the data folder and the vault as they were.
#include <gtest/gtest.h>

#include <functional>

#include "../../core/tests/step_faults.hpp"
#include "backup/export.hpp"
#include "backup/restore.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "core/digest.hpp"
#include "core/transaction.hpp"
#include "platform/memory_credential_store.hpp"

using namespace kavex;
using namespace kavex::backup;
using fx::message_of;
using fx::Machine;
namespace fs = std::filesystem;

namespace {


// Machine A exports and machine B receives, in sibling folders of one temporary folder. The
// helpers come in two sets: those taking a path go through the whole command, key derivation
// included, and those taking an OpenedBackup start from a file already opened.
class BackupRestore : public ::testing::Test {
protected:
    BackupRestore() : a_(tmp_ / "a"), b_(tmp_ / "b") {}

    // Machine A's resources: two platform providers and a gateway over them,
    // an MCP server holding a secret, a prompt, a project, two skills.
    void fill_a() {
        // The tests count this as eight resources: two providers, one gateway, one server, one
        // prompt, one project and two skills. Adding one here changes the expected totals and, for
        // a provider, the step numbers used by the HookAt test.
        a_.add_provider("p1", "codex");
        a_.add_provider("p2", "claude");
        a_.add_gateway("g1", {{"codex", "p1"}, {"claude", "p2"}});
        a_.add_mcp("codex", "files", R"({"command":"npx","env":{"TOKEN":"secret-mcp-token"}})");
        a_.add_prompt("claude", "review", "Review the diff.");
        a_.add_project("/home/user/app", "App");
        a_.add_skill("deploy", {{"SKILL.md", "---\nname: Deploy\n---\n"}, {"scripts/run.sh", "#!/bin/sh\necho ok\n"}});
        a_.add_skill("notes", {{"SKILL.md", "# notes\n"}});
    }

    // A second call with the same name replaces the file. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    fs::path export_a(const std::string& name = "a.kavex-backup") {
        auto exported = export_resource_backup_file(a_.data(), a_.settings, a_.vault(), tmp_ / name, fx::kPassword);
        EXPECT_TRUE(exported) << message_of(exported);
        return tmp_ / name;
    }

    // The preview is given no vault, so its token cannot depend on the keys stored there.
    Result<RestorePreview> preview_b(const fs::path& file) {
        return run_restore_preview(b_.data(), b_.settings, file, fx::kPassword);
    }
    Result<RestoreOutcome> restore_b(const fs::path& file, std::string_view token) {
        auto outcome = run_resource_restore(b_.data(), b_.settings, b_.vault(), file, fx::kPassword, token);
        // A later preview compares settings.json with the settings in memory and refuses when they
        // differ, so B must take over the new settings before it is previewed again. After a
        // failure they stay as they were.
        if (outcome) b_.settings = outcome->settings;  // what the command installs
        return outcome;
    }
    // The key derivation takes a tenth of a second: tests that preview or
    // restore one file many times open it once.
    static OpenedBackup open(const fs::path& file) { return open_backup_file(file, fx::kPassword).value(); }
    Result<RestorePreview> preview_b(const OpenedBackup& opened) {
        return preview_opened_backup(b_.data(), b_.settings, opened);
    }
    // Unlike the overload taking a path, this one leaves b_.settings alone even on success. Its
    // callers expect a refusal or stop using B's settings after a success.
    Result<RestoreOutcome> restore_b(const OpenedBackup& opened, std::string_view token) {
        return restore_opened_backup(b_.data(), b_.settings, b_.vault(), opened, token);
    }

    // The order of declaration matters: a_ and b_ are built from paths under tmp_, so it has to be
    // constructed before them and destroyed after them.
    fx::TempFolder tmp_;
    Machine a_;
    Machine b_;
};

// Puts each entry on one line of text, so a comparison of the lists also checks their order.
std::vector<std::string> actions(const RestorePreview& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.kind + " " + e.name + " " + e.action);
    return out;
}

}  // namespace

TEST_F(BackupRestore, EverythingArrivesOnTheOtherMachine) {
    fill_a();
    const fs::path file = export_a();
    // This writes over the first export, so the digests below are taken from the second file.
    auto exported_again = export_resource_backup_file(a_.data(), a_.settings, a_.vault(), file, fx::kPassword);
    ASSERT_TRUE(exported_again);
    // The terms are providers, gateway, server, prompt, project and skills, 8 in total, the number
    // the restore later reports as added.
    EXPECT_EQ(exported_again->resources, 2u + 1u + 1u + 1u + 1u + 2u);
    EXPECT_EQ(exported_again->sha256, sha256_hex(fx::read_file(file)));
    EXPECT_EQ(exported_again->path, file.string());

    auto preview = preview_b(file).value();
    // Two previews of unchanged inputs must be equal, token included, or the token could not be
    // given back later to confirm the restore.
    EXPECT_EQ(preview_b(file).value(), preview);
    EXPECT_EQ(actions(preview), (std::vector<std::string>{
                                    "服务商 Provider p1 add", "服务商 Provider p2 add", "统一网关 Gateway g1 add",
                                    "servers codex:files add", "prompts Prompt review add", "projects App add",
                                    "技能 deploy add", "技能 notes add"}));
    EXPECT_EQ(preview.warnings, (std::vector<std::string>{std::string(kMergeOnlyNote), std::string(kNotIncludedNote)}));

    auto outcome = restore_b(file, preview.token);
    ASSERT_TRUE(outcome) << message_of(outcome);
    EXPECT_EQ(outcome->added, 8u);
    EXPECT_EQ(outcome->skipped, 0u);
    // A journal left here would make the next preview refuse with the message about an unfinished
    // restore.
    EXPECT_FALSE(fs::exists(b_.data() / kRestoreJournalFile));

    // Providers with their keys under handles of their own, masked, the gateway as it was.
    const std::string digest = sha256_hex(fx::read_file(file));
    for (const std::string id : {"p1", "p2"}) {
        SCOPED_TRACE(id);
        const auto& restored = b_.settings.local_providers.at(id);
        // The handle comes from the digest of the backup file and the provider's id, so the test
        // can work it out without looking into the vault.
        EXPECT_EQ(restored.vault_handle, restore_vault_handle(digest, id));
        EXPECT_EQ(restored.masked_key, "••••••••");
        EXPECT_EQ(restored.base_url, a_.settings.local_providers.at(id).base_url);
        // Two failures are kept apart: value() throws when the vault cannot be read, and the check
        // below catches a handle that holds nothing.
        auto key = vault_get(b_.vault(), restored.vault_handle).value();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->view(), Machine::key_of(id));
    }
    EXPECT_EQ(b_.settings.provider_gateways, a_.settings.provider_gateways);
    // The settings handed back to the caller and those written to disk must be the same record.
    EXPECT_EQ(settings::parse_settings_json(fx::read_file(b_.data() / "settings.json")).value(), b_.settings);

    // Libraries hold A's items, stored as never applied; skill files byte for byte.
    auto servers = json::parse_text<resources::McpStore>(fx::read_file(b_.data() / "mcp/servers.json")).value();
    const auto& server = servers.servers.at("codex:files");
    EXPECT_EQ(server.definition, fx::json_of(R"({"command":"npx","env":{"TOKEN":"secret-mcp-token"}})"));
    EXPECT_EQ(server.targets, (std::map<std::string, bool>{{"codex", false}}));
    auto prompts =
        json::parse_text<resources::PromptStore>(fx::read_file(b_.data() / "prompt-library/prompts.json")).value();
    EXPECT_EQ(prompts.prompts.at("claude:review").content, "Review the diff.");
    EXPECT_FALSE(prompts.prompts.at("claude:review").enabled);
    auto projects =
        json::parse_text<resources::ProjectStore>(fx::read_file(b_.data() / "project-library/projects.json")).value();
    // Projects are keyed by the SHA-256 of their path, not by name.
    EXPECT_EQ(projects.projects.at(sha256_hex("/home/user/app")).name, "App");
    EXPECT_EQ(fx::read_file(b_.data() / "skill-library/installed/deploy/scripts/run.sh"), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(fx::read_file(b_.data() / "skill-library/installed/notes/SKILL.md"), "# notes\n");

    // The same file again adds nothing and writes nothing.
    auto again = preview_b(file).value();
    for (const auto& e : again.entries) EXPECT_EQ(e.action, "skip") << e.kind << " " << e.name;
    const auto before = b_.snapshot();
    // The token of the new preview is needed: the first restore changed B's settings, and with
    // them the token.
    auto second = restore_b(file, again.token).value();
    EXPECT_EQ(second.added, 0u);
    EXPECT_EQ(second.skipped, 8u);
    EXPECT_EQ(b_.snapshot(), before);
}

TEST_F(BackupRestore, TheTokenFollowsEveryInputOfTheDecision) {
    fill_a();
    const fs::path file = export_a();
    // Not const, because the first row below puts another opened backup in its place through the
    // reference its lambda captures.
    OpenedBackup opened = open(file);
    const std::string token = preview_b(file).value().token;
    EXPECT_EQ(preview_b(opened).value().token, token);

    using Change = std::function<void()>;
    // A row is a name, a change and whether the token must move. The changes pile up on B, so the
    // rows depend on their order and each is measured against the one before. The white space row
    // also creates the library, which shows that a missing library and one with no servers count
    // the same. Member order does count, as {"servers":{},"x":1} and {"x":1,"servers":{}} give
    // different tokens. A plain file under the name of a backup skill is enough to count as
    // installed, while a skill the backup lacks changes nothing.
    const std::pair<const char*, std::pair<Change, bool>> rows[] = {
        {"another backup file of the same resources", {[&] { opened = open(export_a("a.kavex-backup")); }, true}},
        {"a settings field", {[&] { b_.settings.theme = "dark"; b_.save_settings(); }, true}},
        {"a library rewritten with other white space",
         {[&] { fx::write_file(b_.data() / "mcp/servers.json", "  {\"servers\" :{}}\n"); }, false}},
        {"a library's members in another order",
         {[&] { fx::write_file(b_.data() / "mcp/servers.json", R"({"servers":{},"x":1})"); }, true}},
        {"the same members reordered",
         {[&] { fx::write_file(b_.data() / "mcp/servers.json", R"({"x":1,"servers":{}})"); }, true}},
        {"a backup skill now installed", {[&] { fx::write_file(b_.data() / "skill-library/installed/notes", ""); }, true}},
        {"another skill installed", {[&] { b_.add_skill("other", {{"SKILL.md", "#"}}); }, false}},
    };
    std::string last = token;
    for (const auto& [what, row] : rows) {
        SCOPED_TRACE(what);
        row.first();
        auto now = preview_b(opened);
        ASSERT_TRUE(now) << message_of(now);
        EXPECT_EQ(now->token != last, row.second);
        // A restore with the old token changes nothing.
        if (row.second) {
            // Tried only where the token moved. Where it stayed, the old token would still be
            // good, and the restore would go through and alter B for the rows that follow.
            const auto before = b_.snapshot();
            EXPECT_EQ(message_of(restore_b(opened, last)), "备份或本机资源已变化，请重新预览后确认。");
            EXPECT_EQ(b_.snapshot(), before);
        }
        last = now->token;
    }
}

// The restore confirmed after a preview plans from what the preview opened
// only while the file holds the bytes it read and the password is the same;
// otherwise the file is read and opened anew, and one replaced in between is
// refused by the token.
TEST_F(BackupRestore, ARestoreTakesWhatItsPreviewOpenedOnlyForThatFileUnchanged) {
    fill_a();
    const fs::path file = export_a();
    const std::string bytes = fx::read_file(file);
    // Filled by the preview through its last argument and handed to the restore, which asks it
    // whether it still serves the file and password given.
    std::optional<PreviewedBackup> kept;
    const std::string token = run_restore_preview(b_.data(), b_.settings, file, fx::kPassword, &kept).value().token;
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->serves(file, fx::kPassword));
    EXPECT_FALSE(kept->serves(file, "another password entirely"));
    // The same file spelled with an extra dot is not served. The comparison is of the path as
    // written, and a mismatch merely means opening the file anew.
    EXPECT_FALSE(kept->serves(tmp_ / "." / "a.kavex-backup", fx::kPassword));
    auto restore_kept = [&] {
        auto outcome = run_resource_restore(b_.data(), b_.settings, b_.vault(), file, fx::kPassword, token, kept);
        if (outcome) b_.settings = outcome->settings;
        return outcome;
    };

    const auto before = b_.snapshot();
    std::string flipped = bytes;  // the same size, another byte
    // An A becomes B and anything else becomes A, so the byte differs whatever it was. With the
    // size unchanged, only the content can give the change away.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    fx::write_file(file, flipped);
    EXPECT_FALSE(kept->serves(file, fx::kPassword));
    // The kept backup would have restored without complaint, so this message shows that the
    // changed file itself was opened.
    EXPECT_EQ(message_of(restore_kept()), "口令不正确，或备份已损坏。");
    // This file is intact and opens with the same password, which leaves the token as the one
    // thing that can refuse it.
    fs::copy_file(export_a("other.kavex-backup"), file, fs::copy_options::overwrite_existing);
    EXPECT_EQ(message_of(restore_kept()), "备份或本机资源已变化，请重新预览后确认。");
    EXPECT_EQ(b_.snapshot(), before);

    // With the first bytes back the old token holds again, although the file has been written
    // three times since the preview.
    fx::write_file(file, bytes);
    auto outcome = restore_kept();
    ASSERT_TRUE(outcome) << message_of(outcome);
    EXPECT_EQ(outcome->added, 8u);
    // A file that is gone makes serves answer false instead of failing.
    fs::remove(file);
    EXPECT_FALSE(kept->serves(file, fx::kPassword));
}

TEST_F(BackupRestore, OnlyMissingResourcesOfThisMachineAreAdded) {
    fill_a();
    // An old provider not bound to the platform, one of another platform,
    // a gateway over a provider B has, projects of other systems.
    settings::LocalProvider legacy = fx::provider_profile("legacy");
    a_.settings.local_providers["legacy"] = legacy;
    // The profile went straight into the map and not through add_provider, so its key has to be
    // stored by hand.
    ASSERT_TRUE(vault_put(a_.vault(), legacy.vault_handle, "sk-legacy-key"));
    // add_provider returns a reference to the stored profile, so this edits a_.settings in memory,
    // and save_settings below brings the file in step.
    a_.add_provider("elsewhere").platform->issuer = "https://other.example";
    a_.add_provider("shared");
    // Skipped later although B has a provider with the id shared: B keeps its own profile there,
    // which is not the one this gateway was set over on A. The next gateway is skipped because its
    // provider is.
    a_.add_gateway("g2", {{"codex", "shared"}});
    a_.add_gateway("g3", {{"codex", "legacy"}});
    a_.add_project("relative/app", "Relative");
    a_.save_settings();
    const fs::path file = export_a();

    b_.add_provider("shared").name = "Mine";
    b_.save_settings();
    // Same client and name as A's prompt, so both have the key claude:review, and B's text must
    // win.
    b_.add_prompt("claude", "review", "My own text.");
    b_.add_skill("notes", {{"SKILL.md", "# mine\n"}});

    auto preview = preview_b(file).value();
    EXPECT_EQ(actions(preview),
              (std::vector<std::string>{
                  "服务商 Provider elsewhere add", "服务商 Provider legacy skip", "服务商 Provider p1 add",
                  "服务商 Provider p2 add", "服务商 Provider shared skip", "统一网关 Gateway g1 add",
                  "统一网关 Gateway g2 skip", "统一网关 Gateway g3 skip", "servers codex:files add",
                  "prompts Prompt review skip", "projects Relative skip", "projects App add", "技能 deploy add",
                  "技能 notes skip"}));
    // The two fixed notes come first, then what was found in this backup. A provider of another
    // platform is added with a warning, while the unbound one is skipped with one.
    EXPECT_EQ(preview.warnings, (std::vector<std::string>{
                                    std::string(kMergeOnlyNote), std::string(kNotIncludedNote),
                                    "「Provider elsewhere」的平台身份不同，恢复后需切换平台并重新绑定；不会自动启用。",
                                    "历史第三方配置「Provider legacy」未在本机登记，已跳过；新配置仅接受平台绑定。",
                                    "已跳过其他操作系统的项目路径，请在本机重新登记。"}));

    auto outcome = restore_b(file, preview.token).value();
    // Of the 14 entries, elsewhere, p1, p2, g1, codex:files, App and deploy are added, and the
    // other seven are skipped.
    EXPECT_EQ(outcome.added, 7u);
    EXPECT_EQ(b_.settings.local_providers.at("shared").name, "Mine");
    EXPECT_FALSE(b_.settings.local_providers.contains("legacy"));
    EXPECT_EQ(fx::read_file(b_.data() / "skill-library/installed/notes/SKILL.md"), "# mine\n");
    auto prompts =
        json::parse_text<resources::PromptStore>(fx::read_file(b_.data() / "prompt-library/prompts.json")).value();
    EXPECT_EQ(prompts.prompts.at("claude:review").content, "My own text.");
}

TEST_F(BackupRestore, RefusalsWriteNothing) {
    fill_a();
    const fs::path file = export_a();
    // Taken while B is unchanged, so the refusals of the files below cannot be blamed on an
    // outdated token.
    const std::string token = preview_b(file).value().token;
    const std::string bytes = fx::read_file(file);
    // Half a file no longer has the form of a backup, while one changed character leaves the form
    // readable and fails at decryption. The two therefore get different messages.
    fx::write_file(tmp_ / "truncated.kavex-backup", bytes.substr(0, bytes.size() / 2));
    std::string damaged = bytes;
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    fx::write_file(tmp_ / "damaged.kavex-backup", damaged);

    const std::pair<fs::path, const char*> files[] = {
        {tmp_ / "missing.kavex-backup", "备份文件不存在。"},
        {tmp_ / "truncated.kavex-backup", "不是受支持的 Kavex 加密资源备份。"},
        {tmp_ / "damaged.kavex-backup", "口令不正确，或备份已损坏。"},
    };
    const auto before = b_.snapshot();
    for (const auto& [path, message] : files) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(message_of(preview_b(path)), message);
        EXPECT_EQ(message_of(restore_b(path, token)), message);
    }
    // A wrong password and a damaged file give the same message, as decryption fails in both
    // cases.
    EXPECT_EQ(message_of(run_resource_restore(b_.data(), b_.settings, b_.vault(), file, "incorrect horse battery",
                                              token)),
              "口令不正确，或备份已损坏。");

    // Local state that makes the plan untrustworthy.
    using Setup = std::function<void()>;
    using Undo = std::function<void()>;
    // A row is a name, a setup, its undo and the message expected from preview and restore alike.
    // The undo has to bring back B exactly, since the next row starts from there and the snapshot
    // after the loop is compared with the first one.
    const std::tuple<const char*, Setup, Undo, const char*> states[] = {
        {"a restore left unfinished", [&] { fx::write_file(b_.data() / kRestoreJournalFile, "{}"); },
         [&] { fs::remove(b_.data() / kRestoreJournalFile); }, "有未完成的资源恢复，请重新启动应用处理恢复记录。"},
        {"a settings transaction left unfinished",
         [&] { fx::write_file(b_.data() / "settings.transaction.json", "{}"); },
         [&] { fs::remove(b_.data() / "settings.transaction.json"); },
         "存在未完成的客户端配置事务，请先进入对应资源页恢复后再备份。"},
        {"a library transaction left unfinished",
         [&] { fx::write_file(b_.data() / "prompt-library/prompts.transaction.json", "{}"); },
         [&] { fs::remove_all(b_.data() / "prompt-library"); },
         "存在未完成的客户端配置事务，请先进入对应资源页恢复后再备份。"},
        {"settings.json changed by another program",
         [&] {
             // The new theme goes to the disk alone. b_.settings keeps the old one, and that
             // difference is what gets refused.
             auto other = b_.settings;
             other.theme = "dark";
             fx::write_file(b_.data() / "settings.json", settings::settings_to_compact_json(other));
         },
         [&] { b_.save_settings(); }, "本机设置已被其他进程修改，请重新启动后重试。"},
        {"settings.json unreadable", [&] { fx::write_file(b_.data() / "settings.json", "{"); },
         [&] { b_.save_settings(); }, "本机设置格式无效。"},
        {"a library that is not JSON", [&] { fx::write_file(b_.data() / "mcp/servers.json", "{"); },
         [&] { fs::remove_all(b_.data() / "mcp"); }, "本机资源库格式无效，请先修复。"},
        {"a library without its member", [&] { fx::write_file(b_.data() / "mcp/servers.json", "[]"); },
         [&] { fs::remove_all(b_.data() / "mcp"); }, "本机资源库结构无效。"},
    };
    const OpenedBackup opened = open(file);
    for (const auto& [what, setup, undo, message] : states) {
        SCOPED_TRACE(what);
        setup();
        // Taken after the setup, so the refusal must leave even the broken or unfinished file as
        // it found it.
        const auto held = b_.snapshot();
        EXPECT_EQ(message_of(preview_b(opened)), message);
        EXPECT_EQ(message_of(restore_b(opened, token)), message);
        EXPECT_EQ(b_.snapshot(), held);
        undo();
    }
    EXPECT_EQ(b_.snapshot(), before);
    // A settings.json whose members only moved is the same record.
    fx::write_file(b_.data() / "settings.json", settings::settings_to_compact_json(b_.settings));
    EXPECT_EQ(message_of(preview_b(opened)), "ok");
}

namespace {

// Runs `hook` right before the n-th new file of the writers (every atomic
// write creates one): lets a test change a file between two steps.
class HookAt : public FileOps {
public:
    HookAt(int at, std::function<void()> hook) : at_(at), hook_(std::move(hook)) {}
    std::expected<platform::File, std::error_code> create_new(const fs::path& p, unsigned mode) override {
        // Steps count from 1. The count has already moved on when the hook runs, so a file created
        // inside it cannot set it off again.
        if (++count_ == at_) hook_();
        return FileOps::create_new(p, mode);
    }

private:
    int at_;
    std::function<void()> hook_;
    int count_ = 0;
};

// Every mutating file step from the n-th on fails: the commit and then its rollback.
class FailFrom : public FileOps {
public:
    explicit FailFrom(int from) : from_(from) {}
    std::expected<platform::File, std::error_code> create_new(const fs::path& p, unsigned mode) override {
        // Comparing with >= keeps failing after the first fault, so the rollback meets the same
        // trouble as the commit. The count goes on rising either way.
        if (++count_ >= from_) return std::unexpected(std::make_error_code(std::errc::io_error));
        return FileOps::create_new(p, mode);
    }
    std::error_code remove(const fs::path& p) override {
        // The name is tested first, so removing a temporary file is neither counted nor failed.
        // The steps are thus the files created and the other files removed.
        if (p.filename().native().find(".kavex-tmp-") == std::string::npos && ++count_ >= from_)
            return std::make_error_code(std::errc::io_error);
        return FileOps::remove(p);
    }
    // Waiting is left out, so a loop over many failing runs does not spend real time on it.
    void sleep(std::chrono::milliseconds) override {}
    [[nodiscard]] int steps() const { return count_; }

private:
    int from_;
    int count_ = 0;
};

// Picks out the handles a restore made, by their prefix, and leaves out those of the keys B
// already had.
std::set<std::string> restore_handles(const fs::path& vault_file) {
    std::set<std::string> out;
    for (const auto& [handle, secret] : parse_vault_file(fx::read_file(vault_file)).secrets)
        if (handle.starts_with(kRestoreHandlePrefix)) out.insert(handle);
    return out;
}

}  // namespace

TEST_F(BackupRestore, AFileChangedDuringTheCommitRollsEverythingBack) {
    fill_a();
    const fs::path file = export_a();
    const std::string token = preview_b(file).value().token;
    const auto before = b_.snapshot();
    // Step 1 writes the journal, steps 2 and 3 the two keys into the vault
    // file, step 4 the first library: the prompt library is edited meanwhile.
    HookAt hook(4, [&] { fx::write_file(b_.data() / "prompt-library/prompts.json", R"({"prompts":{}})"); });
    {
        // Limited to this block, so the snapshot and the checks below run on the ordinary file
        // steps.
        ScopedFileOps scope(hook);
        EXPECT_EQ(message_of(restore_b(file, token)), "资源文件在恢复期间已变化。");
    }
    auto after = b_.snapshot();
    // Erasing exactly one entry proves that the rollback left the other program's file in place.
    // The folder is then taken out of both sides, because it came with that edit.
    EXPECT_EQ(after.erase("prompt-library/prompts.json"), 1u);
    after.erase("prompt-library");
    auto expected = before;
    expected.erase("prompt-library");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(restore_handles(tmp_ / "b" / "vault.json").empty());
}

TEST_F(BackupRestore, WhenCommitAndRollbackFailTheNextStartUndoesIt) {
    fill_a();
    const OpenedBackup opened = open(export_a());
    const std::string token = preview_b(opened).value().token;
    const auto before = b_.snapshot();

    // Count the steps of a whole restore once, on a copy of B.
    int steps = 0;
    {
        // The token made for B is accepted here, so it follows the content of a machine and not
        // the folder it lies in.
        Machine probe(tmp_ / "probe");
        // A limit far beyond the steps of one restore, so nothing fails and the object merely
        // counts.
        FailFrom counter(1'000'000);
        ScopedFileOps scope(counter);
        ASSERT_TRUE(restore_opened_backup(probe.data(), probe.settings, probe.vault(), opened, token));
        steps = counter.steps();
    }
    ASSERT_GT(steps, 5);
    // Step 1 writes the journal, so from 2 on the first fault strikes when a journal already
    // exists.
    for (int from = 2; from <= steps; ++from) {
        SCOPED_TRACE("failing from step " + std::to_string(from));
        FailFrom faults(from);
        // Starts as an error so that it can be declared outside the block that confines the
        // faults.
        Result<RestoreOutcome> outcome = std::unexpected(internal_error("not run"));
        {
            ScopedFileOps scope(faults);
            outcome = restore_b(opened, token);
        }
        if (outcome) {
            // Only the removal of the journal failed: restored, and the next start removes the journal.
            // The journal left says so without a second copy of the files' bytes.
            const auto left = parse_state_commit_journal_json(fx::read_file(b_.data() / kRestoreJournalFile));
            ASSERT_TRUE(left);
            EXPECT_TRUE(left->committed);
            EXPECT_FALSE(left->changes.empty());
            for (const auto& change : left->changes) {
                EXPECT_FALSE(change.before) << change.path;
                EXPECT_EQ(change.after, "") << change.path;
            }
            EXPECT_EQ(left->handles.size(), 2u);
            // For a committed journal recovery goes forward: it removes the journal and keeps the
            // two keys, where an uncommitted one is undone.
            ASSERT_TRUE(recover_resource_restore(b_.data(), b_.vault()));
            EXPECT_FALSE(fs::exists(b_.data() / kRestoreJournalFile));
            EXPECT_EQ(restore_handles(tmp_ / "b" / "vault.json").size(), 2u);
            // B now holds the restored resources, so no further round could start from the state
            // in before.
            break;
        }
        // A journal still on disk must come with the message that asks to keep it; without one,
        // the plain IO error is reported.
        const bool kept = fs::exists(b_.data() / kRestoreJournalFile);
        if (kept)
            EXPECT_EQ(outcome.error().message(), "资源恢复失败且回滚未完成。已保留恢复记录，请保留现场并重新启动应用。");
        else
            EXPECT_EQ(outcome.error().code(), ErrorCode::IO) << outcome.error().message();
        // The faults ended with the block above, so this runs as the next start would, with
        // working file steps.
        ASSERT_TRUE(recover_resource_restore(b_.data(), b_.vault()));
        // Besides proving the undo, this lets the next round use the same token, which was made
        // for exactly this state.
        EXPECT_EQ(b_.snapshot(), before);
        EXPECT_TRUE(restore_handles(tmp_ / "b" / "vault.json").empty());
    }
}

TEST_F(BackupRestore, AVaultThatFailsTakesBackTheKeysItTook) {
    fill_a();
    const fs::path file = export_a();
    // Shared with the vault, so the test can still set the fault and list the remaining users.
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    const Vault vault(tmp_ / "unused.json", store);
    const std::string token = preview_b(file).value().token;
    int writes = 0;
    store->set_fault([&](const platform::MemoryCredentialStore::Call& call)
                         -> std::optional<platform::MemoryCredentialStore::Fault> {
        // Only writes are counted, and only the second fails. By then the first key is in the
        // store, and taking it back meets no fault.
        if (call.op == platform::MemoryCredentialStore::Op::Write && ++writes == 2)
            return platform::MemoryCredentialStore::Fault{platform::CredentialFailure::store_failure("refused"), false};
        return std::nullopt;
    });
    const auto before = b_.snapshot();
    // Called directly because restore_b would use B's own vault. The token still fits, as the
    // preview never saw a vault.
    auto outcome = run_resource_restore(b_.data(), b_.settings, vault, file, fx::kPassword, token);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(b_.snapshot(), before);
    for (const auto& user : store->users(kVaultService)) EXPECT_FALSE(user.starts_with(kRestoreHandlePrefix)) << user;
}
