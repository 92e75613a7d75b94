// Thread recovery on generated homes and on the home Codex CLI 0.177.3 wrote:
// the catalog and cell planners, the rollout replacement with its checks, the
// lineage sets, the group apply and its way back, the run's report, and the
// journal that settles a group a crash interrupted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "../../core/tests/interrupted_write.hpp"
#include "../../core/tests/step_faults.hpp"
#include "../../core/tests/temp_dir.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate/rollout.hpp"
#include "migrate/thread_recovery.hpp"
#include "migrate_fixtures.hpp"
#include "platform/file.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

constexpr std::string_view kTarget = "morvane-relay";  // longer than "old": positions move
const std::string kId[] = {"0199a1b2-c3d4-7e5f-8a9b-0000000000a1", "0199a1b2-c3d4-7e5f-8a9b-0000000000a2",
                           "0199a1b2-c3d4-7e5f-8a9b-0000000000a3", "0199a1b2-c3d4-7e5f-8a9b-0000000000a4",
                           "0199a1b2-c3d4-7e5f-8a9b-0000000000a5"};

// What the tests write needs no flush to the device (nothing here stages a power cut).
class Unflushed : public ::testing::Test {
    kavex::test::UnflushedFileOps ops_;
    ScopedFileOps scope_{ops_};
};
class ThreadRecovery : public Unflushed {};
class RolloutReplacement : public Unflushed {};

Guard never_paused() {
    return [] { return Status{}; };
}

Result<RecoverReport> recover(const fs::path& home, const Guard& pause = never_paused(), const RecoveryEnv& env = {},
                              std::optional<std::string> model = std::nullopt, std::string target = std::string(kTarget)) {
    return recover_threads(RecoveryRequest{home, std::move(target), std::move(model), pause}, env);
}

// Five threads, one rollout each, on the provider "old", with turns and a
// projection state in the history index.
struct FiveThreads {
    CodexHome home;
    fs::path state, history;
    std::vector<Rollout> rollouts;
    FiveThreads() {
        write_file(home.path() / "config.toml", "model_provider = \"morvane-relay\"\n");
        state = home.state_index();
        history = home.history_index();
        // As Codex keeps them.
        for (const fs::path& db : {state, history}) exec(db, "PRAGMA journal_mode=WAL");
        for (const auto& id : kId) {
            rollouts.push_back(home.rollout("sessions/2026/01/02", id, meta_line(id, "\"old\"")));
            home.thread(state, id, "old", rollouts.back().path);
            home.turn(history, id, rollouts.back(), 1, 3);
        }
    }
    [[nodiscard]] fs::path path() const { return home.path(); }
    // Whether thread i was moved: its head, its index row, its offsets.
    [[nodiscard]] bool moved(std::size_t i) const {
        const bool head = read_file(rollouts[i].path).find(R"("model_provider":"morvane-relay")") != std::string::npos;
        EXPECT_EQ(head, provider_of(state, kId[i]) == kTarget) << kId[i];
        expect_offsets_agree(history, kId[i], rollouts[i].path);
        return head;
    }
};

std::size_t count_code(const RecoverReport& r, std::string_view code) {
    auto it = r.issue_counts.find(std::string(code));
    return it == r.issue_counts.end() ? 0 : it->second;
}

// No side file of a recovery and no journal is left in the home.
void expect_no_leftovers(const fs::path& home) {
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(side_file_owner(e.path().filename().string())) << e.path();
    EXPECT_FALSE(fs::exists(home / kRecoveryJournalName));
}

}  // namespace

// ---- the catalog and the planners

TEST(RecoveryCatalog, ReadsEveryStateIndexAndKeepsAnUnreadableOneOut) {
    CodexHome home;
    const auto a = home.rollout("sessions", kId[0], meta_line(kId[0], "\"old\""));
    const fs::path with_host = home.state_index("state_5.sqlite");
    const fs::path without_host = home.state_index("state_6.sqlite", false);
    const fs::path duplicate = home.state_index("state_7.sqlite", false);
    exec(duplicate, "DROP TABLE threads; CREATE TABLE threads(id TEXT, model_provider TEXT);"
                    "INSERT INTO threads VALUES('x','old'),('x','old')");
    exec(home.state_index("state_8.sqlite"), "DROP TABLE threads; CREATE TABLE threads(id TEXT, rollout_path TEXT)");
    home.thread(with_host, kId[0], "old", a.path);
    home.thread(with_host, kId[1], std::nullopt, "/elsewhere/rollout.jsonl");
    home.thread(without_host, kId[2], "old", home.path() / "sessions/missing.jsonl");
    exec(with_host, "INSERT INTO threads(id, model_provider, host_id) VALUES('remote','old','ssh-1');"
                    "INSERT INTO local_thread_catalog VALUES('" + kId[0] + "','','old')");

    RecoverReport report;
    auto catalog = read_local_thread_catalog(fs::canonical(home.path()), report);
    ASSERT_TRUE(catalog) << catalog.error().message();
    EXPECT_TRUE(catalog->unreadable_index);
    EXPECT_EQ(report.issue_counts, (std::map<std::string, std::uint64_t>{{"UNREADABLE_INDEX", 1}}));
    ASSERT_EQ(catalog->rows.size(), 4u);  // no remote host, nothing of the duplicate index or the one without providers
    EXPECT_EQ(catalog->rows[0].id, kId[0]);
    EXPECT_EQ(catalog->rows[0].keys.size(), 2u);
    EXPECT_EQ(catalog->rows[0].rollout_path, fs::canonical(a.path));
    EXPECT_FALSE(catalog->rows[1].model_provider);
    EXPECT_FALSE(catalog->rows[1].rollout_path);
    EXPECT_EQ(catalog->rows[2].table, "local_thread_catalog");
    EXPECT_EQ(catalog->rows[3].keys.size(), 1u);
    EXPECT_FALSE(catalog->rows[3].rollout_path);
}

TEST(RecoveryCells, ModelAndOffsetPlannersRefuseWhatCannotBeChangedSafely) {
    struct Case {
        std::string columns;  // the threads table's model columns
        bool supported;
    };
    const Case cases[] = {{"model VARCHAR(64), reasoning_effort TEXT", true},
                          {"model INTEGER", false},
                          {"model", false},
                          {"model TEXT, reasoning_effort TEXT NOT NULL DEFAULT 'x'", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        CodexHome home;
        const fs::path state = home.path() / "state_5.sqlite";
        exec(state, "CREATE TABLE threads(id TEXT, model_provider TEXT, " + c.columns + ");"
                    "INSERT INTO threads(id, model_provider) VALUES('t','old')", true);
        RecoverReport report;
        auto catalog = read_local_thread_catalog(fs::canonical(home.path()), report);
        ASSERT_TRUE(catalog);
        auto index = open_index_connection(fs::canonical(home.path()), {fs::canonical(state)});
        ASSERT_TRUE(index);
        for (auto& row : catalog->rows) row.db = fs::canonical(row.db);
        EXPECT_TRUE(plan_model_cells(*index, catalog->rows, std::nullopt)->empty());
        auto planned = plan_model_cells(*index, catalog->rows, std::string("gpt-5.1"));
        EXPECT_EQ(planned.has_value(), c.supported);
        if (!planned) EXPECT_EQ(planned.error(), "UNSUPPORTED_MODEL_SCHEMA");
        else EXPECT_EQ(planned->size(), 1u);  // reasoning_effort is already NULL
    }

    // Offsets: one equal to its translated position gives no cell, NULLs are
    // skipped, an offset without ordinal cannot be placed, and a table
    // without ordinals is accepted only while no position moves.
    CodexHome home;
    const auto r = home.rollout("sessions", kId[0], meta_line(kId[0], "\"old\""));
    const fs::path history = home.history_index();
    home.turn(history, kId[0], r, 1, 3);
    exec(history, "INSERT INTO thread_turns VALUES('" + kId[0] + "','n',NULL,NULL,NULL,NULL)");
    const fs::path home_path = fs::canonical(home.path());
    auto scanned = scan_session_file(fs::canonical(r.path), kTarget);
    ASSERT_TRUE(scanned && *scanned);
    ASSERT_TRUE(plan_route_rewrite(**scanned, kTarget));
    const auto body = scan_body(**scanned);
    ASSERT_TRUE(body);
    auto offsets = [&](const RolloutRewrite& rewrite) {
        auto index = open_index_connection(home_path, {fs::canonical(history)});
        return plan_history_offset_cells(*index, {fs::canonical(history)}, kId[0], *body, rewrite);
    };
    EXPECT_EQ(offsets(**scanned)->size(), 3u);  // the turn's start and end and the projection's next offset
    RolloutRewrite same = **scanned;
    same.new_head = same.old_head;
    EXPECT_TRUE(offsets(same)->empty());
    exec(history, "INSERT INTO thread_turns VALUES('" + kId[0] + "','bad',NULL,5,NULL,NULL)");
    EXPECT_EQ(offsets(**scanned).error(), "INCOMPLETE_ROLLOUT");
    exec(history, "DELETE FROM thread_turns WHERE turn_id='bad';"
                  "CREATE TABLE t2 AS SELECT thread_id, turn_id, rollout_byte_offset FROM thread_turns;"
                  "DROP TABLE thread_turns; ALTER TABLE t2 RENAME TO thread_turns");
    EXPECT_EQ(offsets(**scanned).error(), "UNSUPPORTED_HISTORY_SCHEMA");
    EXPECT_EQ(offsets(same).value().size(), 0u);
}

TEST(RecoveryCells, TheApplyComparesEveryCellBeforeItWrites) {
    CodexHome home;
    const fs::path state = home.path() / "state_5.sqlite";
    exec(state, "CREATE TABLE threads(id TEXT, model_provider TEXT); INSERT INTO threads VALUES('t','old'),('t','old')",
         true);
    const fs::path canonical = fs::canonical(state);
    auto index = open_index_connection(fs::canonical(home.path()), {canonical});
    ASSERT_TRUE(index && begin_index_transaction(*index));
    IndexCellChange change{SqliteValue{std::string("old")}, SqliteValue{std::string("new")}, "d0", "threads",
                           "model_provider", {{"id", SqliteValue{std::string("t")}}}, CellKind::Row};
    expect_refusal(apply_cell_changes(*index, {change}), kIndexChangedSinceScan);
    rollback_index_transaction(*index);
    exec(state, "DELETE FROM threads WHERE rowid=2");
    change.before = SqliteValue{std::string("other")};
    ASSERT_TRUE(begin_index_transaction(*index));
    expect_refusal(apply_cell_changes(*index, {change}), kIndexChangedSinceScan);
    EXPECT_EQ(provider_of(state, "t"), "old");
}

// ---- the rollout replacement

// Written just now, a rollout is read again at each step; last written a day
// ago, its stamp stands for the plan's read, and every step compares stamps,
// which a write that puts the modification time back does not get past.
TEST_F(RolloutReplacement, CopiesByteForByteChecksEachStepAndGoesBackExactly) {
    for (const bool aged : {false, true}) {
        SCOPED_TRACE(aged ? "last written a day ago" : "written just now");
        CodexHome home;
        // No final line feed, an edited later line, and a longer head: one
        // such rollout for each road below, all aged at once.
        const std::string event =
            R"({"ordinal":2,"type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"model_provider_id":"old"}}})";
        std::string last = record_line(3, "end");
        last.pop_back();
        std::vector<fs::path> paths;
        for (const std::string& id : kId) {
            paths.push_back(home.path() / "sessions" / rollout_name(id));
            write_file(paths.back(), meta_line(id, "\"old\"") + record_line(1, "hi") + event + "\n" + last);
        }
        const fs::path& path = paths[0];
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        if (aged) age_rollouts(home.path());
        auto plan = [&](const fs::path& rollout) {
            auto planned = scan_session_file(rollout, kTarget);
            EXPECT_TRUE(planned && *planned && plan_route_rewrite(**planned, kTarget));
            EXPECT_EQ((*planned)->stamp_settled, aged);
            return std::move(**planned);
        };

        auto planned = scan_session_file(path, kTarget);
        ASSERT_TRUE(planned && *planned);
        ASSERT_TRUE(plan_route_rewrite(**planned, kTarget));
        ASSERT_EQ((*planned)->edits.size(), 1u);
        const auto scan = scan_body(**planned);
        ASSERT_TRUE(scan);
        // The plan's read scanned the body as a read of its own does.
        ASSERT_TRUE((*planned)->scan);
        EXPECT_EQ((*planned)->scan->body_sha256, scan->body_sha256);
        EXPECT_EQ((*planned)->scan->ordinal_spans, scan->ordinal_spans);
        EXPECT_EQ((*planned)->stamp_settled, aged);
        const std::string before = read_file(path);

        auto first = stage_rollout_rewrite(**planned, *scan);
        auto second = stage_rollout_rewrite(**planned, *scan);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->by_stamp, aged);
        EXPECT_NE(first->temp_path, second->temp_path);
        // Named for this process: its id and its start, which no later process shares.
        const auto owner = side_file_owner(first->temp_path.filename().string());
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->pid, ::getpid());
        EXPECT_EQ(owner->start, platform::process_start_ticks(::getpid()));
        // A full copy of the conversation: nobody else may read it until it is the rollout.
        EXPECT_EQ(kavex::test::mode_of(first->temp_path), 0600u);
        discard_staged_rollout(*second);
        EXPECT_FALSE(fs::exists(second->temp_path));
        const std::string copy = read_file(first->temp_path);
        EXPECT_TRUE(copy.ends_with(last));
        EXPECT_NE(copy.find(R"("model_provider_id":"morvane-relay")"), std::string::npos);
        // What the journal says of the copy is what it holds.
        EXPECT_EQ(read_rollout_side(first->temp_path).value(), new_side(*first).value());

        ASSERT_TRUE(commit_rollout_rewrite(*first, {}));
        EXPECT_TRUE(verify_committed_rollout(*first));
        EXPECT_EQ(read_file(path), copy);
        EXPECT_EQ(kavex::test::mode_of(path), 0644u);
        ASSERT_TRUE(rollback_rollout_rewrite(*first, {}));
        EXPECT_EQ(read_file(path), before);
        EXPECT_TRUE(rollback_rollout_rewrite(*first, {}));  // not replaced: nothing to do
        discard_staged_rollout(*first);
        // Taken back, the rollout is another file to its stamp: its link and renames changed it.
        EXPECT_FALSE(still_as_planned(**planned));
        expect_no_leftovers(home.path());

        // An edited line another writer changed, and a rollout that grew after staging.
        RolloutRewrite stale = plan(paths[1]);
        stale.edits.begin()->second.first = "something else\n";
        expect_refusal(stage_rollout_rewrite(stale, *stale.scan), kRouteLineChangedBeforeCopy);
        const RolloutRewrite grown = plan(paths[2]);
        auto staged = stage_rollout_rewrite(grown, *grown.scan);
        ASSERT_TRUE(staged);
        std::ofstream(paths[2], std::ios::app | std::ios::binary) << "\n";
        expect_refusal(commit_rollout_rewrite(*staged, {}), kChangedBeforeCommit);
        discard_staged_rollout(*staged);
        expect_no_leftovers(home.path());

        // A byte changed in place, the size and the modification time kept:
        // in the rollout after its copy, before the copy was made, and in the
        // copy after its swap (as a writer that hides its write would).
        const RolloutRewrite unswapped_plan = plan(paths[3]);
        auto unswapped = stage_rollout_rewrite(unswapped_plan, *unswapped_plan.scan);
        ASSERT_TRUE(unswapped);
        change_hiding_the_time(paths[3]);
        EXPECT_FALSE(still_as_planned(unswapped_plan));
        expect_refusal(commit_rollout_rewrite(*unswapped, {}), kChangedBeforeCommit);
        discard_staged_rollout(*unswapped);
        const RolloutRewrite hidden = plan(paths[1]);
        change_hiding_the_time(paths[1]);
        EXPECT_FALSE(still_as_planned(hidden));
        expect_refusal(stage_rollout_rewrite(hidden, *hidden.scan), aged ? kChangedBeforeCopy : kBodyChangedBeforeCopy);
        const RolloutRewrite swapped_plan = plan(paths[4]);
        auto swapped = stage_rollout_rewrite(swapped_plan, *swapped_plan.scan);
        ASSERT_TRUE(swapped && commit_rollout_rewrite(*swapped, {}));
        EXPECT_TRUE(verify_committed_rollout(*swapped));
        change_hiding_the_time(paths[4]);
        EXPECT_FALSE(verify_committed_rollout(*swapped));
        discard_staged_rollout(*swapped);
        expect_no_leftovers(home.path());
    }
}

TEST_F(RolloutReplacement, AnAppendToTheOldFileDuringTheSwapIsSeenAndComesBack) {
    CodexHome home;
    const auto r = home.rollout("sessions", kId[0], meta_line(kId[0], "\"old\""));
    auto planned = scan_session_file(r.path, kTarget);
    ASSERT_TRUE(planned && *planned && plan_route_rewrite(**planned, kTarget));
    auto staged = stage_rollout_rewrite(**planned, *scan_body(**planned));
    ASSERT_TRUE(staged);
    const std::string appended = record_line(4, "written by another program while we swapped");
    // A writer that opened the rollout before the swap appends after it.
    const int writer = ::open(r.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(commit_rollout_rewrite(*staged, {}));
    ASSERT_EQ(::write(writer, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    ::close(writer);
    expect_refusal(verify_committed_rollout(*staged), kChangedBeforeCommit);
    ASSERT_TRUE(rollback_rollout_rewrite(*staged, {}));
    EXPECT_TRUE(read_file(r.path).ends_with(appended));
    EXPECT_NE(read_file(r.path).find(R"("model_provider":"old")"), std::string::npos);
}

// ---- the group journal

// A head is named by the bytes its rewrite leaves, digested once, and the span
// on each side; where the spans are not short texts, by each whole head.
TEST(RecoveryJournalHeads, TheSharedBytesAndSpansNameEachSideAndNothingElse) {
    struct Case {
        std::string old_head, new_head;
        std::optional<std::pair<std::string, std::string>> spans;  // none: no split
    };
    const std::string big(5000, 'x');
    const std::vector<Case> cases = {
        {R"({"model_provider":"old","n":1})" "\n", R"({"model_provider":"morvane-relay","n":1})" "\n",
         std::pair<std::string, std::string>("old", "morvane-relay")},
        {"same\n", "same\n", std::pair<std::string, std::string>("", "")},
        // Spans start at a character: "\xC3\xA9" and "\xC3\xA8" share their first byte.
        {"{\"p\":\"caf\xC3\xA9\"}\n", "{\"p\":\"caf\xC3\xA8\"}\n",
         std::pair<std::string, std::string>("\xC3\xA9", "\xC3\xA8")},
        // The longer text shares all of the shorter one's end.
        {"ab\n", "aab\n", std::pair<std::string, std::string>("", "a")},
        {"{\"a\":\"" + big + "\"}\n", "{\"a\":\"y" + big + "y\"}\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = journal_head(c.old_head, c.new_head);
        ASSERT_EQ(split.has_value(), c.spans.has_value()) << c.new_head;
        if (!split) continue;
        EXPECT_EQ(split->before, c.spans->first);
        EXPECT_EQ(split->after, c.spans->second);
        EXPECT_TRUE(is_journal_head(c.old_head, *split, false)) << c.old_head;
        EXPECT_TRUE(is_journal_head(c.new_head, *split, true)) << c.new_head;
        if (c.old_head != c.new_head) {
            EXPECT_FALSE(is_journal_head(c.old_head, *split, true)) << c.old_head;
            EXPECT_FALSE(is_journal_head(c.new_head, *split, false)) << c.new_head;
        }
        // A byte changed anywhere, or one more, is neither side.
        for (std::size_t at : {std::size_t{0}, c.new_head.size() / 2, c.new_head.size() - 1}) {
            std::string changed = c.new_head;
            changed[at] = changed[at] == '#' ? '%' : '#';
            EXPECT_FALSE(is_journal_head(changed, *split, true)) << changed;
            EXPECT_FALSE(is_journal_head(c.new_head + " ", *split, true));
        }
    }
}

// A journal of either format, prepared or committing, settles a swapped-in
// rollout: back to its original bytes, or forward to the rewrite; one that
// someone changed since stays as they left it and is named.
TEST_F(RolloutReplacement, BothJournalFormatsSettleASwappedRollout) {
    for (const std::uint32_t format : {kRecoveryJournalFirstFormat, kRecoveryJournalFormat}) {
        for (const std::string_view status : {kGroupPrepared, kGroupCommitting}) {
            for (const bool changed_since : {false, true}) {
                SCOPED_TRACE(std::to_string(format) + " " + std::string(status) + (changed_since ? " changed" : ""));
                CodexHome home;
                const fs::path path = home.path() / "sessions" / rollout_name(kId[0]);
                const std::string original = meta_line(kId[0], "\"old\"") + record_line(1, "hi");
                write_file(path, original);
                auto planned = scan_session_file(path, kTarget);
                ASSERT_TRUE(planned && *planned && plan_route_rewrite(**planned, kTarget));
                auto one = stage_rollout_rewrite(**planned, *(*planned)->scan);
                ASSERT_TRUE(one);
                std::vector<StagedRollout> batch;
                batch.push_back(std::move(*one));
                StagedRollout* staged = &batch.front();
                IndexConnection none;
                auto journal = group_journal(home.path(), batch, none, {});
                ASSERT_TRUE(journal);
                ASSERT_EQ(journal->files.size(), 1u);
                EXPECT_EQ(journal->files[0].head.has_value(), true);
                if (format == kRecoveryJournalFirstFormat) {
                    // As the first format wrote it: each head by its whole digest.
                    journal->format_version = format;
                    journal->files[0].head.reset();
                    journal->files[0].before = old_side(*staged);
                    journal->files[0].after = new_side(*staged).value();
                }
                auto text = recovery_journal_text(*journal);
                ASSERT_TRUE(text);
                ASSERT_TRUE(write_recovery_journal(
                    home.path(), status == kGroupCommitting ? committing_journal_text(*text).value() : *text));
                ASSERT_TRUE(commit_rollout_rewrite(*staged, {}));
                const std::string rewritten = read_file(path);
                if (changed_since) write_file(path, rewritten + record_line(2, "written since"));

                std::vector<fs::path> left;
                auto settled = settle_thread_recovery(home.path(), {}, &left);
                ASSERT_TRUE(settled) << settled.error().message();
                if (changed_since) {
                    EXPECT_EQ(left, std::vector<fs::path>{path});
                    EXPECT_EQ(read_file(path), rewritten + record_line(2, "written since"));
                } else if (status == kGroupCommitting) {
                    EXPECT_EQ(*settled, Settled::Completed);
                    EXPECT_EQ(read_file(path), rewritten);
                } else {
                    EXPECT_EQ(*settled, Settled::RolledBack);
                    EXPECT_EQ(read_file(path), original);
                }
                // The original stays beside a rollout changed since, for the start's sweep.
                if (!changed_since) expect_no_leftovers(home.path());
                EXPECT_FALSE(fs::exists(home.path() / kRecoveryJournalName));
            }
        }
    }
}

// The journal is written once a batch; its "committing" text is that text
// with the status changed, exactly what writing the committing journal gives.
TEST(RecoveryJournalHeads, TheCommittingTextIsTheJournalCommitting) {
    RecoveryJournal journal;
    journal.status = std::string(kGroupPrepared);
    journal.files.push_back({"sessions/prepared.jsonl", "a", "b", {1, "x", "y"}, {2, "", "z"},
                             JournalHead{3, 4, "d", "prepared", "\"prepared\""}});
    const auto prepared = recovery_journal_text(journal);
    ASSERT_TRUE(prepared);
    journal.status = std::string(kGroupCommitting);
    EXPECT_EQ(committing_journal_text(*prepared), recovery_journal_text(journal).value());
    EXPECT_EQ(json::parse_text<RecoveryJournal>(committing_journal_text(*prepared).value()).value(), journal);
}

// ---- the run

TEST_F(ThreadRecovery, MovesEveryThreadOfTheHomeCodexWrote) {
    CodexHome home;
    home.copy_fixture();
    write_file(home.path() / "config.toml", "model_provider = \"morvane-relay\"\n");
    auto report = recover(home.path(), never_paused(), {}, std::string("gpt-5.1"));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->scanned_files, 3u);
    EXPECT_EQ(report->threads_recovered, 3u);
    EXPECT_EQ(report->session_files_updated, 3u);
    EXPECT_EQ(report->sqlite_rows_updated, 6u);  // provider and model of each thread
    EXPECT_GT(report->history_offsets_repaired, 0u);
    EXPECT_EQ(report->issue_count, 0u) << json::to_compact(*report).value();
    const fs::path state = home.path() / "state_5.sqlite", history = home.path() / "thread_history_1.sqlite";
    for (auto id : {kFixtureLive, kFixtureArchived, kFixtureOther}) {
        EXPECT_EQ(provider_of(state, id), kTarget);
        EXPECT_EQ(single_text(state, "SELECT model FROM threads WHERE id='" + std::string(id) + "'"), "gpt-5.1");
        const fs::path rollout = single_text(state, "SELECT rollout_path FROM threads WHERE id='" + std::string(id) + "'");
        const std::string bytes = read_file(rollout);
        EXPECT_NE(bytes.find(R"("model_provider":"morvane-relay")"), std::string::npos);
        EXPECT_EQ(bytes.find(R"("model_provider_id":"fake")"), std::string::npos);
        expect_offsets_agree(history, id, rollout);
    }
    expect_no_leftovers(home.path());

    // A second run finds every thread in place.
    auto again = recover(home.path(), never_paused(), {}, std::string("gpt-5.1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unchanged_threads, 3u);
    EXPECT_EQ(again->threads_recovered, 0u);
}

TEST_F(ThreadRecovery, ReportsWhatItLeftAndRefusesBadTargets) {
    {
        CodexHome empty;
        auto report = recover(empty.path());
        ASSERT_TRUE(report);
        EXPECT_EQ(json::to_compact(*report).value(), json::to_compact(RecoverReport{}).value());
    }
    CodexHome home;
    for (int i = 0; i < 60; ++i) write_file(home.path() / "sessions" / ("note-" + std::to_string(i) + ".jsonl"), "{}\n");
    write_file(home.path() / "sessions/rollout-x.jsonl.zst", "zstd");
    const fs::path state = home.state_index();
    home.thread(state, kId[0], "old");  // its rollout is nowhere
    auto report = recover(home.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->scanned_files, 60u);
    EXPECT_EQ(report->files_skipped, 61u);
    EXPECT_EQ(report->issue_count, 62u);
    EXPECT_EQ(count_code(*report, "UNSUPPORTED_FILE"), 60u);
    EXPECT_EQ(count_code(*report, "MISSING_ROLLOUT"), 1u);
    EXPECT_EQ(count_code(*report, "COMPRESSED_ROLLOUT"), 1u);
    EXPECT_EQ(report->issues.size(), 50u);
    for (const auto& issue : report->issues) EXPECT_EQ(issue.item_id.size(), 12u);
    EXPECT_EQ(read_file(home.path() / "sessions/rollout-x.jsonl.zst"), "zstd");

    expect_refusal(recover(home.path(), never_paused(), {}, std::nullopt, std::string(129, 'p')), kRecoveryTargetInvalid);
    expect_refusal(recover(home.path(), never_paused(), {}, std::nullopt, "line\nbreak"), kRecoveryTargetInvalid);
    expect_refusal(recover(home.path(), never_paused(), {}, std::string(" ")), kRecoveryModelInvalid);
    auto lock = acquire_migration_lock(fs::canonical(home.path()));
    ASSERT_TRUE(lock);
    expect_refusal(recover(home.path()), kRecoveryLockBusy);
}

// A compressed rollout is left as it is, and the report says so: it is not a
// missing one (its index row names it), and a thread with a compressed part
// is kept whole.
TEST_F(ThreadRecovery, CompressedRolloutsAreLeftAndReportedAsWhatTheyAre) {
    FiveThreads five;
    // Thread 1 is kept compressed only; thread 2 has a compressed part beside its plain one.
    const fs::path only = five.rollouts[1].path.string() + ".zst";
    fs::rename(five.rollouts[1].path, only);
    exec(five.state, "UPDATE threads SET rollout_path='" + only.string() + "' WHERE id='" + kId[1] + "'");
    const fs::path part = five.path() / "archived_sessions" / (five.rollouts[2].path.filename().string() + ".zst");
    write_file(part, "zstd bytes");
    const std::string plain_part = read_file(five.rollouts[2].path);

    auto report = recover(five.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->scanned_files, 4u);
    EXPECT_EQ(report->threads_recovered, 3u);
    EXPECT_EQ(report->files_skipped, 3u);  // the two compressed files and the plain part beside one
    EXPECT_EQ(count_code(*report, "MISSING_ROLLOUT"), 0u);
    EXPECT_EQ(count_code(*report, "COMPRESSED_ROLLOUT"), 3u);
    std::set<std::string> messages;
    for (const auto& issue : report->issues) messages.insert(issue.message);
    EXPECT_EQ(messages, (std::set<std::string>{
                            "某个会话以压缩格式（.jsonl.zst）保存，迁移不改写压缩会话，已保留该文件及其索引，Codex "
                            "仍按原服务商列出它。",
                            "同组会话含压缩格式（.jsonl.zst）的历史文件，迁移不改写压缩会话，已保留整个关联组。"}));
    EXPECT_EQ(provider_of(five.state, kId[1]), "old");
    EXPECT_EQ(provider_of(five.state, kId[2]), "old");
    EXPECT_EQ(read_file(five.rollouts[2].path), plain_part);
    EXPECT_EQ(read_file(part), "zstd bytes");
    for (std::size_t i : {0u, 3u, 4u}) EXPECT_TRUE(five.moved(i)) << i;
}

TEST_F(ThreadRecovery, AnUnreadableIndexKeepsEveryFileAsItIs) {
    FiveThreads five;
    write_file(five.path() / "state_9.sqlite", "not a database");
    const auto before = home_state(five.path());
    auto report = recover(five.path());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->files_skipped, 5u);
    EXPECT_EQ(count_code(*report, "UNREADABLE_INDEX"), 1u);
    EXPECT_EQ(home_state(five.path()), before);
}

// A writer killed inside a transaction of a rollback-journal index left it
// unreadable to a read-only connection: the run rolls that write back, as
// Codex would at its next start, and then moves the thread.
TEST_F(ThreadRecovery, AnIndexWriteCutOffIsRolledBackBeforeTheRun) {
    CodexHome home;
    write_file(home.path() / "config.toml", "model_provider = \"morvane-relay\"\n");
    const fs::path state = home.state_index();
    const auto r = home.rollout("sessions/2026/01/02", kId[0], meta_line(kId[0], "\"old\""));
    home.thread(state, kId[0], "old", r.path);
    kavex::test::leave_interrupted_write(state, "UPDATE threads SET model_provider = 'half';");
    auto report = recover(home.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(count_code(*report, "UNREADABLE_INDEX"), 0u);
    EXPECT_EQ(report->threads_recovered, 1u);
    EXPECT_EQ(provider_of(state, kId[0]), kTarget);
    EXPECT_FALSE(fs::exists(state.string() + "-journal"));
}

// Group by group (batches of one), a stop keeps every group before it; in
// one batch of the five, a stop inside takes the batch back whole, and the
// next run moves every group.
TEST_F(ThreadRecovery, APauseOrAFailureAtTheThirdOfFiveGroupsKeepsTheBatchesBeforeIt) {
    struct Case {
        std::string name;
        bool between_groups;   // Codex seen starting before the third group, else inside it
        bool edit_config;      // config.toml edited inside the third group instead
        std::string code;
        std::string subject;
        std::size_t batch_groups = 1;
        std::size_t kept = 2;
    };
    const Case cases[] = {
        {"paused between groups", true, false, "OPERATION_PAUSED", "operation"},
        {"paused inside the group", false, false, "OPERATION_PAUSED", kId[2]},
        {"config edited inside the group", false, true, "CONFIG_CHANGED", kId[2]},
        {"paused inside the batch", false, false, "OPERATION_PAUSED", kId[0], 64, 0},
        {"config edited inside the batch", false, true, "CONFIG_CHANGED", kId[0], 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiveThreads five;
        bool running = false;
        int copies = 0, groups_done = 0;
        RecoveryEnv env;
        env.batch_groups = c.batch_groups;
        env.step = [&](std::string_view what) {
            if (what == "remove the group journal" && ++groups_done == 2 && c.between_groups) running = true;
            if (what == "create the rewritten copy" && ++copies == 3 && !c.between_groups) {
                if (c.edit_config) write_file(five.path() / "config.toml", "model_provider = \"other\"\n");
                else running = true;
            }
        };
        const Guard pause = [&]() -> Status {
            if (running) return fail(ErrorCode::CODEX_RUNNING, "codex");
            return {};
        };
        auto report = recover(five.path(), pause, env);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->threads_recovered, c.kept);
        EXPECT_EQ(report->files_skipped, 5u - c.kept);
        EXPECT_EQ(report->issue_count, 1u) << json::to_compact(*report).value();
        ASSERT_EQ(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].code, c.code);
        EXPECT_EQ(report->issues[0].item_id, sha256_hex(c.subject).substr(0, 12));
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five.moved(i), i < c.kept) << i;
        expect_no_leftovers(five.path());
        if (c.kept > 0) continue;
        running = false;
        auto again = recover(five.path(), pause, RecoveryEnv{});
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->threads_recovered, 5u);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(five.moved(i)) << i;
    }
}

TEST_F(ThreadRecovery, AnAppendDuringTheReplacementIsDetectedAndNothingIsLost) {
    const std::string appended = record_line(4, "appended while the group was moved");
    for (const bool aged : {false, true}) {
        SCOPED_TRACE(aged ? "last written a day ago" : "written just now");
        std::array<FiveThreads, 3> homes;
        if (aged) age_rollouts({homes[0].path(), homes[1].path(), homes[2].path()});
        // Into the old file just before the swap: the group goes back, the append with it.
        {
            FiveThreads& five = homes[0];
            RecoveryEnv env;
            env.step = [&](std::string_view what) {
                if (what != "rename the rewritten rollout into place") return;
                std::ofstream(five.rollouts[0].path, std::ios::app | std::ios::binary) << appended;
                env.step = {};
            };
            auto report = recover(five.path(), never_paused(), env);
            ASSERT_TRUE(report);
            EXPECT_EQ(count_code(*report, "CONCURRENT_CHANGE"), 1u);
            EXPECT_EQ(report->threads_recovered, 4u);
            EXPECT_TRUE(read_file(five.rollouts[0].path).ends_with(appended));
            EXPECT_FALSE(five.moved(0));
            expect_no_leftovers(five.path());
        }
        // Into the new file after the swap: going back would lose it, so the
        // group (with the batch it went in) is completed, counted as moved,
        // and the rollout named; the run ends there. In one batch of the
        // five, all move; group by group, the first, the rest left as they are.
        for (const std::size_t batch : {std::size_t{64}, std::size_t{1}}) {
            SCOPED_TRACE("batches of " + std::to_string(batch));
            FiveThreads& five = homes[batch == 1 ? 2 : 1];
            RecoveryEnv env;
            env.batch_groups = batch;
            env.step = [&](std::string_view what) {
                if (what != "write the index cells") return;
                std::ofstream(five.rollouts[0].path, std::ios::app | std::ios::binary) << appended;
                env.step = {};
            };
            auto report = recover(five.path(), never_paused(), env);
            ASSERT_TRUE(report);
            const std::size_t moved = batch == 1 ? 1 : 5;
            EXPECT_EQ(report->threads_recovered, moved);
            EXPECT_EQ(report->session_files_updated, moved);
            EXPECT_EQ(report->files_skipped, 5 - moved);
            EXPECT_EQ(report->issue_count, 1u) << json::to_compact(*report).value();
            ASSERT_EQ(report->issues.size(), 1u);
            const RecoverIssue& said = report->issues[0];
            // A stop that leaves conversations to move is a pause; the end of the run is not.
            EXPECT_EQ(said.code, batch == 1 ? "THREAD_ROLLBACK_INCOMPLETE" : "CONCURRENT_CHANGE");
            const fs::path canonical = fs::canonical(five.rollouts[0].path);
            EXPECT_EQ(said.item_id, sha256_hex(canonical.string()).substr(0, 12));
            EXPECT_EQ(said.message, "会话文件 sessions/2026/01/02/" + canonical.filename().string() +
                                        " 在迁移替换后又被其他程序修改，还原会丢失这些修改，已按修改后的内容保留；"
                                        "同批对话已完整迁移到目标服务商（会话与索引一致）。" +
                                        (batch == 1 ? "已停止后续处理，请退出 Codex 后重新迁移其余对话。"
                                                    : "请退出 Codex 后检查这段对话。"));
            EXPECT_TRUE(read_file(five.rollouts[0].path).ends_with(appended));
            for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five.moved(i), i < moved) << i;
            expect_no_leftovers(five.path());
            // The next run moves the rest, the written rollout as it was left.
            auto again = recover(five.path(), never_paused(), RecoveryEnv{});
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(again->issue_count, 0u) << json::to_compact(*again).value();
            EXPECT_EQ(again->threads_recovered, 5 - moved);
            for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(five.moved(i)) << i;
            EXPECT_TRUE(read_file(five.rollouts[0].path).ends_with(appended));
        }
    }
}

// A writer changes a byte of a rollout in place after the move copied it and
// puts its modification time back: the change time shows it, so the copy made
// from the bytes before is never swapped in over it. The batch goes back, and
// alone each group is read again: the changed one stays as written, the rest move.
TEST_F(ThreadRecovery, AWriteThatPutsTheTimeBackIsSeenAndNothingIsLost) {
    for (const bool aged : {false, true}) {
        SCOPED_TRACE(aged ? "last written a day ago" : "written just now");
        FiveThreads five;
        if (aged) age_rollouts(five.path());
        bool once = false;
        RecoveryEnv env;
        env.step = [&](std::string_view what) {
            if (what == "write the group journal" && !std::exchange(once, true))
                change_hiding_the_time(five.rollouts[2].path);
        };
        const std::string before = read_file(five.rollouts[2].path);
        auto report = recover(five.path(), never_paused(), env);
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_TRUE(once);
        EXPECT_EQ(count_code(*report, "CONCURRENT_CHANGE"), 1u) << json::to_compact(*report).value();
        EXPECT_EQ(report->issue_count, 1u);
        EXPECT_EQ(report->threads_recovered, 4u);
        const std::string after = read_file(five.rollouts[2].path);
        EXPECT_NE(after, before);
        EXPECT_EQ(after.size(), before.size());
        EXPECT_NE(after.rfind("06.001Z"), std::string::npos);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five.moved(i), i != 2) << i;
        expect_no_leftovers(five.path());
    }
}

// A batch flushes the folder its rollouts were renamed into once, after all
// of them; group by group, once a group.
TEST_F(ThreadRecovery, ABatchFlushesEachFolderOnceAfterItsRenames) {
    struct CountingFlushes : kavex::test::UnflushedFileOps {
        std::map<fs::path, int> folders;
        std::error_code sync_dir(const fs::path& dir) override {
            ++folders[dir];
            return {};
        }
    };
    for (const auto& [batch, flushes] : {std::pair<std::size_t, int>{64, 1}, std::pair<std::size_t, int>{1, 5}}) {
        SCOPED_TRACE("batches of " + std::to_string(batch));
        FiveThreads five;
        CountingFlushes counting;
        ScopedFileOps scope(counting);
        RecoveryEnv env;
        env.batch_groups = batch;
        auto report = recover(five.path(), never_paused(), env);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->threads_recovered, 5u);
        EXPECT_EQ(counting.folders[fs::canonical(five.rollouts[0].path).parent_path()], flushes);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(five.moved(i)) << i;
    }
}

// ---- lineage

TEST_F(ThreadRecovery, LinkedThreadsAcrossGroupsStayUnlessNoPositionMoves) {
    // A forked thread (its history base in another thread's rollout), a
    // sub-agent, a self-reference and a cycle inside one group, and a base
    // inside its own group that is re-anchored.
    CodexHome home;
    write_file(home.path() / "config.toml", "");
    const fs::path state = home.state_index();
    const std::string parent = kId[0], fork = kId[1], lone = kId[2];
    const auto p = home.rollout("sessions", parent, meta_line(parent, "\"old\""));
    const std::string base = R"(,"history_base":{"thread_id":")" + ascii_upper(parent) +
                             R"(","end_byte_offset":)" + std::to_string(p.starts[2]) + R"(,"end_ordinal_exclusive":2})";
    home.rollout("sessions", fork, meta_line(fork, "\"old\"", base));
    home.rollout("sessions", lone, meta_line(lone, "\"old\"", R"(,"subagent_history_start_ordinal":3)"));
    for (const auto& id : {parent, fork, lone}) home.thread(state, id, "old");

    auto groups_for = [&](const std::string& target) {
        RecoveryGroups out;
        for (const auto& e : fs::directory_iterator(home.path() / "sessions")) {
            auto r = scan_session_file(e.path(), target);
            EXPECT_TRUE(r && *r && plan_route_rewrite(**r, target));
            out[(*r)->payload_id].push_back(std::move(**r));
        }
        return out;
    };
    // A longer provider moves positions: all three are kept.
    const auto moving = find_lineage_groups(groups_for(std::string(kTarget)));
    EXPECT_EQ(moving.lineage, (std::set<std::string>{parent, fork, lone}));
    EXPECT_TRUE(moving.pass_through.empty());
    // One of the same length ("old" -> "abc") moves none: they pass through.
    const auto same = find_lineage_groups(groups_for("abc"));
    EXPECT_TRUE(same.lineage.empty());
    EXPECT_EQ(same.pass_through, (std::set<std::string>{parent, fork, lone}));

    auto report = recover(home.path(), never_paused(), {}, std::nullopt, "abc");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->threads_recovered, 3u);
    auto kept = recover(home.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(count_code(*kept, "HISTORY_LINEAGE_DEPENDENCY"), 3u);
    EXPECT_EQ(kept->threads_recovered, 0u);
}

TEST_F(ThreadRecovery, HistoryLinksInsideOneGroupAreReanchoredOrRefused) {
    // Two rollouts of one thread id: the second continues the first.
    struct Case {
        std::string name;
        bool self_reference;
        bool cycle;
        std::string code;  // empty: moved
    };
    const Case cases[] = {{"continues the other file", false, false, ""},
                          {"names itself", true, false, "HISTORY_LINEAGE_DEPENDENCY"},
                          {"the two name each other", false, true, "HISTORY_LINEAGE_DEPENDENCY"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodexHome home;
        write_file(home.path() / "config.toml", "");
        const std::string thread = kId[0], first_file = kId[1], second_file = kId[2];
        const auto first = home.rollout("sessions", first_file,
                                        meta_line(thread, "\"old\"",
                                                  c.cycle ? R"(,"history_base":{"thread_id":")" + second_file +
                                                                R"(","end_byte_offset":0,"end_ordinal_exclusive":0})"
                                                          : ""));
        const std::string base_id = c.self_reference ? second_file : first_file;
        const std::string second_head = meta_line(
            thread, "\"old\"",
            R"(,"history_base":{"thread_id":")" + base_id + R"(","end_byte_offset":)" + std::to_string(first.size) +
                R"(,"end_ordinal_exclusive":4})",
            4);
        const fs::path second = home.path() / "sessions" / rollout_name(second_file);
        write_file(second, second_head + record_line(5, "more"));
        auto report = recover(home.path());
        ASSERT_TRUE(report);
        if (c.code.empty()) {
            EXPECT_EQ(report->threads_recovered, 1u) << json::to_compact(*report).value();
            EXPECT_EQ(report->session_files_updated, 2u);
            // The base's end moved by the growth of the first file's head.
            auto head = parse_rollout_line(read_session_head(second).value());
            const auto moved = first.size + std::string(kTarget).size() - 3;
            EXPECT_EQ(json::pointer(*head, "/payload/history_base/end_byte_offset")->as_u64(), moved);
            EXPECT_EQ(read_file(home.path() / "sessions" / rollout_name(first_file)).size(), moved);
        } else {
            EXPECT_EQ(count_code(*report, c.code), 1u) << json::to_compact(*report).value();
            EXPECT_EQ(report->threads_recovered, 0u);
        }
        expect_no_leftovers(home.path());
    }
}
