// Moving connected Codex and Claude Code from one relay line to the other
// (temp homes, the fake platform, two fake lines over HTTPS): the preview's
// targets and scope, a scope made stale by a hand edit refused with nothing
// written, the switch itself (files, settings, lines.json, the event), and a
// switch where Claude Code's verification fails: that tool is put back, the
// other moves, and the settings keep naming the previous line. The same
// connected tools answer whether their files still carry the saved binding.
// A switch whose settings cannot be saved changes nothing in memory either.

#include <gtest/gtest.h>

#include "agents/connection_modes.hpp"
#include "agents/line_switch.hpp"
#include "binding_harness.hpp"
#include "fakes/fake_platform.hpp"
#include "lines/lines_store.hpp"
#include "core/paths.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {
namespace {

using namespace bindingtest;

// The key the fixture hands out for the connected tools. It also goes into a refused reply further
// down, to see that an error shown to the user does not repeat it.
constexpr std::string_view kLineKey = "sk-lineswitchkey0123456789abcdefAB";

// Connects tools through the real preview and apply steps, then runs the switch on env_. Work on
// the runtime's tasks is waited for one call at a time, so a test can read files and settings
// right after each step.
class LineSwitch : public SignedInFixture {
protected:
    LineSwitch()
        : SignedInFixture({.root_prefix = "kavex-line-switch-",
                           .access_token = "fake-access-token-switch",
                           .key_name = "切换密钥",
                           .keys = {std::string(kLineKey)}}) {
        env_.binding = clients_env();
    }
    // The runtime stops before env_ goes: its tasks may still use it.
    ~LineSwitch() override { stop(); }

    // Blocks the test's thread until the task is done and hands back its result, so nothing
    // started here is still running when the next line checks the files.
    template <class T>
    T run(async::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    // Leaves one tool connected on the current line, with a saved binding and verified files. The
    // apply gets only the preview's id, so what is written is what that preview held. An ASSERT in
    // here ends this helper, not the test that called it.
    void connect(std::string tool, std::string model) {
        ConfigRequest r;
        r.target_tools = {std::move(tool)};
        r.credential_ref = user_key();
        r.model = std::move(model);
        r.codex_cli_only = true;
        auto preview = run(build_agent_config_preview(*app_, env_.binding, std::move(r)));
        ASSERT_TRUE(preview) << preview.error().display();
        auto applied = run(apply_previewed_agent_config(*app_, env_.binding, preview->preview_id, std::nullopt));
        ASSERT_TRUE(applied) << applied.error().display();
        ASSERT_EQ(applied->targets.at(0).status, "success");
    }
    // Both client files as one text, for a before and after comparison. A missing file reads as
    // empty text, so it compares equal to an empty one.
    std::string files() {
        return file_text(codex_config()).value_or("") + "|" + file_text(claude_settings()).value_or("");
    }

    LineSwitchEnv env_;
};

TEST_F(LineSwitch, PreviewStaleScopeSwitchAndPartialFailure) {
    connect("codex", "gpt-5.1");
    connect("claude", "claude-opus");
    // Subscribed before the switch, so that its event is waiting in the queue when the checks read
    // it.
    auto events = app_->events.subscribe();

    auto preview = run(preview_line_switch(*app_, env_, "backup"));
    ASSERT_TRUE(preview) << preview.error().display();
    EXPECT_EQ(preview->line_id, "backup");
    EXPECT_EQ(preview->relay_base_url, relays_.backup_url());
    EXPECT_EQ(preview->scope_fingerprint.size(), 64u);
    // The order is fixed, Claude Code before Codex. The partial switch at the end relies on it,
    // both for reading its results by index and for which tool meets the queued refusal.
    ASSERT_EQ(preview->targets.size(), 2u);
    EXPECT_EQ(preview->targets[0].agent, "claude") << "kept under claude_code, shown as claude";
    EXPECT_EQ(preview->targets[1].agent, "codex");
    EXPECT_EQ(preview->targets[1].relay_base_url, relays_.main_url());
    EXPECT_EQ(run(preview_line_switch(*app_, env_, "nowhere")).error().message(), "未知线路");

    // A hand edit after the preview: refused, nothing written.
    const std::string codex_text = file_text(codex_config()).value();
    // A comment changes no setting of Codex, yet it is enough to make the previewed scope stale.
    plant_file(codex_config(), codex_text + "# edited by hand\n");
    const std::string before = files();
    auto stale = run(switch_line(*app_, env_, "backup", preview->scope_fingerprint));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "连接的工具、凭据或配置已改变，请重新预览线路切换");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(settings_now().relay_base_url, relays_.main_url());
    // An empty fingerprint does not stand for "no check": it is refused too.
    EXPECT_FALSE(run(switch_line(*app_, env_, "backup", "")));

    // The edit taken back: the same scope again, and the switch goes through.
    plant_file(codex_config(), codex_text);
    // The fingerprint of the first preview is used again. Putting the same text back brings the
    // same scope back, and the refused attempt did not use the preview up.
    auto switched = run(switch_line(*app_, env_, "backup", preview->scope_fingerprint));
    ASSERT_TRUE(switched) << switched.error().display();
    ASSERT_EQ(switched->targets.size(), 2u);
    for (const auto& t : switched->targets)
        EXPECT_EQ(t.status, "success") << t.agent << (t.error ? t.error->display() : "");
    EXPECT_FALSE(switched->default_updated);
    // Codex gets the line's address with /v1 at the end, Claude Code the bare address.
    EXPECT_NE(file_text(codex_config()).value().find(relays_.backup_url() + "/v1"), std::string::npos);
    EXPECT_NE(file_text(claude_settings()).value().find(relays_.backup_url()), std::string::npos);
    auto s = settings_now();
    EXPECT_EQ(s.relay_base_url, relays_.backup_url());
    EXPECT_EQ(s.pinned_line, "backup");
    EXPECT_EQ(s.agents.at("claude_code").applied_binding->relay_base_url, relays_.backup_url());
    // The switch moves the address only; the model chosen at connect time stays in the binding.
    EXPECT_EQ(s.agents.at("codex").applied_binding->model, "gpt-5.1");
    EXPECT_EQ(lines::load_lines_state().value().active, "backup");
    bool heard = false;
    // Drains the queue and skips other kinds of events. Each LineSwitched overwrites the flag, so
    // the last one decides. Its from is empty here, although the settings already pointed at the
    // main address.
    while (auto got = events.try_recv())
        if (auto* e = std::get_if<app::AppEvent>(&*got))
            if (auto* l = std::get_if<app::LineSwitched>(e)) heard = !l->from && l->to == "backup";
    EXPECT_TRUE(heard);

    // Back to main, where Claude Code's verification fails: it is put back on
    // backup, Codex moves, and the settings and lines.json stay on backup.
    // Claude Code goes first and its Messages check takes the queued refusal.
    main_.server().enqueue(fakes::Reply::json(401, "{\"error\":\"bad key " + std::string(kLineKey) + "\"}"));
    // Taken after the first switch, so this text carries the backup address. "Restored" below
    // means back to this, not to the file as first connected.
    const std::string claude_before = file_text(claude_settings()).value();
    auto back = run(preview_line_switch(*app_, env_, "main"));
    ASSERT_TRUE(back);
    auto partial = run(switch_line(*app_, env_, "main", back->scope_fingerprint));
    // One tool failing does not make the call fail. The result is a success, and each target's
    // status says what became of that tool.
    ASSERT_TRUE(partial) << partial.error().display();
    ASSERT_EQ(partial->targets.size(), 2u);
    const auto& claude = partial->targets[0];
    EXPECT_EQ(claude.status, "failed");
    EXPECT_EQ(claude.rollback, "restored");
    ASSERT_TRUE(claude.error);
    EXPECT_EQ(claude.error->code(), ErrorCode::API_KEY_INVALID);
    EXPECT_EQ(claude.error->message().find(kLineKey), std::string::npos);
    EXPECT_EQ(partial->targets[1].status, "success") << (partial->targets[1].error ? partial->targets[1].error->display() : "");
    EXPECT_EQ(file_text(claude_settings()), claude_before);
    // The two tools are now on different lines. Codex keeps its move to main although the default
    // line was not changed.
    EXPECT_NE(file_text(codex_config()).value().find(relays_.main_url() + "/v1"), std::string::npos);
    s = settings_now();
    EXPECT_EQ(s.relay_base_url, relays_.backup_url());
    EXPECT_EQ(s.pinned_line, "backup");
    EXPECT_EQ(lines::load_lines_state().value().active, "backup");
}

TEST_F(LineSwitch, LocalProviderToolsStayAndOddToolsAreRefused) {
    connect("codex", "gpt-5.1");
    // The app comes in as a parameter, not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object and end with it.
    run([](app::App& a) -> async::Task<void> {
        auto s = co_await a.settings.write();
        settings::AgentState local;
        local.connected = true;
        // An otherwise empty binding: the source alone marks the tool as one that follows a local
        // provider.
        local.applied_binding = settings::AppliedBinding{};
        local.applied_binding->credential_ref.source = "local_provider";
        s->agents["opencode"] = local;
    }(*app_));
    auto preview = run(preview_line_switch(*app_, env_, "backup"));
    ASSERT_TRUE(preview) << preview.error().display();
    ASSERT_EQ(preview->targets.size(), 1u) << "the local-provider tool is not moved";
    // The preview for all tools leaves this one out silently, but asking for it by name is an
    // error with its own message.
    EXPECT_EQ(run(switch_tools_to_line(*app_, env_, "opencode", "backup")).error().message(),
              "本地服务商不参与平台线路切换，请在密钥页的本地服务商中切换。");

    run([](app::App& a) -> async::Task<void> {
        auto s = co_await a.settings.write();
        // Still connected, but with no binding to move. One such tool refuses the whole preview,
        // even though Codex could be moved.
        s->agents["opencode"].applied_binding.reset();
    }(*app_));
    EXPECT_EQ(run(preview_line_switch(*app_, env_, "backup")).error().message(), "此工具尚不支持配置。");
    // No entry for this tool was put in the settings, which reads as not connected rather than as
    // unsupported.
    EXPECT_EQ(run(switch_tools_to_line(*app_, env_, "gemini", "backup")).error().message(), "工具尚未连接");
}

TEST_F(LineSwitch, ConnectionStateFollowsTheFilesAndTheSavedBinding) {
    connect("codex", "gpt-5.1");
    connect("claude", "claude-opus");
    ModeEnv mode_env;
    auto inspect = [&](std::string tool) { return run(inspect_tool_connection_state(*app_, mode_env, tool)); };
    const std::string not_saved = "请先保存此工具的连接配置";
    const std::string mismatch = "当前线路或认证信息与已保存记录不一致，请在工具配置中确认";
    auto message = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };
    // The state after both connects, and the base each case starts from. The client files stay as
    // they are through the table, so only the saved record differs between cases.
    const settings::Settings connected = settings_now();
    ASSERT_TRUE(connected.agents.at("claude_code").applied_binding->configuration_fingerprint.starts_with(
        "claude-connection-v1:"));
    // Replaces the whole settings in memory with the connected base and then applies one edit, so
    // the cases do not build on each other and their order does not matter.
    auto with_agents = [&](auto change) {
        run([](app::App& a, settings::Settings base, decltype(change) edit) -> async::Task<void> {
            auto s = co_await a.settings.write();
            *s = std::move(base);
            edit(*s);
        }(*app_, connected, change));
    };

    // Claude Code answers to its shown name and to the name it is saved under.
    for (const char* tool : {"codex", "claude", "claude_code"}) EXPECT_EQ(message(inspect(tool)), "ok") << tool;

    struct Case {
        const char* name;
        const char* tool;
        std::function<void(settings::Settings&)> edit;
        std::string expected;
    };
    // Returns a reference into the settings being edited, so the cases change the stored binding
    // and not a copy.
    auto claude = [](settings::Settings& s) -> settings::AppliedBinding& { return *s.agents.at("claude_code").applied_binding; };
    const std::vector<Case> cases = {
        {"not connected", "codex", [](settings::Settings& s) { s.agents.at("codex").connected = false; }, not_saved},
        {"no binding", "claude", [](settings::Settings& s) { s.agents.at("claude_code").applied_binding.reset(); }, not_saved},
        {"empty fingerprint", "codex",
         [](settings::Settings& s) { s.agents.at("codex").applied_binding->configuration_fingerprint.clear(); }, not_saved},
        {"Codex configured, not verified", "codex",
         [](settings::Settings& s) {
             // For Codex, a binding that was written but not verified counts as saved. The next
             // case makes the same change to Claude Code and gets the opposite answer.
             auto& b = *s.agents.at("codex").applied_binding;
             b.verification = "configured";
             b.verified_at.reset();
         },
         "ok"},
        {"Claude Code configured, not verified", "claude",
         [&](settings::Settings& s) {
             claude(s).verification = "configured";
             claude(s).verified_at.reset();
         },
         not_saved},
        {"Claude Code configured through a local provider", "claude",
         [&](settings::Settings& s) {
             claude(s).verification = "configured";
             claude(s).verified_at.reset();
             // With a local provider as the source, Claude Code is accepted without a
             // verification; the case before differs in this line alone.
             claude(s).credential_ref.source = "local_provider";
         },
         "ok"},
        {"a complete binding of a client without the two files", "gemini",
         [](settings::Settings& s) { s.agents["gemini"] = s.agents.at("codex"); }, mismatch},
        {"an older fingerprint whose files carry the saved key", "claude",
         [&](settings::Settings& s) { claude(s).configuration_fingerprint = std::string(64, 'a'); }, "ok"},
        {"an older fingerprint without a saved key", "claude",
         [&](settings::Settings& s) {
             // A fingerprint without the claude-connection-v1: prefix is treated as an older one.
             // It matches no file, so the "ok" of the case before can only come from the saved key
             // being found in the files.
             claude(s).configuration_fingerprint = std::string(64, 'a');
             // A handle with nothing behind it in the vault: there is no key left to compare with
             // the files, so the answer turns into a mismatch.
             claude(s).vault_handle = "tool-credential-claude-gone";
         },
         mismatch},
    };
    for (const auto& c : cases) {
        with_agents(c.edit);
        EXPECT_EQ(message(inspect(c.tool)), c.expected) << c.name;
    }
    // Back to the unedited base. The last case left a dead handle behind, which would give a
    // mismatch by itself and hide whether the file edit below is noticed.
    with_agents([](settings::Settings&) {});

    // A hand edit of a file the binding covers is drift; nothing is written.
    const std::string claude_text = file_text(claude_settings()).value();
    std::string edited = claude_text;
    // Only the first occurrence is replaced. The address has to be in the file: if find came back
    // empty-handed, replace would throw std::out_of_range.
    edited.replace(edited.find(relays_.main_url()), relays_.main_url().size(), "https://elsewhere.example");
    plant_file(claude_settings(), edited);
    EXPECT_EQ(message(inspect("claude")), mismatch);
    // Looking at the state does not repair it; the user's edit is still there afterwards.
    EXPECT_EQ(file_text(claude_settings()), edited);
}

TEST_F(LineSwitch, ASaveThatFailsLeavesTheSettingsAsOnDisk) {
    // No tool connected: the settings and lines.json are all a switch writes.
    auto preview = run(preview_line_switch(*app_, env_, "backup"));
    ASSERT_TRUE(preview) << preview.error().display();
    ASSERT_TRUE(preview->targets.empty());
    const std::string lines_before = file_text(lines::lines_state_path()).value_or("");
    std::error_code ec;
    fs::remove(settings_path(), ec);
    fs::create_directories(settings_path() / "blocked");  // no file can be put in its place

    // The fingerprint is from before the settings file went away, so the call gets as far as the
    // save and fails there.
    auto failed = run(switch_line(*app_, env_, "backup", preview->scope_fingerprint));
    ASSERT_FALSE(failed);
    EXPECT_EQ(settings_now().relay_base_url, relays_.main_url());
    EXPECT_FALSE(settings_now().pinned_line);
    // The two files move together: with the settings not saved, lines.json must not name the new
    // line either.
    EXPECT_EQ(file_text(lines::lines_state_path()).value_or(""), lines_before);

    fs::remove_all(settings_path(), ec);
    // The same fingerprint passes once the path is free, which shows that the failed attempt left
    // the scope as it was previewed.
    auto switched = run(switch_line(*app_, env_, "backup", preview->scope_fingerprint));
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(settings_now().relay_base_url, relays_.backup_url());
    EXPECT_EQ(lines::load_lines_state().value().active, "backup");
}

}  // namespace
}  // namespace kavex::agents
