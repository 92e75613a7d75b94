// The skill library on a temp machine: listing with each client's state,
// imports, enabling and disabling per client with receipts and kept copies,
// uninstall backups and their restore, the recorded remote source, and the
// pruning of old backups and copies.

#include "resources/skill_library.hpp"

#include <gtest/gtest.h>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "resource_fixture.hpp"
#include "resources/skill_tree.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

// The front matter's name "Deploy" differs in case from the folder name "deploy" that the tests
// use, so a check can tell whether a value came from the manifest or from the directory.
constexpr std::string_view kDeploy = "---\nname: Deploy\ndescription: Ships it\n---\nSteps.\n";

// ResourceHome is a base, so the temp folders exist and root is set before the constructor body
// here runs. Tests reach data(), home() and root directly through it.
class SkillHome : public ::testing::Test, public ResourceHome {
protected:
    SkillHome() {
        // skills() builds its paths from root at the moment of the call, so it has to run after
        // ResourceHome has filled root in.
        library_ = skills();
        // A clock that moves when told makes the time in a backup id predictable.
        library_.clock = &clock_;
    }
    // A folder of the user's with a skill in it.
    fs::path user_skill(const std::string& name, std::string_view manifest = kDeploy) {
        // "mine" lies outside both data() and home(), so an import from it reads a folder that
        // belongs to neither the library nor a client. Two calls with different names give trees
        // with the same contents, and the revision checks rely on that.
        const fs::path folder = root / "mine" / name;
        write_file(folder / "SKILL.md", manifest);
        write_file(folder / "scripts" / "run.sh", "echo run\n");
        return folder;
    }
    // Imports a new user_skill() folder. A failure is recorded and an empty record returned, so
    // the test goes on and its later checks show what else is affected.
    SkillRecord imported(const std::string& name) {
        auto record = import_skill_directory(library_, user_skill(name));
        EXPECT_TRUE(record) << record.error().message();
        return record.value_or(SkillRecord{});
    }
    SkillListing listing() {
        auto l = list_skills(library_);
        EXPECT_TRUE(l) << l.error().message();
        return l.value_or(SkillListing{});
    }
    // Time stands still between calls, and backup ids contain the time. Call this before a step
    // whose backup or kept copy must be told apart from the previous one.
    void tick() { clock_.advance(std::chrono::milliseconds(1)); }
    [[nodiscard]] fs::path client_copy(std::string_view client, std::string_view name) const {
        return client_skill_path(library_, name, client).value();
    }

    // Declared before library_, which holds a pointer to it, so the clock is destroyed after the
    // library.
    ManualClock clock_{make_utc_time(2026, 3, 5, 7, 8, 9, 123400)};
    SkillLibrary library_;
};

// The expected targets map when the four clients share one state, for comparison with
// SkillRecord::targets as a whole.
std::map<std::string, std::string> all(std::string_view state) {
    return {{"claude", std::string(state)}, {"codex", std::string(state)}, {"gemini", std::string(state)},
            {"opencode", std::string(state)}};
}

}  // namespace

TEST_F(SkillHome, ListingOfNothingAndIdRules) {
    // The fixture has already made the data folder. With it gone, listing must give an empty
    // result without an error or a warning.
    fs::remove_all(data());
    const SkillListing empty = listing();
    EXPECT_TRUE(empty.managed.empty() && empty.unmanaged.empty() && empty.backups.empty() && empty.warnings.empty());
    EXPECT_EQ(json::to_compact(empty).value(), R"({"managed":[],"unmanaged":[],"backups":[],"warnings":[]})");

    const SkillRecord record = imported("deploy");
    // The id is the hash of the folder name "deploy", not of the manifest's "Deploy", so editing
    // the manifest's name leaves the id alone.
    EXPECT_EQ(record.id, sha256_hex("deploy"));
    EXPECT_EQ(record.name, "Deploy");
    EXPECT_EQ(record.description, "Ships it");
    EXPECT_EQ(record.targets, all("disabled"));
    // Compares the whole text, so key order, the order of the clients and the plain false for
    // remote are all fixed by this check.
    EXPECT_EQ(json::to_compact(record).value(),
              R"({"id":")" + record.id + R"(","name":"Deploy","description":"Ships it","directory":"deploy","revision":")" +
                  record.revision +
                  R"(","targets":{"claude":"disabled","codex":"disabled","gemini":"disabled","opencode":"disabled"},)"
                  R"("remote":false})");
    EXPECT_EQ(listing().managed, std::vector<SkillRecord>{record});
    EXPECT_EQ(listing(), listing());

    // Ids are matched with their case. The upper-case form gets the answer for a skill that is
    // gone, while the 63-character id below gets the one for a malformed id.
    std::string upper = record.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_refusal(read_skill_document(library_, upper), "技能已移除，请刷新列表。");
    expect_refusal(read_skill_document(library_, record.id.substr(1)), "技能标识无效。", RefusalReason::not_found);
    EXPECT_EQ(read_skill_document(library_, record.id).value(), kDeploy);
    // Folders the name rule passes over are neither listed nor found.
    fs::create_directories(library_.installed() / ".cache");
    fs::create_directories(library_.installed() / "my skill");
    EXPECT_EQ(listing().managed.size(), 1u);
    // The hash is the right one for a folder that exists, so the refusal shows that the lookup
    // applies the name rule too, not just the listing.
    expect_refusal(read_skill_document(library_, sha256_hex("my skill")), "技能已移除，请刷新列表。");
}

TEST_F(SkillHome, ImportsRefuseBadNamesAndChangesDuringTheCopy) {
    // One name for each way to fail: a leading dot, a space, 101 characters, and a device name
    // that Windows reserves although its letters are all permitted.
    for (const std::string& name : std::vector<std::string>{".hidden", "my skill", std::string(101, 'x'), "aux"}) {
        SCOPED_TRACE(name);
        expect_refusal(import_skill_directory(library_, user_skill(name)),
                       "技能目录名请使用字母、数字、点、连字符或下划线，且不能以点开头。");
    }
    // The name is checked before anything is written, so four refusals have not even created the
    // installed folder.
    EXPECT_FALSE(fs::exists(library_.installed()));
    EXPECT_EQ(import_skill_directory(library_, root / "missing").error().code(), ErrorCode::IO);
    // The manifest counts at the top of the chosen folder. One in a subfolder does not make the
    // folder a skill.
    write_file(root / "mine" / "bare" / "sub" / "SKILL.md", "x");
    expect_refusal(import_skill_directory(library_, root / "mine" / "bare"), "所选目录缺少 SKILL.md。",
                   RefusalReason::input_invalid);

    // An empty folder is not carried over and leaves the revision alone.
    const fs::path with_empty = user_skill("tidy");
    fs::create_directories(with_empty / "empty");
    const SkillRecord tidy = imported("tidy");
    // "other" has the same two files under another name and no empty folder. Equal digests show
    // that neither the folder's name nor its empty subfolders enter the revision.
    EXPECT_EQ(tidy.revision, digest_skill_tree(user_skill("other")).value().digest);
    EXPECT_FALSE(fs::exists(library_.installed() / "tidy" / "empty"));
    expect_refusal(import_skill_directory(library_, with_empty), "技能目标已存在或无法创建，未覆盖原目录。",
                   RefusalReason::already_exists);

    // Another program writes into the source while it is copied: undone.
    struct Meddler : FileOps {
        fs::path victim;
        bool done = false;
        std::expected<platform::File, std::error_code> create_new(const fs::path& p, unsigned mode) override {
            // The import creates its copy of run.sh in mid-copy, after it has started on the
            // source. Changing SKILL.md at that point makes the source differ from what the import
            // set out to copy; done limits this to one change.
            if (!done && p.filename() == "run.sh") {
                done = true;
                write_file(victim, "changed\n");
            }
            return FileOps::create_new(p, mode);
        }
    } meddler;
    // The source is written before the override is installed below, so creating its own run.sh
    // does not set the meddler off.
    meddler.victim = user_skill("busy") / "SKILL.md";
    {
        ScopedFileOps scope(meddler);
        expect_refusal(import_skill_directory(library_, root / "mine" / "busy"), "复制时技能内容发生变化，请刷新。",
                       RefusalReason::changed_meanwhile);
    }
    // Neither a half-made skill nor the staging folder is left, so the same import can be tried
    // again.
    EXPECT_FALSE(fs::exists(library_.installed() / "busy"));
    EXPECT_FALSE(fs::exists(library_.root / ".kavex-skill-staging"));
}

TEST_F(SkillHome, EnablingAndDisablingInAClient) {
    const SkillRecord record = imported("deploy");
    // The revision has the right form but belongs to no content here. Callers must pass the
    // revision they last saw, and a different one is refused before the client is touched.
    expect_refusal(set_skill_enabled(library_, record.id, std::string(64, '0'), "codex", true), "技能内容已变化，请刷新。");
    expect_refusal(set_skill_enabled(library_, record.id, record.revision, "cursor", true), "不支持的技能客户端。",
                   RefusalReason::unsupported);
    // Takes away the Codex home the fixture made, so enabling has to create both it and the skills
    // folder. The check after the disable, that .codex is gone again, depends on this.
    fs::remove_all(home() / ".codex");
    ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "codex", true));
    // The receipt is exactly this one-key object without a newline. Its revision is what the
    // client's copy is later compared with.
    EXPECT_EQ(read_file(library_.receipt_path(record.id, "codex")), R"({"revision":")" + record.revision + "\"}");
    EXPECT_EQ(digest_skill_tree(client_copy("codex", "deploy")).value().digest, record.revision);
    EXPECT_EQ(listing().managed.at(0).targets.at("codex"), "enabled");
    EXPECT_TRUE(listing().unmanaged.empty());
    // Enabling twice is refused like any other folder of that name, even though the existing copy
    // is the library's own and unchanged.
    expect_refusal(set_skill_enabled(library_, record.id, record.revision, "codex", true),
                   "客户端已有同名技能，未覆盖。请先处理原目录。");

    // An edited client copy shows "changed", is listed as the client's own, and is not removed.
    write_file(client_copy("codex", "deploy") / "notes.md", "mine");
    SkillListing edited = listing();
    EXPECT_EQ(edited.managed.at(0).targets.at("codex"), "changed");
    ASSERT_EQ(edited.unmanaged.size(), 1u);
    // The id of an unmanaged skill hashes "client:folder", so the same folder name in two clients
    // gives two ids, and neither equals the managed skill's id.
    EXPECT_EQ(edited.unmanaged[0].id, sha256_hex("codex:deploy"));
    expect_refusal(set_skill_enabled(library_, record.id, record.revision, "codex", false),
                   "客户端技能已在外部修改，未删除。请先备份并处理修改。");
    EXPECT_TRUE(fs::exists(client_copy("codex", "deploy") / "notes.md"));
    // Without the extra file the tree's digest equals the receipt's revision again, which lets the
    // disable below go through.
    fs::remove(client_copy("codex", "deploy") / "notes.md");

    ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "codex", false));
    EXPECT_FALSE(fs::exists(client_copy("codex", "deploy")));
    EXPECT_FALSE(fs::exists(library_.receipt_path(record.id, "codex")));
    // The copy is kept under the library's disabled_copies(), so no folder for it stays behind in
    // the client's home.
    EXPECT_FALSE(fs::exists(home() / ".codex" / ".kavex-disabled-skills"));
    // The skills folder and the Codex home enabling made went with the copy.
    EXPECT_FALSE(fs::exists(home() / ".codex"));
    const auto copies = kavex::test::names_in(library_.disabled_copies() / record.id);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(digest_skill_tree(library_.disabled_copies() / record.id / copies[0]).value().digest, record.revision);
    // With copy and receipt gone, a second disable is refused rather than treated as already done.
    expect_refusal(set_skill_enabled(library_, record.id, record.revision, "codex", false),
                   "该技能副本不由本应用管理，未删除。");

    // Each client's skills folder, each copy with its receipt. The folder
    // goes with the last copy when enabling made it; the user's own stays.
    fs::create_directories(home() / ".config" / "opencode" / "skills");
    // Each row holds the client, its skills folder, and whether that folder outlives the disable.
    // The fixture makes .claude without skills, so that one is created and removed again; the
    // opencode folder was made just above and stays.
    const std::tuple<std::string, fs::path, bool> folders[] = {{"claude", home() / ".claude" / "skills", false},
                                                               {"opencode", home() / ".config" / "opencode" / "skills", true}};
    for (const auto& [client, folder, stays] : folders) {
        ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, client, true)) << client;
        EXPECT_EQ(digest_skill_tree(folder / "deploy").value().digest, record.revision);
        EXPECT_TRUE(fs::exists(library_.receipt_path(record.id, client)));
        auto off = set_skill_enabled(library_, record.id, record.revision, client, false);
        ASSERT_TRUE(off) << client << ": " << off.error().message();
        EXPECT_EQ(fs::exists(folder), stays) << client;
        // The client's home was there before enabling, so it stays, unlike the .codex removed at
        // the start of this test.
        EXPECT_TRUE(fs::exists(folder.parent_path())) << client;
    }
    EXPECT_EQ(client_copy("gemini", "deploy"), home() / ".gemini" / "skills" / "deploy");

    // A folder of the same name without a receipt is the client's own.
    write_file(client_copy("claude", "deploy") / "SKILL.md", "theirs");
    // The loop's disable deleted the claude receipt, so this folder has nothing to tie it to the
    // library despite the shared name.
    EXPECT_EQ(listing().managed.at(0).targets.at("claude"), "unmanaged");
    EXPECT_EQ(listing().unmanaged.at(0).agent, "claude");
    expect_refusal(set_skill_enabled(library_, record.id, record.revision, "claude", false),
                   "该技能副本不由本应用管理，未删除。");
    // The receipt deleted by hand: the copy is no longer ours to remove.
    ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "gemini", true));
    // The copy still matches the revision byte for byte. Ownership rests on the receipt, and equal
    // contents do not replace it.
    fs::remove(library_.receipt_path(record.id, "gemini"));
    expect_refusal(set_skill_enabled(library_, record.id, record.revision, "gemini", false),
                   "该技能副本不由本应用管理，未删除。");
    EXPECT_TRUE(fs::exists(client_copy("gemini", "deploy") / "SKILL.md"));
}

TEST_F(SkillHome, AFailedReceiptWriteTakesTheCopyBack) {
    const SkillRecord record = imported("deploy");
    struct FullDisk : FileOps {
        std::expected<platform::File, std::error_code> create_new(const fs::path& p, unsigned mode) override {
            // Matches on the parent folder instead of the file name, so the failure also hits a
            // receipt that is first written under a temporary name.
            if (p.parent_path().filename() == "receipts") return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            return FileOps::create_new(p, mode);
        }
    } full;
    {
        // The inner block ends this override before the second one is installed further down.
        ScopedFileOps scope(full);
        auto refused = set_skill_enabled(library_, record.id, record.revision, "opencode", true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::DISK_FULL);
        EXPECT_FALSE(fs::exists(client_copy("opencode", "deploy")));
    }
    // The receipt is written before the copy: a copy that fails takes it back.
    struct FullClient : FileOps {
        std::expected<platform::File, std::error_code> create_new(const fs::path& p, unsigned mode) override {
            // The receipt has another file name and is written normally; creating the client's
            // SKILL.md is the step that fails.
            if (p.filename() == "SKILL.md") return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            return FileOps::create_new(p, mode);
        }
    } full_client;
    // Stays in force to the end of the test, so nothing after this line may create a SKILL.md. The
    // import had to come first.
    ScopedFileOps scope(full_client);
    auto refused = set_skill_enabled(library_, record.id, record.revision, "opencode", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DISK_FULL);
    EXPECT_FALSE(fs::exists(client_copy("opencode", "deploy")));
    // A receipt left here would claim a copy that does not exist.
    EXPECT_FALSE(fs::exists(library_.receipt_path(record.id, "opencode")));
    EXPECT_FALSE(fs::exists(home() / ".config" / "opencode" / ".kavex-skill-staging"));
}

TEST_F(SkillHome, UninstallAndRestoreKeepIdAndRevision) {
    const SkillRecord record = imported("deploy");
    ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "claude", true));
    expect_refusal(uninstall_skill(library_, record.id, record.revision), "请先停用所有客户端中的技能，再卸载。",
                   RefusalReason::still_enabled);
    ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "claude", false));
    // A copy deleted by hand leaves its receipt, which the uninstall deletes;
    // a folder of the same name that is not ours stays.
    ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "codex", true));
    // The receipt alone does not count as enabled: the uninstall below succeeds, where the one
    // with a live claude copy was refused.
    fs::remove_all(client_copy("codex", "deploy"));
    write_file(client_copy("gemini", "deploy") / "SKILL.md", "theirs");
    expect_refusal(uninstall_skill(library_, record.id, "stale"), "技能内容已变化，请刷新。");
    auto backup = uninstall_skill(library_, record.id, record.revision);
    ASSERT_TRUE(backup) << backup.error().message();
    // The id is the clock's UTC time followed by the folder name: 2026-03-05 07:08:09 gives
    // 20260305070809, the fraction 123400 is padded to nine digits as 000123400, then "-deploy".
    EXPECT_EQ(backup->id, "20260305070809000123400-deploy");
    EXPECT_EQ(backup->directory, "deploy");
    EXPECT_FALSE(fs::exists(library_.receipt_path(record.id, "codex")));
    EXPECT_TRUE(fs::exists(client_copy("gemini", "deploy") / "SKILL.md"));
    EXPECT_FALSE(fs::exists(library_.installed() / "deploy"));
    // The listing rebuilds the backup's record from disk, and it must equal the one the uninstall
    // returned.
    EXPECT_EQ(listing().backups, std::vector<SkillBackup>{*backup});

    // A backup id becomes part of a path, and "../x" would lead out of the backups folder. These
    // are refused by form, while the well-formed id of no backup below gets the answer for an
    // incomplete one.
    for (const std::string& bad : {std::string("../x"), std::string(".hidden"), std::string(201, 'a'), std::string()})
        expect_refusal(restore_skill_backup(library_, bad), "备份标识无效。");
    expect_refusal(restore_skill_backup(library_, "20260101000000000000000-none"), "技能备份不完整，请保留备份目录检查。");
    auto restored = restore_skill_backup(library_, backup->id);
    ASSERT_TRUE(restored) << restored.error().message();
    // The id follows from the folder name and the revision from the contents, and the backup keeps
    // both, so a restored skill is the same skill to its callers.
    EXPECT_EQ(restored->id, record.id);
    EXPECT_EQ(restored->revision, record.revision);
    EXPECT_EQ(restored->targets.at("codex"), "disabled");
    // The client's own folder outlived the uninstall, so it shows up beside the restored skill at
    // once.
    EXPECT_EQ(restored->targets.at("gemini"), "unmanaged");
    // A restore copies and does not use the backup up. The second restore below is refused because
    // the skill is installed again, not because its backup is missing.
    EXPECT_TRUE(fs::exists(library_.backups() / backup->id / "deploy" / "SKILL.md"));
    expect_refusal(restore_skill_backup(library_, backup->id), "技能目标已存在或无法创建，未覆盖原目录。",
                   RefusalReason::already_exists);

    // Two uninstalls of the same name are two backups; a backup holding two
    // skills is left out with a warning.
    tick();
    ASSERT_TRUE(uninstall_skill(library_, record.id, record.revision));
    fs::create_directories(library_.backups() / "odd" / "a");
    fs::create_directories(library_.backups() / "odd" / "b");
    const SkillListing after = listing();
    // The two uninstalls count, and "odd" does not: it appears in the warnings instead.
    EXPECT_EQ(after.backups.size(), 2u);
    ASSERT_EQ(after.warnings.size(), 1u);
    EXPECT_EQ(after.warnings[0], "备份 " + (library_.backups() / "odd").string() + "：技能备份不完整，请保留备份目录检查。");
}

TEST_F(SkillHome, OnlyTheNewestBackupsAndDisabledCopiesStay) {
    SkillRecord record = imported("deploy");
    std::vector<std::string> ids;
    // Two rounds more than are kept, so exactly the first two backups, ids[0] and ids[1], must be
    // gone at the end.
    for (std::size_t i = 0; i < kKeptSkillBackups + 2; ++i) {
        // A new time for each round gives each backup its own id and a clear order of age.
        tick();
        auto backup = uninstall_skill(library_, record.id, record.revision);
        ASSERT_TRUE(backup) << backup.error().message();
        ids.push_back(backup->id);
        // Puts the skill back so that the next round has something to uninstall, and takes over
        // the record the restore returns.
        record = restore_skill_backup(library_, backup->id).value();
    }
    // Made after the last uninstall, this folder is the one extra entry in the count below.
    fs::create_directories(library_.backups() / "kept-by-hand" / "deploy");
    auto names = kavex::test::names_in(library_.backups());
    EXPECT_EQ(names.size(), kKeptSkillBackups + 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), ids[0]) + std::count(names.begin(), names.end(), ids[1]), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), ids.back()), 1);

    // One enable and disable more than the number of copies kept. Each disable moves a copy into
    // the skill's folder under disabled_copies(), so the last round goes over the limit.
    for (std::size_t i = 0; i < kKeptDisabledCopies + 1; ++i) {
        tick();
        ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "claude", true));
        ASSERT_TRUE(set_skill_enabled(library_, record.id, record.revision, "claude", false));
    }
    EXPECT_EQ(kavex::test::names_in(library_.disabled_copies() / record.id).size(), kKeptDisabledCopies);
}

TEST_F(SkillHome, ListingWarningsLeaveTheItemOut) {
    const SkillRecord good = imported("deploy");
    imported("linked");
    fs::create_symlink("/etc/hostname", library_.installed() / "linked" / "host");
    imported("receipted");
    // The skill is not enabled anywhere, yet an unreadable receipt is enough to leave it out: its
    // state in that client cannot be told.
    write_file(library_.receipt_path(sha256_hex("receipted"), "opencode"), "not json");
    const SkillListing l = listing();
    ASSERT_EQ(l.managed.size(), 1u);
    EXPECT_EQ(l.managed[0].id, good.id);
    // Each warning starts with the skill's folder name, which is how the user finds the item
    // missing from the list.
    EXPECT_EQ(l.warnings, (std::vector<std::string>{"linked：技能中存在符号链接，未导入或修改。",
                                                    "receipted：技能归属记录损坏，请保留原目录并检查记录。"}));
    fs::remove_all(library_.installed());
    // The link leads to a real folder, so it is refused for being a link and not for a missing
    // target. Here the whole listing fails, since no single item could be left out.
    fs::create_symlink(root, library_.installed());
    expect_refusal(list_skills(library_), "技能路径包含符号链接，请在真实目录中操作。", RefusalReason::unsafe_path);
}

TEST_F(SkillHome, ImportingAClientsSkill) {
    write_file(home() / ".claude" / "skills" / "review" / "SKILL.md", "---\nname: Review\n---\n");
    SkillListing before = listing();
    ASSERT_EQ(before.unmanaged.size(), 1u);
    const UnmanagedSkill theirs = before.unmanaged[0];
    EXPECT_EQ(theirs.id, sha256_hex("claude:review"));
    EXPECT_EQ(theirs.name, "Review");
    std::string upper = theirs.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // As with managed skills, the id is matched with its case, so the upper-case form finds
    // nothing to import.
    expect_refusal(import_client_skill(library_, upper), "未找到待导入技能，请刷新。",
                   RefusalReason::nothing_to_import);
    auto record = import_client_skill(library_, theirs.id);
    ASSERT_TRUE(record) << record.error().message();
    // Importing copies the skill into the library and writes no receipt for the client. The
    // client's folder therefore stays its own, although its contents now equal the library's, and
    // it is still listed as unmanaged below.
    EXPECT_EQ(record->targets.at("claude"), "unmanaged");
    EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "review" / "SKILL.md"));
    EXPECT_EQ(listing().unmanaged.size(), 1u);
}

TEST_F(SkillHome, TheRecordedRemoteSource) {
    const SkillRecord record = imported("deploy");
    // A folder of this machine's has no origin: the list says so, and an update finds nowhere to look.
    EXPECT_FALSE(record.remote);
    EXPECT_FALSE(listing().managed.at(0).remote);
    expect_refusal(read_skill_remote_source(library_, record.id), "此技能没有远程来源，请使用文件夹导入。",
                   RefusalReason::unsupported);
    // The record's revision must be that of the installed contents. It names a repository and a
    // path but no third value, so the middle field of the RemoteSource read back is empty.
    const std::string origin = R"({"source":{"repository":"acme/skills","path":"deploy"},"commit":")" +
                               std::string(40, 'a') + R"(","revision":")" + record.revision + "\"}";
    // Trailing spaces are valid in JSON, so padding changes nothing but the size. At exactly 8192
    // bytes the record is read; the same record at 8193 is refused.
    write_file(library_.origin_path(record.id), origin + std::string(8192 - origin.size(), ' '));
    EXPECT_TRUE(listing().managed.at(0).remote);
    EXPECT_EQ(read_skill_remote_source(library_, record.id).value(), (RemoteSource{"acme/skills", "", "deploy"}));
    write_file(library_.origin_path(record.id), origin + std::string(8193 - origin.size(), ' '));
    expect_refusal(read_skill_remote_source(library_, record.id), "技能来源记录无效。");
    // Commit and revision are missing here. That is reported as an internal error, unlike the
    // refusals for the other bad records.
    write_file(library_.origin_path(record.id), R"({"source":{"repository":"x"}})");
    EXPECT_EQ(read_skill_remote_source(library_, record.id).error().code(), ErrorCode::INTERNAL);
    // A complete record whose revision differs from the installed contents means local edits,
    // which an update would overwrite, so the source is not handed out.
    write_file(library_.origin_path(record.id),
               R"({"source":{"repository":"acme/skills"},"commit":"c","revision":"other"})");
    expect_refusal(read_skill_remote_source(library_, record.id), "技能库内容与远程安装记录不同，请先备份本地修改。");
    // The revision matches this time, so the reading gets as far as the repository, whose form is
    // checked again although it comes from the library's own record.
    write_file(library_.origin_path(record.id),
               R"({"source":{"repository":"not a repo"},"commit":"c","revision":")" + record.revision + "\"}");
    expect_refusal(read_skill_remote_source(library_, record.id), "请填写公开 GitHub 仓库地址或 owner/repo。");
}
