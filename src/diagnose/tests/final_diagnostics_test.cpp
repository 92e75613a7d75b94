// The rules of the final diagnostics that need no line: base URLs compared
// in their normal form, the model chosen, error details with the key and
// other secrets redacted, the "applied" entry, the recommendation, and the
// text report, whose every line shows and whose key never does.
#include <gtest/gtest.h>

#include "diagnose/final_diagnostics.hpp"

namespace kavex::diagnose {
namespace {

constexpr std::string_view kKey = "sk-final-0123456789abcdef";

TEST(FinalDiagnostics, AddressesModelsAndDetails) {
    for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
             {" https://a.example/v1/ ", "https://a.example"},
             {"https://a.example/v1", "https://a.example"},
             {"https://a.example//", "https://a.example"},
             {"https://a.example/api/v1", "https://a.example/api"},
             {"https://a.example/v12", "https://a.example/v12"},
             {"/v1", ""}})
        EXPECT_EQ(normalize_line_base_url(in), out) << in;

    settings::Settings s;
    SiteConfig site;
    site.codex_default_model = "site-model";
    EXPECT_EQ(resolve_diagnostic_model(std::nullopt, s, site), "site-model");
    s.selection_model = "selected";
    EXPECT_EQ(resolve_diagnostic_model(std::string("  "), s, site), "selected");
    settings::AgentState codex;
    codex.applied_binding = settings::AppliedBinding{};
    codex.applied_binding->model = "bound";
    s.agents["codex"] = codex;
    EXPECT_EQ(resolve_diagnostic_model(std::nullopt, s, site), "bound");
    EXPECT_EQ(resolve_diagnostic_model(std::string(" given "), s, site), " given ");

    KavexError with_status(ErrorCode::AUTH_FAILED, "key " + std::string(kKey) + " refused, Bearer abc.def.ghi");
    with_status.with_param("status", json::Value(403));
    const std::string detail = line_check_error_detail(with_status, kKey);
    EXPECT_TRUE(detail.starts_with("HTTP 403: key [REDACTED] refused")) << detail;
    EXPECT_EQ(detail.find("abc.def"), std::string::npos) << detail;
    EXPECT_EQ(line_check_error_detail(KavexError(ErrorCode::NETWORK_UNREACHABLE, "timed out"), ""), "timed out");

    struct Mapped {
        ErrorCode code;
        const char* category;
    } mapped[] = {{ErrorCode::RATE_LIMITED, "API_UPSTREAM_SATURATED"},
                  {ErrorCode::NETWORK_UNREACHABLE, "NETWORK_UNREACHABLE"},
                  {ErrorCode::QUOTA_INSUFFICIENT, "API_KEY_QUOTA_INSUFFICIENT"},
                  {ErrorCode::AUTH_FAILED, "API_KEY_INVALID"},
                  {ErrorCode::API_KEY_INVALID, "API_KEY_INVALID"},
                  {ErrorCode::GROUP_UNAVAILABLE, "API_KEY_GROUP_OR_MODEL_UNAVAILABLE"},
                  {ErrorCode::GROUP_OR_MODEL_UNAVAILABLE, "API_KEY_GROUP_OR_MODEL_UNAVAILABLE"},
                  {ErrorCode::SCOPE_RECONSENT_REQUIRED, "API_ERROR"},
                  {ErrorCode::INTERNAL, "API_ERROR"}};
    for (const auto& m : mapped) EXPECT_EQ(line_category_of(m.code), m.category) << error_code_name(m.code);
}

TEST(FinalDiagnostics, TheAppliedEntryIsCheckedButNeverRecommended) {
    FinalDiagnosticsInputs in;
    in.site_lines = {LineConfig{"a", "线路 A", "https://a.example/v1", 1, std::nullopt},
                     LineConfig{"b", "线路 B", "https://b.example", 1, std::nullopt}};
    in.binding = settings::AppliedBinding{};
    in.binding->relay_base_url = "https://own.example/";
    auto lines = diagnostic_lines(in, std::string("https://own.example"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].id, "applied");
    EXPECT_EQ(lines[0].display_name, "当前工具已应用的线路");
    EXPECT_EQ(diagnostic_lines(in, std::string("https://a.example")).size(), 2u);
    in.all_lines = false;
    EXPECT_EQ(diagnostic_lines(in, std::string("https://own.example")).size(), 2u);

    auto passed = [](std::string id, std::string base) {
        return RelayLineCheck{std::move(id), "", std::move(base), true, true, "OK (1 models)", "OK", "OK"};
    };
    std::vector<RelayLineCheck> checks = {passed("applied", "https://own.example"),
                                          RelayLineCheck{"a", "线路 A", "https://a.example", false, true,
                                                         "empty model list", "OK", "API_MODELS_EMPTY"},
                                          passed("b", "https://b.example")};
    auto chosen = choose_line_recommendation(std::string("https://own.example"), checks, in.site_lines);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->line_id, "b");
    EXPECT_EQ(chosen->base_url, "https://b.example");
    EXPECT_EQ(chosen->reason, kRecommendationReason);
    EXPECT_FALSE(choose_line_recommendation(std::string("https://b.example"), {checks[2]}, in.site_lines));
}

TEST(FinalDiagnostics, TheReportShowsEveryFactButNoSecret) {
    FinalDiagnostics d;
    d.model = "gpt-" + std::string(kKey);
    d.current_base_url = "https://a.example";
    d.config.model_provider = "morvane";
    d.auth.has_api_key = true;
    EXPECT_EQ(build_final_diagnostics_report(d, kKey),
              "Codex Final Diagnostics\nOverall: CHECK_NEEDED\nCodex App: - -\nCurrent base URL: https://a.example\n"
              "Model: gpt-[REDACTED]\nConfig provider: morvane\nAuth API key: present\n[API lines]\n-\n"
              "Recommendation: -\nRecommended retry applied: false");
    d.ok = true;
    d.codex.path = "/usr/bin/codex";
    d.codex.version = "0.177.3";
    d.lines = {RelayLineCheck{"a", "Line A", "https://a.example", true, false, "OK (12 models)",
                              "HTTP 403: Authorization: Bearer sk-other-secret-0123456789", "API_KEY_QUOTA_INSUFFICIENT"},
               RelayLineCheck{"b", "Line B", "https://b.example", true, true, "OK (12 models)", "OK", "OK"}};
    d.recommendation = LineRecommendation{"b", "Line B", "https://b.example", std::string(kRecommendationReason)};
    d.recommended_retry_applied = true;
    const std::string text = build_final_diagnostics_report(d, kKey);
    EXPECT_NE(text.find("\nOverall: OK\nCodex App: /usr/bin/codex 0.177.3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLine A (https://a.example): API_KEY_QUOTA_INSUFFICIENT; models=OK (12 models); responses=HTTP 403: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nLine B (https://b.example): OK; models=OK (12 models); responses=OK\n"
                        "Recommendation: Line B (https://b.example) - configured Codex API line passed both /models and "
                        "/responses checks\nRecommended retry applied: true"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("sk-other-secret"), std::string::npos) << text;
    EXPECT_EQ(build_final_diagnostics_report(FinalDiagnostics{}, "").find("[REDACTED]"), std::string::npos);
}

}  // namespace
}  // namespace kavex::diagnose
