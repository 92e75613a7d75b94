#include "diagnose/recovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "diagnose/refusal.hpp"
#include "diagnose/user_environment.hpp"
#include "repair/chat_repair.hpp"

namespace kavex::diagnose {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kHistoryTaskLost = "历史检查任务未完成。";
constexpr std::string_view kRestoreTaskLost = "还原任务未完成，请查看备份状态。";
constexpr std::string_view kRestored = "已恢复所选备份。还原不代表故障消失，请重开 Codex 并查看最新检测结果。";

// The chat scan's own outcome, and whether its task ended without one.
struct ChatPart {
    bool lost = false;
    Result<repair::ChatRepairScan> scan = fail(ErrorCode::INTERNAL, std::string(kHistoryTaskLost));
};

repair::ChatRepairEnv chat_env(const fs::path& home, const CodexRecoveryEnv& env, bool guarded) {
    repair::ChatRepairEnv out;
    out.codex_home = home;
    out.site_id = env.site_id;
    out.processes = env.processes;
    // Every write of the recovery first proves the home is still the one it scanned.
    if (guarded) out.guard = [home] { return ensure_recovery_home_unchanged(home); };
    return out;
}

async::Task<ChatPart> scan_histories(fs::path home, const CodexRecoveryEnv& env) {
    const repair::ChatRepairEnv chat = chat_env(home, env, false);
    auto work = [&chat] { return repair::scan_chat_repair(chat); };
    ChatPart part;
    try {
        part.scan = co_await async::run_blocking(*env.recovery.blocking, work);
    } catch (...) {
        part.lost = true;
    }
    co_return part;
}

// A check that ended abnormally is an error like any other: it becomes a finding.
async::Task<Result<RecoveryConnectionResult>> check_connection(fs::path home, const CodexRecoveryEnv& env) {
    try {
        co_return co_await check_recovery_connection(std::move(home), env.recovery);
    } catch (...) {
        co_return fail(internal_error("连接检查任务未完成。"));
    }
}

template <class F>
auto on_pool(const CodexRecoveryEnv& env, F f) -> async::Task<std::invoke_result_t<F>> {
    co_return co_await async::run_blocking(*env.recovery.blocking, std::move(f));
}

std::string json_string(std::string_view s) { return json::compact_text(json::Value(s)); }

// A history finding with the file (and line) it is about, so that the user
// can find what was left as it is.
std::string located_message(const repair::ChatRepairIssue& issue) {
    if (issue.subject.empty()) return issue.message;
    std::string where = utf8_lossy(issue.subject.native());
    if (issue.line > 0) where += " 第 " + std::to_string(issue.line) + " 行";
    return issue.message + "（" + where + "）";
}

void add_history_part(CodexRecoveryState& state, const fs::path& home, const CodexRecoveryEnv& env,
                      const repair::ChatRepairScan& r) {
    state.running_processes = r.running_processes;
    state.can_repair = r.repairable_records > 0;
    for (const auto& issue : r.issues)
        state.findings.push_back(new_recovery_finding("history", issue.code, located_message(issue), issue.repairable));
    const std::string_view status =
        r.unresolved_records > 0 ? "failed" : r.repairable_records > 0 ? "skipped" : "passed";
    state.verification.push_back(new_recovery_check(
        kHistoryCheck, status,
        "已扫描 " + std::to_string(r.scanned_files) + " 个历史文件；可修复 " + std::to_string(r.repairable_records) +
            " 条，需人工确认 " + std::to_string(r.unresolved_records) + " 条。此项仅检查格式及引用。"));
    for (const auto& b : r.backups) {
        const bool restorable = b.status == "rollback_required" || b.status == "prepared" || b.status == "repaired";
        state.backups.push_back(RecoveryBackup{"history:" + b.id, home / "chat_diagnostic_backups" / env.site_id / b.id,
                                               b.created_at, b.status, restorable});
    }
}

void add_connection_part(CodexRecoveryState& state, const Result<RecoveryConnectionResult>& checked) {
    if (!checked) {
        const KavexError& e = checked.error();
        if (is_official_endpoint_unavailable(e)) {
            state.findings.push_back(new_recovery_finding(
                "configuration", "OFFICIAL_ENDPOINT_UNAVAILABLE",
                "官方会员配置没有显式 API 地址；历史诊断仍可使用，此处不猜测官方私有连接地址。", false));
            state.verification.push_back(
                new_recovery_check(kStrictTlsCheck, "skipped", "未配置明确的服务商地址，连接检查未执行。"));
            state.verification.push_back(new_recovery_check(kWssCheck, "skipped", "未执行握手，不代表连接失败或成功。"));
        } else if (is_local_http_endpoint(e)) {
            if (const json::Value* origin = e.param("origin"); origin && origin->is_string())
                state.provider_origin = std::string(origin->as_str());
            state.findings.push_back(
                new_recovery_finding("configuration", "LOCAL_HTTP_ENDPOINT", std::string(kLocalHttpEndpoint), false));
            state.verification.push_back(
                new_recovery_check(kStrictTlsCheck, "skipped", "本机 http:// 地址不使用 TLS，连接检查未执行。"));
            state.verification.push_back(new_recovery_check(kWssCheck, "skipped", "未执行握手，不代表连接失败或成功。"));
        } else {
            state.findings.push_back(new_recovery_finding(
                "configuration", error_code_camel(e.code()),
                "当前配置或证书检测未完成；保留现有服务商、密钥、模型及 WSS 设置。", false));
            state.verification.push_back(new_recovery_check(kStrictTlsCheck, "failed", "未取得可确认的连接检查结果。"));
        }
        return;
    }
    const RecoveryConnectionResult& c = *checked;
    state.provider_origin = c.origin;
    state.can_repair = state.can_repair || c.repair_available;
    state.restart_required = state.restart_required || c.restart_required;
    state.findings.push_back(new_recovery_finding("tls", c.code, c.message, c.repair_available));
    state.verification.push_back(new_recovery_check(kStrictTlsCheck, check_status_word(c.tls_status), c.detail));
    state.verification.push_back(
        new_recovery_check(kWssCheck, check_status_word(c.wss_status), "仅验证升级握手，不发送生成请求或业务工具。"));
    for (const auto& b : c.ca_backups) {
        // A restore needs the user's variable to name this backup's bundle; a
        // backup it no longer names (a restore whose journal update was cut
        // short, a later repair) is listed but not offered.
        const bool named = c.user_ca_certificate && *c.user_ca_certificate == (b.path / kBundleName).string();
        state.backups.push_back(RecoveryBackup{"tls:" + b.id, b.path, b.created_at, b.status,
                                               b.status != "restored" && named});
    }
}

Result<std::string> scan_token_of(const fs::path& home, std::string_view site, const RecoveryScan& scan) {
    if (!json::valid_utf8(home.native())) return fail(internal_error("path contains invalid UTF-8 characters"));
    std::string text = "[" + json_string(home.native()) + "," + json_string(site) + ",";
    text += scan.chat ? json_string(scan.chat->scan_token) : "null";
    text += ",";
    text += scan.connection ? json_string(scan.connection->fingerprint) : "null";
    text += "]";
    return sha256_hex(text);
}

async::Task<Result<fs::path>> recovery_home(const CodexRecoveryEnv& env) {
    auto resolve = [] { return resolve_recovery_codex_home(); };
    co_return co_await on_pool(env, resolve);
}

}  // namespace

async::Task<Result<RecoveryScan>> scan_codex_recovery(fs::path home, CodexRecoveryEnv env) {
    // Neither half stops the other; both have ended before either is read.
    auto both = scan_histories(home, env) && check_connection(home, env);
    auto [chat, connection] = co_await async::on_one_strand(std::move(both));
    if (chat.lost) co_return fail(ErrorCode::INTERNAL, std::string(kHistoryTaskLost));

    RecoveryScan out;
    CodexRecoveryState& state = out.state;
    state.codex_home = home;
    if (chat.scan) {
        add_history_part(state, home, env, *chat.scan);
        out.chat = std::move(*chat.scan);
    } else {
        state.findings.push_back(new_recovery_finding("history", error_code_camel(chat.scan.error().code()),
                                                      "无法完整检查聊天历史，请检查目录权限或文件状态后重试。", false));
        state.verification.push_back(new_recovery_check(kHistoryCheck, "failed", "历史检测未完成，未修改聊天。"));
        auto list = [&env] { return migrate::running_codex_processes(env.processes); };
        state.running_processes = co_await on_pool(env, list);
    }
    add_connection_part(state, connection);
    if (connection) out.connection = std::move(*connection);
    if (!state.running_processes.empty())
        state.findings.push_back(new_recovery_finding(
            "runtime", "CODEX_RUNNING", "Codex 正在运行。请保存工作并退出后再修复历史；助手不会强制终止聊天。", false));
    state.verification.push_back(new_recovery_check(
        kOldChatCheck, "skipped", "本次未生成模型内容，也未向原聊天发送测试消息。重开 Codex 后继续原来的对话。"));

    auto token = scan_token_of(home, env.site_id, out);
    if (!token) co_return fail(std::move(token).error());
    state.scan_token = std::move(*token);
    state.status = derive_recovery_status(state, false, false);
    sort_recovery_backups(state.backups);
    build_recovery_report_text(state);
    co_return out;
}

async::Task<Result<CodexRecoveryState>> run_codex_recovery(std::string scan_token, CodexRecoveryEnv env) {
    auto resolved = co_await recovery_home(env);
    if (!resolved) co_return fail(std::move(resolved).error());
    const fs::path home = std::move(*resolved);
    auto first = co_await scan_codex_recovery(home, env);
    if (!first) co_return fail(std::move(first).error());
    if (first->state.scan_token != scan_token)
        co_return refusal("检测后目录、配置或历史发生变化，请重新检测后再修复。", RefusalReason::changed_meanwhile);

    std::vector<std::string> changes;
    std::vector<RecoveryFinding> findings;
    bool restart_required = false;
    auto again = co_await recovery_home(env);
    if (!again) co_return fail(std::move(again).error());
    if (!paths_equal(*again, home))
        co_return refusal("Codex 目录指向已改变，请重新检测。", RefusalReason::changed_meanwhile);

    if (first->connection && first->connection->repair_available) {
        Result<CaRepairOutcome> outcome = fail(internal_error("证书修复任务未完成。"));
        try {
            outcome = co_await repair_codex_ca(home, *first->connection, env.recovery);
        } catch (...) {
        }
        if (outcome) {
            restart_required = restart_required || outcome->configuration_saved;
            changes.push_back(outcome->message);
            if (check_status_word(outcome->probe.tls) == "failed")
                findings.push_back(new_recovery_finding(
                    "tls", "CA_VERIFY_FAILED", "CA 配置操作后的严格 TLS 验证未通过，请查看备份并保留真实错误。", false));
        } else {
            findings.push_back(new_recovery_finding("tls", error_code_camel(outcome.error().code()),
                                                    "证书修复未完成；请重新检测，备份可在下方恢复。", false));
        }
    }

    if (first->chat && first->chat->repairable_records > 0) {
        auto now = co_await recovery_home(env);
        if (!now) co_return fail(std::move(now).error());
        auto list = [&env] { return migrate::running_codex_processes(env.processes); };
        if (!paths_equal(*now, home)) {
            findings.push_back(new_recovery_finding("configuration", "CODEX_HOME_CHANGED",
                                                    "Codex 目录指向已改变，历史未修改，请重新检测。", false));
        } else if (!(co_await on_pool(env, list)).empty()) {
            findings.push_back(new_recovery_finding(
                "runtime", "HISTORY_WAITING_EXIT", "历史尚未修改。请保存工作并完全退出 Codex，再点击一键修复。", false));
        } else {
            const repair::ChatRepairEnv chat = chat_env(home, env, true);
            const std::string chat_token = first->chat->scan_token;
            auto work = [&chat, &chat_token] { return repair::run_chat_repair(chat, chat_token); };
            Result<repair::ChatRepairResult> repaired = fail(internal_error(std::string(kHistoryTaskLost)));
            try {
                repaired = co_await on_pool(env, work);
            } catch (...) {
            }
            if (repaired) {
                restart_required = restart_required || repaired->restart_required;
                changes.push_back("已备份并修复 " + std::to_string(repaired->files_repaired) + " 个文件中的 " +
                                  std::to_string(repaired->records_repaired) +
                                  " 条已确认通知；保留历史序号与未压缩字节偏移。");
            } else {
                findings.push_back(new_recovery_finding(
                    "history", "HISTORY_REPAIR_INCOMPLETE", "历史修复未完成，请重新检测；未完成操作的备份保留在下方。", false));
            }
        }
    }

    auto second = co_await scan_codex_recovery(home, env);
    if (!second) co_return fail(std::move(second).error());
    CodexRecoveryState state = std::move(second->state);
    state.changes = std::move(changes);
    state.restart_required = state.restart_required || restart_required;
    state.status = derive_recovery_status(state, !state.changes.empty(), !findings.empty());
    for (auto& f : findings) state.findings.push_back(std::move(f));
    build_recovery_report_text(state);
    co_return state;
}

async::Task<Result<CodexRecoveryState>> restore_codex_recovery(std::string backup_id, CodexRecoveryEnv env) {
    auto resolved = co_await recovery_home(env);
    if (!resolved) co_return fail(std::move(resolved).error());
    const fs::path home = std::move(*resolved);
    Status restored = {};
    try {
        if (backup_id.size() >= 8 && backup_id.starts_with("history:")) {
            // The chat repair checks the id (letters, digits, "-") before it builds a path from it.
            const repair::ChatRepairEnv chat = chat_env(home, env, true);
            const std::string id = backup_id.substr(8);
            auto work = [&chat, &id]() -> Status {
                TRY(repair::restore_chat_repair(chat, id));
                return {};
            };
            restored = co_await on_pool(env, work);
        } else if (backup_id.size() >= 4 && backup_id.starts_with("tls:")) {
            const std::string name = backup_id.substr(4);
            auto work = [&home, &name, &env] { return restore_ca_environment(home, name, env.recovery); };
            restored = co_await on_pool(env, work);
        } else {
            co_return fail(ErrorCode::CONFIG_RESTORE_FAILED, "备份编号无效。");
        }
    } catch (...) {
        co_return fail(ErrorCode::INTERNAL, std::string(kRestoreTaskLost));
    }
    if (!restored) co_return fail(std::move(restored).error());
    auto scanned = co_await scan_codex_recovery(home, env);
    if (!scanned) co_return fail(std::move(scanned).error());
    CodexRecoveryState state = std::move(scanned->state);
    state.status = "restored";
    state.changes = {std::string(kRestored)};
    build_recovery_report_text(state);
    co_return state;
}

async::Task<Result<RecoveryReopenResult>> reopen_codex(CodexRecoveryEnv env, std::function<async::Task<Status>()> launch) {
    auto list = [&env] { return migrate::running_codex_processes(env.processes); };
    if (!(co_await on_pool(env, list)).empty())
        co_return RecoveryReopenResult{"waiting_exit",
                                       "请先保存工作并完全退出 Codex，再点击安全重开。不会强制结束正在工作的聊天。"};
    // A second look by name alone: programs the Codex rule does not know by
    // these names still hold Codex's files.
    auto named = [&env] {
        for (const auto& p : env.processes()) {
            std::string name = p.name;
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (name == "codex" || name == "codex.exe" || name == "codex-app" || name == "codex-app.exe") return true;
        }
        return false;
    };
    if (co_await on_pool(env, named))
        co_return fail(ErrorCode::CODEX_RUNNING,
                       "Codex 仍在运行。请保存工作并自行完全退出，再点击重新打开；不会强制结束聊天。");
    if (auto started = co_await launch(); !started) co_return fail(std::move(started).error());
    const fs::path data = env.recovery.data_dir;
    auto mark = [&data] { return mark_ca_repair_launched(data); };
    if (auto marked = co_await on_pool(env, mark); !marked) co_return fail(std::move(marked).error());
    co_return RecoveryReopenResult{"launched",
                                   "已携带最新 CA 配置启动 Codex。请回到原对话继续使用；启动成功不等于旧对话已验证。"};
}

}  // namespace kavex::diagnose
