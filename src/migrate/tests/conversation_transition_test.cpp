// The conversation transition's own pieces: Codex's files read as Codex reads
// them, the provider its config.toml selects, the global-key refusal, the
// transition lock, and the move with its way back to the old config.toml.
#include <gtest/gtest.h>

#include "migrate/conversation_transition.hpp"
#include "migrate/repair_lock.hpp"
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
        EXPECT_EQ(provider ? *provider : provider.error().message(), c.provider);
    }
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
    EXPECT_FALSE(*read_codex_file(home_path / "config.toml"));
    fs::create_directory(home_path / "config.toml");
    expect_refusal(read_codex_file(home_path / "config.toml"), kCodexFileKind);
    fs::create_symlink("/etc/hostname", home_path / "auth.json");
    expect_refusal(read_codex_file(home_path / "auth.json"), kCodexFileKind);

    auto lock = lock_conversation_transition(home_path);
    ASSERT_TRUE(lock);
    expect_refusal(lock_conversation_transition(home_path), kTransitionLockBusy);
}

TEST(ConversationTransition, TheOldConfigurationComesBackWhenNothingMoved) {
    struct Case {
        std::optional<std::string> before;
        bool moved_something;
    };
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
            write_file(home_path / "sessions/broken.jsonl", "{\"type\":\"session_meta\",\"payload\":1}\n");
        }
        TransitionContext context{home_path, "model_provider = \"openai\"\n", "openai", std::nullopt,
                                  c.before,  std::nullopt,                     true};
        TransitionEnv env;
        env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
        env.codex_home = [&] { return home.path(); };
        auto moved = move_conversations_to_target(context, env);
        if (c.moved_something) {
            ASSERT_TRUE(moved) << moved.error().message();
            EXPECT_EQ(read_file(home_path / "config.toml"), context.new_config);
        } else {
            ASSERT_FALSE(moved);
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
    expect_refusal(restore_transition_config(context), kTransitionConfigTaken);
    EXPECT_EQ(read_file(home_path / "config.toml"), "someone = \"else\"\n");

    // Codex running, or config.toml edited since the check: nothing is written.
    TransitionEnv env;
    env.codex_home = [&] { return home.path(); };
    env.processes = [] { return std::vector<platform::ProcessEntry>{{3, "codex", std::nullopt}}; };
    expect_refusal(move_conversations_to_target(context, env), kTransitionCodexRunning, ErrorCode::CODEX_RUNNING);
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    expect_refusal(move_conversations_to_target(context, env), kTransitionFilesChanged);
    EXPECT_EQ(read_file(home_path / "config.toml"), "someone = \"else\"\n");
    CodexHome elsewhere;
    env.codex_home = [&] { return elsewhere.path(); };
    expect_refusal(move_conversations_to_target(context, env), kTransitionHomeMoved);
}

}  // namespace
