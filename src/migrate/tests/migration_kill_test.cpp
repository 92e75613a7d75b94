// A child process migrates a Codex home, or restores it, and is killed with
// SIGKILL before its n-th file or index step, for every n: each rollout and
// each index value is then either as before or as after (never torn), and the
// restore brings back every byte that was there before the migration. The
// same for thread recovery: after the next start each group is all old or
// all new, its offsets matching its heads, and the next run finishes the move;
// and for the way back of a move to the site, whose next run takes every
// thread home; for a move to the official account after a move to the site,
// whose retry and way back still take every thread to where it was before
// the first; and for a way back killed while a rollout of its batch was
// written to, whose start settles everything else.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "../../core/tests/step_faults.hpp"
#include "migrate/conversation_transition.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/thread_origins.hpp"
#include "migrate/thread_recovery.hpp"
#include "config_owner.hpp"
#include "migrate_fixtures.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

constexpr std::string_view kK1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e1";
constexpr std::string_view kK2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e2";
constexpr std::string_view kK3 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e0";  // before kK1: the two go as one batch

// Three moving threads with offsets, across two state indexes and one
// history index: the two on the same indexes move as one batch.
void small_home(CodexHome& home) {
    auto a = home.rollout("sessions/2026/01/02", kK1, meta_line(kK1, "\"old\""), {.records = 2});
    auto b = home.rollout("archived_sessions", kK2, meta_line(kK2, std::nullopt), {.crlf = true});
    auto c = home.rollout("sessions/2026/01/03", kK3, meta_line(kK3, "\"old\""), {.records = 2});
    const fs::path s5 = home.state_index("state_5.sqlite"), s6 = home.state_index("state_6.sqlite");
    home.thread(s5, kK1, "old", a.path);
    home.thread(s6, kK2, std::nullopt, b.path);
    home.thread(s5, kK3, "old", c.path);
    const fs::path h = home.history_index();
    home.turn(h, kK1, a, 1, 2);
    home.turn(h, kK2, b, 1, 3);
    home.turn(h, kK3, c, 1, 2);
}

// small_home, as its own home.
struct SmallHome {
    CodexHome home;
    SmallHome() { small_home(home); }
};

// Homes made `kLot` at a time, whose rollouts age together: the wait until
// their change times lie far enough back is paid once a lot, not once a kill.
// Without aging, each is made when asked for.
template <class Home>
class Homes {
public:
    Homes(bool aged, fs::path (*path)(const Home&)) : aged_(aged), path_(path) {}
    std::unique_ptr<Home> next() {
        if (!aged_) return std::make_unique<Home>();
        if (ready_.empty()) {
            std::vector<fs::path> paths;
            for (int i = 0; i < kLot; ++i) {
                ready_.push_back(std::make_unique<Home>());
                paths.push_back(path_(*ready_.back()));
            }
            age_rollouts(paths);
        }
        auto home = std::move(ready_.front());
        ready_.pop_front();
        return home;
    }

private:
    static constexpr int kLot = 40;
    bool aged_;
    fs::path (*path_)(const Home&);
    std::deque<std::unique_ptr<Home>> ready_;
};

MigrationEnv quiet_env() {
    MigrationEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    return env;
}

// The one backup folder's id, or none when the apply died before making one with a journal.
std::optional<std::string> backup_id(const fs::path& home) {
    const fs::path root = home / "provider_migration_backups/morvane";
    if (!fs::exists(root)) return std::nullopt;
    for (const auto& e : fs::directory_iterator(root))
        if (fs::exists(e.path() / "meta.json")) return e.path().filename().string();
    return std::nullopt;
}

bool run_helper(const fs::path& home, const std::string& scenario, int step, const std::string& id = "") {
    std::vector<std::string> args{kavex::test::built(KAVEX_MIGRATE_CRASH_HELPER), home.string(), scenario,
                                  std::to_string(step)};
    if (!id.empty()) args.push_back(id);
    return kavex::test::run_killable_helper(args, scenario + " at step " + std::to_string(step));
}

TEST(MigrationKilled, AtEveryStepEachItemIsWholeAndTheRestoreBringsEverythingBack) {
    for (const std::string scenario : {"apply", "restore"}) {
        bool finished = false;
        int step = 1;
        for (; !finished && step < 80; ++step) {
            SCOPED_TRACE(scenario + " killed at step " + std::to_string(step));
            CodexHome home;
            small_home(home);
            const auto before = home_state(home.path());
            std::optional<std::map<std::string, std::string>> after;
            std::string id;
            if (scenario == "restore") {
                auto run = run_provider_migration(MigrationParams{home.path(), "newer", true, false}, quiet_env());
                ASSERT_TRUE(run && run->backup_id) << (run ? "no backup" : run.error().message());
                id = *run->backup_id;
                after = home_state(home.path());
            }
            finished = run_helper(home.path(), scenario, step, id);

            const auto found = backup_id(home.path());
            if (!found) {
                // Killed before the journal was written: nothing else was either.
                ASSERT_EQ(scenario, "apply");
                EXPECT_EQ(home_state(home.path()), before);
                continue;
            }
            auto journal = load_migration_journal(fs::canonical(home.path()), *found);
            ASSERT_TRUE(journal) << journal.error().message();
            // Every rollout, cell and offset list holds its old or its new value.
            EXPECT_TRUE(verify_migration_state(journal->second.plan, true));
            if (finished && scenario == "apply") {
                EXPECT_EQ(journal->second.status, kStatusCompleted);
                EXPECT_NE(home_state(home.path()), before);
            }
            auto restored = restore_migration_backup(home.path(), *found, quiet_env());
            ASSERT_TRUE(restored) << restored.error().message();
            EXPECT_EQ(home_state(home.path()), before);
            // No copy of a rollout is left behind a finished restore.
            std::size_t temporaries = 0;
            for (const auto& e : fs::recursive_directory_iterator(home.path()))
                temporaries += e.path().filename().string().find(".migration-") != std::string::npos;
            EXPECT_EQ(temporaries, 0u);
        }
        EXPECT_TRUE(finished) << scenario;
        // Each road takes several steps: a count of one means the helper never got far.
        EXPECT_GT(step, 6) << scenario;
    }
}

TEST(RecoveryKilled, AtEveryStepEachGroupIsAllOldOrAllNewAfterTheNextStart) {
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps scope(unflushed);
    const auto nobody = [] { return std::vector<platform::ProcessEntry>{}; };
    for (const bool aged : {false, true}) {
        // Rollouts last written long before: every step compares stamps instead of reading.
        Homes<SmallHome> homes(aged, [](const SmallHome& h) { return h.home.path(); });
        bool finished = false;
        int step = 1;
        for (; !finished && step < 100; ++step) {
            SCOPED_TRACE(std::string(aged ? "aged, " : "") + "recovery killed at step " + std::to_string(step));
            const auto made = homes.next();
            CodexHome& home = made->home;
            const fs::path h = home.path() / "thread_history_1.sqlite";
            const std::pair<std::string_view, std::string> threads[] = {
                {kK1, "state_5.sqlite"}, {kK2, "state_6.sqlite"}, {kK3, "state_5.sqlite"}};
            finished = run_helper(home.path(), "recover", step);
            // A copy of a conversation the kill left is the owner's alone.
            for (const auto& e : fs::recursive_directory_iterator(home.path()))
                if (side_file_owner(e.path().filename().string()) && e.path().extension() == ".tmp") {
                    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                              fs::perms::owner_read | fs::perms::owner_write)
                        << e.path();
                }

            auto settled = settle_thread_recovery_at_start(home.path(), nobody);
            ASSERT_TRUE(settled) << settled.error().message();
            EXPECT_FALSE(fs::exists(home.path() / kRecoveryJournalName));
            // The start removes what the killed run left, journal or not.
            for (const auto& e : fs::recursive_directory_iterator(home.path()))
                EXPECT_FALSE(side_file_owner(e.path().filename().string())) << e.path();
            for (const auto& [id, state] : threads) {
                const fs::path rollout =
                    single_text(home.path() / state, "SELECT rollout_path FROM threads WHERE id='" + std::string(id) + "'");
                const bool head = read_file(rollout).find(R"("model_provider":"morvane-relay")") != std::string::npos;
                EXPECT_EQ(head, provider_of(home.path() / state, id) == "morvane-relay") << id;
                if (finished) {
                    EXPECT_TRUE(head) << id;
                }
                expect_offsets_agree(h, id, rollout);
            }
            // A thread that moved was written down, with where it came from, before it moved.
            auto origins = read_thread_origins(fs::canonical(home.path()));
            ASSERT_TRUE(origins) << origins.error().message();
            const auto recorded = origins_by_thread(*origins);
            for (const auto& [id, state] : threads) {
                if (provider_of(home.path() / state, id) != "morvane-relay") continue;
                const auto entry = recorded.find(std::string(id));
                ASSERT_NE(entry, recorded.end()) << id;
                EXPECT_EQ(entry->second.provider, id == kK2 ? "openai" : "old") << id;
            }
            // The next run moves what is left and leaves nothing of the killed one behind.
            auto again = start_thread_recovery(home.path(), "morvane-relay", std::nullopt, nobody);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(again->issue_count, 0u);
            EXPECT_EQ(again->threads_recovered + again->unchanged_threads, 3u);
            for (const auto& e : fs::recursive_directory_iterator(home.path()))
                EXPECT_FALSE(side_file_owner(e.path().filename().string())) << e.path();
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(step, 10);
    }
}

// Each thread's rows and rollouts as the way back must leave them.
struct ThreadHome {
    std::string_view id;
    std::string state;
    std::string provider;
};
const ThreadHome kHomes[] = {{kK1, "state_5.sqlite", "old"}, {kK2, "state_6.sqlite", "NULL"}, {kK3, "state_5.sqlite", "old"}};

std::map<std::string, std::string> rollout_bytes(const fs::path& home) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.path().extension() == ".jsonl") out[e.path().string()] = read_file(e.path());
    return out;
}

std::string model_of(const fs::path& state, std::string_view id) {
    return single_text(state, "SELECT model FROM threads WHERE id='" + std::string(id) + "'");
}

void expect_no_side_files(const fs::path& home) {
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(side_file_owner(e.path().filename().string())) << e.path();
}

// small_home with every thread moved to the site as the move to the site
// does it, and each rollout's bytes from before.
struct MovedToSite {
    CodexHome home;
    fs::path canonical = fs::canonical(home.path());
    TransitionEnv env;
    std::map<std::string, std::string> own;

    MovedToSite() {
        small_home(home);
        env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
        env.codex_home = [this] { return home.path(); };
        migrate::test::with_config_owner(env);
        own = rollout_bytes(canonical);
        const TransitionContext to_site{canonical, "model_provider = \"morvane-relay\"\n", "morvane-relay", "site-model",
                                        std::nullopt, std::nullopt, false};
        auto moved = move_conversations_to_target(to_site, env);
        EXPECT_TRUE(moved && moved->threads_recovered == 3u) << (moved ? "" : moved.error().message());
    }
};

TEST(MoveBackKilled, AtEveryStepEachGroupIsAllOldOrAllNewAndTheNextWayBackTakesThemHome) {
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps scope(unflushed);
    for (const bool aged : {false, true}) {
        // Rollouts last written long before: every step compares stamps instead of reading.
        Homes<MovedToSite> homes(aged, [](const MovedToSite& m) { return m.home.path(); });
        bool finished = false;
        int step = 1;
        for (; !finished && step < 100; ++step) {
            SCOPED_TRACE(std::string(aged ? "aged, " : "") + "way back killed at step " + std::to_string(step));
            const auto made = homes.next();
            MovedToSite& moved = *made;
            CodexHome& home = moved.home;
            const fs::path& canonical = moved.canonical;
            TransitionEnv& env = moved.env;
            const auto& own = moved.own;

            finished = run_helper(home.path(), "move-back", step);
            auto settled = settle_thread_recovery_at_start(home.path(), env.processes);
            ASSERT_TRUE(settled) << settled.error().message();
            EXPECT_FALSE(fs::exists(canonical / kRecoveryJournalName));
            const fs::path h = canonical / "thread_history_1.sqlite";
            // Each row as it was before the move: kK2's held no provider.
            const std::tuple<std::string_view, std::string, std::string> threads[] = {
                {kK1, "state_5.sqlite", "old"}, {kK2, "state_6.sqlite", "NULL"}, {kK3, "state_5.sqlite", "old"}};
            for (const auto& [id, state, origin] : threads) {
                const fs::path rollout =
                    single_text(canonical / state, "SELECT rollout_path FROM threads WHERE id='" + std::string(id) + "'");
                const std::string provider = provider_of(canonical / state, id);
                EXPECT_TRUE(provider == origin || provider == "morvane-relay") << id << ": " << provider;
                // Home again is byte for byte what it was; still moved, its head says so.
                if (provider == origin) EXPECT_EQ(read_file(rollout), own.at(rollout.string())) << id;
                else EXPECT_NE(read_file(rollout).find(R"("model_provider":"morvane-relay")"), std::string::npos) << id;
                if (finished) {
                    EXPECT_EQ(provider, origin) << id;
                }
                expect_offsets_agree(h, id, rollout);
            }
            // The next way back takes the rest home and leaves nothing of the killed one behind.
            auto again = move_conversations_back(env);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(again->issue_count, 0u);
            for (const auto& [id, state, origin] : threads) EXPECT_EQ(provider_of(canonical / state, id), origin) << id;
            for (const auto& [path, bytes] : own) EXPECT_EQ(read_file(path), bytes) << path;
            EXPECT_FALSE(fs::exists(canonical / kThreadOriginsName));
            for (const auto& e : fs::recursive_directory_iterator(canonical))
                EXPECT_FALSE(side_file_owner(e.path().filename().string())) << e.path();
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(step, 10);
    }
}

TEST(OfficialMoveKilled, AtEveryStepTheRetryAndTheWayBackKeepTheFirstOrigin) {
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps scope(unflushed);
    bool finished = false;
    int step = 1;
    for (; !finished && step < 100; ++step) {
        SCOPED_TRACE("official move killed at step " + std::to_string(step));
        MovedToSite moved;
        CodexHome& home = moved.home;
        const fs::path& canonical = moved.canonical;
        TransitionEnv& env = moved.env;
        const auto& own = moved.own;

        finished = run_helper(home.path(), "recover-official", step);
        auto settled = settle_thread_recovery_at_start(home.path(), env.processes);
        ASSERT_TRUE(settled) << settled.error().message();
        // The retry finishes the move; every thread is on the official provider.
        const TransitionContext official{canonical, "model_provider = \"openai\"\n", "openai", std::nullopt,
                                         read_file(canonical / "config.toml"), std::nullopt, true};
        auto again = move_conversations_to_target(official, env);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->issue_count, 0u);
        for (const ThreadHome& h : kHomes) EXPECT_EQ(provider_of(canonical / h.state, h.id), "openai") << h.id;

        // The way back takes each to where it was before the move to the site,
        // the one that was on "openai" then included: rows, model and bytes.
        auto back = move_conversations_back(env);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->issue_count, 0u);
        for (const ThreadHome& h : kHomes) {
            EXPECT_EQ(provider_of(canonical / h.state, h.id), h.provider) << h.id;
            EXPECT_EQ(model_of(canonical / h.state, h.id), "NULL") << h.id;
        }
        for (const auto& [path, bytes] : own) EXPECT_EQ(read_file(path), bytes) << path;
        EXPECT_FALSE(fs::exists(canonical / kThreadOriginsName));
        expect_no_side_files(canonical);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(step, 10);
}

TEST(MoveBackKilled, ARolloutWrittenToAtTheKillLeavesTheRestOfItsBatchSettled) {
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps scope(unflushed);
    bool finished = false;
    int step = 1;
    std::size_t changed_seen = 0;
    for (; !finished && step < 100; ++step) {
        SCOPED_TRACE("way back killed at step " + std::to_string(step));
        MovedToSite moved;
        CodexHome& home = moved.home;
        const fs::path& canonical = moved.canonical;
        TransitionEnv& env = moved.env;
        const auto& own = moved.own;
        // kK3 goes in one batch with kK1; its rollout is the one written to.
        const fs::path touched =
            single_text(canonical / "state_5.sqlite", "SELECT rollout_path FROM threads WHERE id='" + std::string(kK3) + "'");
        const std::string appended =
            "{\"timestamp\":\"2026-01-02T03:04:07.000Z\",\"ordinal\":3,\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"still here\"}}\n";

        finished = run_helper(home.path(), "move-back-touching", step, touched.string());
        std::vector<fs::path> left_changed;
        auto settled = settle_thread_recovery_at_start(home.path(), env.processes, &left_changed);
        ASSERT_TRUE(settled) << settled.error().message();
        EXPECT_FALSE(fs::exists(canonical / kRecoveryJournalName));
        expect_no_side_files(canonical);
        for (const fs::path& changed : left_changed) EXPECT_EQ(changed, touched);
        changed_seen += left_changed.size();
        // What was written to the rollout is there, whatever the kill interrupted.
        const std::string written = finished ? "" : appended;
        EXPECT_TRUE(read_file(touched).ends_with(written));
        // Every other thread is all old or all new.
        const fs::path h = canonical / "thread_history_1.sqlite";
        for (const ThreadHome& t : {kHomes[0], kHomes[1]}) {
            const fs::path rollout = single_text(canonical / t.state, "SELECT rollout_path FROM threads WHERE id='" +
                                                                           std::string(t.id) + "'");
            const std::string provider = provider_of(canonical / t.state, t.id);
            if (provider == t.provider) EXPECT_EQ(read_file(rollout), own.at(rollout.string())) << t.id;
            else EXPECT_NE(read_file(rollout).find(R"("model_provider":"morvane-relay")"), std::string::npos) << t.id;
            expect_offsets_agree(h, t.id, rollout);
        }

        // The next way back takes every thread home; the one written to keeps what was written.
        auto again = move_conversations_back(env);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->issue_count, 0u);
        for (const ThreadHome& t : kHomes) EXPECT_EQ(provider_of(canonical / t.state, t.id), t.provider) << t.id;
        for (const auto& [path, bytes] : own)
            EXPECT_EQ(read_file(path), path == touched.string() ? bytes + written : bytes) << path;
        expect_offsets_agree(h, kK3, touched);
        expect_no_side_files(canonical);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(step, 10);
    // Some kills fell between the rollout's swap and the journal's removal.
    EXPECT_GT(changed_seen, 0u);
}

// The original of a rollout removed while its group was being taken home
// comes back with the settling of the group, and the next way back takes it home.
TEST(MoveBackKilled, ARolloutRemovedAtTheKillGetsItsOriginalBack) {
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps scope(unflushed);
    bool finished = false;
    int step = 1;
    std::size_t put_back = 0;
    for (; !finished && step < 100; ++step) {
        SCOPED_TRACE("way back killed at step " + std::to_string(step));
        MovedToSite moved;
        const fs::path& canonical = moved.canonical;
        const fs::path removed =
            single_text(canonical / "state_6.sqlite", "SELECT rollout_path FROM threads WHERE id='" + std::string(kK2) + "'");
        finished = run_helper(moved.home.path(), "move-back-removing", step, removed.string());
        // Its original still beside it, in a group the journal names.
        bool original = false;
        if (fs::exists(canonical / kRecoveryJournalName))
            for (const auto& e : fs::directory_iterator(removed.parent_path()))
                original = original || (side_file_owner(e.path().filename().string()) && e.path().extension() == ".bak" &&
                                        e.path().filename().string().starts_with("." + removed.filename().string()));
        auto settled = settle_thread_recovery_at_start(moved.home.path(), moved.env.processes);
        ASSERT_TRUE(settled) << settled.error().message();
        EXPECT_FALSE(fs::exists(canonical / kRecoveryJournalName));
        expect_no_side_files(canonical);
        if (!original) continue;
        ++put_back;
        ASSERT_TRUE(fs::exists(removed));
        auto again = move_conversations_back(moved.env);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->issue_count, 0u);
        for (const ThreadHome& t : kHomes) EXPECT_EQ(provider_of(canonical / t.state, t.id), t.provider) << t.id;
        for (const auto& [path, bytes] : moved.own) EXPECT_EQ(read_file(path), bytes) << path;
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(put_back, 0u);
}

}  // namespace
