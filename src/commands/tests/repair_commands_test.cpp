// The repair commands as the front end calls them: the chat repair's scan, a
// run with its token and the restore of the backup it made, the refusals of
// arguments and of the work, under the App's operation lock; and the legacy
// repair's, whose scan and run first prove the verified Codex binding.
#include "commands/repair_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/tool_config.hpp"
#include "app/app.hpp"
#include "commands/shell_commands.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "dispatch_call.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;

namespace {

const std::string kId = "01a2875e-0000-7000-8000-000000000001";
const std::string kHead = R"({"type":"session_meta","payload":{"id":")" + kId + R"("}})" "\n";
const std::string kNotification =
    R"({"type":"response_item","payload":{"type":"function_call_output","name":"send_message_to_thread","namespace":"codex_app","id":")" +
    std::string(160, 'x') + R"(","output":"<codex_delegation>hi</codex_delegation>"}})" "\n";

class ChatRepairCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kavex-chat-commands-" + random_alnum(8));
        fs::create_directories(root_ / "home");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("CODEX_HOME", (root_ / "codex").c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        rollout_ = root_ / "codex" / "sessions" / ("rollout-2026-01-01T00-00-00-" + kId + ".jsonl");
        fs::create_directories(rollout_.parent_path());
        std::ofstream(rollout_, std::ios::binary) << kHead << kNotification;
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        CommandBodies bodies;
        const RepairCommandEnv repair{{}, [] { return std::vector<platform::ProcessEntry>(); }};
        add_chat_repair_commands(bodies, repair);
        add_legacy_repair_commands(bodies, repair);
        ManagedStates states;
        states.core = core_;
        dispatcher_.emplace(runtime_, std::move(states), std::move(bodies));
    }
    void TearDown() override {
        dispatcher_.reset();
        runtime_.shutdown();
        ::unsetenv("KAVEX_DATA_DIR");
        ::unsetenv("CODEX_HOME");
        fs::remove_all(root_);
    }
    shell::InvokeOutcome call(std::string name, std::string_view args) {
        return commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    static json::Value body(const shell::InvokeOutcome& o) {
        return o.body ? json::parse_json_value(*o.body).value() : o.value;
    }
    static std::string text(const shell::InvokeOutcome& o) { return o.body ? *o.body : json::compact_text(o.value); }
    static std::string member_text(const json::Value& v, std::string_view key) {
        const auto* m = v.if_object()->find(key);
        return m ? json::compact_text(*m) : "<absent>";
    }

    fs::path root_;
    fs::path rollout_;
    async::Runtime runtime_{1, 2};
    std::shared_ptr<app::App> core_;
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(ChatRepairCommands, ScanRunAndRestoreThroughTheDispatcher) {
    const std::string before = kHead + kNotification;
    auto scanned = call("codex_chat_repair_scan", "{}");
    ASSERT_TRUE(scanned.ok) << text(scanned);
    const json::Value scan = body(scanned);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *scan.if_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"codex_home", "scanned_files", "affected_files", "repairable_records",
                                              "unresolved_records", "ignored_records", "missing_history", "issues",
                                              "scan_token", "running_processes", "backups"}));
    EXPECT_EQ(member_text(scan, "codex_home"), "\"" + fs::canonical(root_ / "codex").string() + "\"");
    EXPECT_EQ(member_text(scan, "repairable_records"), "1");
    EXPECT_EQ(member_text(scan, "running_processes"), "[]");
    const std::string token = scan.if_object()->find("scan_token")->if_string()->str();

    auto ran = call("codex_chat_repair_run", R"({"scanToken":")" + token + "\"}");
    ASSERT_TRUE(ran.ok) << text(ran);
    const json::Value result = body(ran);
    EXPECT_EQ(member_text(result, "status"), "\"repaired\"");
    EXPECT_EQ(member_text(result, "files_repaired"), "1");
    EXPECT_EQ(member_text(result, "restart_required"), "true");
    const std::string id = result.if_object()->find("backup_id")->if_string()->str();
    std::ifstream in(rollout_, std::ios::binary);
    const std::string repaired((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(repaired.size(), before.size());
    EXPECT_NE(repaired, before);

    // The same token again: the store changed since.
    auto stale = call("codex_chat_repair_run", R"({"scanToken":")" + token + "\"}");
    ASSERT_FALSE(stale.ok);
    EXPECT_NE(text(stale).find("诊断后聊天内容或索引已变化，请重新扫描。"), std::string::npos) << text(stale);

    auto restored = call("codex_chat_repair_restore", R"({"backupId":")" + id + "\"}");
    ASSERT_TRUE(restored.ok) << text(restored);
    EXPECT_EQ(member_text(body(restored), "status"), "\"restored\"");
    std::ifstream again(rollout_, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

TEST_F(ChatRepairCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        const char* args;
        const char* expected;  // a piece of the rejection
    };
    const Case cases[] = {
        {"codex_chat_repair_run", "{}", "missing required key scanToken"},
        {"codex_chat_repair_run", R"({"scanToken":7})", "invalid args `scanToken`"},
        {"codex_chat_repair_run", R"({"scanToken":""})", "诊断后聊天内容或索引已变化，请重新扫描。"},
        {"codex_chat_repair_restore", R"({"backupId":"a_b"})", "聊天修复备份编号无效。"},
    };
    for (const auto& c : cases) {
        auto out = call(c.name, c.args);
        EXPECT_FALSE(out.ok) << c.name << " " << c.args;
        EXPECT_NE(text(out).find(c.expected), std::string::npos) << text(out);
    }
    EXPECT_FALSE(fs::exists(root_ / "codex" / "chat_diagnostic_backups"));
}

TEST_F(ChatRepairCommands, TheWorkWaitsForTheOperationLock) {
    auto held = runtime_.block_on(core_->operation_lock.lock());
    std::promise<shell::InvokeOutcome> answer;
    auto future = answer.get_future();
    dispatcher_->handler()(shell::InvokeRequest{"codex_chat_repair_scan", json::parse_json_value("{}").value()},
                           shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held = {};
    EXPECT_TRUE(future.get().ok);
}

TEST(ChatRepairCommandTypes, TheFrontEndIsTypedFromTheRecords) {
    TsTypes types;
    const CommandBodies bodies = built_command_bodies();
    EXPECT_EQ(bodies.ts_result("codex_chat_repair_scan", types), "ChatRepairScan");
    EXPECT_EQ(bodies.ts_result("codex_chat_repair_run", types), "ChatRepairResult");
    EXPECT_EQ(bodies.ts_result("codex_chat_repair_restore", types), "ChatRepairResult");
    EXPECT_EQ(bodies.ts_result("codex_legacy_repair_scan", types), "LegacyScanReport");
    EXPECT_EQ(bodies.ts_result("codex_legacy_repair_run", types), "LegacyRepairResult");
    EXPECT_EQ(bodies.ts_result("codex_legacy_repair_restore", types), "LegacyRepairResult");
    const std::string ts = types.declarations();
    EXPECT_NE(ts.find("\"backup_id\": string | null;"), std::string::npos) << ts;
}

// --- the legacy repair ----------------------------------------------------------

const std::string kLegacyKey = "sk-legacy-0123456789abcdef";
const std::string kLegacyId = "01a2875e-0000-7000-8000-000000000002";
const std::string kLegacyHead =
    R"({"type":"session_meta","payload":{"id":")" + kLegacyId + R"(","model_provider":"openai"}})" "\n";

// Codex connected to the site's relay as the assistant writes it, its binding
// verified, with one conversation an older release left on "openai".
class LegacyRepairCommands : public ChatRepairCommands {
protected:
    void SetUp() override {
        ChatRepairCommands::SetUp();
        const fs::path codex = root_ / "codex";
        std::ofstream(codex / "config.toml", std::ios::binary)
            << "model_provider = \"morvane\"\n\n[model_providers.morvane]\nname = \"morvane\"\n"
               "base_url = \"https://www.morvane.example/v1\"\nwire_api = \"responses\"\n"
               "experimental_bearer_token = \"" << kLegacyKey << "\"\nrequires_openai_auth = false\n";
        legacy_ = codex / "archived_sessions" / ("rollout-2025-06-01T00-00-00-" + kLegacyId + ".jsonl");
        fs::create_directories(legacy_.parent_path());
        std::ofstream(legacy_, std::ios::binary) << kLegacyHead << kHead;
        ASSERT_TRUE(vault_put(*core_->vault, "codex-key", kLegacyKey));
        connect([](settings::AgentState&) {});
    }
    // Saves Codex's state as the binding flow does, changed by `edit`.
    void connect(const std::function<void(settings::AgentState&)>& edit) {
        settings::AppliedBinding b;
        b.codex_provider_id = "morvane";
        b.credential_ref.source = "external";
        b.vault_handle = "codex-key";
        b.relay_base_url = "https://www.morvane.example";
        b.applied_at = "2026-01-01T00:00:00Z";
        b.verified_at = "2026-01-01T00:00:01Z";
        b.verification = "passed";
        b.configuration_fingerprint = agents::current_connection_fingerprint("codex").value();
        settings::AgentState state{b, true};
        edit(state);
        runtime_.block_on([](app::App& a, settings::AgentState st) -> async::Task<void> {
            auto s = co_await a.settings.write();
            s->agents["codex"] = std::move(st);
        }(*core_, std::move(state)));
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    fs::path legacy_;
};

TEST_F(LegacyRepairCommands, ScanRunAndRestoreThroughTheDispatcher) {
    const std::string before = read(legacy_);
    auto scanned = call("codex_legacy_repair_scan", "{}");
    ASSERT_TRUE(scanned.ok) << text(scanned);
    const json::Value scan = body(scanned);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *scan.if_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"codex_home", "provider", "endpoint", "session_files", "catalog_rows",
                                              "config_change", "needs_repair", "offsets_changed", "running_processes",
                                              "scan_token", "backups"}));
    EXPECT_EQ(member_text(scan, "codex_home"), "\"" + fs::canonical(root_ / "codex").string() + "\"");
    EXPECT_EQ(member_text(scan, "endpoint"), "\"https://www.morvane.example\"");
    EXPECT_EQ(member_text(scan, "session_files"), "1");
    EXPECT_EQ(member_text(scan, "needs_repair"), "true");
    EXPECT_EQ(text(scanned).find(kLegacyKey), std::string::npos) << "the key never leaves the back end";
    const std::string token = scan.if_object()->find("scan_token")->if_string()->str();

    auto ran = call("codex_legacy_repair_run", R"({"scanToken":")" + token + "\"}");
    ASSERT_TRUE(ran.ok) << text(ran);
    EXPECT_EQ(member_text(body(ran), "status"), "\"completed\"");
    const std::string id = body(ran).if_object()->find("backup_id")->if_string()->str();
    // On the provider Codex runs with, which it lists and resumes the conversation under.
    EXPECT_NE(read(legacy_).find(R"("model_provider":"morvane")"), std::string::npos);
    // The repaired config still carries the binding: the next scan finds nothing to do.
    auto again = call("codex_legacy_repair_scan", "{}");
    ASSERT_TRUE(again.ok) << text(again);
    EXPECT_EQ(member_text(body(again), "needs_repair"), "false");
    EXPECT_NE(member_text(body(again), "backups").find(R"("status":"completed")"), std::string::npos);

    auto restored = call("codex_legacy_repair_restore", R"({"backupId":")" + id + "\"}");
    ASSERT_TRUE(restored.ok) << text(restored);
    EXPECT_EQ(member_text(body(restored), "status"), "\"restored\"");
    EXPECT_EQ(read(legacy_), before);
}

TEST_F(LegacyRepairCommands, ScanAndRunNeedTheVerifiedBindingTheRestoreDoesNot) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no saved connection", [this] { connect([](settings::AgentState& s) { s.connected = false; }); },
         "请先保存此工具的连接配置"},
        {"passed without a time", [this] { connect([](settings::AgentState& s) { s.applied_binding->verified_at.reset(); }); },
         "请先保存此工具的连接配置"},
        {"the files changed", [this] {
             std::string config = read(root_ / "codex" / "config.toml");
             std::ofstream(root_ / "codex" / "config.toml", std::ios::trunc)
                 << config.replace(config.find("morvane.example"), 15, "other.example");
         }, "当前线路或认证信息与已保存记录不一致，请在工具配置中确认"},
        {"no provider id", [this] { connect([](settings::AgentState& s) { s.applied_binding->codex_provider_id.reset(); }); },
         std::string(kLegacyBindingWithoutProvider)},
        {"a blank key", [this] { ASSERT_TRUE(vault_put(*core_->vault, "codex-key", "   ")); },
         std::string(kLegacyKeyMissing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        for (const char* command : {"codex_legacy_repair_scan", "codex_legacy_repair_run"}) {
            auto out = call(command, R"({"scanToken":"x"})");
            EXPECT_FALSE(out.ok);
            EXPECT_NE(text(out).find(c.expected), std::string::npos) << command << ": " << text(out);
        }
        connect([](settings::AgentState&) {});
    }
    // The restore asks for no connection: its own refusals answer.
    connect([](settings::AgentState& s) { s.connected = false; });
    auto restore = call("codex_legacy_repair_restore", R"({"backupId":"a.b"})");
    EXPECT_NE(text(restore).find("修复备份编号无效。"), std::string::npos) << text(restore);
    EXPECT_NE(text(call("codex_legacy_repair_run", "{}")).find("missing required key scanToken"), std::string::npos);
    EXPECT_NE(text(call("codex_legacy_repair_restore", R"({"backupId":1})")).find("invalid args `backupId`"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "codex" / "kavex_401_backups"));
}

}  // namespace
