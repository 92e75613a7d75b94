#pragma once
// The Codex connection as the diagnostics view shows it: the facts of the
// diagnosis that a user may see (no header value, no key, no query value,
// proxies without their credentials) and the verdicts of the strict checks.

#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "diagnose/ca_repair.hpp"

namespace kavex::diagnose {

struct ShownVariable {
    std::string name;
    bool set = false;
    std::optional<std::string> value;  // none for a value that may be a secret

    static auto json_record() {
        using R = ShownVariable;
        return json::record<R>("ShownVariable", json::lenient, json::field("name", &R::name),
                               json::field("set", &R::set), json::field("value", &R::value));
    }
};

struct CodexConnectionReport {
    std::optional<std::string> home;
    bool recovery_home_matches = false;
    // The diagnosis found no explicit address (the official provider): nothing was checked.
    bool skipped = false;
    std::optional<KavexError> error;  // why the diagnosis or the check did not finish
    std::optional<std::string> profile;
    std::optional<std::string> provider_id;
    std::optional<std::string> endpoint;  // origin and path
    std::vector<std::string> query_names;
    std::vector<std::string> header_names;
    std::optional<std::string> credential_source;
    std::optional<std::string> ca_path;
    std::optional<std::string> user_ca_certificate;
    std::vector<ShownVariable> environment;
    std::optional<RecoveryConnectionResult> connection;

    static auto json_record() {
        using R = CodexConnectionReport;
        return json::record<R>(
            "CodexConnectionReport", json::lenient, json::field("home", &R::home),
            json::field("recovery_home_matches", &R::recovery_home_matches), json::field("skipped", &R::skipped),
            json::field("error", &R::error), json::field("profile", &R::profile),
            json::field("provider_id", &R::provider_id), json::field("endpoint", &R::endpoint),
            json::field("query_names", &R::query_names), json::field("header_names", &R::header_names),
            json::field("credential_source", &R::credential_source), json::field("ca_path", &R::ca_path),
            json::field("user_ca_certificate", &R::user_ca_certificate), json::field("environment", &R::environment),
            json::field("connection", &R::connection));
    }
};

// Resolves the recovery Codex home, diagnoses it and checks its endpoint.
// Never fails: what stopped it is the report's error.
async::Task<CodexConnectionReport> codex_connection_report(RecoveryEnv env);

}  // namespace kavex::diagnose
