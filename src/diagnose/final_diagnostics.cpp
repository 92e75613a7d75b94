/*
 * Checks relay lines one after the other, asking each for its model list and then for a Responses
 * answer, and sums the results up as a verdict, a recommendation and a text report. Addresses are
 * compared in the form normalize_line_base_url gives, which is how the configured address is
 * matched to a line. The key is replaced in error details and again in the finished report. The
 * recommendation and verdict need all line results, and the report needs both, so
 * run_final_diagnostics computes them in that order.
 */
#include "diagnose/final_diagnostics.hpp"

#include "core/redact.hpp"
#include "core/text.hpp"

namespace kavex::diagnose {

namespace {

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop: "A" replaced by "[REDACTED]" is not found again inside it. An empty text would
// match everywhere, hence the early return, which also covers an empty key.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

const LineConfig* site_line(const std::vector<LineConfig>& lines, std::string_view id) {
    for (const auto& l : lines)
        if (l.id == id) return &l;
    return nullptr;
}

// The deciding error: the Responses check's, else the model list's.
std::string category_of(const std::optional<KavexError>& models_error, const std::optional<KavexError>& responses_error,
                        bool models_empty) {
    // A model list error still sets the category when the Responses check passed, and an empty
    // list matters only when neither request failed.
    if (responses_error) return std::string(line_category_of(responses_error->code()));
    if (models_error) return std::string(line_category_of(models_error->code()));
    return models_empty ? "API_MODELS_EMPTY" : "OK";
}

// Needs a configured address whose first matching line passed both requests, an installed Codex, a
// config that parses and names the expected provider without credential trouble, and a key in
// either the auth data or the provider's bearer token. A line that works but is not the current
// one does not help.
bool overall_ok(const FinalDiagnostics& d, std::string_view provider_id) {
    if (!d.current_base_url) return false;
    const RelayLineCheck* current = nullptr;
    for (const auto& c : d.lines)
        if (c.base_url == *d.current_base_url) {
            current = &c;
            break;
        }
    if (!current || !current->models_ok || !current->responses_ok) return false;
    if (!d.codex.installed) return false;
    const auto& cfg = d.config;
    if (!cfg.exists || cfg.parse_error || !cfg.model_provider || *cfg.model_provider != provider_id ||
        cfg.credential_missing || cfg.chatgpt_leak_risk)
        return false;
    return d.auth.has_api_key || cfg.provider_has_bearer;
}

}  // namespace

std::string normalize_line_base_url(std::string_view base_url) {
    std::string text = without_trailing_slashes(trim_unicode_space(base_url));
    if (text.ends_with("/v1")) {
        text.resize(text.size() - 3);
        text = without_trailing_slashes(text);
    }
    return text;
}

// First match wins: an explicit model that is not blank, the model already applied to Codex, the
// selected model, then the site's default. The explicit one is returned untrimmed.
std::string resolve_diagnostic_model(const std::optional<std::string>& explicit_model,
                                     const settings::Settings& settings, const SiteConfig& site) {
    if (explicit_model && !trim_unicode_space(*explicit_model).empty()) return *explicit_model;
    if (auto it = settings.agents.find("codex"); it != settings.agents.end() && it->second.applied_binding)
        return it->second.applied_binding->model;
    if (settings.selection_model) return *settings.selection_model;
    return site.codex_default_model;
}

// General redaction runs first, then the exact key is replaced in case it has a form the general
// rules do not catch. A numeric status is put in front, so 429 with the text "busy" gives "HTTP
// 429: busy".
std::string line_check_error_detail(const KavexError& error, std::string_view key) {
    std::string text = redact_secrets(error.message());
    replace_all(text, key, "[REDACTED]");
    const json::Value* status = error.param("status");
    if (const auto n = status ? status->as_u64() : std::nullopt) return "HTTP " + std::to_string(*n) + ": " + text;
    return text;
}

std::string_view line_category_of(ErrorCode code) {
    switch (code) {
        case ErrorCode::RATE_LIMITED: return "API_UPSTREAM_SATURATED";
        case ErrorCode::NETWORK_UNREACHABLE: return "NETWORK_UNREACHABLE";
        case ErrorCode::QUOTA_INSUFFICIENT: return "API_KEY_QUOTA_INSUFFICIENT";
        case ErrorCode::AUTH_FAILED:
        case ErrorCode::API_KEY_INVALID: return "API_KEY_INVALID";
        case ErrorCode::GROUP_UNAVAILABLE:
        case ErrorCode::GROUP_OR_MODEL_UNAVAILABLE: return "API_KEY_GROUP_OR_MODEL_UNAVAILABLE";
        default: return "API_ERROR";
    }
}

// Takes the first passing line in check order, with no ranking by speed. The current address is
// skipped, and a line whose id is not among the site's lines is not recommended; none is returned
// when nothing qualifies.
std::optional<LineRecommendation> choose_line_recommendation(const std::optional<std::string>& current_base_url,
                                                             const std::vector<RelayLineCheck>& checks,
                                                             const std::vector<LineConfig>& site_lines) {
    for (const auto& c : checks) {
        if (!c.models_ok || !c.responses_ok) continue;
        if (current_base_url && c.base_url == *current_base_url) continue;
        const LineConfig* line = site_line(site_lines, c.line_id);
        if (!line) continue;
        return LineRecommendation{line->id, line->display_name, normalize_line_base_url(line->base_url),
                                  std::string(kRecommendationReason)};
    }
    return std::nullopt;
}

std::string build_final_diagnostics_report(const FinalDiagnostics& d, std::string_view key) {
    auto or_dash = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    std::vector<std::string> lines = {
        "Codex Final Diagnostics",
        std::string("Overall: ") + (d.ok ? "OK" : "CHECK_NEEDED"),
        "Codex App: " + or_dash(d.codex.path) + " " + or_dash(d.codex.version),
        "Current base URL: " + or_dash(d.current_base_url),
        "Model: " + d.model,
        "Config provider: " + or_dash(d.config.model_provider),
        std::string("Auth API key: ") + (d.auth.has_api_key ? "present" : "missing"),
        "[API lines]",
    };
    if (d.lines.empty()) lines.emplace_back("-");
    for (const auto& c : d.lines)
        lines.push_back(c.display_name + " (" + c.base_url + "): " + c.category + "; models=" + c.models_detail +
                        "; responses=" + c.responses_detail);
    lines.push_back(d.recommendation ? "Recommendation: " + d.recommendation->display_name + " (" +
                                           d.recommendation->base_url + ") - " + d.recommendation->reason
                                     : std::string("Recommendation: -"));
    lines.push_back(std::string("Recommended retry applied: ") + (d.recommended_retry_applied ? "true" : "false"));
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    // Redaction covers the joined text, so the fields that were not cleaned on their own, such as
    // paths and addresses, are included.
    text = redact_secrets(text);
    replace_all(text, key, "[REDACTED]");
    return text;
}

// Adds the applied binding's line only when all lines are asked for, the binding is the current
// address and no site line has that address. Otherwise the site's lines are returned as they are.
std::vector<LineConfig> diagnostic_lines(const FinalDiagnosticsInputs& in,
                                         const std::optional<std::string>& current_base_url) {
    std::vector<LineConfig> out = in.site_lines;
    if (!in.all_lines || !in.binding || !current_base_url) return out;
    if (*current_base_url != without_trailing_slashes(in.binding->relay_base_url)) return out;
    for (const auto& l : in.site_lines)
        if (normalize_line_base_url(l.base_url) == *current_base_url) return out;
    // Put in front so that the line in use is checked first and comes first in the report.
    out.insert(out.begin(), LineConfig{std::string(kAppliedLineId), "当前工具已应用的线路", in.binding->relay_base_url, 0,
                                       std::nullopt});
    return out;
}

async::Task<FinalDiagnostics> run_final_diagnostics(FinalDiagnosticsInputs in, LineRequests requests,
                                                    SecretString key) {
    FinalDiagnostics d;
    d.codex = in.codex;
    d.config = in.config;
    d.auth = in.auth;
    d.model = in.model;
    if (in.config.provider_base_url) d.current_base_url = normalize_line_base_url(*in.config.provider_base_url);
    // Views the text of the by-value parameter key, which lives in the coroutine's frame and so
    // outlasts the awaits below.
    const std::string_view secret = key.view();
    for (const auto& line : diagnostic_lines(in, d.current_base_url)) {
        const std::string base = normalize_line_base_url(line.base_url);
        // Without all_lines only the line at the current address is checked. With no configured
        // address nothing is, which leaves the list empty and the verdict false.
        if (!in.all_lines && (!d.current_base_url || *d.current_base_url != base)) continue;
        RelayLineCheck check;
        check.line_id = line.id;
        check.display_name = line.display_name;
        check.base_url = base;
        std::optional<KavexError> models_error;
        std::optional<KavexError> responses_error;
        bool models_empty = false;
        auto models = co_await requests.models(base, key);
        if (!models) {
            // The detail is made before the error is moved out on the next line; the responses
            // branch keeps the same order.
            check.models_detail = line_check_error_detail(models.error(), secret);
            models_error = std::move(models).error();
        } else if (models->empty()) {
            check.models_detail = "empty model list";
            models_empty = true;
        } else {
            check.models_ok = true;
            check.models_detail = "OK (" + std::to_string(models->size()) + " models)";
        }
        // Made whatever the model list gave.
        auto answered = co_await requests.responses(base, key, d.model);
        if (answered) {
            check.responses_ok = true;
            check.responses_detail = "OK";
        } else {
            check.responses_detail = line_check_error_detail(answered.error(), secret);
            responses_error = std::move(answered).error();
        }
        check.category = category_of(models_error, responses_error, models_empty);
        d.lines.push_back(std::move(check));
    }
    d.recommendation = choose_line_recommendation(d.current_base_url, d.lines, in.site_lines);
    d.ok = overall_ok(d, in.provider_id);
    d.recommended_retry_applied = false;
    d.report = build_final_diagnostics_report(d, secret);
    co_return d;
}

}  // namespace kavex::diagnose
