// The conversation transition's own pieces: Codex's files read as Codex reads
// them, the provider its config.toml selects, the global-key refusal, the
// transition lock, the move with its way back to the old config.toml, and
// the way back of the threads a move to the site changed.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrate/conversation_transition.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_origins.hpp"
#include "config_owner.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

TEST(ConversationTransition, TheProviderIsReadAsCodexReadsIt) {
    struct Case {
        std::optional<std::string> config;
        std::string provider;  // or the refusal
    };
    // A root model_provider is used when the chosen profile sets none, and a profile's own value
    // is used when the root has none. A profile that is not a table in this file, or is not a
    // string, is refused rather than replaced by "openai". Leading byte order marks are skipped,
    // even two of them.
    const Case cases[] = {
        {std::nullopt, "openai"},
        {"", "openai"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFmodel_provider = \"relay\"\n", "relay"},
        {"model_provider = \"root\"\nprofile = \"work\"\n[profiles.work]\nmodel = \"x\"\n", "root"},
        {"profile = \"work\"\n[profiles.work]\nmodel_provider = \"own\"\n", "own"},
        {"profile = \"other\"\n[profiles.work]\nmodel_provider = \"own\"\n", std::string(kCodexProfileElsewhere)},
        {"profile = 3\n", std::string(kCodexProfileElsewhere)},
        {"model_provider = \"" + std::string(129, 'p') + "\"\n", std::string(kCodexProviderInvalid)},
        {"model_provider = \"\"\n", std::string(kCodexProviderInvalid)},
        {"model_provider = \"a\\tb\"\n", std::string(kCodexProviderInvalid)},
        {"model_provider = 7\n", std::string(kCodexProviderInvalid)},
        {"model_provider = [\n", std::string(kCodexConfigUnparsable)},
        {"model_provider = \"\xFF\"\n", std::string(kCodexConfigEncoding)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.value_or("<none>"));
        auto provider = effective_model_provider(c.config);
        // The provider and the refusal's message share one expected column, so a case that
        // succeeds where it should refuse shows up as a plain text mismatch.
        EXPECT_EQ(provider ? *provider : provider.error().message(), c.provider);
    }
    // True means the login passes. A missing file, a null key and a key of blanks all count as no
    // key; a number in the key's place is refused just as a real key is.
    const std::pair<std::optional<std::string>, bool> logins[] = {
        {std::nullopt, true},
        {R"({"OPENAI_API_KEY":null})", true},
        {R"({"OPENAI_API_KEY":"  "})", true},
        {R"({"OPENAI_API_KEY":"sk-own"})", false},
        {R"({"OPENAI_API_KEY":5})", false},
    };
    for (const auto& [auth, passes] : logins) EXPECT_EQ(refuse_global_api_key_login(auth).has_value(), passes);
    expect_refusal(refuse_global_api_key_login("{"), kCodexLoginUnparsable);
    expect_refusal(refuse_global_api_key_login("[]"), kCodexLoginNotObject);
}

TEST(ConversationTransition, CodexFilesAndTheLockRefuseWhatIsNotAPlainFile) {
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    // The dereference takes the result apart first: a missing file is a successful read that holds
    // no text, not an error.
    EXPECT_FALSE(*read_codex_file(home_path / "config.toml"));
    fs::create_directory(home_path / "config.toml");
    expect_refusal(read_codex_file(home_path / "config.toml"), kCodexFileKind);
    // The link itself is refused, whatever it points at, with the same refusal the directory got.
    fs::create_symlink("/etc/hostname", home_path / "auth.json");
    expect_refusal(read_codex_file(home_path / "auth.json"), kCodexFileKind);

    auto lock = lock_conversation_transition(home_path);
    ASSERT_TRUE(lock);
    // The first lock is still held by the variable above, so a second attempt is refused even from
    // the same process; the lock is not re-entrant.
    expect_refusal(lock_conversation_transition(home_path), kTransitionLockBusy);
}

TEST(ConversationTransition, TheOldConfigurationComesBackWhenNothingMoved) {
    struct Case {
        std::optional<std::string> before;
        bool moved_something;
    };
    // The first two cases have nothing that can move and expect the old state back, which for a
    // missing config.toml means missing again. The third moves one thread, and then the new
    // configuration must stay.
    for (const Case& c : {Case{std::nullopt, false}, Case{"model_provider = \"old\"\n", false},
                          Case{"model_provider = \"old\"\n", true}}) {
        SCOPED_TRACE(c.before.value_or("<no config.toml>"));
        CodexHome home;
        const fs::path home_path = fs::canonical(home.path());
        if (c.before) write_file(home_path / "config.toml", *c.before);
        if (c.moved_something) {
            const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0000000000f1";
            auto r = home.rollout("sessions", id, meta_line(id, "\"old\""));
            home.thread(home.state_index(), id, "old", r.path);
        } else {
            // A session_meta whose payload is a number cannot be recovered, so the run meets a
            // problem and moves no thread. That makes the move fail and undo its write of
            // config.toml.
            write_file(home_path / "sessions/broken.jsonl", "{\"type\":\"session_meta\",\"payload\":1}\n");
        }
        // The context is filled by position. The fifth value is the text config.toml held when it
        // was checked, with nullopt for no file; the closing flag is true for the moves to
        // "openai" in these tests and false for those to the site.
        TransitionContext context{home_path, "model_provider = \"openai\"\n", "openai", std::nullopt,
                                  c.before,  std::nullopt,                     true};
        TransitionEnv env;
        // The process list is replaced by an empty one, so a Codex that really runs on the machine
        // cannot make the move refuse.
        env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
        env.codex_home = [&] { return home.path(); };
        auto moved = move_conversations_to_target(context, migrate::test::with_config_owner(env));
        if (c.moved_something) {
            ASSERT_TRUE(moved) << moved.error().message();
            EXPECT_EQ(read_file(home_path / "config.toml"), context.new_config);
        } else {
            ASSERT_FALSE(moved);
            // The report of what went wrong travels in the error's parameters, since a failed move
            // returns no report of its own.
            EXPECT_TRUE(moved.error().params().contains("migration_report"));
            EXPECT_EQ(fs::exists(home_path / "config.toml"), c.before.has_value());
            if (c.before) {
                EXPECT_EQ(read_file(home_path / "config.toml"), *c.before);
            }
        }
    }

    // A config.toml changed by someone else after the move's write is left alone.
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    write_file(home_path / "config.toml", "someone = \"else\"\n");
    TransitionContext context{home_path, "model_provider = \"openai\"\n", "openai", std::nullopt,
                              std::nullopt, std::nullopt, true};
    TransitionEnv env;
    migrate::test::with_config_owner(env);
    // The put-back replaces config.toml only while it still holds new_config. Here it holds other
    // text, so it refuses; as this context records no earlier file, a put-back that went through
    // would have deleted that text.
    expect_refusal(restore_transition_config(context, env.put_back_config), kTransitionConfigTaken);
    EXPECT_EQ(read_file(home_path / "config.toml"), "someone = \"else\"\n");

    // Codex running, or config.toml edited since the check: nothing is written.
    env.codex_home = [&] { return home.path(); };
    env.processes = [] { return std::vector<platform::ProcessEntry>{{3, "codex", std::nullopt}}; };
    // The running process is reported even though config.toml differs from the context too.
    expect_refusal(move_conversations_to_target(context, env), kTransitionCodexRunning, ErrorCode::CODEX_RUNNING);
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    // The context says there was no config.toml, but one exists now, so the check made earlier no
    // longer describes the files.
    expect_refusal(move_conversations_to_target(context, env), kTransitionFilesChanged);
    EXPECT_EQ(read_file(home_path / "config.toml"), "someone = \"else\"\n");
    // The home is asked for again at the time of the move; when it is no longer the one in the
    // context, the move stops with that refusal although config.toml differs as well.
    CodexHome elsewhere;
    env.codex_home = [&] { return elsewhere.path(); };
    expect_refusal(move_conversations_to_target(context, env), kTransitionHomeMoved);
}

// The provider a rollout's head records ("<none>" without one).
std::string head_provider(const fs::path& rollout) {
    const std::string bytes = read_file(rollout);
    auto head = json::parse_json_value(std::string_view(bytes).substr(0, bytes.find('\n')));
    const json::Value* p = head ? json::pointer(*head, "/payload/model_provider") : nullptr;
    return p && p->is_string() ? std::string(p->as_str()) : "<none>";
}

// The codex_home callback keeps a reference to the fixture, so the returned environment must not
// be used after that CodexHome is gone.
TransitionEnv quiet_transition(const CodexHome& home) {
    TransitionEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    env.codex_home = [&home] { return home.path(); };
    return migrate::test::with_config_owner(env);
}

// Given no owner to record its write of config.toml, the move changes nothing.
TEST(ConversationTransition, WithoutTheOwnersWriteTheMoveChangesNothing) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000b1";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    write_file(home_path / "config.toml", "model_provider = \"fake\"\n");
    auto r1 = home.rollout("sessions/2026/01/01", t1, meta_line(t1, "\"fake\""));
    home.thread(home.state_index(), t1, "fake", r1.path);
    // This snapshot lets the loop below show that a refused move left the home as it was, not just
    // config.toml.
    const auto before = home_state(home_path);
    const TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", "site-model",
                                    "model_provider = \"fake\"\n", std::nullopt, false};
    // Each pass removes one of the two callbacks. A missing put-back must be noticed before the
    // write as well, since afterwards there would be no way to restore the file.
    for (const bool put_back_only : {false, true}) {
        TransitionEnv env = quiet_transition(home);
        if (put_back_only) env.put_back_config = nullptr;
        else env.write_config = nullptr;
        auto moved = move_conversations_to_target(to_site, env);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code(), ErrorCode::INTERNAL);
        EXPECT_EQ(home_state(home_path), before);
        // In the first pass the put-back exists, but config.toml still holds the "fake" line and
        // not new_config; in the second there is no put-back to call. Neither restore may report
        // success.
        EXPECT_EQ(restore_transition_config(to_site, env.put_back_config).has_value(), false);
    }
}

TEST(ConversationTransition, TheWayBackTakesEachMovedThreadHomeAndLeavesTheRest) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000a1", t2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000a2",
                      t3 = "0199a1b2-c3d4-7e5f-8a9b-0000000000a3", t4 = "0199a1b2-c3d4-7e5f-8a9b-0000000000a4",
                      t5 = "0199a1b2-c3d4-7e5f-8a9b-0000000000a5";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    write_file(home_path / "config.toml", "model_provider = \"fake\"\n");
    const fs::path state = home.state_index();
    const fs::path history = home.history_index();
    // Two threads of the user's own provider (one archived, with offsets and
    // CRLF lines), one of another provider, one already on the site.
    auto r1 = home.rollout("sessions/2026/01/02", t1, meta_line(t1, "\"fake\""), {.records = 2});
    auto r2 = home.rollout("sessions/2026/01/02", t2, meta_line(t2, "\"custom\""));
    auto r3 = home.rollout("archived_sessions", t3, meta_line(t3, "\"fake\""), {.crlf = true});
    auto r4 = home.rollout("sessions/2026/01/03", t4, meta_line(t4, "\"morvane\""));
    for (auto [id, provider, r] : {std::tuple{t1, "fake", &r1}, std::tuple{t2, "custom", &r2},
                                   std::tuple{t3, "fake", &r3}, std::tuple{t4, "morvane", &r4}})
        home.thread(state, id, provider, r->path);
    // t1 gets a model and an effort, t2 only a model, and t3 and t4 keep NULL. The way back must
    // therefore tell a stored value from one that was absent.
    exec(state, "UPDATE threads SET model='gpt-5.1', reasoning_effort='high' WHERE id='" + t1 + "';"
                "UPDATE threads SET model='o3' WHERE id='" + t2 + "'");
    home.turn(history, t1, r1, 1, 2);
    home.turn(history, t3, r3, 1, 3);
    // The bytes before any move, keyed by path, are the baseline for the comparisons after the
    // move and after the way back.
    std::map<std::string, std::string> own;
    for (const Rollout* r : {&r1, &r2, &r3, &r4}) own[r->path.string()] = read_file(r->path);

    const TransitionEnv env = quiet_transition(home);
    TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", "site-model",
                              "model_provider = \"fake\"\n", std::nullopt, false};
    auto moved = move_conversations_to_target(to_site, env);
    ASSERT_TRUE(moved) << moved.error().message();
    // t4, there before the move (the user's own provider has the site's id), is not the move's to change.
    EXPECT_EQ(moved->threads_recovered, 3u);
    EXPECT_EQ(moved->unchanged_threads, 1u);
    // The move carries "site-model", yet the row of a thread it does not take keeps its NULL.
    EXPECT_EQ(single_text(state, "SELECT model FROM threads WHERE id='" + t4 + "'"), "NULL");
    EXPECT_EQ(read_file(r4.path), own.at(r4.path.string()));
    for (const auto& id : {t1, t2, t3}) EXPECT_EQ(provider_of(state, id), "morvane") << id;
    auto recorded = read_thread_origins(home_path);
    ASSERT_TRUE(recorded) << recorded.error().message();
    // There is one record for each thread the move changed; t4 has none, which is why the way back
    // later leaves it on the site.
    EXPECT_EQ(recorded->threads.size(), 3u);
    // The record must be readable and writable by its owner alone. The mask drops bits beyond the
    // ordinary permissions before the comparison.
    EXPECT_EQ(fs::status(home_path / kThreadOriginsName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Used on the site: a new conversation there, and t2 continued there
    // with a model the user chose.
    auto r5 = home.rollout("sessions/2026/01/04", t5, meta_line(t5, "\"morvane\""));
    home.thread(state, t5, "morvane", r5.path);
    // The model now differs from the "site-model" the move put there, so the way back must treat
    // it as the user's choice and must not restore "o3".
    exec(state, "UPDATE threads SET model='user-picked' WHERE id='" + t2 + "'");
    // The first added line names the site as provider and has to be rerouted on the way back; the
    // second is an ordinary message that must survive byte for byte.
    const std::string continued = R"({"ordinal":4,"type":"event_msg","payload":{"type":"thread_settings_applied",)"
                                  R"("thread_settings":{"model":"user-picked","model_provider_id":"morvane"}}})"
                                  "\n" + record_line(5, "继续");
    write_file(r2.path, read_file(r2.path) + continued);

    auto summary = summarize_move_back(home_path);
    ASSERT_TRUE(summary) << summary.error().message();
    // Of the five threads, t1 and t3 return to "fake" and t2 to "custom"; t4 and the new t5 are
    // the two that stay.
    EXPECT_EQ(summary->threads, 3u);
    EXPECT_EQ(summary->by_provider, (std::map<std::string, std::uint64_t>{{"custom", 1}, {"fake", 2}}));
    EXPECT_EQ(summary->from, std::vector<std::string>{"morvane"});
    EXPECT_EQ(summary->staying, 2u);

    // Codex running: nothing moves.
    TransitionEnv running = env;
    running.processes = [] { return std::vector<platform::ProcessEntry>{{7, "codex", std::nullopt}}; };
    expect_refusal(move_conversations_back(running), kTransitionCodexRunning, ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(provider_of(state, t1), "morvane");

    // The way back takes only the environment and no context, so the test itself sets config.toml
    // to the user's own provider first.
    write_file(home_path / "config.toml", "model_provider = \"fake\"\n");
    auto back = move_conversations_back(env);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->threads_recovered, 3u);
    EXPECT_EQ(back->issue_count, 0u);
    // t5 was started on the site and has no earlier provider, so it keeps "morvane" along with t4.
    for (auto [id, provider, r] : {std::tuple{t1, "fake", &r1}, std::tuple{t2, "custom", &r2},
                                   std::tuple{t3, "fake", &r3}, std::tuple{t4, "morvane", &r4},
                                   std::tuple{t5, "morvane", &r5}}) {
        EXPECT_EQ(provider_of(state, id), provider) << id;
        EXPECT_EQ(head_provider(r->path), provider) << id;
    }
    // Each moved line has its own bytes back; what t2 said since stays, routed home.
    for (const Rollout* r : {&r1, &r3, &r4}) EXPECT_EQ(read_file(r->path), own.at(r->path.string())) << r->path;
    std::string routed_home = continued;
    // The quoted "morvane" takes 9 bytes and the quoted "custom" takes 8, so one space is added
    // after the closing quote. JSON allows it there, and the line keeps its length, so the lines
    // after it keep their offsets.
    routed_home.replace(routed_home.find(R"("morvane")"), 9, R"("custom" )");
    EXPECT_EQ(read_file(r2.path), own.at(r2.path.string()) + routed_home);
    // In SQLite joining with NULL gives NULL, so this text also shows that both columns were
    // filled again.
    EXPECT_EQ(single_text(state, "SELECT model||'/'||reasoning_effort FROM threads WHERE id='" + t1 + "'"),
              "gpt-5.1/high");
    EXPECT_EQ(single_text(state, "SELECT model FROM threads WHERE id='" + t2 + "'"), "user-picked");
    EXPECT_EQ(single_text(state, "SELECT model FROM threads WHERE id='" + t3 + "'"), "NULL");
    // The turns in the history index point at byte positions in the rollout, which must still
    // match after its lines were rewritten in both directions.
    expect_offsets_agree(history, t1, r1.path);
    expect_offsets_agree(history, t3, r3.path);
    // With every recorded thread home, the record file itself is removed, and a missing record
    // reads as nothing to take back.
    EXPECT_FALSE(fs::exists(home_path / kThreadOriginsName));

    // Nothing is left to take back: a second way back changes nothing.
    const auto now = home_state(home_path);
    auto again = move_conversations_back(env);
    ASSERT_TRUE(again) << again.error().message();
    // The sum covers both counters: a second run neither moves a thread nor counts one as looked
    // at and left.
    EXPECT_EQ(again->threads_recovered + again->unchanged_threads, 0u);
    EXPECT_EQ(home_state(home_path), now);
    EXPECT_EQ(summarize_move_back(home_path)->threads, 0u);
}

std::uint64_t issues_of(const RecoverReport& report, std::string_view code) {
    // A code that never occurred has no entry in the map and counts as zero, so the tests can ask
    // for the absence of an issue without throwing.
    const auto it = report.issue_counts.find(std::string(code));
    return it == report.issue_counts.end() ? 0 : it->second;
}

// A thread whose index names no provider goes back to the one its head
// names (and its row to what it held); one whose head names none either is
// not moved at all; one an older
// record sends nowhere, or whose rollout Codex compressed since, stays on the
// site and is said to; a compressed rollout that never moved is none of the
// way back's business.
TEST(ConversationTransition, NoWayBackReportsHomeAThreadItLeftOnTheSite) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c1", t2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c2",
                      t3 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c3", t4 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c4",
                      t5 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c5";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    const fs::path state = home.state_index();
    auto r1 = home.rollout("sessions", t1, meta_line(t1, "\"fake\""));
    // The head of t2 has an empty provider and so will its index row, which leaves nothing to
    // record as the place to return to.
    auto r2 = home.rollout("sessions", t2, meta_line(t2, "\"\""));
    auto r5 = home.rollout("sessions", t5, meta_line(t5, "\"fake\""));
    const std::string own1 = read_file(r1.path);
    const fs::path packed = home_path / "sessions" / (rollout_name(t4) + ".zst");
    // The content is plain text and not a zstd stream; this rollout is there to be left alone, not
    // read.
    write_file(packed, "zstd bytes");
    for (auto [id, provider, path] : {std::tuple{t1, "", r1.path}, std::tuple{t2, "", r2.path},
                                      std::tuple{t4, "fake", packed}, std::tuple{t5, "fake", r5.path}})
        home.thread(state, id, provider, path);

    const TransitionEnv env = quiet_transition(home);
    TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", std::nullopt,
                              std::nullopt, std::nullopt, false};
    auto moved = move_conversations_to_target(to_site, env);
    ASSERT_TRUE(moved) << moved.error().message();
    // t1 and t5 move. t2 is left because its origin is unknown, and t4 because its rollout is
    // compressed.
    EXPECT_EQ(moved->threads_recovered, 2u);
    EXPECT_EQ(issues_of(*moved, kOriginUnknown), 1u);
    EXPECT_EQ(provider_of(state, t2), "");
    EXPECT_EQ(head_provider(r2.path), "");
    const auto recorded = origins_by_thread(read_thread_origins(home_path).value());
    // The index row for t1 was empty, so the recorded provider comes from the head of its rollout.
    EXPECT_EQ(recorded.at(t1).provider, "fake");
    EXPECT_FALSE(recorded.contains(t2));

    // An older release recorded "" for t3; Codex compressed t5's rollout since.
    auto r3 = home.rollout("sessions", t3, meta_line(t3, "\"morvane\""));
    home.thread(state, t3, "morvane", r3.path);
    ThreadOrigins older = read_thread_origins(home_path).value();
    // The empty second field is the provider to go back to, so this record names a thread without
    // giving it a destination.
    older.threads.push_back({t3, "", "morvane", std::nullopt, std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(write_thread_origins(home_path, older));
    const fs::path r5_packed = r5.path.string() + ".zst";
    // Renaming is enough to make the rollout count as compressed. The index row is changed to the
    // new path below, so that the thread is still found there.
    fs::rename(r5.path, r5_packed);
    exec(state, "UPDATE threads SET rollout_path='" + r5_packed.string() + "' WHERE id='" + t5 + "'");

    auto summary = summarize_move_back(home_path);
    ASSERT_TRUE(summary) << summary.error().message();
    // The summary counts recorded threads, including the two that cannot go: t1 and t5 under
    // "fake", t3 under the empty provider. t4 was never recorded and is not counted.
    EXPECT_EQ(summary->threads, 3u);
    EXPECT_EQ(summary->by_provider, (std::map<std::string, std::uint64_t>{{"", 1}, {"fake", 2}}));
    auto back = move_conversations_back(env);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->threads_recovered, 1u);
    // The row goes back to the empty value it held, not to the "fake" that was taken from the
    // head.
    EXPECT_EQ(provider_of(state, t1), "");
    EXPECT_EQ(read_file(r1.path), own1);
    // The two skipped files belong to t3 and t5, with one issue for each. The compressed rollout
    // of t4 adds neither a skip nor an issue.
    EXPECT_EQ(back->files_skipped, 2u);
    EXPECT_EQ(issues_of(*back, kOriginUnknown), 1u);
    EXPECT_EQ(issues_of(*back, kCompressedRollout), 1u);
    EXPECT_EQ(back->issue_count, 2u);
    // Each message has to tell the user that the conversation is still under the site's provider.
    for (const RecoverIssue& issue : back->issues) EXPECT_NE(issue.message.find("本站服务商"), std::string::npos) << issue.message;
    EXPECT_EQ(provider_of(state, t3), "morvane");
    // What stayed is still recorded, for a way back once it can go.
    const auto kept = origins_by_thread(read_thread_origins(home_path).value());
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.contains(t3) && kept.contains(t5));
}

TEST(ConversationTransition, AThreadMovedTwiceGoesBackToWhereItWasBeforeTheFirstMove) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000b1";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    const fs::path state = home.state_index();
    // Longer than the first site's: that move pads, the second replaces what it wrote.
    auto r1 = home.rollout("sessions", t1, meta_line(t1, "\"fake-of-my-own\""));
    home.thread(state, t1, "fake-of-my-own", r1.path);
    const std::string own = read_file(r1.path);
    const TransitionEnv env = quiet_transition(home);
    for (std::string_view site : {"morvane", "morvane-next"}) {
        const std::string config = "model_provider = \"" + std::string(site) + "\"\n";
        // The expected text is read afresh in each pass: there is no config.toml before the first
        // move, and the second finds the one the first wrote. A fixed value would make one of the
        // two passes refuse.
        TransitionContext to_site{home_path, config, std::string(site), "site-model",
                                  read_codex_file(home_path / "config.toml").value(), std::nullopt, false};
        ASSERT_TRUE(move_conversations_to_target(to_site, env));
    }
    // The second move updates the existing record instead of adding one: the provider stays the
    // original, and only moved_to follows the latest move.
    ASSERT_EQ(read_thread_origins(home_path)->threads.size(), 1u);
    EXPECT_EQ(read_thread_origins(home_path)->threads[0].provider, "fake-of-my-own");
    EXPECT_EQ(read_thread_origins(home_path)->threads[0].moved_to, "morvane-next");
    ASSERT_TRUE(move_conversations_back(env));
    EXPECT_EQ(provider_of(state, t1), "fake-of-my-own");
    EXPECT_EQ(read_file(r1.path), own);

    // A record that cannot be read is kept aside by the next move, not lost.
    write_file(home_path / kThreadOriginsName, "{not json");
    // Both the summary and the way back refuse a damaged record. Treating it as empty would report
    // that there is nothing to take back.
    expect_refusal(summarize_move_back(home_path), kThreadOriginsUnreadable);
    expect_refusal(move_conversations_back(env), kThreadOriginsUnreadable);
    TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", std::nullopt,
                              read_codex_file(home_path / "config.toml").value(), std::nullopt, false};
    ASSERT_TRUE(move_conversations_to_target(to_site, env));
    bool kept = false;
    // Only the start of the set-aside file's name is fixed, so the directory is searched for it.
    // Its content must be the damaged text unchanged.
    for (const auto& e : fs::directory_iterator(home_path))
        if (e.path().filename().string().starts_with(std::string(kThreadOriginsName) + ".damaged-"))
            kept = read_file(e.path()) == "{not json";
    EXPECT_TRUE(kept);
    // The move also starts a new, readable record, which holds just the thread it moved.
    EXPECT_EQ(read_thread_origins(home_path)->threads.size(), 1u);
}

}  // namespace

namespace {

// The line of a turn's settings that names a provider, as Codex writes one.
std::string settings_line(std::uint64_t ordinal, std::string_view provider) {
    // The provider is inserted without escaping, so it must be plain text that needs none in JSON.
    // The closing braces end thread_settings, payload and the line's object in turn.
    return R"({"ordinal":)" + std::to_string(ordinal) +
           R"(,"type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"model":"m","model_provider_id":")" +
           std::string(provider) + "\"}}}\n";
}

// Moved to the site, then (switched to the official account) moved again in
// the official direction: the way back is still offered, and takes each
// thread to where it was before the first move, byte for byte.
TEST(ConversationTransition, AMoveToTheSiteThenToTheOfficialAccountKeepsTheWayHome) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000d1", t2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000d2";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    const fs::path state = home.state_index();
    const fs::path history = home.history_index();
    auto r1 = home.rollout("sessions/2026/02/01", t1, meta_line(t1, "\"fake\""), {.records = 2});
    // With two records after the head, ordinal 3 is the next one. The rollout now names its
    // provider in two places, the head and this line, and both must be changed and restored.
    write_file(r1.path, read_file(r1.path) + settings_line(3, "fake"));
    auto r2 = home.rollout("sessions/2026/02/01", t2, meta_line(t2, "\"fake\""));
    for (auto [id, r] : {std::pair{t1, &r1}, std::pair{t2, &r2}}) home.thread(state, id, "fake", r->path);
    exec(state, "UPDATE threads SET model='gpt-5.1' WHERE id='" + t1 + "'");
    home.turn(history, t1, r1, 1, 2);
    const std::map<std::string, std::string> own{{t1, read_file(r1.path)}, {t2, read_file(r2.path)}};
    write_file(home_path / "config.toml", "model_provider = \"fake\"\n");

    const TransitionEnv env = quiet_transition(home);
    TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", "site-model",
                              "model_provider = \"fake\"\n", std::nullopt, false};
    auto moved = move_conversations_to_target(to_site, env);
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_EQ(moved->threads_recovered, 2u);
    // The expected config.toml is the text the first move wrote, as this move starts from the site
    // and not from the user's own setup.
    TransitionContext to_official{home_path, "model_provider = \"openai\"\n", "openai", std::nullopt,
                                  "model_provider = \"morvane\"\n", std::nullopt, true};
    auto official = move_conversations_to_target(to_official, env);
    ASSERT_TRUE(official) << official.error().message();
    ASSERT_EQ(official->threads_recovered, 2u);
    for (const auto& id : {t1, t2}) EXPECT_EQ(provider_of(state, id), "openai") << id;

    auto summary = summarize_move_back(home_path);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->threads, 2u);
    // The origin stays "fake" through both moves, while the place the threads leave is the last
    // one, "openai".
    EXPECT_EQ(summary->by_provider, (std::map<std::string, std::uint64_t>{{"fake", 2}}));
    EXPECT_EQ(summary->from, std::vector<std::string>{"openai"});

    auto back = move_conversations_back(env);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->threads_recovered, 2u);
    EXPECT_EQ(back->issue_count, 0u);
    for (auto [id, r] : {std::pair{t1, &r1}, std::pair{t2, &r2}}) {
        EXPECT_EQ(provider_of(state, id), "fake") << id;
        EXPECT_EQ(read_file(r->path), own.at(id)) << id;
    }
    // The first move set a model and the second carried none; the way back still has to find the
    // value from before both.
    EXPECT_EQ(single_text(state, "SELECT model FROM threads WHERE id='" + t1 + "'"), "gpt-5.1");
    expect_offsets_agree(history, t1, r1.path);
    EXPECT_FALSE(fs::exists(home_path / kThreadOriginsName));
}

// A thread an earlier move put on the site with a line it left as it was (as
// the legacy repair leaves every line but the head): a move to the site
// changes that line too, and the way back gives it its own bytes back.
TEST(ConversationTransition, AMoveOfAThreadAlreadyMovedThereRecordsTheLinesItChanges) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e1";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    const fs::path state = home.state_index();
    const fs::path history = home.history_index();
    auto r1 = home.rollout("sessions", t1, meta_line(t1, "\"openai\""), {.records = 2});
    write_file(r1.path, read_file(r1.path) + settings_line(3, "openai"));
    home.thread(state, t1, "openai", r1.path);
    home.turn(history, t1, r1, 1, 2);
    const std::string own = read_file(r1.path);
    // What the earlier move did: the head alone, as its record says.
    std::string head = own.substr(0, own.find('\n') + 1);
    const std::string moved_head = meta_line(t1, "\"morvane\"");
    // The settings line still names "openai" after this. The turn was written to the history index
    // beforehand, so its offsets describe the original bytes.
    write_file(r1.path, moved_head + own.substr(head.size()));
    exec(state, "UPDATE threads SET model_provider='morvane' WHERE id='" + t1 + "'");
    ThreadOrigin earlier{t1, "openai", "morvane", std::nullopt, std::nullopt, std::nullopt, {}};
    MovedRollout file{r1.path.filename().string(), 4, {}};
    file.moved = pack_moved_lines({moved_value(0, head, moved_head, "model_provider").value()});
    earlier.files.push_back(file);
    ASSERT_TRUE(write_thread_origins(home_path, ThreadOrigins{kThreadOriginsFormat, {earlier}}));

    const TransitionEnv env = quiet_transition(home);
    TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", std::nullopt,
                              std::nullopt, std::nullopt, false};
    auto moved = move_conversations_to_target(to_site, env);
    ASSERT_TRUE(moved) << moved.error().message();
    // The head and the index row already name the site, yet the thread counts as moved because its
    // settings line does not.
    ASSERT_EQ(moved->threads_recovered, 1u);
    EXPECT_EQ(read_file(r1.path).find("\"model_provider_id\":\"openai\""), std::string::npos);

    auto back = move_conversations_back(env);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->threads_recovered, 1u);
    EXPECT_EQ(back->issue_count, 0u);
    // Getting the exact bytes back needs both parts of the record: the head from the earlier move
    // and the settings line from this one. Had the later move replaced the earlier entry, the head
    // would have stayed on the site.
    EXPECT_EQ(read_file(r1.path), own);
    EXPECT_EQ(provider_of(state, t1), "openai");
    expect_offsets_agree(history, t1, r1.path);
}

// A record of lines the rollout does not have is no way back: the thread
// stays where it is, the record stays, and the report says so.
TEST(ConversationTransition, ARecordThatDoesNotFitItsRolloutIsReportedAndKept) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e2", t2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e3";
    CodexHome home;
    const fs::path home_path = fs::canonical(home.path());
    const fs::path state = home.state_index();
    auto r1 = home.rollout("sessions", t1, meta_line(t1, "\"fake\""));
    auto r2 = home.rollout("sessions", t2, meta_line(t2, "\"fake\""));
    for (auto [id, r] : {std::pair{t1, &r1}, std::pair{t2, &r2}}) home.thread(state, id, "fake", r->path);
    const std::string own2 = read_file(r2.path);
    const TransitionEnv env = quiet_transition(home);
    TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", std::nullopt,
                              std::nullopt, std::nullopt, false};
    ASSERT_TRUE(move_conversations_to_target(to_site, env));

    for (const std::vector<std::uint64_t>& lines : {std::vector<std::uint64_t>{999999}, std::vector<std::uint64_t>{0, 1}}) {
        SCOPED_TRACE(lines.size() == 1 ? "a line beyond the rollout" : "a line that names no provider");
        ThreadOrigins recorded = read_thread_origins(home_path).value();
        // Only the record of t1 is spoiled, so t2 shows that one bad record does not hold up the
        // other threads.
        for (ThreadOrigin& o : recorded.threads)
            if (o.thread == t1)
                for (MovedValue& value : o.files.at(0).moved) value.lines = lines;
        ASSERT_TRUE(write_thread_origins(home_path, recorded));
        const std::string moved1 = read_file(r1.path);

        auto back = move_conversations_back(env);
        ASSERT_TRUE(back) << back.error().message();
        // t2 goes home in the first pass and its record is gone by the second, so the count is 1
        // and then 0.
        EXPECT_EQ(back->threads_recovered, lines.size() == 1 ? 1u : 0u);
        EXPECT_EQ(back->issue_counts.at(std::string(kMalformedSession)), back->issue_count);
        EXPECT_TRUE(std::any_of(back->issues.begin(), back->issues.end(),
                                [](const RecoverIssue& i) { return i.message == kMovedRecordMismatch; }));
        // The rollout must match its moved state exactly: no line may be restored before the
        // mismatch is found.
        EXPECT_EQ(read_file(r1.path), moved1);
        EXPECT_EQ(provider_of(state, t1), "morvane");
        EXPECT_EQ(read_file(r2.path), own2);
        EXPECT_EQ(provider_of(state, t2), "fake");
        // The record is kept even though it does not fit, as it is the only note of where t1 came
        // from. The second pass reads it again and puts its own line numbers in.
        EXPECT_EQ(origins_by_thread(read_thread_origins(home_path).value()).count(t1), 1u);
    }
}

// An index another program holds in a transaction of its own (Codex's WAL
// index held by a writer; an index in rollback-journal mode held whole, so
// that not even a read goes through): the move back's plan refuses, saying
// which and what to do, with nothing changed; a run that meets it anyway
// leaves its conversations and says the index is busy, not unreadable; let go,
// every conversation goes back.
TEST(ConversationTransition, AHeldIndexIsRefusedByTheMoveBacksPlanAndToldAsBusy) {
    const std::string t1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e1", t2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000e2";
    // An exclusive transaction differs between the two modes: in WAL mode other connections can
    // still read and only writing is blocked, while in rollback-journal mode reading is blocked
    // too. Both have to end in the same refusal.
    for (const char* journal : {"wal", "delete"}) {
        SCOPED_TRACE(journal);
        CodexHome home;
        const fs::path home_path = fs::canonical(home.path());
        const fs::path state = home.state_index();
        exec(state, std::string("PRAGMA journal_mode=") + journal);
        for (const std::string& id : {t1, t2}) home.thread(state, id, "fake", home.rollout("sessions", id, meta_line(id, "\"fake\"")).path);
        write_file(home_path / "config.toml", "model_provider = \"fake\"\n");
        TransitionEnv env = quiet_transition(home);
        // The wait for a held index is cut to 20 milliseconds, so the blocked calls below give up
        // quickly.
        env.recovery.index_wait_ms = 20;
        TransitionContext to_site{home_path, "model_provider = \"morvane\"\n", "morvane", std::nullopt,
                                  read_file(home_path / "config.toml"), std::nullopt, false};
        ASSERT_TRUE(move_conversations_to_target(to_site, env));
        const auto moved = home_state(home_path);
        const std::string origins = read_file(home_path / kThreadOriginsName);

        std::optional<sqlite::Database> holder = open_db(state);
        // This is a separate connection, so to the code under test it looks like another program
        // holding the index.
        ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
        auto refused = plan_move_back(env);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason(), "busy");
        EXPECT_EQ(refused.error().message(),
                  "Codex 的会话索引 state_5.sqlite 正被其他程序占用，未做修改：现在移回会把其中的对话留在本站服务商下。"
                  "请关闭占用它的程序（如仍在运行的 Codex，或打开了它的数据库工具）后重试。");
        // The run itself, past the plan: the index is said to be busy.
        RecoveryRequest request{home_path, {}, std::nullopt, [] { return Status{}; }};
        request.move_back = true;
        auto run = recover_threads(request, env.recovery);
        // A busy index does not make the run fail: it returns a report with no thread moved and
        // the cause listed as an issue.
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_EQ(run->threads_recovered, 0u);
        EXPECT_GT(issues_of(*run, kIndexBusyCode), 0u);
        EXPECT_EQ(issues_of(*run, kUnreadableIndex), 0u);
        for (const RecoverIssue& issue : run->issues) EXPECT_EQ(issue.message.find("无法读取"), std::string::npos) << issue.message;
        // The transaction is ended and its connection closed before the home is compared, so the
        // way back below can write to the index.
        ASSERT_TRUE(holder->exec("ROLLBACK"));
        holder.reset();
        EXPECT_EQ(home_state(home_path), moved);
        // The record must survive the blocked run unchanged, since the way back that follows
        // depends on it to find both threads' origins.
        EXPECT_EQ(read_file(home_path / kThreadOriginsName), origins);

        auto back = move_conversations_back(env);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->threads_recovered, 2u);
        for (const std::string& id : {t1, t2}) EXPECT_EQ(provider_of(state, id), "fake") << id;
    }
}

}  // namespace
