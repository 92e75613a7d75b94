// Codex's one-click recovery on generated homes against the provider fake: a
// scan that finds a missing intermediate and a repairable chat record at
// once, a run that repairs both and ends with a fresh scan, each restore
// kind, a stale token refused with nothing written, a running Codex that
// keeps its chats untouched, the reopen's three answers, and a CA restore
// killed between the variable and its journal, whose backup is then no
// longer offered. Also the status rules and the summary of the state.
#include <gtest/gtest.h>

#include "core/build_version.hpp"
#include "core/json/reader.hpp"
#include "core/tests/step_faults.hpp"
#include "diagnose/ca_store.hpp"
#include "diagnose/recovery.hpp"
#include "diagnose/tests/diagnose_harness.hpp"
#include "diagnose/user_environment.hpp"
#include "repair/chat_manifest.hpp"
#include "repair/tests/chat_home.hpp"
#include "support/build_tree.hpp"

namespace kavex::diagnose {
namespace {

using namespace test;
using repair::test::meta_line;
using repair::test::notification_line;
using repair::test::rollout_name;
using repair::test::user_line;
using repair::test::uuid;

constexpr std::string_view kSite = "morvane";

struct Recovery : IsolatedHome {
    CodexRecoveryEnv env;
    std::vector<platform::ProcessEntry> processes;

    explicit Recovery(std::optional<Mode> mode = Mode::leaf_only) {
        if (mode)
            kavex::test::write_text(codex_home() / "config.toml",
                                    "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"" +
                                        provider().origin(*mode) +
                                        "/v1\"\nexperimental_bearer_token = \"sk-recovery-0123456789\"\n");
        env.recovery.data_dir = data();
        env.recovery.tls = strict_env();
        env.recovery.chain = chain_env();
        env.recovery.blocking = &runtime().blocking_pool();
        env.site_id = std::string(kSite);
        env.processes = [this] { return processes; };
    }
    [[nodiscard]] fs::path home() const { return fs::canonical(codex_home()); }
    fs::path rollout(int n, const std::string& text) {
        const fs::path p = codex_home() / "sessions" / "2026" / "01" / "01" / rollout_name(n);
        kavex::test::write_text(p, text);
        return p;
    }
    Result<RecoveryScan> scan() { return runtime().block_on(scan_codex_recovery(home(), env)); }
    Result<CodexRecoveryState> run(const std::string& token) { return runtime().block_on(run_codex_recovery(token, env)); }
    Result<CodexRecoveryState> restore(const std::string& id) {
        return runtime().block_on(restore_codex_recovery(id, env));
    }
    [[nodiscard]] std::optional<std::string> user_ca() const {
        return read_user_environment_value("CODEX_CA_CERTIFICATE").value();
    }
};

const RecoveryCheck* check_named(const CodexRecoveryState& s, std::string_view name) {
    for (const auto& c : s.verification)
        if (c.name == name) return &c;
    return nullptr;
}

const RecoveryBackup* backup_with_prefix(const CodexRecoveryState& s, std::string_view prefix) {
    for (const auto& b : s.backups)
        if (b.id.starts_with(prefix)) return &b;
    return nullptr;
}

std::vector<std::string> codes(const CodexRecoveryState& s) {
    std::vector<std::string> out;
    for (const auto& f : s.findings) out.push_back(f.category + ":" + f.code);
    return out;
}

TEST(CodexRecovery, OneScanFindsBothFaultsAndOneRunRepairsBothThenEachBackupRestores) {
    Recovery r;
    const std::string damaged = meta_line(uuid(1)) + user_line("hi") + notification_line();
    const fs::path chat = r.rollout(1, damaged);
    r.rollout(2, meta_line(uuid(2)));

    auto scanned = r.scan();
    ASSERT_TRUE(scanned) << scanned.error().display();
    const CodexRecoveryState& s = scanned->state;
    EXPECT_EQ(s.codex_home, r.home());
    EXPECT_EQ(s.provider_origin, provider().origin(Mode::leaf_only));
    EXPECT_EQ(s.status, "needs_attention");  // strict TLS failed
    EXPECT_TRUE(s.can_repair);
    EXPECT_TRUE(s.changes.empty());
    EXPECT_FALSE(s.restart_required);
    ASSERT_EQ(s.findings.size(), 2u) << ::testing::PrintToString(codes(s));
    EXPECT_EQ(s.findings[0].category, "history");
    EXPECT_TRUE(s.findings[0].repairable);
    EXPECT_EQ(s.findings[1], new_recovery_finding("tls", "repair_available",
                                                  "发现缺失的中间证书链；已验证到系统可信根，可保存公共 CA 包。", true));
    ASSERT_EQ(s.verification.size(), 4u);
    EXPECT_EQ(s.verification[0], new_recovery_check(kHistoryCheck, "skipped",
                                                    "已扫描 2 个历史文件；可修复 1 条，需人工确认 0 条。此项仅检查格式及引用。"));
    EXPECT_EQ(s.verification[1].name, kStrictTlsCheck);
    EXPECT_EQ(s.verification[1].status, "failed");
    EXPECT_EQ(s.verification[2].name, kWssCheck);
    EXPECT_EQ(s.verification[3].name, kOldChatCheck);
    EXPECT_EQ(s.verification[3].status, "skipped");
    EXPECT_EQ(s.scan_token.size(), 64u);
    EXPECT_TRUE(s.backups.empty());
    // Nothing changed, nothing differs: the same token twice.
    EXPECT_EQ(r.scan()->state.scan_token, s.scan_token);

    // A stale token: refused before any write.
    auto stale = r.run(std::string(64, '0'));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "检测后目录、配置或历史发生变化，请重新检测后再修复。");
    EXPECT_FALSE(fs::exists(r.data() / "codex-recovery"));
    EXPECT_FALSE(fs::exists(r.codex_home() / "chat_diagnostic_backups"));
    EXPECT_EQ(kavex::test::read_text(chat), damaged);
    EXPECT_EQ(r.user_ca(), std::nullopt);

    auto ran = r.run(s.scan_token);
    ASSERT_TRUE(ran) << ran.error().display();
    ASSERT_EQ(ran->changes.size(), 2u);
    EXPECT_TRUE(ran->changes[0].starts_with("CA 配置已保存")) << ran->changes[0];
    EXPECT_EQ(ran->changes[1], "已备份并修复 1 个文件中的 1 条已确认通知；保留历史序号与未压缩字节偏移。");
    EXPECT_TRUE(ran->restart_required);
    EXPECT_EQ(ran->status, "configuration_saved") << ::testing::PrintToString(codes(*ran));
    EXPECT_FALSE(ran->can_repair);
    EXPECT_EQ(check_named(*ran, kStrictTlsCheck)->status, "passed");
    EXPECT_EQ(check_named(*ran, kWssCheck)->status, "passed");
    EXPECT_EQ(check_named(*ran, kHistoryCheck)->status, "passed");
    EXPECT_NE(kavex::test::read_text(chat), damaged);
    ASSERT_EQ(ran->backups.size(), 2u);
    const RecoveryBackup history = *backup_with_prefix(*ran, "history:");
    const RecoveryBackup tls = *backup_with_prefix(*ran, "tls:");
    EXPECT_EQ(history.status, "repaired");
    EXPECT_TRUE(history.restorable);
    EXPECT_EQ(history.path, r.home() / "chat_diagnostic_backups" / kSite / history.id.substr(8));
    EXPECT_EQ(tls.status, "saved");
    EXPECT_TRUE(tls.restorable);
    EXPECT_EQ(r.user_ca(), (tls.path / kBundleName).string());
    auto summary = json::parse_json_value(ran->report).value();
    EXPECT_EQ(summary["feature"].as_str(), "codex_recovery");
    EXPECT_EQ(summary["version"].as_str(), kBuildVersion);
    EXPECT_EQ(summary["status"].as_str(), "configuration_saved");
    EXPECT_EQ(summary["backups"].as_u64(), 2u);
    EXPECT_EQ(summary["conversation_generation_test"].as_str(), "not_run");
    EXPECT_EQ(ran->report.find("发现"), std::string::npos) << "the summary holds no message";
    // The state the run returns is one a further run may start from.
    EXPECT_EQ(r.scan()->state.scan_token, ran->scan_token);

    // Backup ids are checked before anything is opened.
    struct Refused {
        const char* id;
        ErrorCode code;
        std::string_view message;
    } refused[] = {
        {"abc", ErrorCode::CONFIG_RESTORE_FAILED, "备份编号无效。"},
        {"history", ErrorCode::CONFIG_RESTORE_FAILED, "备份编号无效。"},
        {"tls", ErrorCode::CONFIG_RESTORE_FAILED, "备份编号无效。"},
        {"tls:ca_1", ErrorCode::CONFIG_AMBIGUOUS, "无效的 CA 备份标识。"},
        {"tls:ca", ErrorCode::CONFIG_AMBIGUOUS, "无效的 CA 备份标识。"},
        {"history:../../x", ErrorCode::CONFIG_AMBIGUOUS, repair::kBackupIdInvalid},
        {"history:", ErrorCode::CONFIG_AMBIGUOUS, repair::kBackupIdInvalid},
    };
    for (const auto& c : refused) {
        auto got = r.restore(c.id);
        ASSERT_FALSE(got) << c.id;
        EXPECT_EQ(got.error().code(), c.code) << c.id;
        EXPECT_EQ(got.error().message(), c.message) << c.id;
    }

    auto chat_back = r.restore(history.id);
    ASSERT_TRUE(chat_back) << chat_back.error().display();
    EXPECT_EQ(chat_back->status, "restored");
    EXPECT_EQ(chat_back->changes,
              std::vector<std::string>{"已恢复所选备份。还原不代表故障消失，请重开 Codex 并查看最新检测结果。"});
    EXPECT_EQ(kavex::test::read_text(chat), damaged);
    EXPECT_EQ(json::parse_json_value(chat_back->report).value()["status"].as_str(), "restored");

    auto ca_back = r.restore(tls.id);
    ASSERT_TRUE(ca_back) << ca_back.error().display();
    EXPECT_EQ(ca_back->status, "restored");
    EXPECT_EQ(r.user_ca(), std::nullopt);
    const RecoveryBackup* listed = backup_with_prefix(*ca_back, "tls:");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, "restored");
    EXPECT_FALSE(listed->restorable);
    // The same restore again changes nothing and still says restored.
    EXPECT_EQ(r.restore(tls.id).value().status, "restored");
    EXPECT_FALSE(backup_with_prefix(r.scan()->state, "history:")->restorable);
}

TEST(CodexRecovery, ARunningCodexIsReportedAndItsChatsWaitWhileTheCertificateIsRepaired) {
    Recovery r;
    const std::string damaged = meta_line(uuid(1)) + notification_line();
    const fs::path chat = r.rollout(1, damaged);
    r.processes = {platform::ProcessEntry{4242, "codex", std::nullopt, std::nullopt, std::nullopt}};
    auto scanned = r.scan().value();
    EXPECT_EQ(scanned.state.running_processes, std::vector<std::string>{"codex (PID 4242)"});
    EXPECT_EQ(scanned.state.findings.back(),
              new_recovery_finding("runtime", "CODEX_RUNNING",
                                   "Codex 正在运行。请保存工作并退出后再修复历史；助手不会强制终止聊天。", false));
    auto ran = r.run(scanned.state.scan_token);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->findings.back(),
              new_recovery_finding("runtime", "HISTORY_WAITING_EXIT",
                                   "历史尚未修改。请保存工作并完全退出 Codex，再点击一键修复。", false));
    EXPECT_EQ(ran->status, "needs_attention");
    EXPECT_EQ(ran->changes.size(), 1u);  // the CA change only
    EXPECT_TRUE(ran->restart_required);
    EXPECT_EQ(kavex::test::read_text(chat), damaged);
    EXPECT_FALSE(fs::exists(r.codex_home() / "chat_diagnostic_backups"));
}

TEST(CodexRecovery, TheOfficialProviderIsNotGuessedAndTheTokenFollowsTheFiles) {
    Recovery r(std::nullopt);
    r.rollout(1, meta_line(uuid(1)) + user_line("hello"));
    auto scanned = r.scan().value();
    const CodexRecoveryState& s = scanned.state;
    EXPECT_EQ(codes(s), std::vector<std::string>{"configuration:OFFICIAL_ENDPOINT_UNAVAILABLE"});
    EXPECT_EQ(check_named(s, kStrictTlsCheck)->status, "skipped");
    EXPECT_EQ(check_named(s, kWssCheck)->status, "skipped");
    EXPECT_EQ(check_named(s, kHistoryCheck)->status, "passed");
    EXPECT_EQ(s.status, "diagnosed");
    EXPECT_TRUE(s.provider_origin.empty());
    EXPECT_FALSE(scanned.connection);
    // A chat that gains a record to repair, or a config.toml that appears, makes another token.
    r.rollout(1, meta_line(uuid(1)) + user_line("hello") + notification_line());
    const std::string grown = r.scan()->state.scan_token;
    EXPECT_NE(grown, s.scan_token);
    kavex::test::write_text(r.codex_home() / "config.toml",
                            "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"" +
                                provider().origin(Mode::full) + "/v1\"\n");
    EXPECT_NE(r.scan()->state.scan_token, grown);
}

TEST(CodexRecovery, AProviderOnThisMachineOverHttpHasNoTlsToFailAndNothingToDo) {
    Recovery r(std::nullopt);
    kavex::test::write_text(r.codex_home() / "config.toml",
                            "model_provider = \"proxy\"\n[model_providers.proxy]\nbase_url = "
                            "\"http://127.0.0.1:15721/codex/v1\"\n");
    r.rollout(1, meta_line(uuid(1)) + user_line("hello"));
    const CodexRecoveryState s = r.scan().value().state;
    EXPECT_EQ(codes(s), std::vector<std::string>{"configuration:LOCAL_HTTP_ENDPOINT"});
    // The provider is still named, by its origin.
    EXPECT_EQ(s.provider_origin, "http://127.0.0.1:15721");
    EXPECT_EQ(check_named(s, kStrictTlsCheck)->status, "skipped");
    EXPECT_EQ(check_named(s, kWssCheck)->status, "skipped");
    // Nothing failed and nothing to repair: no problem said to remain.
    EXPECT_EQ(s.status, "diagnosed");
    EXPECT_FALSE(s.can_repair);
}

TEST(CodexRecovery, ReopensOnlyAClosedCodexAndMarksTheBundleLaunched) {
    Recovery r;
    auto ran = r.run(r.scan().value().state.scan_token).value();
    const RecoveryBackup tls = *backup_with_prefix(ran, "tls:");
    int launches = 0;
    auto launch = [&launches]() -> async::Task<Status> {
        ++launches;
        co_return Status{};
    };
    auto journal_status = [&] {
        return json::parse_text<CaRecoveryJournal>(kavex::test::read_text(tls.path / kJournalName).value())->status;
    };

    r.processes = {platform::ProcessEntry{7, "Codex", std::nullopt, std::nullopt, std::nullopt}};
    auto waiting = runtime().block_on(reopen_codex(r.env, launch)).value();
    EXPECT_EQ(waiting.status, "waiting_exit");
    EXPECT_EQ(waiting.message, "请先保存工作并完全退出 Codex，再点击安全重开。不会强制结束正在工作的聊天。");
    // A name the Codex rule does not know, seen by the second look alone.
    r.processes = {platform::ProcessEntry{8, "Codex-App.exe", std::nullopt, std::nullopt, std::nullopt}};
    auto named = runtime().block_on(reopen_codex(r.env, launch));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(named.error().message(), "Codex 仍在运行。请保存工作并自行完全退出，再点击重新打开；不会强制结束聊天。");
    EXPECT_TRUE(named.error().params().empty());
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(journal_status(), "saved");

    r.processes.clear();
    auto launched = runtime().block_on(reopen_codex(r.env, launch)).value();
    EXPECT_EQ(launched.status, "launched");
    EXPECT_EQ(launched.message, "已携带最新 CA 配置启动 Codex。请回到原对话继续使用；启动成功不等于旧对话已验证。");
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(journal_status(), "launched");
    EXPECT_FALSE(r.scan()->state.restart_required);

    // Another program changed the installed bundle: Codex is started, the journal stays.
    kavex::test::write_text(tls.path / kBundleName, provider().root().cert_pem);
    auto changed = runtime().block_on(reopen_codex(r.env, launch));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Codex 已启动，但 CA 状态发生变化；请重新检测。");
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(journal_status(), "launched");
}

TEST(CodexRecovery, ACaRestoreCutShortBeforeItsJournalIsNoLongerOffered) {
    for (int kill_at : {1, 2}) {
        SCOPED_TRACE(kill_at);
        Recovery r;
        auto ran = r.run(r.scan().value().state.scan_token).value();
        const RecoveryBackup tls = *backup_with_prefix(ran, "tls:");
        ASSERT_TRUE(tls.restorable);
        const bool finished =
            kavex::test::run_killable_helper({kavex::test::built(KAVEX_DIAGNOSE_HELPER), "restore",
                                              std::to_string(kill_at), roots_file().string(), tls.id.substr(4)},
                                             "restore killed at " + std::to_string(kill_at));
        EXPECT_FALSE(finished);
        const RecoveryBackup after = *backup_with_prefix(r.scan().value().state, "tls:");
        EXPECT_EQ(after.status, "saved");
        if (kill_at == 1) {
            // Killed before the variable changed: nothing happened, and the restore still works.
            EXPECT_TRUE(after.restorable);
            EXPECT_EQ(r.restore(tls.id).value().status, "restored");
            EXPECT_EQ(r.user_ca(), std::nullopt);
        } else {
            // The variable is back but the journal is not: nothing names the bundle any more.
            EXPECT_EQ(r.user_ca(), std::nullopt);
            EXPECT_FALSE(after.restorable);
            EXPECT_FALSE(r.scan()->state.restart_required);
        }
    }
}

// The user's stored environment as Codex would read it: a store that is not
// there holds nothing, one that is there but cannot be read is refused
// rather than taken for one without the value; and a Codex home that does
// not exist yet is a Codex that never ran.
TEST(CodexRecovery, TheUserEnvironmentAndTheCodexHomeAsTheToolsReadThem) {
    IsolatedHome h;
    const std::string unreadable = "无法读取当前用户环境配置。";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string value;  // of CODEX_HOME, or the refusal
    };
    const std::vector<Case> cases = {
        {"no store", [] {}, "(not set)"},
        {"a store holding it", [&] { h.set_user_variable("CODEX_HOME", h.codex_home().string()); },
         h.codex_home().string()},
        {"a blank value", [&] { h.set_user_variable("CODEX_HOME", "  "); }, "(not set)"},
        {"a store that is a file", [&] { kavex::test::write_text(h.user_store(), "CODEX_HOME=/x\n"); }, unreadable},
        {"a file of it that cannot be read",
         [&] {
             h.set_user_variable("CODEX_HOME", h.codex_home().string());
             fs::create_symlink("90-loop.conf", h.user_store() / "90-loop.conf");
         },
         unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(h.user_store(), ec);
        c.arrange();
        auto read = read_user_environment_value("CODEX_HOME");
        EXPECT_EQ(read ? read->value_or("(not set)") : read.error().message(), c.value);
        if (!read) {
            EXPECT_EQ(read.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
            EXPECT_EQ(resolve_recovery_codex_home().error().message(), unreadable);
        }
    }
    fs::remove_all(h.user_store());
    EXPECT_EQ(resolve_recovery_codex_home().value(), fs::canonical(h.codex_home()));
    fs::remove_all(h.codex_home());
    EXPECT_EQ(resolve_recovery_codex_home().error().message(), codex_home_missing_text(h.codex_home()));
    kavex::test::write_text(h.codex_home(), "a file");
    EXPECT_EQ(resolve_recovery_codex_home().error().message(), "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
}

TEST(RecoveryState, StatusWordsFollowTheirRulesInOrder) {
    auto state = [](std::vector<RecoveryFinding> findings, std::vector<std::string> checks, bool restart,
                    bool can_repair, bool running) {
        CodexRecoveryState s;
        s.findings = std::move(findings);
        const char* names[] = {"有效聊天历史", "严格 TLS", "WSS 握手"};
        for (std::size_t i = 0; i < checks.size(); ++i) s.verification.push_back(new_recovery_check(names[i], checks[i], ""));
        s.verification.push_back(new_recovery_check(kOldChatCheck, "skipped", ""));
        s.restart_required = restart;
        s.can_repair = can_repair;
        if (running) s.running_processes = {"codex (PID 1)", "codex (PID 2)"};
        return s;
    };
    const auto current = new_recovery_finding("history", "CURRENT_TLS_ERROR", "", false);
    struct Case {
        CodexRecoveryState s;
        bool saved, force;
        const char* want;
    } cases[] = {
        {state({current}, {"passed", "passed"}, false, false, false), false, false, "needs_attention"},
        {state({new_recovery_finding("tls", "CURRENT_TLS_ERROR", "", false)}, {"passed", "passed"}, false, false, false),
         false, false, "verified"},
        {state({new_recovery_finding("history", "CURRENT", "", false)}, {"passed"}, false, false, false), false, false,
         "verified"},
        {state({new_recovery_finding("history", "COMPACTION_INTERRUPTED", "", false)}, {}, false, false, false), false,
         false, "needs_attention"},
        {state({}, {"passed"}, false, false, false), false, true, "needs_attention"},
        {state({}, {"failed", "passed"}, false, true, false), false, false, "needs_attention"},
        {state({}, {"passed"}, true, false, true), true, false, "waiting_restart"},
        {state({}, {"passed"}, true, false, false), true, false, "configuration_saved"},
        {state({}, {"passed"}, true, false, false), false, false, "waiting_restart"},
        {state({}, {"passed", "passed"}, false, true, false), false, false, "diagnosed"},
        {state({}, {"passed", "skipped"}, false, false, false), false, false, "diagnosed"},
        {state({}, {"passed", "passed"}, false, false, false), false, false, "verified"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(derive_recovery_status(cases[i].s, cases[i].saved, cases[i].force), cases[i].want) << i;
    CodexRecoveryState empty;
    EXPECT_EQ(derive_recovery_status(empty, false, false), "verified");

    for (auto [raw, word] : std::initializer_list<std::pair<const char*, const char*>>{
             {"ok", "passed"}, {"valid", "passed"}, {"verified", "passed"}, {"Verified", "failed"},
             {"not_checked", "skipped"}, {"not_configured", "skipped"}, {"http_200", "failed"}, {"", "failed"}})
        EXPECT_EQ(check_status_word(raw), word) << raw;

    std::vector<RecoveryBackup> backups = {{"history:a", "/a", "2026-01-01T00:00:00Z", "repaired", true},
                                           {"tls:ca-1", "/b", "2026-01-01T00:00:00Z", "saved", true},
                                           {"history:c", "/c", "2026-01-02T00:00:00Z", "repaired", true},
                                           {"tls:ca-2", "/d", "2026-01-01", "saved", true}};
    sort_recovery_backups(backups);
    EXPECT_EQ(backups[0].id, "history:c");
    EXPECT_EQ(backups[1].id, "history:a");  // equal times keep their order
    EXPECT_EQ(backups[2].id, "tls:ca-1");
    EXPECT_EQ(backups[3].id, "tls:ca-2");  // a prefix sorts after
}

}  // namespace
}  // namespace kavex::diagnose
