#pragma once
// The final diagnostics of Codex's applied relay line: does the line that
// config.toml points at answer the key the program saved for Codex (its
// model list and one short streamed Responses request), and if not, which
// configured line does. Each line's failure is sorted into a short category,
// the first other line that passed both checks is recommended, and a text
// report is rendered with every secret and the key itself redacted. Nothing
// here writes; the caller gathers what Codex's files say and makes the
// requests (the key goes to the lines only, never on through a redirect).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/detection.hpp"
#include "codex/auth_json.hpp"
#include "codex/inspection.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/site_config.hpp"
#include "settings/settings_records.hpp"

namespace kavex::diagnose {

struct RelayLineCheck {
    std::string line_id;
    std::string display_name;
    std::string base_url;  // normalized, as requested
    bool models_ok = false;
    bool responses_ok = false;
    std::string models_detail;
    std::string responses_detail;
    std::string category;

    static auto json_record() {
        using R = RelayLineCheck;
        return json::record<R>("RelayLineCheck", json::lenient, json::field("line_id", &R::line_id),
                               json::field("display_name", &R::display_name), json::field("base_url", &R::base_url),
                               json::field("models_ok", &R::models_ok), json::field("responses_ok", &R::responses_ok),
                               json::field("models_detail", &R::models_detail),
                               json::field("responses_detail", &R::responses_detail),
                               json::field("category", &R::category));
    }
};

struct LineRecommendation {
    std::string line_id;
    std::string display_name;
    std::string base_url;
    std::string reason;

    static auto json_record() {
        using R = LineRecommendation;
        return json::record<R>("LineRecommendation", json::lenient, json::field("line_id", &R::line_id),
                               json::field("display_name", &R::display_name), json::field("base_url", &R::base_url),
                               json::field("reason", &R::reason));
    }
};

struct FinalDiagnostics {
    bool ok = false;
    clients::Detection codex;
    codex::ConfigState config;
    codex::AuthJsonState auth;
    std::string model;
    std::optional<std::string> current_base_url;
    std::vector<RelayLineCheck> lines;
    std::optional<LineRecommendation> recommendation;
    std::string report;
    bool recommended_retry_applied = false;

    static auto json_record() {
        using R = FinalDiagnostics;
        return json::record<R>("FinalDiagnostics", json::lenient, json::field("ok", &R::ok),
                               json::field("codex", &R::codex), json::field("config", &R::config),
                               json::field("auth", &R::auth), json::field("model", &R::model),
                               json::field("current_base_url", &R::current_base_url),
                               json::field("lines", &R::lines), json::field("recommendation", &R::recommendation),
                               json::field("report", &R::report),
                               json::field("recommended_retry_applied", &R::recommended_retry_applied));
    }
};

inline constexpr std::string_view kAppliedLineId = "applied";
inline constexpr std::string_view kRecommendationReason =
    "configured Codex API line passed both /models and /responses checks";

// Trimmed, without trailing '/', then without one trailing "/v1" and the '/' before it.
std::string normalize_line_base_url(std::string_view base_url);
// The explicit model when not blank, else Codex's applied model, else the
// selected model, else the site's Codex default.
std::string resolve_diagnostic_model(const std::optional<std::string>& explicit_model,
                                     const settings::Settings& settings, const SiteConfig& site);
// The error's text with secrets and the key redacted, "HTTP <status>: " before it when known.
std::string line_check_error_detail(const KavexError& error, std::string_view key);
// The category of a deciding error's code.
std::string_view line_category_of(ErrorCode code);
// The first check that passed both requests on another address than the
// current one and is a configured site line.
std::optional<LineRecommendation> choose_line_recommendation(const std::optional<std::string>& current_base_url,
                                                             const std::vector<RelayLineCheck>& checks,
                                                             const std::vector<LineConfig>& site_lines);
// The English text report, scrubbed of secrets and of the key as a whole.
std::string build_final_diagnostics_report(const FinalDiagnostics& diagnostics, std::string_view key);

// The two requests of a line check, made with the key on the line's base URL.
struct LineRequests {
    std::function<async::Task<Result<std::vector<std::string>>>(std::string base_url, SecretString key)> models;
    std::function<async::Task<Status>(std::string base_url, SecretString key, std::string model)> responses;
};

// What the caller read before the lines are checked.
struct FinalDiagnosticsInputs {
    std::optional<settings::AppliedBinding> binding;  // Codex's applied binding
    std::vector<LineConfig> site_lines;
    std::string provider_id;
    std::string model;
    clients::Detection codex;
    codex::ConfigState config;
    codex::AuthJsonState auth;
    bool all_lines = true;  // false: only the lines at config.toml's address
};

// The lines to check, in order: the site's, and in the all-lines mode the
// binding's own address in front when config.toml uses it and no site line has it.
std::vector<LineConfig> diagnostic_lines(const FinalDiagnosticsInputs& in,
                                         const std::optional<std::string>& current_base_url);

// Checks the lines one after another and judges the result.
async::Task<FinalDiagnostics> run_final_diagnostics(FinalDiagnosticsInputs in, LineRequests requests,
                                                    SecretString key);

}  // namespace kavex::diagnose
