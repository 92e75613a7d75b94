/*
 * Drives the journaled writing of client files, for one file and for several, through success,
 * refusal, injected faults and a killed process. A write is tracked by a journal with the old and
 * new texts, a restore marker naming the transaction, and an index entry that says whether it was
 * committed. Recovery keeps the new texts if the index entry shows the commit, otherwise it puts
 * the old ones back. If a file or a record does not fit, it stops and leaves everything in place.
 * An unfinished transaction has to be settled before the next one can begin.
 */
#include "binding/secure_client_transaction.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "binding/client_config_files.hpp"
#include "binding/shared_provider_lock.hpp"
#include "core/digest.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/process.hpp"
#include "transaction_fixture.hpp"
#include "support/build_tree.hpp"
#include "support/child_limits.hpp"

using namespace kavex;
using namespace kavex::binding;
using namespace kavex::binding::testing;
using namespace std::chrono_literals;

namespace {

// Gives each test its own root folder, vault and journal place. The helpers read the traces a
// transaction leaves, so a test can check client files and records separately.
class Journaled : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX inside the buffer, so it needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "kavex-journaled-XXXXXX").string();
        // Labels and journals hold hashes of the path text, so links in the temporary path are
        // resolved first to give each file one spelling.
        root_ = fs::canonical(mkdtemp(tmpl.data()));
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        // Opened only after the environment is set, and without a credential store.
        vault_.emplace(open_vault(nullptr, root_ / "data"));
        place_ = place_in(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    Vault& vault() { return *vault_; }
    // A missing entry becomes nullopt, while a failed read ends in value() and is not mistaken for
    // a missing one.
    std::optional<std::string> entry(const std::string& name) {
        auto v = vault_get(vault(), name).value();
        return v ? std::optional<std::string>(v->str()) : std::nullopt;
    }
    bool journal_left() { return read_client_journal(vault(), place_).value().has_value(); }
    bool marker_left() { return fs::exists(place_.marker_path); }
    // Folds success into "ok" so that a single string comparison covers both outcomes.
    static std::string message(const Status& s) { return s ? "ok" : s.error().message(); }

    // Recovery has only the labels from the journal and needs this function to find the files. The
    // map is copied into the closure, so the resolver does not depend on the lifetime of the
    // changes. An unknown label returns an error, which recovery passes on.
    TargetResolver resolver_for(const std::vector<ClientConfigChange>& changes) {
        std::map<std::string, fs::path, std::less<>> map;
        for (const auto& c : changes) map.emplace(c.label, c.path);
        return [map](std::string_view label) -> Result<fs::path> {
            auto it = map.find(label);
            if (it == map.end()) return fail(ErrorCode::CONFIG_AMBIGUOUS, "未知目标。");
            return it->second;
        };
    }

    fs::path root_;
    std::optional<Vault> vault_;
    JournalPlace place_;
};

// ---- one file

TEST_F(Journaled, SingleWriteReplacesRemovesAndRefusesStaleOrRepeatedChanges) {
    fs::path file = root_ / "home" / ".claude" / "settings.json";
    const std::string label = "claude:" + sha256_hex(file.native());

    // The nullopt means the file is expected not to exist yet. Its folder has not been created
    // either, so the write has to do that too.
    ASSERT_TRUE(write_client_config_with_journal(vault(), place_, "t1", label, file, std::nullopt,
                                                 std::string("{\"v\":1}"), "index-1"));
    EXPECT_EQ(file_state(file), "{\"v\":1}");
    EXPECT_EQ(entry(place_.index_entry), "index-1");
    EXPECT_FALSE(journal_left());
    EXPECT_FALSE(marker_left());

    // The index is still index-1 from the first write. Recovery tells committed from uncommitted
    // by that value, so a transaction that kept it could not be judged after a crash.
    EXPECT_EQ(message(write_client_config_with_journal(vault(), place_, "t2", label, file, std::string("{\"v\":1}"),
                                                       std::string("{\"v\":2}"), "index-1")),
              "客户端配置事务编号未变化，已停止写入。");
    EXPECT_FALSE(marker_left());
    // The caller expects no file, but one with version 1 is there. The refusal has to come without
    // leaving a marker or journal, or the next write would be blocked.
    EXPECT_EQ(message(write_client_config_with_journal(vault(), place_, "t3", label, file, std::nullopt,
                                                       std::string("x"), "index-2")),
              "客户端配置已变化，请重新加载。");
    EXPECT_FALSE(marker_left());
    EXPECT_FALSE(journal_left());

    // A nullopt as the new text removes the file.
    ASSERT_TRUE(write_client_config_with_journal(vault(), place_, "t4", label, file, std::string("{\"v\":1}"),
                                                 std::nullopt, "index-3"));
    EXPECT_EQ(file_state(file), std::nullopt);
    EXPECT_TRUE(restore_client_config_with_journal(vault(), place_, label, file)) << "nothing left to settle";
}

// A failure at every mutating step leaves the file at its old or its new
// text; settling then finishes or rolls back and leaves no record behind.
TEST_F(Journaled, SingleWriteFailureAtEveryStepSettlesToOldOrNew) {
    fs::path file = root_ / "home" / ".gemini" / ".env";
    const std::string label = "gemini:" + sha256_hex(file.native());
    const std::string old_text = "KEY=old\n", new_text = "KEY=new\n";
    // Fails the first mutating step, then the second, and so on. The loop ends at the first number
    // that is never reached, which is the run without a fault.
    for (int step = 1;; ++step) {
        // Every round starts from the old text and without an index entry, so a commit seen below
        // can only come from this round.
        write_file(file, old_text);
        (void)vault_delete(vault(), place_.index_entry);
        StepFaults faults(step, StepFaults::Action::fail);
        Status result;
        {
            // The faults apply to the write alone; the scope ends before settling, which has to
            // run on working file operations.
            ScopedFileOps scope(faults);
            result = write_client_config_with_journal(vault(), place_, "t" + std::to_string(step), label, file,
                                                      old_text, new_text, "idx-" + std::to_string(step));
        }
        // Even before settling, the file holds one complete text and never a partial one.
        auto now = file_state(file);
        EXPECT_TRUE(now == old_text || now == new_text) << "step " << step;
        ASSERT_TRUE(restore_client_config_with_journal(vault(), place_, label, file)) << "step " << step;
        // The index entry decides, not the returned status: a write can fail after its commit, and
        // then the new text has to stay.
        bool is_committed = entry(place_.index_entry) == "idx-" + std::to_string(step);
        EXPECT_EQ(file_state(file), is_committed ? new_text : old_text) << "step " << step;
        EXPECT_FALSE(journal_left()) << "step " << step;
        EXPECT_FALSE(marker_left()) << "step " << step;
        if (result) {
            EXPECT_EQ(file_state(file), new_text);
        }
        // The final round has to succeed, and the minimum of 6 proves that at least five steps
        // were hit, so the loop cannot pass by testing nothing.
        if (!faults.fired()) {
            EXPECT_TRUE(result);
            EXPECT_GE(step, 6);
            break;
        }
    }
}

TEST_F(Journaled, SingleSettlingKeepsRecordsWhenTheFileOrTheRecordsDoNotFit) {
    fs::path file = root_ / "home" / "cfg.json";
    const std::string label = "c:" + sha256_hex(file.native());
    write_file(file, "old");
    // Built by hand to stand for a write that stopped before its commit: the digest is that of
    // "idx", which is never stored as the index entry here, so settling means going back to "old".
    ClientConfigJournal journal{label, sha256_hex(file.native()), "old", "new", sha256_hex("idx"), "t1"};
    // Puts a journal and a marker in place as a crash would leave them. The transaction is a
    // separate argument so that the two can be made to disagree. A marker from an earlier case is
    // removed first, and its absence is fine.
    auto plant = [&](const ClientConfigJournal& j, const std::string& transaction) {
        ASSERT_TRUE(vault_put(vault(), place_.journal_entry, json::to_compact(j).value()));
        (void)remove_restore_marker(place_.marker_path, kOwner);
        ASSERT_TRUE(write_restore_marker(place_.marker_path, kOwner, transaction));
    };

    plant(journal, "t1");
    // The text is neither "old" nor "new", so overwriting it would destroy an edit. As soon as the
    // file holds "new" again, the same records are enough to roll it back.
    write_file(file, "edited by the user");
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, label, file)),
              "客户端配置在恢复前被外部修改，已保留原文件和恢复记录。");
    EXPECT_EQ(file_state(file), "edited by the user");
    EXPECT_TRUE(journal_left());
    EXPECT_TRUE(marker_left());
    write_file(file, "new");
    ASSERT_TRUE(restore_client_config_with_journal(vault(), place_, label, file));
    EXPECT_EQ(file_state(file), "old") << "crash between write and commit: rolled back";

    // The marker says t2 and the journal t1, so they do not belong together and neither may be
    // acted on.
    plant(journal, "t2");
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, label, file)),
              "客户端恢复标记与记录不匹配，已保留现场。");
    plant(journal, "t1");
    // The label and the path are compared with the journal separately, each with its own message,
    // and neither mismatch uses up the records.
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, "other", file)),
              "客户端路径已变化，恢复记录已保留。");
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, label, root_ / "home" / "moved.json")),
              "客户端配置路径已变化，恢复记录已保留。");
    EXPECT_TRUE(journal_left());
    EXPECT_TRUE(marker_left());
    // A journal without its marker is not acted on either.
    ASSERT_TRUE(remove_restore_marker(place_.marker_path, kOwner));
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, label, file)),
              "客户端恢复标记缺失，已保留原文件和恢复记录。");
    // A journal that cannot be read blocks recovery, and the write tried after it is refused as
    // well, since the earlier state is unresolved.
    ASSERT_TRUE(vault_put(vault(), place_.journal_entry, "{not json"));
    ASSERT_TRUE(write_restore_marker(place_.marker_path, kOwner, "t1"));
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, label, file)),
              "客户端配置恢复记录损坏，已保留现场。");
    EXPECT_EQ(message(write_client_config_with_journal(vault(), place_, "t9", label, file, std::string("old"),
                                                       std::string("x"), "i9")),
              "存在未完成的客户端配置事务，请先恢复。");

    // The marker now belongs to another owner while the journal is still unreadable. The message
    // is about the owner, so that check comes before the journal is parsed.
    ASSERT_TRUE(write_client_config_file(place_.marker_path, std::string(R"({"owner":"other","transaction":"t"})")));
    EXPECT_EQ(message(restore_client_config_with_journal(vault(), place_, label, file)),
              "另一个版本的助手存在未完成的客户端配置，请先打开原助手完成恢复。");
    EXPECT_EQ(file_state(file), "old");
}

// ---- several files

TEST_F(Journaled, TransactionChangesCreatesAndRemovesTogether) {
    auto changes = three_changes(root_);
    plant_before(changes);
    ASSERT_TRUE(begin_client_config_transaction(vault(), place_, "t1", changes, "index-1"));
    // Comparing with c.after covers removal too, where both sides are nullopt.
    for (const auto& c : changes) EXPECT_EQ(file_state(c.path), c.after) << c.label;
    EXPECT_FALSE(journal_left());
    EXPECT_FALSE(marker_left());
    EXPECT_EQ(entry(place_.index_entry), "index-1");
    // The written file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(changes[1].path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Journaled, TransactionRefusalsBeforeAnythingIsWritten) {
    auto changes = three_changes(root_);
    plant_before(changes);
    // Uses one transaction name throughout; only the changes and the index vary between the cases.
    auto refused = [&](std::vector<ClientConfigChange> c, const std::string& index) {
        return message(begin_client_config_transaction(vault(), place_, "t", c, index));
    };
    EXPECT_EQ(refused({}, "i"), "客户端配置事务文件数量无效。");
    // Seventeen files are one too many; dropping one gives sixteen, which pass. That accepted run
    // stores i16 as the index, and the check for an unchanged index further down relies on it.
    std::vector<ClientConfigChange> many;
    for (int i = 0; i < 17; ++i)
        many.push_back({"l" + std::to_string(i), root_ / "home" / ("f" + std::to_string(i)), std::nullopt, "x"});
    EXPECT_EQ(refused(many, "i"), "客户端配置事务文件数量无效。");
    many.pop_back();
    EXPECT_EQ(refused(many, "i16"), "ok") << "16 files are accepted";

    auto same_label = changes;
    same_label[1].label = same_label[0].label;
    EXPECT_EQ(refused(same_label, "i"), "客户端配置事务包含重复目标。");
    auto same_path = changes;
    // The same file spelled with an extra "." in the path. Labels differ, so the duplicate can
    // only be found by normalizing the paths.
    same_path[2].path = same_path[0].path.parent_path() / "." / "a.yaml";
    EXPECT_EQ(refused(same_path, "i"), "客户端配置事务包含重复目标。");
    // Only the third file is stale, yet the first two must stay untouched: all are checked before
    // the first is written.
    auto stale = changes;
    stale[2].before = "something else";
    EXPECT_EQ(refused(stale, "i"), "客户端配置已变化，请重新加载。");
    EXPECT_EQ(refused(changes, "i16"), "客户端配置事务编号未变化。");
    for (const auto& c : changes) EXPECT_EQ(file_state(c.path), c.before);
    EXPECT_FALSE(marker_left());

    // A marker alone already blocks a new transaction. With a journal added the message changes,
    // so the journal is looked at first.
    ASSERT_TRUE(write_restore_marker(place_.marker_path, kOwner, "crashed"));
    EXPECT_EQ(refused(changes, "i2"), "存在未完成的客户端配置事务，请先恢复。");
    ASSERT_TRUE(vault_put(vault(), place_.journal_entry, "{}"));
    EXPECT_EQ(refused(changes, "i2"), "存在未完成的客户端配置事务。");
}

TEST_F(Journaled, TransactionFailureAtEveryStepSettlesAllOldOrAllNew) {
    // The step number moves the fault through the transaction until a round completes without
    // reaching it.
    for (int step = 1;; ++step) {
        auto changes = three_changes(root_);
        plant_before(changes);
        StepFaults faults(step, StepFaults::Action::fail);
        Status result;
        std::string index = "idx-" + std::to_string(step);
        {
            ScopedFileOps scope(faults);
            result = begin_client_config_transaction(vault(), place_, "t" + std::to_string(step), changes, index);
        }
        // At this point the files may be a mix of old and new, but each one holds a complete text.
        for (const auto& c : changes) {
            auto now = file_state(c.path);
            EXPECT_TRUE(now == c.before || now == c.after) << "step " << step << " " << c.label;
        }
        // The journal is a file of its own, never part of the vault file.
        EXPECT_FALSE(entry(place_.journal_entry)) << "step " << step;
        // The journal holds the full texts of client files, so it must be private to the owner,
        // like the files themselves.
        if (journal_left()) {
            EXPECT_EQ(fs::status(client_journal_file(vault(), place_)).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        // The next start settles what the failure left.
        ASSERT_TRUE(recover_client_config_transaction(vault(), place_, resolver_for(changes))) << "step " << step;
        // After recovery the mix is gone: one index entry decides for all files together.
        bool is_committed = entry(place_.index_entry) == index;
        for (const auto& c : changes)
            EXPECT_EQ(file_state(c.path), is_committed ? c.after : c.before) << "step " << step << " " << c.label;
        EXPECT_FALSE(journal_left()) << "step " << step;
        EXPECT_FALSE(marker_left()) << "step " << step;
        if (!faults.fired()) {
            EXPECT_TRUE(result);
            // At least seven different steps have to have failed before a round ran through.
            EXPECT_GE(step, 8);
            break;
        }
    }
}

TEST_F(Journaled, RecoveryKeepsEverythingWhenAFileWasEditedOrTheRecordDoesNotFit) {
    auto changes = three_changes(root_);
    plant_before(changes);
    // The journal names the digest of "idx", which is not stored as the index entry, so every
    // recovery in this test aims at the old texts.
    MultiJournal journal{"t1", sha256_hex("idx"), {}};
    for (const auto& c : changes)
        journal.changes.push_back({c.label, sha256_hex(c.path.native()), c.before, c.after});
    // The marker is fixed at t1, so a mismatch is produced by changing the transaction in the
    // journal.
    auto plant = [&](const MultiJournal& j) {
        ASSERT_TRUE(vault_put(vault(), place_.journal_entry, json::to_compact(j).value()));
        (void)remove_restore_marker(place_.marker_path, kOwner);
        ASSERT_TRUE(write_restore_marker(place_.marker_path, kOwner, "t1"));
    };
    auto recover = [&] { return message(recover_client_config_transaction(vault(), place_, resolver_for(changes))); };

    // Crashed after writing the first file; then the user edited the third.
    plant(journal);
    write_file(changes[0].path, changes[0].after);
    write_file(changes[2].path, std::string("user edit"));
    EXPECT_EQ(recover(), "客户端配置在恢复前被外部修改，已保留现场。");
    EXPECT_EQ(file_state(changes[0].path), changes[0].after) << "nothing written before every file was checked";
    EXPECT_EQ(file_state(changes[2].path), "user edit");
    EXPECT_TRUE(journal_left());
    EXPECT_TRUE(marker_left());
    // With the third file back at a known text the same records suffice, and the first file,
    // already written, returns to its old text.
    write_file(changes[2].path, changes[2].before);
    EXPECT_EQ(recover(), "ok");
    for (const auto& c : changes) EXPECT_EQ(file_state(c.path), c.before);

    // Each case changes one thing in a copy of the sound journal: a path digest that does not
    // match the resolved file, a repeated label, an empty list, a label the resolver does not
    // know, and a transaction that differs from the marker. The records have to survive all of
    // them.
    auto moved = journal;
    moved.changes[1].path_digest = sha256_hex("/elsewhere/b.yaml");
    plant(moved);
    EXPECT_EQ(recover(), "客户端恢复路径无效或已变化，已保留现场。");
    auto twice = journal;
    twice.changes[1].label = twice.changes[0].label;
    plant(twice);
    EXPECT_EQ(recover(), "客户端恢复路径无效或已变化，已保留现场。");
    auto empty = journal;
    empty.changes.clear();
    plant(empty);
    EXPECT_EQ(recover(), "客户端恢复记录数量无效。");
    auto unknown = journal;
    unknown.changes[0].label = "dsh:zzz";
    plant(unknown);
    EXPECT_EQ(recover(), "未知目标。");
    auto other = journal;
    other.transaction = "t0";
    plant(other);
    EXPECT_EQ(recover(), "客户端恢复标记与记录不匹配，已保留现场。");
    EXPECT_TRUE(journal_left());
    EXPECT_TRUE(marker_left());

    ASSERT_TRUE(remove_restore_marker(place_.marker_path, kOwner));
    EXPECT_EQ(recover(), "客户端恢复标记缺失，已保留现场。");
    // Without a journal there are no texts to put back, so the leftover marker is cleared. In the
    // opposite case, a journal without a marker, everything is kept.
    ASSERT_TRUE(vault_delete(vault(), place_.journal_entry));
    ASSERT_TRUE(write_restore_marker(place_.marker_path, kOwner, "t1"));
    EXPECT_EQ(recover(), "ok") << "a marker without a journal is removed";
    EXPECT_FALSE(marker_left());

    // Restoring a single entry checks the text again by itself: "third" is neither before nor
    // after, so it is refused even without the check over all files.
    MultiEntry entry{"l", "d", std::string("before"), std::string("after")};
    fs::path one = root_ / "one.txt";
    write_file(one, "third");
    EXPECT_EQ(message(restore_client_config_file(entry, one)), "客户端配置在恢复期间被外部修改，已保留恢复记录。");
}

TEST_F(Journaled, AJournalTooLargeForTheCredentialStoreTouchesNoFile) {
    Vault store_vault = open_vault(std::make_shared<platform::MemoryCredentialStore>(), root_ / "data2");
    // Makes sure the vault really uses the credential store; with the file backend its size limit
    // would not come into play.
    ASSERT_FALSE(store_vault.file_backend());
    // Four texts of 1 MiB: above what the credential store keeps under one name.
    auto changes = three_changes(root_, 1'048'576);
    plant_before(changes);
    // The journal has to be stored before the first file is changed, so a failure to store it ends
    // the transaction with the files and the marker place as they were.
    EXPECT_EQ(message(begin_client_config_transaction(store_vault, place_, "t", changes, "i")),
              "无法安全保存客户端配置恢复记录。");
    // Compared through EXPECT_TRUE, so a failure prints the label and not a megabyte of text.
    for (const auto& c : changes) EXPECT_TRUE(file_state(c.path) == c.before) << c.label;
    EXPECT_FALSE(marker_left());
}

// A child process runs the transaction and is killed with SIGKILL before its
// n-th mutating step; the next load settles what it left.
TEST_F(Journaled, KilledMidTransactionIsSettledOnTheNextLoad) {
    bool finished = false;
    // The bound of 40 stops a helper that never finishes; the check after the loop turns that into
    // a failure.
    for (int step = 1; !finished && step < 40; ++step) {
        auto changes = three_changes(root_);
        plant_before(changes);
        platform::ChildCommand helper = platform::new_hidden_command(kavex::test::built(KAVEX_CRASH_HELPER));
        helper.arg(root_.string()).arg(std::to_string(step));
        // The helper has to see the same HOME as this process for both to derive the same paths
        // from it.
        helper.set_env("HOME", (root_ / "home").string());
        auto ran = platform::run_command_with_limits(helper, kavex::test::kChildRunLimit);
        ASSERT_TRUE(ran) << ran.error().message();
        // Status 0 means the step number was beyond the last mutating step, so the transaction
        // completed.
        finished = ran->status == 0;
        if (!finished) {
            // A helper that merely failed exits with 3, which must not pass for a kill; death by
            // SIGKILL is reported as 128 plus the signal number.
            ASSERT_EQ(ran->status, 128u + SIGKILL) << ran->stderr_bytes;
        }

        for (const auto& c : changes) {
            auto now = file_state(c.path);
            EXPECT_TRUE(now == c.before || now == c.after) << "step " << step << " " << c.label;
        }
        // The lock died with the helper: the next load takes it and settles.
        auto lock = acquire_shared_provider_lock(changes[0].path);
        ASSERT_TRUE(lock) << lock.error().message();
        // The helper put its marker at the path given by the lock, so recovery has to look there
        // and not at the path of the fixture.
        JournalPlace place = place_;
        place.marker_path = lock->marker_path();
        // Done only if the kill at step 5 left a marker and a journal without a commit, because
        // only then does recovery have to write the old texts back.
        if (step == 5 && fs::exists(place.marker_path) && journal_left() &&
            entry(place_.index_entry) != "idx-" + std::to_string(step)) {
            // A file edited meanwhile is left alone, with the records, until it holds a known text.
            write_file(changes[0].path, std::string("edited while closed"));
            EXPECT_EQ(message(recover_client_config_transaction(vault(), place, resolver_for(changes))),
                      "客户端配置在恢复前被外部修改，已保留现场。");
            EXPECT_EQ(file_state(changes[0].path), "edited while closed");
            EXPECT_TRUE(fs::exists(place.marker_path));
            // Any text known to the journal would do; the old one lets the recovery below succeed.
            write_file(changes[0].path, changes[0].before);
        }
        ASSERT_TRUE(recover_client_config_transaction(vault(), place, resolver_for(changes))) << "step " << step;
        // The index carries the step number, so an entry from the previous round does not count as
        // a commit of this one.
        bool is_committed = entry(place_.index_entry) == "idx-" + std::to_string(step);
        for (const auto& c : changes)
            EXPECT_EQ(file_state(c.path), is_committed ? c.after : c.before) << "step " << step << " " << c.label;
        EXPECT_FALSE(fs::exists(place.marker_path)) << "step " << step;
        EXPECT_FALSE(journal_left()) << "step " << step;
    }
    // Shows that the loop ended with a complete run and not at its bound.
    EXPECT_TRUE(finished);
}

}  // namespace
