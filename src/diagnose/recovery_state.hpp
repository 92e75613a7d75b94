#pragma once
// The one record the Codex recovery screen shows: which checks ran and how
// they ended, what was found, what the last operation changed, whether Codex
// must be restarted or still runs, whether a repair is possible, the backups
// that can be put back, one overall status word, the fingerprint the repair
// must present again, and a short summary a user can copy.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "migrate/recovery_members.hpp"

namespace kavex::diagnose {

// A finding's `category` is "history", "tls", "configuration" or "runtime";
// a check's `status` "passed", "failed" or "skipped"; a backup's `id`
// "history:<chat backup id>" or "tls:<CA backup folder>".
using migrate::RecoveryBackup;
using migrate::RecoveryCheck;
using migrate::RecoveryFinding;

struct CodexRecoveryState {
    std::string scan_token;
    std::filesystem::path codex_home;
    std::string provider_origin;
    std::string status = "diagnosed";
    std::vector<RecoveryFinding> findings;
    std::vector<std::string> changes;
    std::vector<RecoveryCheck> verification;
    bool restart_required = false;
    std::vector<std::string> running_processes;
    bool can_repair = false;
    std::vector<RecoveryBackup> backups;
    std::string report;

    static auto json_record() {
        using R = CodexRecoveryState;
        return json::record<R>(
            "CodexRecoveryState", json::lenient, json::field("scan_token", &R::scan_token),
            json::field("codex_home", &R::codex_home), json::field("provider_origin", &R::provider_origin),
            json::field("status", &R::status), json::field("findings", &R::findings),
            json::field("changes", &R::changes), json::field("verification", &R::verification),
            json::field("restart_required", &R::restart_required),
            json::field("running_processes", &R::running_processes), json::field("can_repair", &R::can_repair),
            json::field("backups", &R::backups), json::field("report", &R::report));
    }
};

// The names of the checks, in the order a scan adds them.
inline constexpr std::string_view kHistoryCheck = "有效聊天历史";
inline constexpr std::string_view kStrictTlsCheck = "严格 TLS";
inline constexpr std::string_view kWssCheck = "WSS 握手";
inline constexpr std::string_view kOldChatCheck = "旧对话续聊";

RecoveryFinding new_recovery_finding(std::string_view category, std::string_view code, std::string_view message,
                                     bool repairable);
RecoveryCheck new_recovery_check(std::string_view name, std::string_view status, std::string_view message);

// "passed", "skipped" or "failed" for the raw word of a provider check (exact, case-sensitive).
std::string_view check_status_word(std::string_view raw);

// The overall word: "needs_attention", "waiting_restart", "configuration_saved",
// "diagnosed" or "verified". `configuration_saved`: this call saved a change;
// `force_attention`: this call found problems of its own.
std::string derive_recovery_status(const CodexRecoveryState& state, bool configuration_saved, bool force_attention);

// Newest first by the recorded time's text; equal times keep their order.
void sort_recovery_backups(std::vector<RecoveryBackup>& backups);

// Fills `report`: the state's status, restart flag, finding codes, check
// words and backup count as indented JSON, never a message.
void build_recovery_report_text(CodexRecoveryState& state);

}  // namespace kavex::diagnose
