/*
 * Checks that a set of client files and the store beside them change together or not at all, even
 * when a write fails or the process stops midway. Most transaction tests start from the three
 * files of the fixture, and several put a TestOps in force through ScopedFileOps to break off at a
 * chosen change on disk. Recovery then reads the journal, asks a resolver where each label lives,
 * and uses the digest of the store to choose between keeping the changes and undoing them. The
 * scope has to end before recovery runs, or the counter and the planned failure would act on
 * recovery too. The last groups cover the journal's JSON form, the file helpers, and transactions
 * whose caller writes the files itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/atomic.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/tests/temp_dir.hpp"
#include "core/transaction.hpp"

using namespace kavex;
using test::TempDir;

namespace {

// Expected whenever a client file holds neither its before nor its after content. Recovery returns
// it as it stands, and a failed rollback carries it inside a longer message.
constexpr const char* kExternallyEdited = "配置事务未完成且客户端文件已被外部修改。已保留恢复记录，未覆盖文件。";

// Stands for the process dying. It does not derive from std::exception, so a handler for that type
// cannot swallow it, and it must leave run_config_transaction without any undo having run.
struct CrashNow {};

// Real calls; optionally a crash after the n-th change on disk (rename or
// delete), or a failed rename onto one path, optionally with another program's
// edit of a file at that moment.
class TestOps : public FileOps {
public:
    // Zero means no crash: the counter is raised before it is compared, so the first change is
    // already number 1.
    int crash_after = 0;
    int mutations = 0;
    // Compared as a whole path. While empty, no rename is made to fail.
    std::filesystem::path fail_rename_to;
    int fail_errno = ENOSPC;
    // Written just before the error is returned, so the rollback that follows already finds the
    // foreign content.
    std::filesystem::path edit_on_failure;

    // A planned failure returns before the real rename and is not counted. A successful rename is
    // counted afterwards, so a crash at n leaves change n on disk.
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (!fail_rename_to.empty() && to == fail_rename_to) {
            if (!edit_on_failure.empty()) test::write_file(edit_on_failure, "edited by another program");
            return {fail_errno, std::system_category()};
        }
        auto ec = FileOps::rename(from, to);
        if (!ec) count();
        return ec;
    }
    std::error_code remove(const std::filesystem::path& p) override {
        auto ec = FileOps::remove(p);
        if (!ec) count();
        return ec;
    }
    // Waits asked for through the file operations return at once, which keeps the tests quick.
    void sleep(std::chrono::milliseconds) override {}

private:
    void count() {
        // The test is for equality, so the throw comes once. Later changes through the same object
        // would go through normally.
        if (++mutations == crash_after) throw CrashNow{};
    }
};

// settings.json with three client files: a is changed, b is created, c is deleted.
class TransactionTest : public ::testing::Test {
protected:
    // Declared before the paths, because their initialisers use it and members are initialised in
    // order of declaration.
    TempDir dir;
    std::filesystem::path store = dir / "data/settings.json";
    std::filesystem::path journal = dir / "data/settings.transaction.json";
    std::filesystem::path a = dir / "codex/config.toml";
    std::filesystem::path b = dir / "codex/auth.json";
    std::filesystem::path c = dir / "claude/settings.json";
    // The time stands still at 2025-03-07 09:05:03.042, which makes the names of journals set
    // aside predictable: 20250307-090503-042.
    ManualClock clock{make_utc_time(2025, 3, 7, 9, 5, 3, 42'000'000), 0};

    // b is left out on purpose, since its change expects no file there. Calling this again resets
    // the store, a and c but does not remove b.
    void SetUp() override {
        test::write_file(store, "old settings");
        test::write_file(a, "a before");
        test::write_file(c, "c before");
    }

    // An empty before means the file must not exist yet, and an empty after means it is to be
    // deleted. The before texts must match what SetUp wrote. Each call returns a new list, so a
    // test may alter its own.
    std::vector<ConfigChange> changes() const {
        return {{"codex_primary", a, "a before", "a after"},
                {"codex_aux", b, std::nullopt, "b after"},
                {"claude_primary", c, "c before", std::nullopt}};
    }

    // The journal stores labels and contents but no paths, so recovery needs this mapping. The
    // lambda holds its own copy of the table and stays usable after this call returns. std::less<>
    // lets a string_view be looked up directly.
    TargetResolver resolver() const {
        std::map<std::string, std::filesystem::path, std::less<>> table{
            {"codex_primary", a}, {"codex_aux", b}, {"claude_primary", c}};
        return [table](std::string_view label) -> Result<std::filesystem::path> {
            auto it = table.find(label);
            if (it == table.end()) return fail(ErrorCode::CONFIG_AMBIGUOUS, "未知连接事务目标。");
            return it->second;
        };
    }

    void expect_before_state() const {
        EXPECT_EQ(test::read_file(a), "a before");
        EXPECT_FALSE(std::filesystem::exists(b));
        EXPECT_EQ(test::read_file(c), "c before");
    }
    void expect_after_state() const {
        EXPECT_EQ(test::read_file(a), "a after");
        EXPECT_EQ(test::read_file(b), "b after");
        EXPECT_FALSE(std::filesystem::exists(c));
    }
};

// Success gives "ok", which is none of the expected messages, so one comparison checks both the
// failure and its text.
std::string error_text(const Status& s) { return s ? "ok" : s.error().message(); }

}  // namespace

TEST_F(TransactionTest, ThreeFilesCommitAndLeaveNoJournal) {
    ASSERT_TRUE(run_config_transaction(store, changes(), "new settings"));
    expect_after_state();
    EXPECT_EQ(test::read_file(store), "new settings");
    // A file the transaction creates is readable and writable by its owner alone.
    EXPECT_EQ(test::mode_of(b), 0600u);
    // The full listing also shows that no temporary file stays behind, here or in the client
    // folder below.
    EXPECT_EQ(test::names_in(store.parent_path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(test::names_in(a.parent_path()), (std::vector<std::string>{"auth.json", "config.toml"}));
}

TEST_F(TransactionTest, DeletionReachesTheDeviceBeforeTheStore) {
    // Each step on disk in order: a rename or delete, and each folder flush.
    struct Recorder : FileOps {
        std::vector<std::string> steps;
        std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
            // Noted before the real call, so the list keeps the order in which the steps were
            // asked for.
            steps.push_back("rename " + to.filename().string());
            return FileOps::rename(from, to);
        }
        std::error_code remove(const std::filesystem::path& p) override {
            steps.push_back("remove " + p.filename().string());
            return FileOps::remove(p);
        }
        std::error_code sync_dir(const std::filesystem::path& d) override {
            steps.push_back("sync " + d.filename().string());
            return FileOps::sync_dir(d);
        }
    } ops;
    {
        ScopedFileOps scope(ops);
        ASSERT_TRUE(run_config_transaction(store, changes(), "new settings"));
    }
    // Gives the index of the first match, or the number of steps when there is none.
    auto at = [&](const std::string& step) {
        return std::find(ops.steps.begin(), ops.steps.end(), step) - ops.steps.begin();
    };
    // Steps carry the last part of the path only. The store is called settings.json too, but it is
    // renamed into place while c is removed, so the verb tells them apart.
    auto deleted = at("remove settings.json");  // c, claude/settings.json
    // Also stops the test if the delete was never seen, before the next line reads past the end of
    // the list.
    ASSERT_LT(deleted + 1, std::ssize(ops.steps));
    // Without this flush a power loss could bring c back although the store already counts the
    // change as made.
    EXPECT_EQ(ops.steps[deleted + 1], "sync claude");
    EXPECT_LT(deleted + 1, at("rename settings.json"));  // the store, written last
}

TEST_F(TransactionTest, RefusalsWriteNothing) {
    std::vector<ConfigChange> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.push_back({"t" + std::to_string(i), dir / ("f" + std::to_string(i)), std::nullopt, "x"});
    auto dup_label = changes();
    dup_label[1].client = "codex_primary";
    auto dup_path = changes();
    // Another spelling of a. Comparing the raw path text would miss that both entries mean one
    // file.
    dup_path[1].path = dir / "codex/./config.toml";
    auto stale = changes();
    // The caller's picture of a is out of date, so writing would lose whatever the file holds now.
    stale[0].before = "something else";
    auto exists_already = changes();
    // The entry expects no file, yet points at c, which exists. The original entry for c is
    // dropped and the label changed, otherwise the list would be refused as a duplicate instead.
    exists_already[1].path = c;
    exists_already[1].client = "other";
    exists_already.pop_back();

    struct Row {
        const char* name;
        std::vector<ConfigChange> list;
        const char* message;
    };
    const Row rows[] = {
        {"none", {}, "配置事务文件数量无效。"},
        {"seventeen", seventeen, "配置事务文件数量无效。"},
        {"same label", dup_label, "配置事务包含重复目标。"},
        {"same path", dup_path, "配置事务包含重复目标。"},
        {"stale before", stale, "客户端文件已变化，请刷新后再操作。"},
        {"file appeared", exists_already, "客户端文件已变化，请刷新后再操作。"},
    };
    for (const auto& row : rows) {
        auto r = run_config_transaction(store, row.list, "new settings");
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
        // In several rows the first entry is valid by itself and must still be unwritten, so the
        // whole list is checked before the first change.
        expect_before_state();
        EXPECT_EQ(test::read_file(store), "old settings");
        EXPECT_FALSE(std::filesystem::exists(journal));
    }

    // Any journal, even an empty folder, blocks a new transaction.
    std::filesystem::create_directory(journal);
    // Starting anyway would put the record of an unfinished transaction at risk, and with it the
    // earlier contents.
    EXPECT_EQ(error_text(run_config_transaction(store, changes(), "new")), "存在待恢复的配置事务，请刷新后重试。");
    expect_before_state();
}

TEST_F(TransactionTest, NonRegularOrNonTextClientFilesAreNeverWritten) {
    std::filesystem::path real = dir / "elsewhere.toml";
    // The target holds exactly the expected before text, so the refusal can come only from a being
    // a link.
    test::write_file(real, "a before");
    std::filesystem::remove(a);
    std::filesystem::create_symlink(real, a);
    const char* not_regular = "配置恢复需要普通文件且文件不能超过 128 MiB，已保留现场。";
    EXPECT_EQ(error_text(run_config_transaction(store, changes(), "new")), not_regular);
    EXPECT_EQ(test::read_file(real), "a before");

    // Removes the link itself, not the file it points to.
    std::filesystem::remove(a);
    ASSERT_TRUE(test::make_fifo(a));  // refused at once, never waited on
    EXPECT_EQ(error_text(run_config_transaction(store, changes(), "new")), not_regular);

    std::filesystem::remove(a);
    test::write_file(a, "a \xff before");
    auto bad = changes();
    // The before text matches the file byte for byte, so the staleness check has nothing to object
    // to. The byte 0xff does not occur in UTF-8, and a JSON journal could not carry it as text.
    bad[0].before = "a \xff before";
    EXPECT_EQ(error_text(run_config_transaction(store, bad, "new")), "配置恢复文件不是 UTF-8。");
    EXPECT_EQ(test::read_file(a), "a \xff before");
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(TransactionTest, FailedSecondWriteRollsTheFirstBack) {
    TestOps ops;
    // a comes before b in the list, so it is already written when this rename fails. Renames onto
    // a still work, which lets the rollback put it back.
    ops.fail_rename_to = b;
    {
        ScopedFileOps scope(ops);
        auto r = run_config_transaction(store, changes(), "new settings");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::DISK_FULL);
        // The message names the file, gives advice and keeps the system's own text. Error 28 is
        // ENOSPC, the default of TestOps.
        EXPECT_EQ(r.error().message(),
                  "无法写入 " + b.string() +
                      "：磁盘空间不足。请清理磁盘空间后重试。（No space left on device (os error 28)）");
    }
    expect_before_state();
    EXPECT_EQ(test::read_file(store), "old settings");
    // The journal may go only because every file is back in its before state.
    EXPECT_FALSE(std::filesystem::exists(journal));
    // The file prepared for b is cleaned up as well, although its rename never happened.
    EXPECT_EQ(test::names_in(a.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(TransactionTest, RollbackStopsWhenAnotherProgramEditedAFile) {
    TestOps ops;
    ops.fail_rename_to = b;
    // By the time b fails, a has been written. The edit gives it a third content which the
    // rollback can neither take for its own work nor replace without loss.
    ops.edit_on_failure = a;
    {
        ScopedFileOps scope(ops);
        auto r = run_config_transaction(store, changes(), "new settings");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(r.error().message(), std::string("配置保存失败，回滚尚未完成：") + kExternallyEdited + "。恢复记录已保留。");
    }
    EXPECT_EQ(test::read_file(a), "edited by another program");
    // The journal still holds the before texts, so a later start can finish the undo.
    EXPECT_TRUE(std::filesystem::exists(journal));
    // It contains the full text of client files, so it is closed to other users like the files
    // themselves.
    EXPECT_EQ(test::mode_of(journal), 0600u);
    EXPECT_EQ(test::read_file(store), "old settings");
}

// Steps on disk: 1 journal, 2 a, 3 b, 4 c (a delete), 5 store, 6 journal removed.
class CrashTest : public TransactionTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashTest, SettledAtTheNextStart) {
    const int step = GetParam();
    TestOps ops;
    ops.crash_after = step;
    {
        ScopedFileOps scope(ops);
        EXPECT_THROW((void)run_config_transaction(store, changes(), "new settings"), CrashNow);
    }
    // Step 6 is the removal of the journal, so only a crash after that step finds it gone.
    EXPECT_EQ(std::filesystem::exists(journal), step < 6);

    auto r = recover_settings_transaction(store, resolver(), clock);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(std::filesystem::exists(journal));
    // The store decides. After step 4 all three client files are changed, but the store is old, so
    // everything is undone and c is created again. After step 5 its digest matches the journal and
    // the files stay. After step 6 there is no journal and nothing left to decide.
    if (step >= 5) {
        expect_after_state();
        EXPECT_EQ(test::read_file(store), "new settings");
    } else {
        expect_before_state();
        EXPECT_EQ(test::read_file(store), "old settings");
    }
    // Settled: a second start finds nothing to do.
    EXPECT_TRUE(recover_settings_transaction(store, resolver(), clock));
}

// Range leaves out its upper end, so this runs steps 1 to 6.
INSTANTIATE_TEST_SUITE_P(EachStep, CrashTest, ::testing::Range(1, 7));

TEST_F(TransactionTest, RecoveryKeepsTheJournalWhenAFileWasEditedMeanwhile) {
    TestOps ops;
    ops.crash_after = 3;  // journal, a and b written
    {
        ScopedFileOps scope(ops);
        EXPECT_THROW((void)run_config_transaction(store, changes(), "new settings"), CrashNow);
    }
    // b is now neither absent, as before the transaction, nor "b after".
    test::write_file(b, "b edited by another program");
    auto r = recover_settings_transaction(store, resolver(), clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(r.error().message(), kExternallyEdited);
    EXPECT_TRUE(std::filesystem::exists(journal));
    // a could have been undone by itself. It stays because every file is checked before the first
    // one is put back.
    EXPECT_EQ(test::read_file(a), "a after");  // nothing was touched
    EXPECT_EQ(test::read_file(b), "b edited by another program");
    EXPECT_EQ(test::read_file(c), "c before");

    // Once the edit is undone the next start settles it.
    test::write_file(b, "b after");
    ASSERT_TRUE(recover_settings_transaction(store, resolver(), clock));
    // With b recognisable again, a gets its old text and b is deleted.
    expect_before_state();
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(TransactionTest, EditDuringTheUndoIsNotReportedAsRolledBack) {
    TestOps ops;
    ops.crash_after = 3;  // journal, a and b written
    {
        ScopedFileOps scope(ops);
        EXPECT_THROW((void)run_config_transaction(store, changes(), "new settings"), CrashNow);
    }
    // Another program writes b after the rollback checked every file and
    // before it reaches b: b's third look-up (labels, check, undo).
    TargetResolver inner = resolver();
    // Counts look-ups of b's label alone, so the edit lands at a known point of the rollback.
    int aux_lookups = 0;
    TargetResolver editing = [&](std::string_view label) {
        if (label == "codex_aux" && ++aux_lookups == 3) test::write_file(b, "b edited by another program");
        return inner(label);
    };
    auto r = recover_settings_transaction(store, editing, clock);
    ASSERT_FALSE(r);
    // The check made at the start of the rollback is not enough: b's content has to be looked at
    // again right before it is undone.
    EXPECT_EQ(r.error().message(), kExternallyEdited);
    // Keeping the journal means the rollback is still open, even if some files have already gone
    // back.
    EXPECT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(test::read_file(b), "b edited by another program");
}

TEST_F(TransactionTest, MatchingStoreDigestCountsAsCompleted) {
    // The transaction leaves the store's content as it was, so its digest
    // already matches after the journal alone was written.
    TestOps ops;
    ops.crash_after = 1;
    {
        ScopedFileOps scope(ops);
        // The new store text equals the present one, so the digest in the journal fits before the
        // store is written.
        EXPECT_THROW((void)run_config_transaction(store, changes(), "old settings"), CrashNow);
    }
    ASSERT_TRUE(recover_settings_transaction(store, resolver(), clock));
    // Counting as completed just drops the journal. Recovery does not go on to write the after
    // texts, so the files remain as the crash left them.
    expect_before_state();
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(TransactionTest, MissingStoreRollsBack) {
    TestOps ops;
    // All three client files are changed at this point and the store is not.
    ops.crash_after = 4;
    {
        ScopedFileOps scope(ops);
        EXPECT_THROW((void)run_config_transaction(store, changes(), "new settings"), CrashNow);
    }
    // Without a store there is no digest to match, so the change counts as not made and is undone,
    // instead of recovery failing.
    std::filesystem::remove(store);
    ASSERT_TRUE(recover_settings_transaction(store, resolver(), clock));
    expect_before_state();
}

TEST_F(TransactionTest, RecoveryComparesBytesWhateverTheirContentOrSize) {
    // Runs one transaction up to the given step. The file operations are back to the real ones
    // when it returns, so the recovery after it is not counted or broken off.
    auto interrupted = [&](int crash_after, std::string_view store_content) {
        TestOps ops;
        ops.crash_after = crash_after;
        ScopedFileOps scope(ops);
        EXPECT_THROW((void)run_config_transaction(store, changes(), store_content), CrashNow);
    };
    // A store that is not UTF-8 but matches the digest: the change was made.
    const std::string not_text = "\xff\xfe settings";
    interrupted(5, not_text);
    test::write_file(store, not_text);
    // The digest is taken over raw bytes, so the store need not be readable as text to prove the
    // change was made.
    ASSERT_TRUE(recover_settings_transaction(store, resolver(), clock));
    expect_after_state();
    EXPECT_FALSE(std::filesystem::exists(journal));

    // A store above the read cap does not match: the files go back.
    SetUp();
    // SetUp does not touch b, which the first part left as "b after". The next transaction expects
    // it absent and would be refused.
    std::filesystem::remove(b);
    interrupted(3, "new settings");
    // Makes the store one byte larger than the cap without having to build that much text here.
    std::filesystem::resize_file(store, kRestoreTargetCap + 1);
    // Too large to read counts as not matching. It must not end recovery with an error.
    ASSERT_TRUE(recover_settings_transaction(store, resolver(), clock));
    expect_before_state();
    EXPECT_FALSE(std::filesystem::exists(journal));

    // A client file in neither state, not UTF-8 and above the cap: left alone, journal kept.
    test::write_file(store, "old settings");
    interrupted(3, "new settings");
    test::write_file(a, "\xff");
    std::filesystem::resize_file(a, kRestoreTargetCap + 1);
    // The answer has to be the external edit, not a complaint about size or encoding: a file in
    // neither state is reported the same way whatever it holds.
    EXPECT_EQ(error_text(recover_settings_transaction(store, resolver(), clock)), kExternallyEdited);
    // An unchanged size shows that the file was neither cut back nor replaced.
    EXPECT_EQ(std::filesystem::file_size(a), kRestoreTargetCap + 1);
    EXPECT_TRUE(std::filesystem::exists(journal));
}

TEST_F(TransactionTest, UnsettleableJournalIsKeptAside) {
    std::string seventeen = R"({"changes":[)";
    // Repeats one small entry 17 times, with a comma before each but the first, so the text is
    // valid JSON and only the count is wrong.
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"client":"codex_primary"})";
    seventeen += R"(],"store_digest":"x"})";
    struct Row {
        std::string text;
        const char* message;
    };
    // The order of the rows matters further down: the first damaged journal is saved without a
    // number and the next ones as -1, -2 and -3.
    const Row rows[] = {
        {"{not json", "配置恢复记录损坏，已保留现场。"},
        {R"({"changes":[],"store_digest":"x"})", "配置恢复记录数量无效。"},
        {seventeen, "配置恢复记录数量无效。"},
        {"\xff\xfe", "配置恢复文件不是 UTF-8。"},
    };
    for (const auto& row : rows) {
        test::write_file(journal, row.text);
        auto r = recover_settings_transaction(store, resolver(), clock);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(r.error().message(), row.message);
        // Moved out of the way, a journal nobody can settle does not block later starts, and its
        // content is still there to look at.
        EXPECT_FALSE(std::filesystem::exists(journal));
        expect_before_state();
    }
    auto kept = test::names_in(journal.parent_path());
    // The clock does not move, so all four copies want the same name. The added number keeps a
    // later one from replacing an earlier one.
    EXPECT_EQ(kept, (std::vector<std::string>{"settings.json", "settings.transaction.json.damaged-20250307-090503-042",
                                              "settings.transaction.json.damaged-20250307-090503-042-1",
                                              "settings.transaction.json.damaged-20250307-090503-042-2",
                                              "settings.transaction.json.damaged-20250307-090503-042-3"}));
    // kept[1] is the copy from the first row, still with its own bytes.
    EXPECT_EQ(test::read_file(journal.parent_path() / kept[1]), "{not json");
    EXPECT_TRUE(recover_settings_transaction(store, resolver(), clock));  // the next start goes on

    // A label this build does not know stays in place: a newer build may settle it.
    std::string unknown = R"({"changes":[{"client":"gemini_primary","after":"x"}],"store_digest":"x"})";
    test::write_file(journal, unknown);
    EXPECT_EQ(error_text(recover_settings_transaction(store, resolver(), clock)), "未知连接事务目标。");
    // Unlike the damaged ones, this journal is neither renamed nor rewritten.
    EXPECT_EQ(test::read_file(journal), unknown);
}

TEST(TransactionJournal, JsonForm) {
    // Entries are label, before and after. own_record is not given and therefore does not show up
    // in the JSON below.
    TransactionJournal j{{{"codex_primary", "a\n\"b\"", std::nullopt}, {"proxy", std::nullopt, "{}"}},
                         sha256_hex("store")};
    std::string text = json::to_compact(j).value();
    // An absent file is written as an explicit null, which keeps it apart from an empty file.
    EXPECT_EQ(text, R"({"changes":[{"client":"codex_primary","before":"a\n\"b\"","after":null},)"
                    R"({"client":"proxy","before":null,"after":"{}"}],"store_digest":")" +
                        sha256_hex("store") + R"("})");
    EXPECT_EQ(parse_config_transaction_json(text).value(), j);
    // Whitespace after the object is accepted, while other text after it is refused further down.
    EXPECT_EQ(parse_config_transaction_json(text + " \r\n\t").value(), j);

    // A missing before or after reads like null, and unknown keys are passed over at both levels.
    auto lean = parse_config_transaction_json(R"({"changes":[{"client":"x","extra":[1]}],"store_digest":"d","v":2})");
    ASSERT_TRUE(lean);
    EXPECT_FALSE(lean->changes[0].before);
    EXPECT_FALSE(lean->changes[0].after);

    // In order: an entry without its label, no digest, the same key twice, text after the object,
    // and a number where text or null belongs.
    for (const char* bad : {R"({"changes":[{"before":"x"}],"store_digest":"d"})", R"({"changes":[]})",
                            R"({"changes":[],"store_digest":"d","store_digest":"d"})",
                            R"({"changes":[],"store_digest":"d"} x)", R"({"changes":[{"client":"x","after":1}],"store_digest":"d"})"})
        EXPECT_FALSE(parse_config_transaction_json(bad)) << bad;
}

TEST(TransactionJournal, PathBesideTheStore) {
    // Only the last extension gives way, so a.b.json keeps a.b. The leading dot of .env does not
    // start an extension, and a bare dot at the end is dropped.
    const std::pair<const char*, const char*> rows[] = {
        {"/d/settings.json", "/d/settings.transaction.json"},
        {"/d/mcp/servers.json", "/d/mcp/servers.transaction.json"},
        {"/d/bindings", "/d/bindings.transaction.json"},
        {"/d/.env", "/d/.env.transaction.json"},
        {"/d/a.b.json", "/d/a.b.transaction.json"},
        {"/d/name.", "/d/name.transaction.json"},
    };
    for (const auto& [store, journal] : rows) EXPECT_EQ(transaction_journal_path(store), journal) << store;
}

TEST(ClientFiles, RestoreConfigFileNeverWritesThroughLinks) {
    TempDir dir;
    test::write_file(dir / "real", "real");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    EXPECT_FALSE(restore_config_file(dir / "link", std::string("x")));
    // Deleting through a link is refused as well as writing. Both the link and its target must
    // survive.
    EXPECT_FALSE(restore_config_file(dir / "link", std::nullopt));
    EXPECT_EQ(test::read_file(dir / "real"), "real");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));

    // The folder does not exist yet and is created on the way.
    ASSERT_TRUE(restore_config_file(dir / "new/file.json", std::string("{}")));
    EXPECT_EQ(test::read_file(dir / "new/file.json"), "{}");
    ASSERT_TRUE(restore_config_file(dir / "new/file.json", std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(dir / "new/file.json"));
    // Deleting what is already gone succeeds, so an undo that is run again does not fail on a file
    // it removed earlier.
    EXPECT_TRUE(restore_config_file(dir / "new/file.json", std::nullopt));
}

TEST(ClientFiles, CappedReads) {
    TempDir dir;
    test::write_file(dir / "ten", "0123456789");
    // The cap is inclusive: ten bytes pass with a cap of 10 and are refused with 9.
    EXPECT_EQ(read_regular_file_capped(dir / "ten", 10).value(), std::optional<std::string>("0123456789"));
    // A missing file is a success with an empty result, which lets callers tell it from a failed
    // read.
    EXPECT_FALSE(read_regular_file_capped(dir / "missing", 10).value());
    const char* refused = "资源必须是大小受限的普通文件。";
    EXPECT_EQ(read_regular_file_capped(dir / "ten", 9).error().message(), refused);
    EXPECT_EQ(read_regular_file_capped(dir.path(), 10).error().message(), refused);
    std::filesystem::create_symlink(dir / "ten", dir / "link");
    EXPECT_EQ(read_regular_file_capped(dir / "link", 10).error().message(), refused);
    ASSERT_TRUE(test::make_fifo(dir / "pipe"));
    // Nobody writes to this pipe, so a plain blocking open for reading would hang here.
    EXPECT_EQ(read_regular_file_capped(dir / "pipe", 10).error().message(), refused);
    // Not a folder on the way: an I/O failure, not "missing".
    EXPECT_EQ(read_regular_file_capped(dir / "ten/x", 10).error().code(), ErrorCode::IO);
}

TEST(ClientFiles, ResourcePaths) {
    TempDir dir;
    const auto& root = dir.path();
    // Named files are accepted one by one, and skill-library/installed/ takes any depth below it.
    // Doubled slashes and single dots are tidied away in the result.
    const std::pair<const char*, const char*> accepted[] = {
        {"settings.json", "settings.json"},
        {"mcp/servers.json", "mcp/servers.json"},
        {"prompt-library/prompts.json", "prompt-library/prompts.json"},
        {"project-library/projects.json", "project-library/projects.json"},
        {"skill-library/installed/a/b.md", "skill-library/installed/a/b.md"},
        {"skill-library/installed//a/./b.md", "skill-library/installed/a/b.md"},
    };
    for (const auto& [rel, joined] : accepted) {
        auto r = resolve_resource_path(root, rel);
        ASSERT_TRUE(r) << rel;
        EXPECT_EQ(*r, root / joined);
    }
    // The prefix is 24 characters long, so 1177 more make 1201, one over the limit of 1200.
    std::string too_long = "skill-library/installed/" + std::string(1200 - 24 + 1, 'x');
    // The string with a NUL is given its length, since construction from a plain literal would
    // stop at the NUL and test a harmless path.
    for (std::string rel : {std::string("skill-library/installed/../x"), std::string("skill-library/installed/a\\b"),
                            std::string("skill-library/installed/c:d"), std::string("mcp/other.json"),
                            std::string("/settings.json"), std::string("skill-library/installed/a\0b", 26), too_long}) {
        auto r = resolve_resource_path(root, rel);
        ASSERT_FALSE(r) << rel;
        EXPECT_EQ(r.error().message(), "备份资源路径无效。");
    }
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directories(dir / "skill-library");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "skill-library/installed");
    // The link sits on a folder along the way, not at the end. It is found although nothing called
    // a/b.md exists behind it, and it gets a message of its own because the path text itself is
    // valid.
    auto linked = resolve_resource_path(root, "skill-library/installed/a/b.md");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "资源路径包含符号链接，已停止操作。");
}

// A resolver gives what resolve_resource_path gives, path after path, in a
// tree with plain folders, missing ones and links (whichever folders it keeps).
TEST(ClientFiles, ResourcePathsResolvedInARowAsOneByOne) {
    TempDir dir;
    const auto& root = dir.path();
    std::filesystem::create_directories(dir / "skill-library/installed/a/docs");
    std::filesystem::create_directories(dir / "elsewhere/x");
    // A link in the middle of a path, while the next one stands at the end of a path.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "skill-library/installed/linked");
    std::filesystem::create_symlink(dir / "elsewhere/x", dir / "skill-library/installed/a/file-link");
    std::ofstream(dir / "skill-library/installed/a/plain.md") << "x";
    // Neighbours share folders on purpose, so a resolver that keeps what it learned about one path
    // has a chance to use it for the next. The refused paths in between must not spoil the answers
    // that follow.
    const std::vector<std::string> paths = {
        "skill-library/installed/a/docs/one.md", "skill-library/installed/a/docs/two.md",
        "skill-library/installed/new/deep/one.md", "skill-library/installed/new/deep/two.md",
        "skill-library/installed/new/other.md",   "skill-library/installed/linked/x/one.md",
        "skill-library/installed/a/file-link",    "skill-library/installed/a/plain.md/below",
        "skill-library/installed/a/plain.md",     "settings.json",
        "mcp/servers.json",                       "skill-library/installed/../x",
        "skill-library/installed/a/docs/three.md"};
    for (const ResourceTree tree : {ResourceTree::unchanged, ResourceTree::written}) {
        ResourcePathResolver resolver(root, tree);
        // The second pass asks the same resolver again, so answers drawn from anything it kept are
        // compared too.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& rel : paths) {
                auto one = resolve_resource_path(root, rel);
                auto in_a_row = resolver.resolve(rel);
                ASSERT_EQ(in_a_row.has_value(), one.has_value()) << rel;
                if (one) EXPECT_EQ(*in_a_row, *one) << rel;
                else EXPECT_EQ(in_a_row.error(), one.error()) << rel;
            }
        }
    }
}

// The caller writes the files itself between begin and commit: until commit
// a start rolls them back, after it they stay; abort puts them back at once.
TEST_F(TransactionTest, OpenTransactionIsSettledByWhatTheStoreHolds) {
    // Brings the files to the after state directly, as the caller of an open transaction does. The
    // store is left alone.
    auto write_after = [&] {
        test::write_file(a, "a after");
        test::write_file(b, "b after");
        std::filesystem::remove(c);
    };
    {
        auto open = OpenConfigTransaction::begin(store, changes());
        ASSERT_TRUE(open);
        write_after();
        // A crash here: nothing settled the journal, whose digest no store has.
        ASSERT_TRUE(recover_config_transaction(store, resolver(), clock));
        expect_before_state();
        EXPECT_FALSE(std::filesystem::exists(journal));
        // Recovery has already removed the journal, so aborting afterwards succeeds and changes
        // nothing.
        ASSERT_TRUE(open->abort());  // nothing left to do
    }
    {
        auto open = OpenConfigTransaction::begin(store, changes());
        ASSERT_TRUE(open);
        write_after();
        // Until here the journal fits no store. Commit supplies the content that does, writes it,
        // and removes the journal.
        ASSERT_TRUE(open->commit("new settings"));
        EXPECT_EQ(test::read_file(store), "new settings");
        EXPECT_FALSE(std::filesystem::exists(journal));
        expect_after_state();
    }
    // The commit before this was kept, so the starting state is rebuilt by hand. begin checks the
    // before texts and would refuse the list otherwise.
    test::write_file(store, "old settings");
    test::write_file(a, "a before");
    test::write_file(c, "c before");
    std::filesystem::remove(b);
    {
        auto open = OpenConfigTransaction::begin(store, changes());
        ASSERT_TRUE(open);
        write_after();
        ASSERT_TRUE(open->abort());
        expect_before_state();
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
    {
        // Dropped without commit or abort: rolled back as well.
        auto open = OpenConfigTransaction::begin(store, changes());
        ASSERT_TRUE(open);
        write_after();
    }
    // Checked after the block, because the rollback happens when open is destroyed at its end.
    expect_before_state();
    {
        auto open = OpenConfigTransaction::begin(store, changes());
        ASSERT_TRUE(open);
        // b and c were not touched, but a has a third content, so abort must stop and leave the
        // journal.
        test::write_file(a, "edited by another program");
        auto aborted = open->abort();
        EXPECT_EQ(error_text(aborted), kExternallyEdited);
        EXPECT_TRUE(std::filesystem::exists(journal));
        // The journal is still there and a no longer holds its before text, so no second
        // transaction may begin over it.
        auto second = OpenConfigTransaction::begin(store, changes());
        EXPECT_FALSE(second);
    }
}

TEST_F(TransactionTest, AnOwnRecordGoesBackWithTheFilesFromWhateverItHolds) {
    const std::filesystem::path record = dir / "data/manifest.json";
    test::write_file(record, "records before");
    auto with_record = changes();
    // The last field marks the record as the program's own. Its before and after are the same
    // text, so the contents it takes on in between match neither, and without the mark they would
    // stop the rollback as an outside edit.
    with_record.push_back({"manifest", record, "records before", "records before", true});
    // Adds the one label that the fixture's resolver does not know and passes the rest on.
    auto resolve = [&](std::string_view label) -> Result<std::filesystem::path> {
        if (label == "manifest") return record;
        return resolver()(label);
    };
    // The writers saved the record twice on their way; a crash, then the recovery.
    for (const char* midway : {"record of the first file", "records after"}) {
        SCOPED_TRACE(midway);
        auto open = OpenConfigTransaction::begin(store, with_record);
        ASSERT_TRUE(open);
        test::write_file(record, midway);
        // b and c stay in their before state. The rollback accepts files that were not reached yet
        // and puts back just what differs.
        test::write_file(a, "a after");
        ASSERT_TRUE(recover_config_transaction(store, resolve, clock));
        expect_before_state();
        EXPECT_EQ(test::read_file(record), "records before");
        ASSERT_TRUE(open->abort());
    }
    // Only the record is put back from any state: a client file in a third one still stops the rollback.
    auto open = OpenConfigTransaction::begin(store, with_record);
    ASSERT_TRUE(open);
    test::write_file(record, "records after");
    test::write_file(a, "edited by another program");
    EXPECT_EQ(error_text(recover_config_transaction(store, resolve, clock)), kExternallyEdited);
    // The record could have been restored by itself, but the check on a fails first and nothing is
    // written.
    EXPECT_EQ(test::read_file(record), "records after");
    EXPECT_TRUE(std::filesystem::exists(journal));
    // The journal says which entry is the record; ordinary changes keep their form.
    auto kept = parse_config_transaction_json(test::read_file(journal).value());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->changes.back().own_record, std::optional(true));
    // For an ordinary change the mark is absent, not stored as false.
    EXPECT_FALSE(kept->changes.front().own_record);
}
