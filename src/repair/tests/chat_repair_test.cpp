// The chat repair run and its restore on generated homes: backups and their
// manifest, refusals that leave everything as it was, failures part-way that
// end restored, a real child killed at every file step, and the index session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../../core/tests/step_faults.hpp"
#include "chat_faults.hpp"
#include "chat_home.hpp"
#include "repair/chat_index.hpp"
#include "repair/chat_manifest.hpp"
#include "repair/chat_paths.hpp"
#include "repair/chat_repair.hpp"
#include "support/build_tree.hpp"

namespace kavex::repair {
namespace {

using namespace test;

// The process list is a callback that returns nothing, so a Codex really running on the test
// machine cannot make the repair refuse.
ChatRepairEnv env_of(const ChatHome& h) {
    return ChatRepairEnv{h.home, "morvane", [] { return std::vector<platform::ProcessEntry>(); }};
}

// A function that returns a value cannot use ASSERT, so a failed scan is recorded and an empty
// token returned.
std::string token_of(const ChatRepairEnv& env) {
    auto scan = scan_chat_repair(env);
    EXPECT_TRUE(scan) << scan.error().message();
    return scan ? scan->scan_token : "";
}

// Tells a rewrite in place from a replacement: a file renamed over the path would bring another
// inode number.
std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// The mask drops the file type and keeps the permission bits, so results compare directly with
// values such as 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Backups lie below the home by site, with one folder for each backup id.
fs::path backups_of(const ChatHome& h) { return h.home / "chat_diagnostic_backups" / "morvane"; }

// Follows one backup through its whole life: scan, run, a second scan, restore and a repeated
// restore. The second chat has no notification, hence two scanned files but one affected.
TEST(ChatRepair, RepairsTheNotificationKeepsBothCopiesAndRestoresTheBytes) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "zst" : "plain");
        ChatHome h;
        const std::string old_text = meta_line(uuid(1)) + user_line("hi") + notification_line();
        const fs::path rel = h.rollout(1, old_text, compressed);
        h.rollout(2, meta_line(uuid(2)));
        // These are the bytes on disk, which for the compressed pass are a zstd frame; old_text is
        // the decoded content. The backup and the restore are measured by the first, the rewrite
        // by the second.
        const std::string old_bytes = read_file(h.home / rel);
        const std::uint64_t inode = inode_of(h.home / rel);
        const ChatRepairEnv env = env_of(h);

        auto scan = scan_chat_repair(env).value();
        EXPECT_EQ(scan.scanned_files, 2u);
        EXPECT_EQ(scan.repairable_records, 1u);
        EXPECT_EQ(scan.affected_files, 1u);
        EXPECT_TRUE(scan.backups.empty());
        auto ran = run_chat_repair(env, scan.scan_token);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->status, "repaired");
        EXPECT_EQ(ran->files_repaired, 1u);
        EXPECT_EQ(ran->records_repaired, 1u);
        EXPECT_TRUE(ran->restart_required);
        ASSERT_TRUE(ran->backup_id);

        const std::string new_bytes = read_file(h.home / rel);
        // The rewrite keeps the length of the decoded text. The compressed bytes may change in
        // size, so the comparison has to follow decoding.
        const std::string new_text = compressed ? zstd_decode(new_bytes) : new_bytes;
        EXPECT_EQ(new_text.size(), old_text.size());
        EXPECT_NE(new_text.find(R"("role":"user")"), std::string::npos);
        // The header (166 characters) and the user message (114) put the notification at offset
        // 280, so the first 200 characters lie wholly before the rewritten record.
        EXPECT_EQ(new_text.substr(0, 200), old_text.substr(0, 200));
        EXPECT_EQ(inode_of(h.home / rel), inode) << "the file is rewritten where it stands";
        const fs::path folder = backups_of(h) / *ran->backup_id;
        // Copies are named by the file's position in the manifest, padded to five digits, and hold
        // the bytes as stored, still compressed where the chat was.
        EXPECT_EQ(read_file(folder / "00000.before"), old_bytes);
        EXPECT_EQ(read_file(folder / "00000.after"), new_bytes);
        EXPECT_EQ(read_file(h.home / "chat_diagnostic_backups" / ".gitignore"), "*\n");
        // The copies contain whole conversations, so files and folder are open to their owner
        // alone.
        EXPECT_EQ(mode_of(folder / "00000.before"), 0600u);
        EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(read_chat_repair_manifest(fs::canonical(h.home), "morvane", *ran->backup_id).value().status,
                  "repaired");

        // The repaired store scans to another token; the backup is listed.
        EXPECT_EQ(run_chat_repair(env, scan.scan_token).error().message(), kTokenStale);
        auto after = scan_chat_repair(env).value();
        EXPECT_EQ(after.repairable_records, 0u);
        ASSERT_EQ(after.backups.size(), 1u);
        EXPECT_EQ(after.backups[0].status, "repaired");
        EXPECT_EQ(after.backups[0].files, 1u);
        // A current token with nothing left to repair is a success with the status "unchanged",
        // not an error.
        EXPECT_EQ(run_chat_repair(env, after.scan_token).value().status, "unchanged");

        auto restored = restore_chat_repair(env, *ran->backup_id);
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_EQ(restored->status, "restored");
        EXPECT_TRUE(restored->restart_required);
        EXPECT_EQ(read_file(h.home / rel), old_bytes);
        // Restoring twice is harmless: the second call finds the old bytes already in place, says
        // "unchanged" and asks for no restart.
        auto again = restore_chat_repair(env, *ran->backup_id).value();
        EXPECT_EQ(again.status, "unchanged");
        EXPECT_FALSE(again.restart_required);
    }
}

// Each refusal is provoked alone and the cause removed before the next one, so that every message
// belongs to its own cause.
TEST(ChatRepair, RefusalsBeforeTheFirstWriteLeaveEverythingAsItWas) {
    ChatHome h;
    const fs::path rel = h.rollout(1, meta_line(uuid(1)) + notification_line());
    const std::string old_bytes = read_file(h.home / rel);
    ChatRepairEnv env = env_of(h);
    const std::string token = token_of(env);

    // A stale token: one byte of the chat changed since the scan.
    std::string touched = old_bytes;
    // The text ends in two braces and a newline, so size - 3 is the first of those braces. The
    // length stays the same, and the token has to notice the change from the content.
    touched[touched.size() - 3] = 'y';
    write_file(h.home / rel, touched);
    EXPECT_EQ(run_chat_repair(env, token).error().message(), kTokenStale);
    // A stale token is refused before even the backup root is created.
    EXPECT_FALSE(fs::exists(h.home / "chat_diagnostic_backups"));
    // With the old bytes back the token is valid again; otherwise the following refusals could
    // fail as stale instead.
    write_file(h.home / rel, old_bytes);

    // Codex running: refused with the processes, nothing written.
    ChatRepairEnv running = env;
    running.processes = [] { return std::vector<platform::ProcessEntry>{{41, "codex", std::nullopt, std::nullopt, std::nullopt}}; };
    auto refused = run_chat_repair(running, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(json::compact_text(*refused.error().param("processes")), R"x(["codex (PID 41)"])x");

    // Another repair holds the lock.
    {
        // The lock is held as long as this value lives. The block ends it, so the next case meets
        // the exclusion rule and not a busy lock.
        auto held = lock_chat_repair(fs::canonical(h.home)).value();
        EXPECT_EQ(run_chat_repair(env, token).error().message(), migrate::kRepairLockBusy);
    }
    // A foreign exclusion rule in the backup root.
    write_file(h.home / "chat_diagnostic_backups" / ".gitignore", "*.before\n");
    EXPECT_EQ(run_chat_repair(env, token).error().message(), kGitignoreWrong);
    // The root exists by now because the test wrote the rule there, so the missing site folder is
    // what shows that no backup was begun.
    EXPECT_FALSE(fs::exists(backups_of(h)));
    EXPECT_EQ(read_file(h.home / rel), old_bytes);
}

// Failing in the middle leaves chats before the third that are already rewritten and have to be
// put back, and chats after it that must stay as they were.
TEST(ChatRepair, AFailureOnTheThirdOfFiveFilesEndsRestored) {
    for (bool rollback_fails : {false, true}) {
        SCOPED_TRACE(rollback_fails ? "the failed file cannot be put back" : "the failed file is put back");
        ChatHome h;
        std::vector<fs::path> rels;
        std::vector<std::string> olds;
        for (int n = 1; n <= 5; ++n) {
            rels.push_back(h.rollout(n, meta_line(uuid(n)) + notification_line("n" + std::to_string(n))));
            olds.push_back(read_file(h.home / rels.back()));
        }
        const ChatRepairEnv env = env_of(h);
        const std::string token = token_of(env);
        // The write hook receives an open file and no path, so the target is recognised by its
        // inode, which stays the same because repair and rollback both write in place.
        const std::uint64_t third = inode_of(h.home / rels[2]);
        ChatStepFaults faults;
        int writes_to_third = 0;
        // Returning true makes that write fail. With rollback_fails false, write 1 to the third
        // file fails (1 == 1) and write 2, the rollback's, goes through; with it true, each write
        // to that file fails.
        faults.fail_write = [&](const platform::File& f) {
            auto info = platform::stat_open(f);
            if (!info || info->inode != third) return false;
            return ++writes_to_third == 1 || rollback_fails;
        };
        // The result is assigned inside the block below but checked after it, so it starts as an
        // error that cannot be taken for a run.
        Result<ChatRepairResult> ran = fail(ErrorCode::INTERNAL, "not run");
        {
            // The faults apply within this block alone; reading the files and the later restore
            // use the real operations.
            ScopedFileOps scope(faults);
            ran = run_chat_repair(env, token);
        }
        ASSERT_FALSE(ran);
        ASSERT_NE(ran.error().param("backup_id"), nullptr);
        // The error itself carries the backup id, which is how a caller learns what to restore
        // after a failed run.
        const std::string id = ran.error().param("backup_id")->if_string()->str();
        const auto manifest = read_chat_repair_manifest(fs::canonical(h.home), "morvane", id).value();
        // When the rollback works, the caller sees the plain I/O error, and the manifest already
        // says that the old bytes are back.
        if (!rollback_fails) {
            EXPECT_EQ(ran.error().code(), ErrorCode::IO);
            EXPECT_EQ(manifest.status, "restored");
            for (int n = 0; n < 5; ++n) EXPECT_EQ(read_file(h.home / rels[n]), olds[n]) << n;
            continue;
        }
        EXPECT_EQ(ran.error().message(), kWriteAndRollbackFailed);
        EXPECT_NE(ran.error().param("partial_write"), nullptr);
        EXPECT_EQ(manifest.status, "rollback_required");
        ASSERT_TRUE(manifest.files[2].partial);
        // The manifest keeps the hash of the half-way bytes. By it the restore can tell this run's
        // own unfinished write from content that Codex added.
        EXPECT_EQ(manifest.files[2].partial->sha256, sha256_hex(read_file(h.home / rels[2])));
        // The one-click restore finishes what the run could not.
        auto restored = restore_chat_repair(env, id);
        ASSERT_TRUE(restored) << restored.error().message();
        for (int n = 0; n < 5; ++n) EXPECT_EQ(read_file(h.home / rels[n]), olds[n]) << n;
    }
}

// Once the chats are rewritten and committed, a failure to update the manifest must not turn the
// result into an error: the caller would believe the chats unchanged.
TEST(ChatRepair, ARepairThatStoodSaysSoEvenWhenItsRecordCouldNotBeUpdated) {
    ChatHome h;
    const fs::path rel = h.rollout(1, meta_line(uuid(1)) + notification_line());
    const std::string old_bytes = read_file(h.home / rel);
    const ChatRepairEnv env = env_of(h);
    const std::string token = token_of(env);
    ChatStepFaults faults;
    int manifests = 0;
    // The first manifest ("prepared") is written; the one after the commit is not.
    faults.fail_create = [&](const fs::path& p) {
        // The prefix is tested first, so other created files do not advance the counter. The first
        // match gives 1 and passes, the second gives 2 and fails.
        return p.filename().string().starts_with(".kavex-chat-") && ++manifests == 2;
    };
    Result<ChatRepairResult> ran = fail(ErrorCode::INTERNAL, "not run");
    {
        ScopedFileOps scope(faults);
        ran = run_chat_repair(env, token);
    }
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status, "repaired");
    EXPECT_NE(read_file(h.home / rel), old_bytes);
    const auto manifest = read_chat_repair_manifest(fs::canonical(h.home), "morvane", *ran->backup_id).value();
    // The record on disk lags behind the result the run returned.
    EXPECT_EQ(manifest.status, "prepared");
    // A record left at "prepared" still restores.
    ASSERT_TRUE(restore_chat_repair(env, *ran->backup_id));
    EXPECT_EQ(read_file(h.home / rel), old_bytes);
}

// Each case spoils one thing in a finished repair, expects its own message and undoes the damage,
// so the next case starts from the same repaired state.
TEST(ChatRepair, TheRestoreRefusesWhatItDoesNotKnow) {
    ChatHome h;
    const fs::path rel = h.rollout(1, meta_line(uuid(1)) + notification_line());
    const fs::path other = h.rollout(2, meta_line(uuid(2)) + notification_line("two"));
    const ChatRepairEnv env = env_of(h);
    const std::string id = run_chat_repair(env, token_of(env)).value().backup_id.value();
    const fs::path folder = backups_of(h) / id;
    const std::string repaired = read_file(h.home / rel);
    const std::string repaired_other = read_file(h.home / other);

    struct Case {
        const char* name;
        // The lambdas capture the test's locals by reference, so they have to run while those are
        // alive.
        std::function<void()> spoil, mend;
        std::string_view message;
    };
    const std::string after_copy = read_file(folder / "00000.after");
    const std::string manifest = read_file(folder / "manifest.json");
    const std::vector<Case> cases{
        {"Codex went on writing", [&] { write_file(h.home / other, repaired_other + user_line("more")); },
         [&] { write_file(h.home / other, repaired_other); }, kRestoreNewContent},
        {"an altered copy", [&] { write_file(folder / "00000.after", after_copy + " "); },
         [&] { write_file(folder / "00000.after", after_copy); }, kCopyNotVerified},
        {"a file recreated under its name",
         [&] {
             // Keeping the old file under another name holds its inode in use, so the file written
             // next must get a different one. Its bytes are identical; the refusal rests on the
             // identity alone.
             fs::rename(h.home / rel, h.dir / "kept");
             write_file(h.home / rel, repaired);
         },
         [&] { fs::rename(h.dir / "kept", h.home / rel); }, kRestoreMoved},
        {"a status edited by hand",
         [&] {
             std::string edited = manifest;
             // Both words take ten characters with their quotes, so the edited manifest stays
             // well-formed and of equal length, and still it must not be accepted.
             edited.replace(edited.find("\"repaired\""), 10, "\"prepared\"");
             write_file(folder / "manifest.json", edited);
         },
         [&] { write_file(folder / "manifest.json", manifest); }, kManifestMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(restore_chat_repair(env, id).error().message(), c.message);
        c.mend();
        // A refused restore writes nothing. In the first case it is the second chat that has new
        // content, so this also shows that the first chat is not put back before all have been
        // checked.
        EXPECT_EQ(read_file(h.home / rel), repaired);
    }
    // The first id is malformed and refused by its form. The second is well-formed but has no
    // backup, so the refusal comes from reading it.
    EXPECT_EQ(restore_chat_repair(env, "a_b").error().message(), kBackupIdInvalid);
    EXPECT_EQ(restore_chat_repair(env, "1-2-3").error().code(), ErrorCode::IO);
    // Re-indented, the manifest still reads.
    std::string spaced = manifest;
    // Position 1 is just behind the opening brace, where JSON allows white space. The check on the
    // manifest therefore concerns its content and not its layout.
    spaced.insert(1, "\n  ");
    write_file(folder / "manifest.json", spaced);
    EXPECT_EQ(restore_chat_repair(env, id).value().status, "restored");
}

// Starts from one valid manifest and changes a single thing in each case, so that a refusal can be
// traced to it.
TEST(ChatRepairManifest, ChecksEverythingItNamesBeforeARestoreActsOnIt) {
    ChatHome h;
    const fs::path home = fs::canonical(h.home);
    const std::string id = new_chat_backup_id();
    const fs::path folder = chat_backup_dir(home, "morvane", id).value();
    fs::create_directories(folder);
    ChatRepairManifest base;
    base.home = home;
    base.site = "morvane";
    base.id = id;
    base.created_at = "2026-01-01T00:00:00+00:00";
    base.status = "repaired";
    base.files.push_back(SavedFile{"sessions/a.jsonl", std::nullopt, std::nullopt, std::nullopt, "b", "a", 1, 1, 1});
    // Scope and cell describe the same change: row 5 goes from 100 to 110. A cell is accepted only
    // if a scope records the same row with the same values.
    base.scopes.push_back(Scope{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", "t", {{5, 100}}, {{5, 110}}});
    base.cells.push_back(Cell{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", 5, 100, 110});
    struct Case {
        const char* name;
        std::function<void(ChatRepairManifest&)> change;
        std::string_view message;  // empty: accepted
    };
    // The repeated path is spelled with a double slash but names the same file. In the uncovered
    // cell's case the scope says that row 5 was NULL while the cell still claims 100.
    const std::vector<Case> cases{
        {"as written", [](auto&) {}, ""},
        {"a repeated path", [](auto& m) { m.files.push_back(m.files[0]); m.files[1].path = "sessions//a.jsonl"; }, kManifestBadPath},
        {"outside the history folders", [](auto& m) { m.files[0].path = "sqlite/a.jsonl"; }, kManifestBadPath},
        {"not a rollout", [](auto& m) { m.files[0].path = "sessions/a.json"; }, kManifestBadPath},
        {"a way out", [](auto& m) { m.files[0].path = "sessions/../a.jsonl"; }, kChatPathInvalid},
        {"an index below a folder", [](auto& m) { m.scopes[0].db = "sqlite/thread_history_1.sqlite"; }, kManifestUnknownIndex},
        {"another column", [](auto& m) { m.scopes[0].column = "rollout_ordinal"; }, kManifestUnknownIndex},
        {"a cell no scope covers", [](auto& m) { m.scopes[0].before[0].value.reset(); }, kManifestCellUncovered},
        {"another site", [](auto& m) { m.site = "veskapi"; }, kManifestMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatRepairManifest m = base;
        c.change(m);
        // The writer takes the bad manifests too; the checks sit in the reader, which therefore
        // also covers a manifest changed on disk.
        ASSERT_TRUE(write_chat_repair_manifest(folder, m));
        auto read = read_chat_repair_manifest(home, "morvane", id);
        // Success becomes an empty string, so one comparison serves accepted and refused cases
        // alike.
        EXPECT_EQ(read ? std::string() : read.error().message(), c.message);
        if (read) {
            EXPECT_EQ(*read, m);
        }
    }
    // One byte over the limit. The content is not JSON either, yet the size is what gets reported.
    write_file(folder / "manifest.json", std::string(kMaxManifestBytes + 1, ' '));
    EXPECT_EQ(read_chat_repair_manifest(home, "morvane", id).error().message(), kManifestTooLarge);
    // Valid JSON without the required members counts as damaged.
    write_file(folder / "manifest.json", "{}");
    EXPECT_EQ(read_chat_repair_manifest(home, "morvane", id).error().message(), kManifestDamaged);
    // A saved file without its optional members has six.
    EXPECT_EQ(json::to_compact(base.files[0]).value(),
              R"({"path":"sessions/a.jsonl","before":"b","after":"a","before_size":1,"after_size":1,"records":1})");
    EXPECT_NE(new_chat_backup_id(), new_chat_backup_id());
    EXPECT_EQ(backup_copy_path("/b", 12, true), fs::path("/b/00012.after"));
}

// The arguments after the scopes choose the expected state: the third asks for the values after
// the repair instead of those before, and the fourth lets rows already in the after state pass
// too.
TEST(ChatIndexSession, VerifiesAndWritesOnlyRecordedOffsetCells) {
    ChatHome h;
    const fs::path home = fs::canonical(h.home);
    exec_sql(home / "thread_history_1.sqlite",
             "CREATE TABLE thread_turns(thread_id TEXT, rollout_byte_offset INTEGER, rollout_ordinal INTEGER);"
             "INSERT INTO thread_turns(rowid,thread_id,rollout_byte_offset) VALUES(5,'t',100),(6,'t',NULL),(7,'u',1);");
    // Lists both rows of thread "t", including row 6, whose offset is NULL and stays so. Row 7
    // belongs to thread "u" and is left out.
    const Scope scope{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", "t", {{5, 100}, {6, std::nullopt}},
                      {{5, 110}, {6, std::nullopt}}};
    const Cell cell{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", 5, 100, 110};
    {
        auto session = open_chat_indexes(home, {scope}).value();
        EXPECT_TRUE(verify_index_scopes(session, {scope}, false, false));
        EXPECT_EQ(verify_index_scopes(session, {scope}, true, false).error().message(), kIndexRowsChanged);
        // Without row 6 the record no longer accounts for all rows of the thread, which is treated
        // like a row added since the scan.
        Scope shorter = scope;
        shorter.before.pop_back();
        EXPECT_EQ(verify_index_scopes(session, {shorter}, false, false).error().message(), kIndexRowsChanged);
        Cell other = cell;
        // The column exists in the table, so it is the session's own rule that refuses it: nothing
        // but the offset column may be written.
        other.column = "rollout_ordinal";
        EXPECT_EQ(write_index_cells(session, {other}, true).error().message(), kCellColumnInvalid);
        Cell gone = cell;
        // No row 99 exists, so the expected old value 100 cannot be found and the write is
        // refused.
        gone.row = 99;
        EXPECT_EQ(write_index_cells(session, {gone}, true).error().message(), kCellRowChanged);
        ASSERT_TRUE(write_index_cells(session, {cell}, true));
        // Dropped without a commit: nothing changes.
    }
    {
        auto session = open_chat_indexes(home, {scope}).value();
        // Also proves the end of the block above: row 5 still holds 100, so the write there was
        // discarded together with its session.
        ASSERT_TRUE(verify_index_scopes(session, {scope}, false, false));
        ASSERT_TRUE(write_index_cells(session, {cell}, true));
        // Committing takes the session over, so it cannot be used afterwards.
        ASSERT_TRUE(commit_chat_indexes(std::move(session)));
    }
    auto session = open_chat_indexes(home, {scope}).value();
    EXPECT_TRUE(verify_index_scopes(session, {scope}, true, false));
    // The rows now hold 110. The call asks for the old values but allows the new ones, so a scope
    // that is already written passes.
    EXPECT_TRUE(verify_index_scopes(session, {scope}, false, true));

    // Most of these files do not exist, yet the message is about their number, so the count is
    // checked before any of them is opened.
    std::vector<Scope> nine;
    for (int i = 0; i < 9; ++i) {
        Scope s = scope;
        s.db = "thread_history_" + std::to_string(i) + ".sqlite";
        nine.push_back(s);
    }
    EXPECT_EQ(open_chat_indexes(home, nine).error().message(), kTooManyIndexes);
    Scope moved = scope;
    moved.db = "thread_history_2.sqlite";
    EXPECT_EQ(open_chat_indexes(home, {moved}).error().message(), kIndexMovedSinceScan);
}

// --- a real child killed at every file step -------------------------------------

// The home's chat files each hold their bytes before, their bytes after, or the
// intermediate the backup records; a restore then returns the bytes before.
void expect_old_new_or_recorded(const ChatHome& h, const std::vector<fs::path>& rels,
                                const std::vector<std::string>& olds, const std::vector<std::string>& news) {
    // Stays empty if the child died before a readable manifest was there. No restore is attempted
    // then, and the final comparison demands that the chats were never touched.
    std::optional<ChatRepairManifest> manifest;
    if (fs::exists(backups_of(h)))
        for (const auto& entry : fs::directory_iterator(backups_of(h)))
            if (auto m = read_chat_repair_manifest(fs::canonical(h.home), "morvane", entry.path().filename().string()))
                manifest = *m;
    for (std::size_t n = 0; n < rels.size(); ++n) {
        // Index n serves the paths and the manifest's files alike, which relies on the manifest
        // listing the chats in the order of rels.
        const std::string now = read_file(h.home / rels[n]);
        bool recorded = false;
        if (manifest && n < manifest->files.size() && manifest->files[n].partial)
            recorded = sha256_hex(now) == manifest->files[n].partial->sha256;
        EXPECT_TRUE(now == olds[n] || now == news[n] || recorded) << rels[n];
    }
    const ChatRepairEnv env = env_of(h);
    if (manifest) {
        auto restored = restore_chat_repair(env, manifest->id);
        ASSERT_TRUE(restored) << restored.error().message();
    }
    for (std::size_t n = 0; n < rels.size(); ++n) EXPECT_EQ(read_file(h.home / rels[n]), olds[n]) << rels[n];
}

// The step number rises until the child gets through without being killed, so the loop need not
// know how many file steps a run or a restore takes.
TEST(ChatRepairKilled, AtEveryFileStepEachChatIsOldOrNewAndTheRestoreStillWorks) {
    for (const char* mode : {"run", "restore"}) {
        bool finished = false;
        int step = 1;
        // The bound of 80 ends the loop if the child never finishes; the check on finished then
        // fails the test.
        for (; !finished && step < 80; ++step) {
            SCOPED_TRACE(std::string(mode) + " killed at step " + std::to_string(step));
            ChatHome h;
            // One plain and one compressed chat, so that both ways of writing are interrupted.
            const std::vector<fs::path> rels{h.rollout(1, meta_line(uuid(1)) + notification_line("one")),
                                             h.rollout(2, meta_line(uuid(2)) + notification_line("two"), true)};
            std::vector<std::string> olds, news;
            for (const auto& r : rels) olds.push_back(read_file(h.home / r));
            const ChatRepairEnv env = env_of(h);
            if (std::string_view(mode) == "restore") {
                // For the restore the repair is first done completely in this process, so the
                // child is killed in the restore alone and the repaired bytes are already known.
                ASSERT_TRUE(run_chat_repair(env, token_of(env)));
                for (const auto& r : rels) news.push_back(read_file(h.home / r));
            }
            finished = kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_REPAIR_CRASH_HELPER), mode, h.home.string(), std::to_string(step)},
                std::string(mode) + " at step " + std::to_string(step));
            if (news.empty()) {
                // What a finished run writes: the chats of the backup's after copies.
                for (std::size_t n = 0; n < rels.size(); ++n) news.push_back(olds[n]);
                if (fs::exists(backups_of(h)))
                    for (const auto& entry : fs::directory_iterator(backups_of(h)))
                        for (std::size_t n = 0; n < rels.size(); ++n)
                            if (fs::exists(backup_copy_path(entry.path(), n, true)))
                                news[n] = read_file(backup_copy_path(entry.path(), n, true));
            }
            expect_old_new_or_recorded(h, rels, olds, news);
        }
        EXPECT_TRUE(finished) << mode;
        // The counter rises once more after the finished pass, so a value above 5 means at least
        // four killed passes before it. A child that finished at once would have tested nothing.
        EXPECT_GT(step, 5) << mode;
    }
}

}  // namespace
}  // namespace kavex::repair
