/*
 * Resolves the recovery Codex home, has it diagnosed and checked, and reduces the outcome to a
 * report a user may see. Failures are stored in the report instead of being returned, together
 * with whatever was learned before them. After a finished check, add_facts copies names, paths and
 * masked values from the diagnosis, and the verdicts are moved in beside them.
 */
#include "diagnose/connection_report.hpp"

#include "diagnose/support_report.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::diagnose {

namespace {

// Variables whose values say where things are, not what a secret is.
bool shown_value(std::string_view name) {
    // An allow list: a variable that the config names, such as a key's, is not in it and is shown
    // by name and set flag only.
    for (std::string_view n : {"CODEX_HOME", "CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "HTTPS_PROXY", "HTTP_PROXY",
                               "ALL_PROXY", "NO_PROXY"})
        if (n == name) return true;
    return false;
}

// The endpoint is built from origin and path, so query values stay out and only their names are
// listed; headers are treated the same way. The home set earlier is replaced by the diagnosis's
// canonical path.
void add_facts(CodexConnectionReport& report, const CodexConnectionDiagnosis& d) {
    report.home = d.home.string();
    report.recovery_home_matches = d.recovery_home_matches;
    report.profile = d.profile;
    report.provider_id = d.provider_id;
    report.endpoint = d.endpoint.origin().serialize() + d.endpoint.path();
    for (const auto& [name, value] : d.endpoint.query_pairs()) report.query_names.push_back(name);
    for (const auto& [name, value] : d.headers.entries) report.header_names.push_back(name);
    if (!d.credential_source.empty()) report.credential_source = d.credential_source;
    if (d.ca_path) report.ca_path = d.ca_path->string();
    report.user_ca_certificate = d.user_ca_certificate;
    for (const auto& e : d.environment) {
        ShownVariable v{e.name, e.value.has_value(), std::nullopt};
        // Proxy values can carry a user name and password in the address, so even listed variables
        // are masked before they are shown.
        if (e.value && shown_value(e.name)) v.value = mask_url_credentials(*e.value);
        report.environment.push_back(std::move(v));
    }
}

}  // namespace

async::Task<CodexConnectionReport> codex_connection_report(RecoveryEnv env) {
    CodexConnectionReport report;
    auto resolve = [] { return resolve_recovery_codex_home(); };
    auto home = co_await async::run_blocking(*env.blocking, resolve);
    if (!home) {
        report.error = std::move(home).error();
        co_return report;
    }
    // Set before the check so that a failed one still tells which home it concerned. The next line
    // moves env away, so env must not be used after it.
    report.home = home->string();
    auto checked = co_await check_connection_with_diagnosis(*home, std::move(env));
    if (!checked) {
        // Both tests read the error, so they must run before it is moved into the report. A
        // skipped report therefore carries an error as well.
        report.skipped = is_official_endpoint_unavailable(checked.error()) || is_local_http_endpoint(checked.error());
        report.error = std::move(checked).error();
        co_return report;
    }
    add_facts(report, checked->diagnosis);
    report.connection = std::move(checked->result);
    co_return report;
}

}  // namespace kavex::diagnose
