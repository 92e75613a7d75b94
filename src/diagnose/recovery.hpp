#pragma once
// Codex's one-click recovery: the scan that looks at the chat histories and
// at the connection Codex uses at the same time, the run that repairs what
// that very scan found (the CA bundle first, then the chat records while no
// Codex runs) and scans again, the restore of one backup of either kind, and
// the reopen of Codex once the user has closed it. None of them ever stops a
// process. The callers hold the App's operation lock for the whole call.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "diagnose/ca_repair.hpp"
#include "diagnose/recovery_state.hpp"
#include "migrate/codex_process.hpp"
#include "repair/chat_records.hpp"

namespace kavex::diagnose {

// What the recovery operations use besides the machine's files.
struct CodexRecoveryEnv {
    RecoveryEnv recovery;  // the CA store, the probes, the blocking pool
    std::string site_id;
    migrate::ProcessLister processes = migrate::system_processes;
};

// The scan's state, and for the run what it was made of: the chat report
// (none when the history check failed) and the connection result (none when
// the connection check failed).
struct RecoveryScan {
    CodexRecoveryState state;
    std::optional<repair::ChatRepairScan> chat;
    std::optional<RecoveryConnectionResult> connection;
};

// Writes nothing. Fails only when the history check's task ended abnormally,
// or when the home's path is not Unicode.
async::Task<Result<RecoveryScan>> scan_codex_recovery(std::filesystem::path home, CodexRecoveryEnv env);

// The repairs of the scan whose `scan_token` is `scan_token`, refused when a
// fresh scan gives another token; then a third scan, with the run's changes
// and findings merged in.
async::Task<Result<CodexRecoveryState>> run_codex_recovery(std::string scan_token, CodexRecoveryEnv env);

// "history:<id>" or "tls:<ca-...>", then a fresh scan marked "restored".
async::Task<Result<CodexRecoveryState>> restore_codex_recovery(std::string backup_id, CodexRecoveryEnv env);

struct RecoveryReopenResult {
    std::string status;  // "waiting_exit" or "launched"
    std::string message;

    static auto json_record() {
        using R = RecoveryReopenResult;
        return json::record<R>("RecoveryReopenResult", json::lenient, json::field("status", &R::status),
                               json::field("message", &R::message));
    }
};

// Starts Codex through `launch` only while none runs, then records the start
// in the journal of the CA bundle in effect. Checks once, waits for nothing.
async::Task<Result<RecoveryReopenResult>> reopen_codex(CodexRecoveryEnv env, std::function<async::Task<Status>()> launch);

}  // namespace kavex::diagnose
