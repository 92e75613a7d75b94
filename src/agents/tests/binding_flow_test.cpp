// Binding Codex and Claude Code against the fake platform and two fake relay
// lines (https names pinned to loopback): preview, apply with live checks,
// the files on disk, drift after a hand edit, disconnect back to the original
// bytes, the refusals of stale previews, a failed verification put back, the
// candidate lines of configure, and no key text in anything the user sees.

#include <gtest/gtest.h>

#include <algorithm>

#include "account/credential_checks.hpp"
#include "agents/agent_ops.hpp"
#include "auth/session.hpp"
#include "agents/configure.hpp"
#include "agents/tool_config.hpp"
#include "binding/tool_files.hpp"
#include "binding_harness.hpp"
#include "clients/manifest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/transaction.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "fakes/fake_platform.hpp"

namespace kavex::agents {
namespace {

using namespace bindingtest;

// Neither key contains the other, so a search for one cannot hit on the other. The tests apply the
// second over the first to see that the replaced key is gone.
constexpr std::string_view kBindKey = "sk-bindingkey0123456789abcdefABCD";
constexpr std::string_view kOtherKey = "sk-otherbindkey9876543210zyxwvuTS";

// Holds what a rewrite could easily lose: a leading comment, a comment behind a value, a blank
// line and a table of the user's own. The disconnect tests compare it byte for byte.
const std::string kCodexConfig =
    "# my own Codex settings\n"
    "model = \"o3\"  # the model I like\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[projects.\"/work/app\"]\n"
    "trust_level = \"trusted\"\n";
// A login by tokens, with no OPENAI_API_KEY in it.
const std::string kCodexAuth = "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n    \"id_token\": \"x\"\n  }\n}\n";
// Already has an `env` object with an entry of the user's, so the apply has to merge its variables
// into it and not replace it.
const std::string kClaudeSettings =
    "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  },\n  \"permissions\": {\n"
    "    \"allow\": []\n  }\n}\n";

// Each test drives the commands through run(), which collects what they return; the destructor
// then searches that collection and the data folder for key text. A result obtained without run()
// escapes the first half of that check.
class BindingFlow : public SignedInFixture {
protected:
    BindingFlow()
        : SignedInFixture({.root_prefix = "kavex-binding-",
                           .access_token = "fake-access-token-binding",
                           .key_name = "工作密钥",
                           .keys = {std::string(kBindKey), std::string(kOtherKey)}}) {
        env_ = clients_env();
    }
    // The scan comes before stop() because it still asks the fake platform for its issued keys and
    // reads files below the root. Running it here covers each test of the fixture, those that end
    // early at an ASSERT included.
    ~BindingFlow() override {
        scan_for_keys();
        stop();
    }

    // Blocks the test until the task is done and passes its result on unchanged. On the way, a
    // failed result leaves its error's JSON in shown_.
    template <class T>
    T run(async::Task<T> task) {
        T out = runtime_.block_on(std::move(task));
        if constexpr (requires { out.error().to_json_text(); }) {
            if (!out) shown_.push_back(out.error().to_json_text());
            using V = std::decay_t<decltype(*out)>;
            // Only values with a JSON form can be recorded; for the others this branch is not
            // compiled, so the same run() serves tasks of different result types.
            if constexpr (requires { json::to_compact(std::declval<V>()); })
                if (out) shown_.push_back(json::to_compact(*out).value_or(""));
        }
        return out;
    }

    // The vault entries that hold one of the texts.
    std::vector<std::string> vault_entries_holding(std::initializer_list<std::string_view> texts) {
        // Looks at the stored secrets and not at the names of the entries, so a key left under an
        // unexpected handle is found too.
        const std::vector<std::string> handles = vault_handles(*app_->vault).value();
        std::vector<std::string> out;
        for (const std::string& handle : handles) {
            const auto secret = vault_get(*app_->vault, handle).value();
            // A listed handle that yields no secret is passed over.
            if (secret && std::any_of(texts.begin(), texts.end(),
                                      [&](std::string_view t) { return secret->view().find(t) != std::string_view::npos; }))
                out.push_back(handle);
        }
        return out;
    }

    // Asks for the platform user's key. A test that needs another key, line or set of models
    // changes the returned request before the preview.
    ConfigRequest request(std::vector<std::string> tools, std::string model = "gpt-5.1") {
        ConfigRequest r;
        r.target_tools = std::move(tools);
        r.credential_ref = user_key();
        r.model = std::move(model);
        r.codex_cli_only = true;
        return r;
    }

    // A good outer result means only that the apply ran. Whether a tool was configured stands in
    // its target's status: a read-only file, for instance, gives a good result with the status
    // "failed".
    Result<binding::ApplyResult> preview_and_apply(ConfigRequest r) {
        auto preview = run(build_agent_config_preview(*app_, env_, std::move(r)));
        if (!preview) return fail(std::move(preview).error());
        return run(apply_previewed_agent_config(*app_, env_, preview->preview_id, std::nullopt));
    }

    // Takes the tool's name as requests spell it; the settings may file it under another one, as
    // "claude" is under "claude_code". Settings and manifest are read anew on each call, so the
    // answer follows an edit made just before it.
    bool drifted(std::string_view tool) {
        auto s = settings_now();
        auto it = s.agents.find(binding::tool_settings_key(tool));
        std::optional<settings::AgentState> state;
        if (it != s.agents.end()) state = it->second;
        return detect_tool_drift(tool, state, clients::load_manifest().value(), *app_->vault).value();
    }

    // Nothing the user was shown, nothing under the data folder (the vault
    // file lies outside it) and no backup holds a key.
    void scan_for_keys() {
        // Works on a copy, to which the files are added, so that returned texts and file contents
        // go through the same search.
        std::vector<std::string> texts = shown_;
        std::error_code ec;
        // With the error code form, a data folder that cannot be opened ends the walk and does not
        // throw; the recorded texts are still searched.
        for (auto it = fs::recursive_directory_iterator(root_ / "data", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) texts.push_back(it->path().string() + ": " + file_text(it->path()).value_or(""));
        // Keys the platform issued during the test count as well, such as the automatic one, which
        // is not among the constants.
        std::vector<std::string> keys = platform_.issued_secrets();
        keys.emplace_back(kBindKey);
        keys.emplace_back(kOtherKey);
        // The failure message is cut to 400 characters, which for a file still begins with its
        // path.
        for (const auto& text : texts)
            for (const auto& key : keys) EXPECT_EQ(text.find(key), std::string::npos) << text.substr(0, 400);
    }

    fs::path codex_auth() { return root_ / "home/.codex/auth.json"; }
    fs::path claude_config() { return root_ / "home/.claude/config.json"; }

    BindingEnv env_;
    // Filled by run() and read once, by scan_for_keys() at the end of the test.
    std::vector<std::string> shown_;
};

// The bits of a file.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); }

// Follows one binding through its whole life. The steps build on each other: the preview's id
// feeds the apply and names the vault entry, and the text read after the apply serves to undo the
// hand edit.
TEST_F(BindingFlow, CodexPreviewApplyDriftDisconnect) {
    plant_file(codex_config(), kCodexConfig);
    plant_file(codex_auth(), kCodexAuth);
    // Starts readable by others, so that the 0600 checked later must come from the apply, which
    // puts the key into this file.
    fs::permissions(codex_config(), fs::perms(0644));

    auto preview = run(build_agent_config_preview(*app_, env_, request({"codex"})));
    ASSERT_TRUE(preview) << preview.error().display();
    ASSERT_EQ(preview->targets.size(), 1u);
    const auto& files = preview->targets[0].files;
    ASSERT_EQ(files.size(), 2u);
    // The credentials file is replaced by one notice as a whole, while config.toml is shown with
    // its contents.
    EXPECT_EQ(files[1].after, "凭据文件（所有内容已隐藏）");
    EXPECT_NE(files[0].after.find(relays_.main_url() + "/v1"), std::string::npos) << files[0].after;
    // The preview must not say that the key is resolved from the system's secure storage, since
    // the apply writes it into config.toml itself.
    EXPECT_EQ(files[0].after.find("由系统安全存储解析"), std::string::npos) << files[0].after;
    // Three is the count without a project override; the test with such an override expects a
    // fourth.
    EXPECT_EQ(preview->warnings.size(), 3u);
    EXPECT_EQ(preview->relay_base_url, relays_.main_url());
    // The expiry is given in UTC with a numeric offset, not with a "Z".
    EXPECT_TRUE(preview->expires_at.ends_with("+00:00")) << preview->expires_at;

    auto applied = run(apply_previewed_agent_config(*app_, env_, preview->preview_id, std::nullopt));
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(applied->targets.size(), 1u);
    const auto& target = applied->targets[0];
    // Stops the test here on a failure, since the backup, the files and the settings checked below
    // exist only after a successful write.
    ASSERT_EQ(target.status, "success") << (target.error ? target.error->display() : "");
    EXPECT_TRUE(target.verified);
    EXPECT_TRUE(target.configuration_written);
    EXPECT_EQ(target.rollback, "not_needed");
    ASSERT_TRUE(target.backup_id);

    // What Codex reads: its provider entry with the line and the key, the
    // user's own keys and comments kept; auth.json without a global key.
    auto config = file_text(codex_config()).value();
    EXPECT_NE(config.find("model_provider = \"morvane\""), std::string::npos) << config;
    EXPECT_NE(config.find("base_url = \"" + relays_.main_url() + "/v1\""), std::string::npos) << config;
    EXPECT_NE(config.find(std::string(kBindKey)), std::string::npos);
    EXPECT_NE(config.find("# my own Codex settings"), std::string::npos);
    EXPECT_NE(config.find("trust_level = \"trusted\""), std::string::npos);
    EXPECT_EQ(mode_of(codex_config()), 0600u);
    // There was no global key to take out, so the file keeps its exact bytes.
    EXPECT_EQ(file_text(codex_auth()), kCodexAuth);
    // A journal left behind would be settled by the next start as if the apply had been cut short.
    EXPECT_FALSE(fs::exists(transaction_journal_path(settings_path())));

    auto s = settings_now();
    const auto& state = s.agents.at("codex");
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.applied_binding->verification, "passed");
    EXPECT_TRUE(state.applied_binding->configuration_fingerprint.starts_with("codex-connection-v2:"));
    EXPECT_EQ(s.configuration_keys.at("codex"), user_key());
    // The preview's id is part of the handle, so each apply has an entry of its own. A later apply
    // therefore does not overwrite the earlier entry, which has to be deleted separately.
    EXPECT_EQ(state.applied_binding->vault_handle, "tool-credential-codex-" + preview->preview_id);
    EXPECT_EQ(vault_get(*app_->vault, state.applied_binding->vault_handle).value()->view(), kBindKey);

    // Verified live: one Responses request reached the line, with the key.
    bool verified = false;
    // The flag is assigned for each matching request, so the last one decides: it has to have
    // carried the bound key.
    for (const auto& r : main_.server().requests())
        if (r.target == "/v1/responses") verified = r.header("authorization") == "Bearer " + std::string(kBindKey);
    EXPECT_TRUE(verified);

    EXPECT_FALSE(drifted("codex"));
    plant_file(codex_config(), std::string(config).replace(config.find(relays_.main_url()), 8, "https://elsewhere.test"));
    EXPECT_TRUE(drifted("codex"));
    // Putting the same text back clears the drift, which shows that it is judged from the present
    // contents and not remembered.
    plant_file(codex_config(), config);
    EXPECT_FALSE(drifted("codex"));

    auto off = run(run_way_back_of(*app_, env_, "codex", kWayBackDisconnect, false));
    ASSERT_TRUE(off) << off.error().display();
    EXPECT_EQ(file_text(codex_config()), kCodexConfig);
    EXPECT_EQ(file_text(codex_auth()), kCodexAuth);
    // The entry is removed altogether, not kept with `connected` set to false.
    EXPECT_FALSE(settings_now().agents.contains("codex"));
}

// config.json is deliberately not planted, so this run covers a target with one file to change and
// one to create.
TEST_F(BindingFlow, ClaudeCodeApplyVerifiesMessagesAndDisconnects) {
    plant_file(claude_settings(), kClaudeSettings);
    fs::permissions(claude_settings(), fs::perms(0644));
    ConfigRequest r = request({"claude"}, "claude-opus");
    r.claude_models = settings::ClaudeModels{"claude-opus", "claude-opus", "claude-opus", "claude-opus"};
    auto preview = run(build_agent_config_preview(*app_, env_, r));
    ASSERT_TRUE(preview) << preview.error().display();
    const auto& files = preview->targets[0].files;
    // The preview masks the token in its place, so the user sees which variable changes; the real
    // key is looked for only in the written file below.
    EXPECT_NE(files[0].after.find("\"ANTHROPIC_AUTH_TOKEN\": \"[已隐藏]\""), std::string::npos) << files[0].after;
    EXPECT_TRUE(files[1].creates_file);
    EXPECT_EQ(files[1].before, "文件尚不存在");

    auto applied = run(apply_previewed_agent_config(*app_, env_, preview->preview_id, std::nullopt));
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(applied->targets[0].status, "success")
        << (applied->targets[0].error ? applied->targets[0].error->display() : "");
    // Compared as parsed values, because the apply may lay the file out anew; the disconnect
    // further down is held to the original text.
    auto written = json::parse_json_value(file_text(claude_settings()).value()).value();
    EXPECT_EQ(written["env"]["ANTHROPIC_BASE_URL"].as_str(), relays_.main_url());
    EXPECT_EQ(written["env"]["ANTHROPIC_AUTH_TOKEN"].as_str(), kBindKey);
    EXPECT_EQ(mode_of(claude_settings()), 0600u);
    EXPECT_EQ(written["env"]["DISABLE_TELEMETRY"].as_str(), "1");
    EXPECT_EQ(written["theme"].as_str(), "dark");
    // This file gets a fixed placeholder. The key itself goes into the `env` object of
    // settings.json.
    EXPECT_EQ(json::parse_json_value(file_text(claude_config()).value()).value()["primaryApiKey"].as_str(), "any");

    bool messages = false;
    // The checks inside hold for each Messages request. The flag is needed because a loop that met
    // none would pass without having checked anything.
    for (const auto& req : main_.server().requests())
        if (req.target == "/v1/messages") {
            messages = true;
            EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
            EXPECT_NE(req.body.find("\"max_tokens\":32"), std::string::npos);
        }
    EXPECT_TRUE(messages);
    auto s = settings_now();
    // Requests say "claude", the settings file the tool under "claude_code".
    EXPECT_EQ(s.agents.at("claude_code").applied_binding->model, "claude-opus");
    EXPECT_FALSE(drifted("claude"));

    auto off = run(run_way_back_of(*app_, env_, "claude", kWayBackDisconnect));
    ASSERT_TRUE(off) << off.error().display();
    // Only settings.json is compared: config.json keeps its placeholder after a disconnect.
    EXPECT_EQ(file_text(claude_settings()), kClaudeSettings);
    EXPECT_FALSE(settings_now().agents.contains("claude_code"));
}

// Breaks the apply at its last stage, the live check, when files, settings and vault have
// something to undo, and then looks at each of these for traces.
TEST_F(BindingFlow, FailedVerificationPutsEverythingBack) {
    plant_file(claude_settings(), kClaudeSettings);
    // Scripted replies are used up in order: the model list has to come first, so that the run
    // gets as far as the Messages check, which then receives the 401.
    main_.server().enqueue(fakes::Reply::json(200, R"({"object":"list","data":[{"id":"claude-opus"}]})"));
    // The reply repeats the key on purpose. An error that quoted the body would carry it to the
    // user; the message expected below has the HTTP status alone.
    main_.server().enqueue(fakes::Reply::json(401, "{\"error\":\"bad key " + std::string(kBindKey) + "\"}"));
    auto preview = run(build_agent_config_preview(*app_, env_, request({"claude"}, "claude-opus")));
    ASSERT_TRUE(preview);
    // Taken after the preview, so a difference later on can only come from the apply. A missing
    // file reads as empty text on both sides.
    const std::string settings_before = file_text(settings_path()).value_or("");
    auto applied = run(apply_previewed_agent_config(*app_, env_, preview->preview_id, std::nullopt));
    // The apply as a whole succeeds; the failure belongs to the target.
    ASSERT_TRUE(applied);
    const auto& t = applied->targets[0];
    EXPECT_EQ(t.status, "failed");
    EXPECT_EQ(t.rollback, "restored");
    EXPECT_FALSE(t.configuration_written);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->code(), ErrorCode::API_KEY_INVALID);
    EXPECT_EQ(t.error->message(), "Claude Messages 验证失败（HTTP 401）");
    EXPECT_EQ(file_text(claude_settings()), kClaudeSettings);
    // A file the apply had to create is deleted again, not left behind empty.
    EXPECT_FALSE(fs::exists(claude_config()));
    EXPECT_EQ(file_text(settings_path()).value_or(""), settings_before);
    // The entry made for this apply goes too. value() unwraps the vault's read, and the negation
    // asks that it found no secret.
    EXPECT_FALSE(vault_get(*app_->vault, "tool-credential-claude-" + preview->preview_id).value());
    EXPECT_FALSE(fs::exists(transaction_journal_path(settings_path())));
}

// A config.toml the user keeps read-only: the connect is refused with the
// file as it was, its mode included, and no copy of it beside it.
TEST_F(BindingFlow, AReadOnlyCodexConfigIsRefusedAndLeftAsItWas) {
    plant_file(codex_config(), kCodexConfig);
    // `replace` sets exactly these bits, so no write permission is left over.
    fs::permissions(codex_config(), fs::perms(0444), fs::perm_options::replace);
    auto applied = preview_and_apply(request({"codex"}));
    ASSERT_TRUE(applied) << applied.error().message();
    const auto& t = applied->targets[0];
    EXPECT_EQ(t.status, "failed");
    EXPECT_FALSE(t.configuration_written);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->message(), "客户端配置文件 " + codex_config().string() +
                                      " 是只读的，未更改。如需由本程序更改，请先取消它的只读属性。");
    EXPECT_EQ(file_text(codex_config()), kCodexConfig);
    EXPECT_EQ(fs::status(codex_config()).permissions() & fs::perms::all, fs::perms(0444));
    std::vector<std::string> beside;
    // Whatever is not config.toml counts, so a backup, a temporary file or a newly made auth.json
    // would each be listed by name.
    for (const auto& e : fs::directory_iterator(codex_config().parent_path()))
        if (e.path().filename() != "config.toml") beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{});
    EXPECT_FALSE(settings_now().agents.contains("codex"));
}

// A project's own .codex/config.toml that would take over the provider is
// named in the preview's warnings.
TEST_F(BindingFlow, CodexPreviewWarnsOfAProjectOverride) {
    const fs::path project = root_ / "work" / "app";
    plant_file(project / ".codex" / "config.toml", "model_provider = \"elsewhere\"\n");
    // The project is known only through its entry in the user's own config.toml; without this
    // entry nothing would lead the preview to the project's file.
    plant_file(codex_config(), "[projects.\"" + project.string() + "\"]\ntrust_level = \"trusted\"\n");
    auto preview = run(build_agent_config_preview(*app_, env_, request({"codex"})));
    ASSERT_TRUE(preview) << preview.error().display();
    ASSERT_EQ(preview->warnings.size(), 4u);
    // The added warning comes last and names the overriding file by its full path.
    EXPECT_EQ(preview->warnings.back(),
              "项目配置覆盖了服务商、模型或登录设置，请先移除项目的接入覆盖，再迁移对话：" +
                  (project / ".codex" / "config.toml").string());
}

// A stale or spent preview is refused before anything is written.
TEST_F(BindingFlow, PreviewAndApplyRefusals) {
    // Each case is turned into a request with the user's key and has to fail at the preview, so
    // there is no id to apply.
    struct Case {
        std::vector<std::string> tools;
        std::string model;
        std::string message;
    };
    // The rows also fix the order of the checks: two equal names are reported as a duplicate, but
    // three names fail on their number first, even with a duplicate among them. A model of blanks
    // counts as none, and names are case-sensitive.
    for (const Case& c : std::vector<Case>{
             {{"claude", "claude"}, "m", "目标工具重复"},
             {{"codex", "claude", "codex"}, "m", "请选择目标工具与模型"},
             {{"codex"}, "   ", "请选择目标工具与模型"},
             {{"gemini"}, "m", "此工具尚不支持配置。"},
             {{"Codex"}, "m", "此工具尚不支持配置。"},
         }) {
        auto r = run(build_agent_config_preview(*app_, env_, request(c.tools, c.model)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    ConfigRequest multi = request({"claude"}, "claude-opus");
    multi.codex_multi_agent = settings::CodexMultiAgent{true, 4};
    EXPECT_EQ(run(build_agent_config_preview(*app_, env_, multi)).error().message(), "多智能体设置仅适用于 Codex。");
    ConfigRequest line = request({"codex"});
    // A line that is not published is an error; the request does not fall back to another line.
    line.relay_line_id = "gone";
    EXPECT_EQ(run(build_agent_config_preview(*app_, env_, line)).error().message(), "所选线路已不在已发布配置中");

    // Edited between preview and apply; then the spent preview again.
    auto preview = run(build_agent_config_preview(*app_, env_, request({"codex"})));
    ASSERT_TRUE(preview);
    // The preview was made from the earlier state of the file, and applying it now would overwrite
    // the user's edit.
    plant_file(codex_config(), "model = \"mine\"\n");
    auto changed = run(apply_previewed_agent_config(*app_, env_, preview->preview_id, std::nullopt));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "配置文件在预览后已改变，请重新预览");
    // The refused attempt has used the preview up, so the answer is no longer that the file
    // changed. Undoing the edit would not revive it; a new preview is needed.
    auto again = run(apply_previewed_agent_config(*app_, env_, preview->preview_id, std::nullopt));
    EXPECT_EQ(again.error().message(), "预览已失效，请重新预览并确认");
    EXPECT_EQ(file_text(codex_config()), "model = \"mine\"\n");

    // Expired: a clock five minutes on.
    ManualClock later(real_clock().now());
    // Only this copy of the environment has the movable clock. `later` has to outlive it, since
    // the copy holds just a pointer.
    BindingEnv env = env_;
    env.clock = &later;
    auto fresh = run(build_agent_config_preview(*app_, env, request({"codex"})));
    ASSERT_TRUE(fresh);
    // Moves on by exactly the lifetime, which pins the boundary: a preview is already expired at
    // its last second, not one after it.
    later.advance(std::chrono::seconds(kPreviewLifetimeSeconds));
    EXPECT_EQ(run(apply_previewed_agent_config(*app_, env, fresh->preview_id, std::nullopt)).error().message(),
              "预览已过期，请重新确认");

    // The ninth preview within the lifetime clears the eight held.
    std::vector<std::string> ids;
    // The first id is tried, as it is among those dropped. It is refused as no longer valid and
    // not as expired, since its time has not run out.
    for (int i = 0; i < 9; ++i) ids.push_back(run(build_agent_config_preview(*app_, env_, request({"codex"})))->preview_id);
    EXPECT_EQ(run(apply_previewed_agent_config(*app_, env_, ids[0], std::nullopt)).error().message(),
              "预览已失效，请重新预览并确认");
}

// Applying again with another key, model or line and then disconnecting
// gives back every file as it was before the first apply.
TEST_F(BindingFlow, DisconnectAfterSeveralAppliesReturnsTheFirstState) {
    // The account needs a second key before user_key(8) can refer to one.
    fakes::FakeUserKey other;
    other.id = 8;
    other.secret = std::string(kOtherKey);
    platform_.edit_account("user-1", [&](fakes::FakeAccount& a) { a.user_keys.push_back(other); });
    // Unlike the shared auth text this one holds a global key of the user's own, which has to be
    // there again after the disconnect.
    const std::string own_auth = "{\n  \"OPENAI_API_KEY\": \"sk-users-own-0123456789\",\n  \"auth_mode\": \"apikey\"\n}\n";
    plant_file(claude_settings(), kClaudeSettings);
    plant_file(codex_config(), kCodexConfig);
    plant_file(codex_auth(), own_auth);
    for (std::string tool : {"claude", "codex"}) {
        const std::string model = tool == "claude" ? "claude-opus" : "gpt-5.1";
        // Unwrapped without a check; the later steps mean nothing unless the first apply worked.
        ASSERT_EQ(preview_and_apply(request({tool}, model))->targets[0].status, "success") << tool;
        ConfigRequest second = request({tool}, model);
        second.credential_ref = user_key(8);
        // Key and line change together, so the second apply differs from the first in both.
        second.relay_line_id = "backup";
        ASSERT_EQ(preview_and_apply(second)->targets[0].status, "success") << tool;
        const auto primary = tool == "claude" ? claude_settings() : codex_config();
        EXPECT_NE(file_text(primary).value().find(kOtherKey), std::string::npos);
        // The new key must take the place of the old one, not stand beside it.
        EXPECT_EQ(file_text(primary).value().find(kBindKey), std::string::npos);
        // What comes back has to be the state before the first apply. If the second apply saved
        // the files it found as the originals, this would return the first binding.
        ASSERT_TRUE(run(run_way_back_of(*app_, env_, tool, kWayBackDisconnect, false))) << tool;
        // The keys the connections wrote go from the vault too, the replaced one's included.
        EXPECT_EQ(vault_entries_holding({kBindKey, kOtherKey}), std::vector<std::string>{}) << tool;
    }
    // Compared after both rounds, so Codex's round is also shown to leave Claude's restored file
    // alone.
    EXPECT_EQ(file_text(claude_settings()), kClaudeSettings);
    EXPECT_EQ(file_text(codex_config()), kCodexConfig);
    EXPECT_EQ(file_text(codex_auth()), own_auth);

    // And with the uninstall.
    ASSERT_EQ(preview_and_apply(request({"codex"}, "gpt-5.1"))->targets[0].status, "success");
    ConfigRequest again = request({"codex"}, "gpt-5.1");
    again.credential_ref = user_key(8);
    ASSERT_EQ(preview_and_apply(again)->targets[0].status, "success");
    // The uninstall is given no tool name and has to undo Codex's binding by itself.
    ASSERT_TRUE(run(run_way_back_of(*app_, env_, "", kWayBackUninstall)));
    EXPECT_EQ(file_text(codex_config()), kCodexConfig);
    EXPECT_EQ(vault_entries_holding({kBindKey, kOtherKey}), std::vector<std::string>{});
}

// Configure tries the current line first and moves on after a failure that
// only disqualifies the line; a key failure ends the run at once.
TEST_F(BindingFlow, ConfigureTriesTheLinesInOrder) {
    // The list offers only an embedding model, which rules the main line out without saying
    // anything against the key.
    main_.server().enqueue(fakes::Reply::json(200, R"({"object":"list","data":[{"id":"text-embedding-3"}]})"));
    ConfigRunRequest run_request;
    run_request.target_tools = {"claude"};
    run_request.credential_ref = user_key();
    auto done = run(check_target_tool_bindings(*app_, env_, run_request));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->preview.relay_base_url, relays_.backup_url());
    // The request names no model, so this one was chosen from what the backup line offers.
    EXPECT_EQ(done->preview.model, "claude-opus");
    ASSERT_TRUE(done->key);
    // The key is returned for display and must not contain the full secret.
    EXPECT_EQ(done->key->key.value_or("").find(kBindKey), std::string::npos);
    EXPECT_EQ(done->result.targets[0].status, "success");

    main_.server().enqueue(fakes::Reply::json(401, R"({"error":{"message":"invalid api key"}})"));
    // Counted before the second run, to show that a refused key is not tried on the backup. It
    // also shows that the main line is asked first again, although the run before settled on the
    // backup.
    const auto backup_before = backup_.server().request_count();
    auto fatal = run(check_target_tool_bindings(*app_, env_, run_request));
    ASSERT_FALSE(fatal);
    EXPECT_TRUE(is_fatal_candidate_code(fatal.error().code())) << fatal.error().display();
    EXPECT_EQ(backup_.server().request_count(), backup_before);

    run_request.target_tools = {"codex", "claude", "gemini"};
    EXPECT_EQ(run(check_target_tool_bindings(*app_, env_, run_request)).error().message(), "请选择目标工具");
}

// Without a credential the tools share the automatic key: made on the
// platform once, then found again by the next run.
TEST_F(BindingFlow, ConfigureWithoutAKeyUsesTheAutomaticKey) {
    // The relays ask the platform at the time of each request. A list of keys copied here would
    // miss the automatic key, which is made only during the run.
    for (auto* relay : {&main_, &backup_})
        relay->accept_keys([this](const std::string& key) {
            auto issued = platform_.issued_secrets();
            return std::find(issued.begin(), issued.end(), key) != issued.end();
        });
    auto key_count = [this] {
        std::size_t n = 0;
        // Uses the edit call merely to read; the account is left unchanged.
        platform_.edit_account("user-1", [&](fakes::FakeAccount& a) { n = a.user_keys.size(); });
        return n;
    };
    const std::size_t before = key_count();
    ConfigRunRequest r;
    r.target_tools = {"claude"};
    auto first = run(check_target_tool_bindings(*app_, env_, r));
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->key);
    EXPECT_EQ(first->result.targets[0].status, "success");
    EXPECT_EQ(first->preview.credential_ref.source, "user");
    // Exactly one key more after the first run, and still one after the second, which must return
    // the same id.
    EXPECT_EQ(key_count(), before + 1);
    auto second = run(check_target_tool_bindings(*app_, env_, r));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->key->id, first->key->id);
    EXPECT_EQ(key_count(), before + 1);
}

// Signed out, a connection that needs the account asks for the sign-in
// first: nothing reaches the platform, whose published configuration would
// otherwise be the first thing to fail. An imported key needs no account.
TEST_F(BindingFlow, SignedOutConfigureAsksForTheSignInFirst) {
    // Deleting the session entry from the vault is what signs the user out here.
    ASSERT_TRUE(vault_delete(*app_->vault, auth::kSessionEntry));
    const auto platform_before = platform_.server().request_count();
    const std::optional<settings::CredentialRef> automatic, own = user_key();
    // Both forms need the account: the absent credential because a key would have to be found or
    // made, the user key because it belongs to the platform.
    for (const auto& credential : {automatic, own}) {
        ConfigRunRequest r;
        r.target_tools = {"claude"};
        r.credential_ref = credential;
        auto refused = run(check_target_tool_bindings(*app_, env_, r));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::AUTH_FAILED);
        EXPECT_EQ(refused.error().message(), account::kSignInToConnect);
    }
    // Compared once after both refusals, so neither may have sent a request.
    EXPECT_EQ(platform_.server().request_count(), platform_before);

    // Still signed out: the same request now succeeds because of the kind of key alone.
    ASSERT_TRUE(import_external_key(runtime_, *app_, kBindKey));
    ConfigRunRequest imported;
    imported.target_tools = {"claude"};
    imported.credential_ref = run(account::resolve_default_credential(*app_)).value();
    auto done = run(check_target_tool_bindings(*app_, env_, imported));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->result.targets[0].status, "success");
}

TEST_F(BindingFlow, ConnectWithTheDefaultCredentialAndSelection) {
    ASSERT_TRUE(import_external_key(runtime_, *app_, kBindKey));
    auto def = run(account::resolve_default_credential(*app_));
    ASSERT_TRUE(def);
    EXPECT_EQ(def->source, "external");
    ConnectRequest connect;
    // Only the agent is named, so the credential and the model have to be found by the connect
    // itself.
    connect.agent = "claude";
    auto connected = run(connect_agent(*app_, env_, connect));
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_TRUE(connected->smoke_ok);
    EXPECT_EQ(connected->notes, std::vector<std::string>{"已保存本次操作备份；配置在新会话中生效"});
    // The returned difference shows the mask where the key stands.
    EXPECT_NE(connected->diff_after.find("[已隐藏]"), std::string::npos);

    // The choice saved for both tools; an external key keeps a local copy.
    ASSERT_TRUE(run(save_credential_selection(*app_, env_, {"codex", "claude"}, *def)));
    auto s = settings_now();
    EXPECT_EQ(s.configuration_keys.at("codex"), *def);
    EXPECT_EQ(s.configuration_keys.at("claude_code"), *def);
    // One unsupported name refuses the call, even though "codex" beside it is accepted.
    EXPECT_EQ(run(save_credential_selection(*app_, env_, {"codex", "gemini"}, *def)).error().message(),
              "此工具尚不支持配置。");
}

TEST_F(BindingFlow, UninstallRevertRefusesPathsOutsideItsFolders) {
    plant_file(codex_config(), kCodexConfig);
    ASSERT_EQ(preview_and_apply(request({"codex"}))->targets[0].status, "success");
    auto manifest = clients::load_manifest().value();
    // Makes the manifest claim a file in the user's home as an installed binary, which an
    // uninstall trusting the list would delete.
    manifest.binaries = {(root_ / "home/.bashrc").string()};
    ASSERT_TRUE(clients::save_manifest(manifest));
    auto refused = run(run_way_back_of(*app_, env_, "", kWayBackUninstall));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find((root_ / "home/.bashrc").string()), std::string::npos);
    // Still the bound text: the paths are checked before any client file is put back, so a refused
    // uninstall leaves the binding whole.
    EXPECT_NE(file_text(codex_config()), kCodexConfig);

    const fs::path binary = bin_dir() / "codex";
    plant_file(binary, "#!/bin/sh\n");
    // One binary exists with a matching hash; the other lies in the right folder but has neither a
    // file nor a hash.
    manifest.binaries = {binary.string(), (bin_dir() / "gone").string()};
    // The hash of the planted text marks the file as unchanged since it was recorded, which lets
    // the uninstall remove it.
    manifest.binary_sha256 = {{binary.string(), sha256_hex("#!/bin/sh\n")}};
    ASSERT_TRUE(clients::save_manifest(manifest));
    auto report = run(run_way_back_of(*app_, env_, "", kWayBackUninstall));
    ASSERT_TRUE(report) << report.error().display();
    // The lines come in the order of the work: the tool's files first, then the binaries as the
    // manifest lists them. The entry without a file is reported as preserved and does not fail the
    // run.
    EXPECT_EQ(report->lines, (std::vector<std::string>{"codex config/auth restored to pre-connect originals",
                                                  "removed " + binary.string(),
                                                  "preserved user-modified binary " + (bin_dir() / "gone").string()}));
    EXPECT_EQ(file_text(codex_config()), kCodexConfig);
    EXPECT_TRUE(settings_now().agents.empty());
    EXPECT_FALSE(fs::exists(binary));
}

}  // namespace
}  // namespace kavex::agents
