/*
 * Turns scan results into the fixed words and the text that CodexRecoveryState carries. The small
 * builders copy their views into owned strings, and the status derivation reads the finished state
 * without writing it. Its result has to be stored in the state, and the findings, checks and
 * backups have to be final, before the report is built, since the report copies them as they
 * stand. No function keeps anything between calls.
 */
#include "diagnose/recovery_state.hpp"

#include <algorithm>

#include "core/build_version.hpp"
#include "core/json/writer.hpp"

namespace kavex::diagnose {

RecoveryFinding new_recovery_finding(std::string_view category, std::string_view code, std::string_view message,
                                     bool repairable) {
    return RecoveryFinding{std::string(code), std::string(message), repairable, std::string(category)};
}

RecoveryCheck new_recovery_check(std::string_view name, std::string_view status, std::string_view message) {
    return RecoveryCheck{std::string(name), std::string(status), std::string(message)};
}

// An unknown word counts as a failure, so a new raw word can never pass by accident: "http_401",
// "OK" and an empty string all give "failed".
std::string_view check_status_word(std::string_view raw) {
    for (std::string_view w : {"ok", "valid", "passed", "verified"})
        if (raw == w) return "passed";
    for (std::string_view w : {"skipped", "not_checked", "not_configured"})
        if (raw == w) return "skipped";
    return "failed";
}

// The order of the tests is the precedence: the first that matches decides, so moving one changes
// the word shown.
std::string derive_recovery_status(const CodexRecoveryState& state, bool configuration_saved, bool force_attention) {
    // Only findings of the history category count here, and they outrank even a pending restart.
    for (const auto& f : state.findings)
        if (f.category == "history" && (f.code.starts_with("CURRENT_") || f.code == "COMPACTION_INTERRUPTED"))
            return "needs_attention";
    if (force_attention) return "needs_attention";
    for (const auto& c : state.verification)
        if (c.status == "failed") return "needs_attention";
    // Both conditions must hold for "configuration_saved": with one process still listed, or
    // nothing saved by this call, the word is "waiting_restart".
    if (state.restart_required)
        return configuration_saved && state.running_processes.empty() ? "configuration_saved" : "waiting_restart";
    // Reached only when no check failed and no restart is due, so a skipped check other than the
    // old-conversation one still gives "diagnosed" below.
    if (state.can_repair) return "diagnosed";
    // The old-conversation check never counts: no test message is ever sent into a chat.
    for (const auto& c : state.verification)
        if (c.name != kOldChatCheck && c.status != "passed") return "diagnosed";
    return "verified";
}

// Comparing text gives time order only while the recorded times share one format with the largest
// unit first and zero padding.
void sort_recovery_backups(std::vector<RecoveryBackup>& backups) {
    std::stable_sort(backups.begin(), backups.end(),
                     [](const RecoveryBackup& a, const RecoveryBackup& b) { return a.created_at > b.created_at; });
}

// Messages, the scan token, the home path and the process names stay out, because the text is
// meant to be copied elsewhere. A second call replaces the earlier report.
void build_recovery_report_text(CodexRecoveryState& state) {
    json::Array findings;
    for (const auto& f : state.findings) {
        json::Object o;
        o.insert_or_assign("code", json::Value(f.code));
        o.insert_or_assign("category", json::Value(f.category));
        o.insert_or_assign("repairable", json::Value(f.repairable));
        findings.emplace_back(std::move(o));
    }
    json::Array checks;
    for (const auto& c : state.verification) {
        json::Object o;
        o.insert_or_assign("name", json::Value(c.name));
        o.insert_or_assign("status", json::Value(c.status));
        checks.emplace_back(std::move(o));
    }
    json::Object report;
    report.insert_or_assign("feature", json::Value("codex_recovery"));
    report.insert_or_assign("version", json::Value(kBuildVersion));
    report.insert_or_assign("status", json::Value(state.status));
    report.insert_or_assign("restart_required", json::Value(state.restart_required));
    report.insert_or_assign("findings", json::Value(std::move(findings)));
    report.insert_or_assign("checks", json::Value(std::move(checks)));
    report.insert_or_assign("backups", json::Value(static_cast<std::uint64_t>(state.backups.size())));
    report.insert_or_assign("conversation_generation_test", json::Value("not_run"));
    state.report = json::pretty_text(json::Value(std::move(report)));
}

}  // namespace kavex::diagnose
