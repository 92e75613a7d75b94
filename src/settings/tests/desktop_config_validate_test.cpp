// Reading a published desktop configuration from the endpoint's body, its
// checks in order with their exact messages, and its normal form.

#include <gtest/gtest.h>

#include <functional>

#include "settings/desktop_config_validate.hpp"

using namespace kavex;
using namespace kavex::settings;

namespace {

// Gives the tests a configuration that passes validation unchanged, so a refusal after one edit
// comes from that edit. It needs two relay lines: many rows below alter `lines[1]`, and as `main`
// is the default, renaming or breaking `hk` does not also trip the default-line check.
PublishedDesktopConfig sample() {
    PublishedDesktopConfig c;
    c.product = "kavex-desktop";
    c.schema_version = 1;
    c.config_version = 12;
    c.published_at = "2026-03-01T10:00:00Z";
    // Filled by position: model, effort, tier, provider id, provider name, then the nested Windows
    // sandbox. Swapping two of these strings would still compile.
    c.config.codex = {"gpt-5.1", "high", "fast", "kavex", "Kavex", {"elevated"}};
    c.config.claude = {"claude-opus"};
    c.config.relay.default_line_id = "main";
    c.config.relay.lines = {{"main", "Main", "https://relay.example"}, {"hk", "Hong Kong", "https://hk.example/x"}};
    return c;
}

// `tail` after as many "m" as make `bytes` bytes in all.
std::string padded(std::string_view tail, std::size_t bytes) {
    std::string s(bytes - tail.size(), 'm');
    s.append(tail);
    return s;
}

// Uses the real encoder rather than hand-written JSON. Callers rely on the compact form: they cut
// off the final byte as the outer closing brace and search for `"schema_version":1` without a
// space.
std::string envelope_text(const PublishedDesktopConfig& c, bool success = true) {
    DesktopConfigEnvelope e{success, "ok", c};
    return json::to_compact(e).value();
}

TEST(DesktopConfigValidate, NormalisesAndIsIdempotent) {
    auto c = sample();
    // 18:30 at +08:00 is 10:30 in UTC. The space separator must become "T", the offset "Z", and
    // the half second must stay as ".500".
    c.published_at = "2026-03-01 18:30:00.500+08:00";
    // Trimming has to cover the no-break space U+00A0 as well as plain spaces.
    c.config.codex.default_model = "  gpt-5.1\u00a0";
    c.config.codex.model_reasoning_effort.reset();
    // The id only matches the line `hk` once trimmed, so trimming must come before the lookup of
    // the default line.
    c.config.relay.default_line_id = " hk ";
    // Scheme and host go to lower case, the default HTTPS port 443 is dropped, and so is the bare
    // root slash.
    c.config.relay.lines[0].base_url = "HTTPS://Relay.EXAMPLE:443/";
    // Path case is kept, so "V1" survives and does not count as the "/v1" ending that is refused
    // further down. Both trailing slashes and the outer spaces go.
    c.config.relay.lines[1].base_url = " https://hk.example/x/V1// ";
    // Whitespace after the JSON value is allowed, unlike the trailing "{}" in the next test.
    auto got = parse_desktop_config_response(envelope_text(c) + " \r\n\t");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->published_at, "2026-03-01T10:30:00.500Z");
    EXPECT_EQ(got->config.codex.default_model, "gpt-5.1");
    EXPECT_EQ(got->config.codex.model_reasoning_effort, std::nullopt);
    EXPECT_EQ(got->config.relay.default_line_id, "hk");
    EXPECT_EQ(got->config.relay.lines[0].base_url, "https://relay.example");
    EXPECT_EQ(got->config.relay.lines[1].base_url, "https://hk.example/x/V1");
    // An unset effort is written as an explicit null; the key is not left out.
    EXPECT_NE(json::to_compact(*got).value().find(R"("model_reasoning_effort":null)"), std::string::npos);

    // Validation rewrites its argument in place, so the second pass runs on a copy that can be
    // compared with the first result.
    PublishedDesktopConfig again = *got;
    ASSERT_TRUE(validate_published_desktop_config(again));
    EXPECT_EQ(again, *got);

    // Times outside the years a nanosecond clock holds keep their instant.
    for (auto [received, stored] : {std::pair{"2300-01-01T08:00:00+08:00", "2300-01-01T00:00:00Z"},
                                    std::pair{"1600-06-01 00:00:00.5-01:00", "1600-06-01T01:00:00.500Z"}}) {
        // Signed 64-bit nanoseconds counted from 1970 reach only from about 1677 to 2262, so 1600
        // and 2300 both fall outside. The second pair also pads ".5" to ".500" while moving
        // midnight at -01:00 to 01:00 UTC.
        auto far = sample();
        far.published_at = received;
        ASSERT_TRUE(validate_published_desktop_config(far)) << received;
        EXPECT_EQ(far.published_at, stored);
    }
}

TEST(DesktopConfigValidate, BodyLimitAndEnvelope) {
    std::string body = envelope_text(sample());
    // Spaces after the value are legal JSON, so this body reaches exactly the limit and differs
    // from a normal one in size alone. One more space then has to tip it over.
    std::string padded = body + std::string(kDesktopConfigBodyLimit - body.size(), ' ');
    EXPECT_TRUE(parse_desktop_config_response(padded));
    auto over = parse_desktop_config_response(padded + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "desktop configuration exceeds 256 KiB");

    // The data is complete here, so only the false flag can cause the refusal, and it has its own
    // message without the decoding prefix.
    auto unsuccessful = parse_desktop_config_response(envelope_text(sample(), false));
    ASSERT_FALSE(unsuccessful);
    EXPECT_EQ(unsuccessful.error().message(), "desktop configuration response was not successful");

    const std::string invalid_prefix = "invalid desktop configuration response: ";
    // The second shape has a false flag and null data, yet must report a decoding failure: the
    // whole envelope is read before `success` is looked at. The two `substr` shapes drop the
    // closing brace so that the added member lands in the outer object, once as an unknown key and
    // once as a repeated one.
    const std::string shapes[] = {
        body + "{}",
        R"({"success":false,"message":"m","data":null})",
        R"({"success":true,"message":null,"data":null})",
        body.substr(0, body.size() - 1) + R"(,"extra":1})",
        body.substr(0, body.size() - 1) + R"(,"success":true})",
        std::string(130, '[') + std::string(130, ']'),
        "",
    };
    for (const auto& text : shapes) {
        auto r = parse_desktop_config_response(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code(), ErrorCode::DESKTOP_CONFIG_INVALID);
        // Only the prefix is fixed here, as the rest of the message varies with the shape that
        // failed.
        EXPECT_TRUE(r.error().message().starts_with(invalid_prefix)) << r.error().message();
        EXPECT_TRUE(r.error().params().empty());
    }
    // The text is 30 bytes long, and the missing key is reported at the closing brace, the first
    // place where its absence is certain.
    auto missing = parse_desktop_config_response(R"({"success":true,"message":"m"})");
    EXPECT_EQ(missing.error().message(), invalid_prefix + "missing field `data` at line 1 column 30");
}

// Each row gives the one message its edit must produce. Rows with two faults pin the order of the
// checks, so reordering the validator can break them even when each check still works.
TEST(DesktopConfigValidate, RefusalsInOrderWithTheirMessages) {
    using Edit = std::function<void(PublishedDesktopConfig&)>;
    // `Edit` is a `std::function` so that the plain lambdas and those capturing `lines` fit in one
    // array; their `auto&` parameter becomes `PublishedDesktopConfig&`.
    struct Row {
        const char* what;
        Edit edit;
        const char* message;  // nullptr: accepted
    };
    // Ids and URLs differ by index, so a row about the count cannot fail as a duplicate. For 16
    // lines the ids run from l0 to l15, which is why that row also moves the default to "l15".
    auto lines = [](int n) {
        std::vector<DesktopRelayLine> v;
        for (int i = 0; i < n; ++i)
            v.push_back({"l" + std::to_string(i), "L", "https://r" + std::to_string(i) + ".example"});
        return v;
    };
    // "gpt-5\n" is refused although trimming would remove the LF, so control characters are looked
    // for in the untrimmed text. Sixty-four "m" and a dot break two rules, and length is reported
    // before the identifier form. With 17 lines the default "main" is gone too, but the count
    // comes first. 23:30 at -01:00 on the last day of 9999 is 00:30 UTC in year 10000, which four
    // digits cannot hold. Product and time are not trimmed, unlike ids and models.
    const Row rows[] = {
        {"product case", [](auto& c) { c.product = "Kavex-desktop"; },
         "desktop configuration is for a different product"},
        {"product padded", [](auto& c) { c.product = "kavex-desktop "; },
         "desktop configuration is for a different product"},
        {"version 0", [](auto& c) { c.config_version = 0; },
         "desktop configuration version is not a positive safe integer"},
        {"version 2^53", [](auto& c) { c.config_version = kMaxSafeInteger + 1; },
         "desktop configuration version is not a positive safe integer"},
        {"version 2^53-1", [](auto& c) { c.config_version = kMaxSafeInteger; }, nullptr},
        {"time without offset", [](auto& c) { c.published_at = "2026-03-01T10:00:00"; },
         "desktop configuration publication time must be RFC3339"},
        {"time trailing space", [](auto& c) { c.published_at = "2026-03-01T10:00:00Z "; },
         "desktop configuration publication time must be RFC3339"},
        {"time far ahead", [](auto& c) { c.published_at = "2300-01-01T00:00:00Z"; }, nullptr},
        {"time past year 9999 in UTC", [](auto& c) { c.published_at = "9999-12-31T23:30:00-01:00"; },
         "desktop configuration publication time must be RFC3339"},
        {"model with tab", [](auto& c) { c.config.codex.default_model = "gpt\t5"; },
         "codex.default_model contains control characters"},
        {"model ends in LF", [](auto& c) { c.config.codex.default_model = "gpt-5\n"; },
         "codex.default_model contains control characters"},
        {"model C1 control", [](auto& c) { c.config.codex.default_model = "gpt\u0085"; },
         "codex.default_model contains control characters"},
        {"model blank", [](auto& c) { c.config.codex.default_model = "   "; },
         "codex.default_model must contain 1\u2013256 bytes"},
        {"model 256 bytes", [](auto& c) { c.config.codex.default_model = padded("\u00e9", 256); }, nullptr},
        {"model 257 bytes", [](auto& c) { c.config.codex.default_model = padded("\u00e9", 257); },
         "codex.default_model must contain 1\u2013256 bytes"},
        {"claude model blank", [](auto& c) { c.config.claude.default_model = ""; },
         "claude.default_model must contain 1\u2013256 bytes"},
        {"provider id with dot", [](auto& c) { c.config.codex.provider_id = "kavex.x"; },
         "codex.provider_id is not a valid identifier"},
        {"provider id 65 bytes", [](auto& c) { c.config.codex.provider_id = padded(".", 65); },
         "codex.provider_id must contain 1\u201364 bytes"},
        {"provider name 129", [](auto& c) { c.config.codex.provider_name = std::string(129, 'n'); },
         "codex.provider_name must contain 1\u2013128 bytes"},
        {"effort space inside", [](auto& c) { c.config.codex.model_reasoning_effort = "very high"; },
         "codex.model_reasoning_effort is not a valid identifier"},
        {"tier blank", [](auto& c) { c.config.codex.service_tier = " "; },
         "codex.service_tier must contain 1\u201364 bytes"},
        {"sandbox dot", [](auto& c) { c.config.codex.windows.sandbox = "a.b"; },
         "codex.windows.sandbox is not a valid identifier"},
        {"default line id", [](auto& c) { c.config.relay.default_line_id = "m/n"; },
         "relay.default_line_id is not a valid identifier"},
        {"no lines", [](auto& c) { c.config.relay.lines.clear(); },
         "desktop configuration must contain 1\u201316 relay lines"},
        {"17 lines", [&](auto& c) { c.config.relay.lines = lines(17); },
         "desktop configuration must contain 1\u201316 relay lines"},
        {"16 lines", [&](auto& c) { c.config.relay.lines = lines(16), c.config.relay.default_line_id = "l15"; },
         nullptr},
        {"line id", [](auto& c) { c.config.relay.lines[1].id = "h k"; }, "relay line ID is not a valid identifier"},
        {"line name", [](auto& c) { c.config.relay.lines[1].display_name = "\x7f"; },
         "relay line display name contains control characters"},
        {"line url empty", [](auto& c) { c.config.relay.lines[1].base_url = " "; },
         "relay line base URL must contain 1\u20132048 bytes"},
        {"url relative", [](auto& c) { c.config.relay.lines[1].base_url = "relay.example"; }, "invalid relay URL"},
        {"url bad port", [](auto& c) { c.config.relay.lines[1].base_url = "https://r.example:99999"; },
         "invalid relay URL"},
        {"url http", [](auto& c) { c.config.relay.lines[1].base_url = "http://r.example"; },
         "relay URL must be HTTPS without credentials, query, or fragment"},
        {"url user", [](auto& c) { c.config.relay.lines[1].base_url = "https://u@r.example"; },
         "relay URL must be HTTPS without credentials, query, or fragment"},
        {"url empty query", [](auto& c) { c.config.relay.lines[1].base_url = "https://r.example/?"; },
         "relay URL must be HTTPS without credentials, query, or fragment"},
        {"url empty fragment", [](auto& c) { c.config.relay.lines[1].base_url = "https://r.example/#"; },
         "relay URL must be HTTPS without credentials, query, or fragment"},
        {"url /v1", [](auto& c) { c.config.relay.lines[1].base_url = "https://r.example/v1"; },
         "relay base URL must not end in /v1"},
        {"url /v1/", [](auto& c) { c.config.relay.lines[1].base_url = "https://r.example/v1/"; },
         "relay base URL must not end in /v1"},
        {"duplicate id", [](auto& c) { c.config.relay.lines[1].id = "main"; },
         "desktop configuration contains duplicate relay lines"},
        {"ids differ in case", [](auto& c) { c.config.relay.lines[1].id = "MAIN"; }, nullptr},
        {"duplicate url after normalising",
         [](auto& c) { c.config.relay.lines[1].base_url = "https://RELAY.example/"; },
         "desktop configuration contains duplicate relay lines"},
        {"bad url wins over duplicate id",
         [](auto& c) { c.config.relay.lines[1] = {"main", "Main", "ftp://relay.example"}; },
         "relay URL must be HTTPS without credentials, query, or fragment"},
        {"default line missing", [](auto& c) { c.config.relay.default_line_id = "Main"; },
         "default relay line does not exist"},
        {"effort passes validation in any case", [](auto& c) { c.config.codex.model_reasoning_effort = "HIGH"; },
         nullptr},
    };
    for (const auto& row : rows) {
        // A new sample for each row keeps one edit from leaking into the next.
        auto c = sample();
        row.edit(c);
        auto r = validate_published_desktop_config(c);
        if (!row.message) {
            // The streamed part is evaluated only when the expectation fails, so `error()` is not
            // called on a success.
            EXPECT_TRUE(r) << row.what << ": " << r.error().display();
            continue;
        }
        // Stops the test here, because the lines below read `error()`, which exists only on
        // failure.
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().code(), ErrorCode::DESKTOP_CONFIG_INVALID) << row.what;
        EXPECT_EQ(r.error().message(), row.message) << row.what;
        EXPECT_TRUE(r.error().params().empty()) << row.what;
    }
}

TEST(DesktopConfigValidate, SchemaAndSupportedCodexValues) {
    // The values on either side of the supported schema 1. They are well-formed numbers, so they
    // get the unsupported code and not the invalid one.
    for (std::uint32_t schema : {0u, 2u}) {
        auto c = sample();
        c.schema_version = schema;
        auto r = validate_published_desktop_config(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::DESKTOP_CONFIG_UNSUPPORTED);
        EXPECT_EQ(r.error().message(), "this desktop configuration schema requires a newer application");
        // The refused number must travel in `params`, giving `{"schema_version":0}` for the first
        // round, so that a reader of the error need not parse the message.
        EXPECT_EQ(r.error().to_json_text(),
                  R"({"code":"DESKTOP_CONFIG_UNSUPPORTED","message":"this desktop configuration schema requires a )"
                  R"(newer application","params":{"schema_version":)" +
                      std::to_string(schema) + "}}");
    }
    // Neither value fits an unsigned integer, so these fail while the body is being decoded,
    // before the schema comparison tested above.
    for (const char* bad : {R"("schema_version":-1)", R"("schema_version":1.5)"}) {
        std::string body = envelope_text(sample());
        // 18 is the length of `"schema_version":1`: 16 for the quoted key, one for the colon and
        // one for the digit. It has to change along with the searched text.
        body.replace(body.find(R"("schema_version":1)"), 18, bad);
        auto r = parse_desktop_config_response(body);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("invalid desktop configuration response: ")) << bad;
    }

    struct Row {
        std::optional<std::string> effort, tier, sandbox;
        const char* field;  // nullptr: supported
    };
    // Fields are checked in the order effort, tier, sandbox, and the first bad one is named:
    // "extreme" with two "nope" values reports the effort, while "none" passes and leaves "slow"
    // to be reported. Unset values are supported. Matching is case-sensitive, so "High" fails here
    // although general validation lets "HIGH" through.
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, nullptr},
        {"xhigh", "flex", "unelevated", nullptr},
        {"High", "fast", "elevated", "model_reasoning_effort"},
        {"extreme", "nope", "nope", "model_reasoning_effort"},
        {"none", "slow", "nope", "service_tier"},
        {"minimal", std::nullopt, "Elevated", "windows.sandbox"},
    };
    for (const auto& row : rows) {
        CodexDefaults codex{"m", row.effort, row.tier, "p", "P", {row.sandbox}};
        auto r = check_supported_codex_defaults(codex);
        if (!row.field) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r) << row.field;
        EXPECT_EQ(r.error().code(), ErrorCode::DESKTOP_CONFIG_UNSUPPORTED);
        EXPECT_EQ(r.error().message(),
                  "unsupported Codex " + std::string(row.field) + "; update the app or the published defaults");
        // `param` returns a pointer, and the next line dereferences it, so a null must end the
        // test first.
        ASSERT_NE(r.error().param("field"), nullptr);
        EXPECT_EQ(r.error().param("field")->as_str(), row.field);
    }
}

TEST(DesktopConfigValidate, VersionAndEntityTag) {
    auto v = desktop_config_version_of("https://b.example/api/desktop/config", sample());
    EXPECT_EQ(json::to_compact(v).value(),
              R"({"backend_url":"https://b.example/api/desktop/config","schema_version":1,"config_version":12})");
    // The double quotes are part of the entity tag, so a comparison with a header value has to
    // include them.
    EXPECT_EQ(expected_desktop_config_etag(7), "\"desktop-config-7\"");
    EXPECT_EQ(strip_weak_etag("W/\"x\""), "\"x\"");
    // Only one leading "W/" is removed, and only in upper case: a doubled prefix keeps its second
    // half and "w/" is left as it is.
    EXPECT_EQ(strip_weak_etag("W/W/\"x\""), "W/\"x\"");
    EXPECT_EQ(strip_weak_etag("w/\"x\""), "w/\"x\"");
}

}  // namespace
