#pragma once
// The certificate side of Codex's recovery: the connection check (the strict
// TLS and WebSocket probes of the diagnosed endpoint, and whether a bundle of
// the system's roots and the intermediates the chain check verified would
// make it pass), the CA repair step that installs such a bundle as Codex's
// CODEX_CA_CERTIFICATE under a journal, and the restore that puts the
// variable back.
//
// Lock order: the store's operation.lock, then a journal's own lock. Every
// refusal leaves the environment as it was; files already written stay, and
// a backup whose journal exists is listed for restore.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"
#include "diagnose/ca_store.hpp"
#include "diagnose/chain_check.hpp"
#include "diagnose/connection_diagnosis.hpp"
#include "diagnose/strict_probe.hpp"

namespace kavex::diagnose {

// What the connection check, the repair and the restore use.
struct RecoveryEnv {
    std::filesystem::path data_dir;
    StrictTlsEnv tls;
    ChainCheckEnv chain;
    boost::asio::thread_pool* blocking = nullptr;  // the file work and the chain check
    const Clock* clock = &real_clock();
    // Stands in for the environment-change announcement (empty: the platform's).
    std::function<bool()> broadcast;
    // Called before each file or environment step of the repair (tests end the process there).
    std::function<void(std::string_view step)> on_step;
};

struct RecoveryConnectionResult {
    std::string origin;
    std::string code;  // "repair_available", "verified", or the TLS status
    std::string message;
    std::string fingerprint;
    std::string tls_status;
    std::string wss_status;
    std::string detail;
    std::vector<CaBackup> ca_backups;
    bool repair_available = false;
    bool restart_required = false;
    // The user's CODEX_CA_CERTIFICATE as the check read it: a backup can be
    // restored only while it names that backup's bundle.
    std::optional<std::string> user_ca_certificate;

    static auto json_record() {
        using R = RecoveryConnectionResult;
        return json::record<R>(
            "RecoveryConnectionResult", json::lenient, json::field("origin", &R::origin), json::field("code", &R::code),
            json::field("message", &R::message), json::field("fingerprint", &R::fingerprint),
            json::field("tls_status", &R::tls_status), json::field("wss_status", &R::wss_status),
            json::field("detail", &R::detail), json::field("ca_backups", &R::ca_backups),
            json::field("repair_available", &R::repair_available),
            json::field("restart_required", &R::restart_required),
            json::field("user_ca_certificate", &R::user_ca_certificate));
    }
};

// The diagnosis of the home, its strict probes and, when only the issuer
// chain fails, whether a candidate bundle would pass. Writes nothing.
async::Task<Result<RecoveryConnectionResult>> check_recovery_connection(std::filesystem::path home, RecoveryEnv env);
// The same, with the diagnosis the check made (for a caller that shows its facts).
struct CheckedConnection {
    CodexConnectionDiagnosis diagnosis;
    RecoveryConnectionResult result;
};
async::Task<Result<CheckedConnection>> check_connection_with_diagnosis(std::filesystem::path home, RecoveryEnv env);

// The bundle a "valid" chain gives with the CA text in effect: every
// certificate once, ordered by its text; none when the chain gave no intermediate.
Result<std::optional<std::string>> candidate_bundle(const Chain& chain, std::string_view current_ca);

struct CaRepairOutcome {
    std::string status;  // "already_verified", "not_repaired" or "waiting_restart"
    std::string message;
    StrictProbeResult probe;
    std::optional<std::string> backup_id;
    std::optional<std::filesystem::path> backup_dir;
    bool configuration_saved = false;
    bool broadcast_confirmed = false;

    static auto json_record() {
        using R = CaRepairOutcome;
        return json::record<R>("CaRepairOutcome", json::lenient, json::field("status", &R::status),
                               json::field("message", &R::message), json::field("probe", &R::probe),
                               json::field("backup_id", &R::backup_id), json::field("backup_dir", &R::backup_dir),
                               json::field("configuration_saved", &R::configuration_saved),
                               json::field("broadcast_confirmed", &R::broadcast_confirmed));
    }
};

// "%Y%m%dT%H%M%S" and the nanoseconds as nine digits, in UTC.
std::string recovery_timestamp(SystemTime t);

// Installs the candidate bundle for the home the scan checked, when that
// scan's fingerprint still holds and only the issuer chain failed.
async::Task<Result<CaRepairOutcome>> repair_codex_ca(std::filesystem::path home, RecoveryConnectionResult scanned,
                                                     RecoveryEnv env);

// Puts CODEX_CA_CERTIFICATE back to what it was before the repair of backup
// folder `name` ("ca-" and letters, digits, "-"), after proving that the
// variable, the installed bundle and the earlier CA file are unchanged. A
// backup already restored changes nothing. Blocking.
Status restore_ca_environment(const std::filesystem::path& home, std::string_view name, const RecoveryEnv& env);

}  // namespace kavex::diagnose
