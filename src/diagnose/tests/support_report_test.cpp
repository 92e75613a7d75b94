// The support report: members in their order, the fixed sentence in place of
// file contents, and no secret of any shape left in the text.
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "diagnose/support_report.hpp"

namespace kavex::diagnose {
namespace {

SupportReportInputs sample() {
    SupportReportInputs in;
    in.generated_at = make_utc_time(2026, 1, 2, 3, 4, 5, 120'000'000);
    in.app_version = "9.8.7";
    in.signed_in = true;
    in.vault_backend = "file";
    in.desktop_config.backend_url = "https://api.morvane.example";
    in.desktop_config.status = "unavailable";
    in.codex_processes = {"codex (PID 7)"};
    return in;
}

TEST(SupportReport, MembersInOrderAndNothingOfTheFiles) {
    auto text = build_support_report(sample());
    ASSERT_TRUE(text) << text.error().display();
    auto report = json::parse_json_value(*text).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : *report.if_object()) keys.emplace_back(key.view());
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "app_version", "os", "arch", "signed_in", "vault_backend",
                                              "settings", "desktop_config", "agents", "configuration_contents",
                                              "codex_processes"}));
    EXPECT_EQ(report["generated_at"].as_str(), "2026-01-02T03:04:05.120+00:00");
    EXPECT_EQ(report["app_version"].as_str(), "9.8.7");
    EXPECT_EQ(report["os"].as_str(), "linux");
    EXPECT_TRUE(report["agents"].is_null());
    EXPECT_EQ(report["configuration_contents"].as_str(), kOmittedContents);
    EXPECT_EQ(report["codex_processes"].at(0)->as_str(), "codex (PID 7)");
    EXPECT_EQ(report["settings"].if_object()->size(), 27u);
    EXPECT_EQ(json::compact_text(report["desktop_config"]),
              R"({"backend_url":"https://api.morvane.example","status":"unavailable","fetched_version":null,)"
              R"("fetched_at":null,"checked_at":null,"error":null})");
    EXPECT_TRUE(text->starts_with("{\n  \"generated_at\""));
}

TEST(SupportReport, NoSecretOfAnyShapeSurvives) {
    auto in = sample();
    settings::LocalProvider p;
    p.id = "gw";
    p.name = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXBsYW50ZWQ";
    p.base_url = "https://planted-user:planted-pass@gw.example/v1?api_key=planted-query-secret&region=eu";
    p.model = "sk-planted0123456789abcdef";
    p.masked_key = "sk-pla…cdef";
    in.settings.local_providers["gw"] = p;
    in.settings.provider_gateways["g1"] = settings::ProviderGateway{"g1", "r1", "Gateway", {{"default", "planted-gateway-value"}}};
    in.settings.client_id = "Bearer planted-bearer-token-value";
    in.agents = json::parse_json_value(
                    R"({"codex_config":{"provider_base_url":"https://x:planted-url-pass@relay.example"},)"
                    R"("extra":[{"token":"planted-opaque-token"},{"apiKey":"planted-opaque-key"}],)"
                    R"("env_conflicts":[{"name":"OPENAI_API_KEY","masked_value":"sk-abc…wxyz","source":"user"}]})")
                    .value();
    auto text = build_support_report(in);
    ASSERT_TRUE(text) << text.error().display();
    for (const char* secret : {"planted-user", "planted-pass", "planted-query-secret", "planted-gateway-value",
                               "sk-planted", "eyJhbGciOiJIUzI1NiJ9", "planted-bearer-token-value", "planted-url-pass",
                               "planted-opaque-token", "planted-opaque-key"})
        EXPECT_EQ(text->find(secret), std::string::npos) << secret << "\n" << *text;
    // What is no secret stays readable, the member names around the secrets too.
    for (const char* kept : {"gw.example/v1?api_key=[REDACTED]&region=eu", "\"default\": \"[REDACTED]\"",
                             "\"token\": \"[REDACTED]\"", "sk-abc…wxyz", "relay.example", "\"masked_key\""})
        EXPECT_NE(text->find(kept), std::string::npos) << kept << "\n" << *text;
}

TEST(SupportReport, UrlCredentialsAreMaskedWhereverTheyStand) {
    EXPECT_EQ(mask_url_credentials("see https://u:p@h.example:8443/x?token=abc&b=1#f and http://h2/y"),
              "see https://[REDACTED]@h.example:8443/x?token=[REDACTED]&b=1#f and http://h2/y");
    EXPECT_EQ(mask_url_credentials("socks5://me@proxy:1080"), "socks5://[REDACTED]@proxy:1080");
    EXPECT_EQ(mask_url_credentials("no url here"), "no url here");
}

}  // namespace
}  // namespace kavex::diagnose
