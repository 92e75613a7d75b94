#include "diagnose/ca_repair.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "diagnose/pem_bundle.hpp"
#include "diagnose/refusal.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::diagnose {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChainUnavailable = "无法获取已验证的中间证书链；保留原配置，请检查站点完整证书链。";
constexpr std::string_view kChangedByOthers = "当前 CA 环境或文件已被其他操作修改，未覆盖。";
constexpr std::string_view kPreviousChanged = "原 CA 文件已变化，未覆盖当前环境。";

struct Endpoint {
    std::string host;
    std::uint16_t port = 443;
};

std::optional<Endpoint> endpoint_of(const url::Url& u) {
    if (!u.has_host() || u.host().empty()) return std::nullopt;
    return Endpoint{bare_host(u.host()), u.port_or_known_default().value_or(443)};
}

// The chain check on the pool; an abnormal end of its task is an error of its own.
async::Task<Result<Chain>> run_chain_check(const Endpoint& at, const RecoveryEnv& env) {
    auto work = [&at, &env] { return check_system_certificate_chain(at.host, at.port, env.chain); };
    try {
        co_return co_await async::run_blocking(*env.blocking, work);
    } catch (...) {
        co_return refusal("系统证书链检查未完成。", RefusalReason::system_unavailable);
    }
}

bool restart_pending(const std::optional<std::string>& user_ca, const std::vector<CaBackup>& backups) {
    if (!user_ca) return false;
    for (const auto& b : backups) {
        if ((b.path / kBundleName).string() != *user_ca) continue;
        if (b.status == "saved" || b.status == "prepared") return true;
        if (b.status == "launched") return false;
        break;
    }
    const char* own = std::getenv("CODEX_CA_CERTIFICATE");
    return !(own && json::valid_utf8(own) && *user_ca == own);
}

// Deletes the program's value, then writes the earlier one only where the
// store does not give it back by itself, so an undone repair leaves the
// store as it found it.
Result<bool> put_back_user_ca(const std::optional<std::string>& previous, const RecoveryEnv& env) {
    bool confirmed = TRY(write_user_ca_certificate_variable(std::nullopt, env.broadcast));
    if (previous && TRY(read_user_environment_value("CODEX_CA_CERTIFICATE")) != previous)
        confirmed = TRY(write_user_ca_certificate_variable(previous, env.broadcast));
    return confirmed;
}

bool valid_backup_name(std::string_view name) {
    if (name.size() <= 2 || !name.starts_with("ca-")) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

Result<std::optional<std::string>> candidate_bundle(const Chain& chain, std::string_view current_ca) {
    if (chain.status != "valid" || trim_unicode_space(chain.intermediates_pem).empty())
        return std::optional<std::string>();
    std::set<std::string> blocks;
    for (std::string_view text : {std::string_view(chain.roots_pem), std::string_view(chain.intermediates_pem), current_ca}) {
        if (text.empty()) continue;
        for (auto& b : TRY(parse_pem_certificate_bundle(text))) blocks.insert(std::move(b));
    }
    std::string bundle;
    for (const auto& b : blocks) bundle += b;
    return std::optional<std::string>(std::move(bundle));
}

async::Task<Result<CheckedConnection>> check_connection_with_diagnosis(fs::path home, RecoveryEnv env) {
    auto diagnose_step = [&home] { return diagnose_codex_connection(home); };
    auto diagnosed = co_await async::run_blocking(*env.blocking, diagnose_step);
    if (!diagnosed) co_return fail(std::move(diagnosed).error());
    CheckedConnection out{std::move(*diagnosed), {}};
    const CodexConnectionDiagnosis& d = out.diagnosis;
    RecoveryConnectionResult& r = out.result;
    auto unchanged_step = [&d] { return ensure_recovery_home_unchanged(d.home); };
    if (auto unchanged = co_await async::run_blocking(*env.blocking, unchanged_step); !unchanged)
        co_return fail(std::move(unchanged).error());

    const ProbeTarget target = d.probe_target();
    auto first = co_await probe_strict_tls_websocket(target, d.ca_bytes, env.tls);
    if (!first) co_return fail(std::move(first).error());
    r.tls_status = first->tls;
    r.wss_status = first->websocket;
    r.detail = first->message;
    r.message = first->message;

    if (r.tls_status == "unknown_issuer") {
        std::optional<std::string> candidate;
        bool chain_failed = true;
        if (auto at = endpoint_of(d.endpoint)) {
            auto chain = co_await run_chain_check(*at, env);
            if (chain) {
                auto bundle = candidate_bundle(*chain, d.ca_bytes);
                if (bundle) {
                    chain_failed = false;
                    candidate = std::move(*bundle);
                    if (!candidate && (chain->status == "hostname_mismatch" || chain->status == "expired")) {
                        r.tls_status = chain->status;
                        r.detail = r.message = std::string(certificate_class_hint(chain->status));
                    }
                }
            }
        }
        if (chain_failed) r.message = std::string(kChainUnavailable);
        if (candidate) {
            auto second = co_await probe_strict_tls_websocket(target, *candidate, env.tls);
            if (!second) co_return fail(std::move(second).error());
            if (second->tls == "valid") {
                r.repair_available = true;
                r.message = "发现缺失的中间证书链；已验证到系统可信根，可保存公共 CA 包。";
            }
        }
    }

    auto rest = [&] () -> Status {
        TRY(recheck_codex_connection(d, home));
        auto user_ca = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
        r.ca_backups = TRY(list_ca_backups(env.data_dir, d.home));
        r.restart_required = restart_pending(user_ca, r.ca_backups);
        r.user_ca_certificate = std::move(user_ca);
        r.origin = d.endpoint.origin().serialize();
        r.code = r.repair_available ? "repair_available" : r.wss_status == "verified" ? "verified" : r.tls_status;
        r.fingerprint = TRY(diagnosis_fingerprint(d));
        return {};
    };
    if (auto done = co_await async::run_blocking(*env.blocking, rest); !done) co_return fail(std::move(done).error());
    co_return out;
}

async::Task<Result<RecoveryConnectionResult>> check_recovery_connection(fs::path home, RecoveryEnv env) {
    auto checked = co_await check_connection_with_diagnosis(std::move(home), std::move(env));
    if (!checked) co_return fail(std::move(checked).error());
    co_return std::move(checked->result);
}

std::string recovery_timestamp(SystemTime t) {
    const CivilTime c = civil_time(t, 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02u%02u%02u%09u", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, static_cast<unsigned>(c.nanos));
    return text;
}

async::Task<Result<CaRepairOutcome>> repair_codex_ca(fs::path home, RecoveryConnectionResult scanned, RecoveryEnv env) {
    auto diagnose_step = [&home]() -> Result<std::pair<CodexConnectionDiagnosis, std::string>> {
        auto d = TRY(diagnose_codex_connection(home));
        TRY(ensure_recovery_home_unchanged(d.home));
        auto print = TRY(diagnosis_fingerprint(d));
        return std::pair{std::move(d), std::move(print)};
    };
    auto diagnosed = co_await async::run_blocking(*env.blocking, diagnose_step);
    if (!diagnosed) co_return fail(std::move(diagnosed).error());
    const CodexConnectionDiagnosis d = std::move(diagnosed->first);
    if (diagnosed->second != scanned.fingerprint)
        co_return refusal("配置已变化，请重新检测。", RefusalReason::changed_meanwhile);

    const ProbeTarget target = d.probe_target();
    auto first = co_await probe_strict_tls_websocket(target, d.ca_bytes, env.tls);
    if (!first) co_return fail(std::move(first).error());
    CaRepairOutcome outcome;
    outcome.probe = *first;
    if (first->tls != "unknown_issuer") {
        outcome.status = first->websocket == "verified" ? "already_verified" : "not_repaired";
        outcome.message = first->message;
        co_return outcome;
    }
    auto at = endpoint_of(d.endpoint);
    if (!at) co_return refusal("服务商地址没有域名。", RefusalReason::unsupported);
    auto chain = co_await run_chain_check(*at, env);
    if (!chain) co_return fail(std::move(chain).error());
    auto bundle = candidate_bundle(*chain, d.ca_bytes);
    if (!bundle) co_return fail(std::move(bundle).error());
    if (!*bundle) {
        if (chain->status == "hostname_mismatch" || chain->status == "expired")
            co_return refusal(certificate_class_hint(chain->status), RefusalReason::certificate_untrusted);
        co_return refusal("无法验证中间证书至可信根，未保存 CA。", RefusalReason::certificate_untrusted);
    }
    const std::string bundle_text = std::move(**bundle);
    auto second = co_await probe_strict_tls_websocket(target, bundle_text, env.tls);
    if (!second) co_return fail(std::move(second).error());
    if (second->tls != "valid")
        co_return refusal("候选 CA 包未通过严格 TLS 验证，未修改环境。", RefusalReason::certificate_untrusted);
    outcome.probe = *second;

    // From here on files are written: one blocking step that holds what it checked to its end.
    auto install = [&]() -> Status {
        auto step = [&env](std::string_view s) {
            if (env.on_step) env.on_step(s);
        };
        const fs::path root = ca_recovery_dir(env.data_dir, d.home);
        auto pinned = TRY(ensure_backup_root(root));
        auto lock = TRY(take_operation_lock(root, "另一个证书修复正在运行。"));
        auto held = TRY(protect_diagnosed_files(d));
        TRY(recheck_codex_connection(d, home));
        const SystemTime now = env.clock->now();
        const std::string backup_id = "ca-" + recovery_timestamp(now);
        step("backup folder");
        if (auto ec = platform::make_directory_at(pinned.back(), backup_id, 0700)) return fail(io_error(ec));
        const fs::path folder = root / backup_id;
        const fs::path bundle_path = folder / kBundleName;
        step("bundle");
        TRY(write_new_file(bundle_path, bundle_text));
        if (!d.ca_bytes.empty()) {
            step("previous ca");
            TRY(write_new_file(folder / kPreviousCaName, d.ca_bytes));
        }
        CaRecoveryJournal journal;
        journal.home = d.home;
        journal.created_at = format_rfc3339_utc(now, UtcStyle::numeric);
        journal.status = "prepared";
        journal.previous_user = d.user_ca_certificate;
        journal.previous_ca = d.ca_path;
        if (!d.ca_bytes.empty()) journal.previous_ca_hash = sha256_hex(d.ca_bytes);
        journal.installed = bundle_path;
        journal.installed_hash = sha256_hex(bundle_text);
        if (d.ca_path) journal.previous_ca_identity = TRY(read_file_identity(*d.ca_path));
        journal.installed_identity = TRY(read_file_identity(bundle_path));
        const std::string journal_text = TRY(serialize_ca_recovery_journal(journal));
        step("journal");
        TRY(write_new_file(folder / kJournalName, journal_text));
        auto open = TRY(open_ca_journal(folder / kJournalName));
        auto held_bundle = TRY(open_file_read_shared(bundle_path));
        TRY(recheck_codex_connection(d, home));
        step("environment");
        outcome.broadcast_confirmed = TRY(write_user_ca_certificate_variable(bundle_path.string(), env.broadcast));
        auto saved = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
        if (saved != bundle_path.string())
            return refusal("CA 环境保存后校验失败，请使用恢复入口检查。", RefusalReason::partly_done);
        // Held files do not stop writers here: what the bundle was checked
        // against must still stand once the variable names it.
        if (auto still = ensure_diagnosed_files_unchanged(d); !still) {
            TRY(put_back_user_ca(d.user_ca_certificate, env));
            return fail(std::move(still).error());
        }
        step("journal saved");
        CaRecoveryJournal done = open.journal;
        done.status = "saved";
        TRY(rewrite_ca_journal(open, done));
        outcome.backup_id = backup_id;
        outcome.backup_dir = folder;
        return {};
    };
    if (auto installed = co_await async::run_blocking(*env.blocking, install); !installed)
        co_return fail(std::move(installed).error());
    outcome.status = "waiting_restart";
    outcome.configuration_saved = true;
    outcome.message = second->websocket == "verified"
                          ? "CA 配置已保存，严格 TLS/WSS 握手通过；请保存工作后退出并重开 Codex。"
                          : "CA 配置已保存，TLS 通过，但 WSS 未通过；等待重启，不能视为旧聊天已修复。";
    if (!outcome.broadcast_confirmed) outcome.message += "环境更新广播未确认，请使用本工具的安全重新打开入口。";
    co_return outcome;
}

Status restore_ca_environment(const fs::path& home, std::string_view name, const RecoveryEnv& env) {
    if (!valid_backup_name(name)) return refusal("无效的 CA 备份标识。", RefusalReason::not_found);
    auto canonical_home = platform::canonical_path(home);
    if (!canonical_home) return fail(io_error(canonical_home.error()));
    const fs::path root = ca_recovery_dir(env.data_dir, *canonical_home);
    auto pinned_root = TRY(ensure_backup_root(root));
    auto lock = TRY(take_operation_lock(root, "另一个证书操作正在运行。"));
    const fs::path folder = root / std::string(name);
    auto pinned_folder = TRY(ensure_backup_root(folder));
    auto open = TRY(open_ca_journal(folder / kJournalName));
    const CaRecoveryJournal& j = open.journal;
    if (!paths_equal(j.home, *canonical_home) || !paths_equal(j.installed, folder / kBundleName))
        return refusal("备份身份不匹配。", RefusalReason::record_damaged);
    auto held_bundle = TRY(open_file_read_shared(j.installed));
    std::optional<platform::File> held_previous;
    if (j.previous_ca) held_previous = TRY(open_file_read_shared(*j.previous_ca));
    if (j.status == "restored") return {};

    // The files as the journal recorded them; checked right before the
    // variable changes and again right after, since holding them open does
    // not keep other writers out here.
    auto files_unchanged = [&j]() -> Status {
        auto bytes = TRY(read_file_capped(j.installed, kCaReadLimit));
        if (sha256_hex(bytes) != j.installed_hash) return refusal(kChangedByOthers, RefusalReason::changed_meanwhile);
        if (j.installed_identity) {
            auto identity = read_file_identity(j.installed);
            if (!identity || *identity != *j.installed_identity)
                return refusal(kChangedByOthers, RefusalReason::changed_meanwhile);
        }
        if (j.previous_ca && j.previous_ca_hash) {
            auto previous = TRY(read_file_capped(*j.previous_ca, kCaReadLimit));
            if (sha256_hex(previous) != *j.previous_ca_hash)
                return refusal(kPreviousChanged, RefusalReason::changed_meanwhile);
            if (j.previous_ca_identity) {
                auto identity = read_file_identity(*j.previous_ca);
                if (!identity || *identity != *j.previous_ca_identity)
                    return refusal(kPreviousChanged, RefusalReason::changed_meanwhile);
            }
        }
        return {};
    };
    auto user_ca = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
    if (!user_ca || *user_ca != j.installed.string())
        return refusal(kChangedByOthers, RefusalReason::changed_meanwhile);
    TRY(files_unchanged());
    TRY(ensure_recovery_home_unchanged(*canonical_home));
    auto step = [&env](std::string_view s) {
        if (env.on_step) env.on_step(s);
    };
    step("environment");
    TRY(put_back_user_ca(j.previous_user, env));
    if (auto still = files_unchanged(); !still) {
        TRY(write_user_ca_certificate_variable(j.installed.string(), env.broadcast));
        return fail(std::move(still).error());
    }
    // Cut short from here on, the variable is back and the journal is not:
    // the scan then no longer offers this backup, whose bundle nothing names.
    step("journal restored");
    CaRecoveryJournal restored = j;
    restored.status = "restored";
    return rewrite_ca_journal(open, restored);
}

}  // namespace kavex::diagnose
