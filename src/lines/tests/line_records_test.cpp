// The line switch preview as written, and the reader of start_line_probe's argument.

#include <gtest/gtest.h>

#include "lines/line_records.hpp"

using namespace kavex;
using namespace kavex::lines;

namespace {

std::string read_probe(std::string_view text) {
    auto r = read_start_line_probe_request(json::parse_json_value(text).value());
    if (!r) return "ERR " + r.error().display();
    return "OK " + json::to_compact(*r).value();
}

}  // namespace

TEST(LineRecords, SwitchPreviewWritesNullsForMissingTargetMembers) {
    LineSwitchPreview p{{"https://relay.example", 1, 3}, "line-2", "https://b.example/v1", "fp", {}};
    p.targets.push_back(
        {"codex", "gpt-5", settings::CredentialRef{"platform", "i", "s", 5, "h"}, "https://b.example/v1"});
    p.targets.push_back({"gemini", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(json::to_compact(p).value(),
              R"({"desktop_config":{"backend_url":"https://relay.example","schema_version":1,"config_version":3},)"
              R"("line_id":"line-2","relay_base_url":"https://b.example/v1","scope_fingerprint":"fp","targets":[)"
              R"({"agent":"codex","model":"gpt-5","credential_ref":{"source":"platform","issuer":"i","subject":"s",)"
              R"("id":5,"local_handle":"h"},"relay_base_url":"https://b.example/v1"},)"
              R"({"agent":"gemini","model":null,"credential_ref":null,"relay_base_url":null}]})");
}

TEST(LineRecords, StartLineProbeRequest) {
    const std::string defaults =
        R"(OK {"duration_seconds":20,"line_ids":[],"include_catalog":false,"expected_scope":"","credential_ref":null})";
    struct Row {
        const char* input;
        std::string expected;
    };
    const Row rows[] = {
        {"{}", defaults},
        {"[]", defaults},
        {R"({"credential_ref":null,"extra":1})", defaults},
        {R"([60,["a","b"],true,"scope",["platform","i","s"]])",
         R"(OK {"duration_seconds":60,"line_ids":["a","b"],"include_catalog":true,"expected_scope":"scope",)"
         R"("credential_ref":{"source":"platform","issuer":"i","subject":"s","id":null,"local_handle":null}})"},
        {R"({"duration_seconds":-20})", "ERR invalid value: integer `-20`, expected u64"},
        {R"({"duration_seconds":20.5})", "ERR invalid type: floating point `20.5`, expected u64"},
        {R"({"duration_seconds":"20"})", R"(ERR invalid type: string "20", expected u64)"},
        {R"({"duration_seconds":null})", "ERR invalid type: null, expected u64"},
        {R"({"line_ids":["a",null]})", "ERR invalid type: null, expected a string"},
        {R"([20,[],false,"",null,1])", "ERR invalid length 6, expected fewer elements in array"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_probe(row.input), row.expected) << row.input;
}
