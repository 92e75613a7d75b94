// The line switch preview as written, the reader of start_line_probe's argument,
// and the readers of a line's probe capability reply.

#include <gtest/gtest.h>

#include "lines/line_records.hpp"
#include "settings/tests/record_table.hpp"

using namespace kavex;
using namespace kavex::lines;

namespace {

// Gives start_line_probe's reader a JSON value already parsed, so the errors expected from it name
// no line or column, while the capability tables below, which read text, expect both. An accepted
// request is written back as compact JSON, so a row compares every field at once, including those
// its input left out. The input must be well-formed JSON, because value() is taken on the parse
// without a check; only the reader's own refusals come back as "ERR " text.
std::string read_probe(std::string_view text) {
    auto r = read_start_line_probe_request(json::parse_json_value(text).value());
    if (!r) return "ERR " + r.error().display();
    return "OK " + json::to_compact(*r).value();
}

}  // namespace

TEST(LineRecords, SwitchPreviewWritesNullsForMissingTargetMembers) {
    // The braces fill the members by position: the inner group becomes desktop_config, then come
    // line_id, relay_base_url, scope_fingerprint and an empty target list. A member moved in the
    // struct would put these values under other keys, or stop this from compiling.
    LineSwitchPreview p{{"https://relay.example", 1, 3}, "line-2", "https://b.example/v1", "fp", {}};
    p.targets.push_back(
        {"codex", "gpt-5", settings::CredentialRef{"platform", "i", "s", 5, "h"}, "https://b.example/v1"});
    // Three absent optionals must come out as explicit nulls. A writer that left such keys out
    // would fail the exact comparison below, which also fixes the order of the keys.
    p.targets.push_back({"gemini", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(json::to_compact(p).value(),
              R"({"desktop_config":{"backend_url":"https://relay.example","schema_version":1,"config_version":3},)"
              R"("line_id":"line-2","relay_base_url":"https://b.example/v1","scope_fingerprint":"fp","targets":[)"
              R"({"agent":"codex","model":"gpt-5","credential_ref":{"source":"platform","issuer":"i","subject":"s",)"
              R"("id":5,"local_handle":"h"},"relay_base_url":"https://b.example/v1"},)"
              R"({"agent":"gemini","model":null,"credential_ref":null,"relay_base_url":null}]})");
}

TEST(LineRecords, StartLineProbeRequest) {
    // Every field has a default, so both an empty object and an empty array read as this request.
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

TEST(LineRecords, CapabilityProfile) {
    using settings::testing::run_table;
    // Only id and model are required; the four numbers read as 0 when absent, in the object form
    // and the array form alike.
    const std::string only_names =
        R"(OK {"id":"p1","model":"m1","target_first_delta_ms":0,"delta_interval_ms":0,"delta_count":0,)"
        R"("completion_target_ms":0})";
    // 18446744073709551615 is the largest u64 and must survive digit for digit, which a detour
    // through a double would not allow. A number written 1.0 is refused although it is whole.
    // Columns point to where the fault becomes certain: {"id":"p1"} fails at 11, its closing
    // brace. Where a row has a third string, that is a second wording without a position, the same
    // one read_probe gets for too long an array.
    run_table<CapabilityProfile>({
        {R"({"id":"p1","model":"m1"})", only_names},
        {R"(["p1","m1"])", only_names},
        {R"({"model":"m1","id":"p1","completion_target_ms":18446744073709551615,"extra":{"a":[1]}})",
         R"(OK {"id":"p1","model":"m1","target_first_delta_ms":0,"delta_interval_ms":0,"delta_count":0,)"
         R"("completion_target_ms":18446744073709551615})"},
        {R"(["responses-v1","kavex-line-probe-v1",200,100,3,500])",
         R"(OK {"id":"responses-v1","model":"kavex-line-probe-v1","target_first_delta_ms":200,)"
         R"("delta_interval_ms":100,"delta_count":3,"completion_target_ms":500})"},
        {R"({"id":"p1"})", "ERR missing field `model` at line 1 column 11"},
        {R"(["p1"])", "ERR invalid length 1, expected struct CapabilityProfile with 6 elements at line 1 column 6"},
        {R"(["p1","m1",0,0,0,0,0])", "ERR trailing characters at line 1 column 20",
         "ERR invalid length 7, expected fewer elements in array"},
        {R"({"id":"p1","model":"m1","delta_count":1.0})",
         "ERR invalid type: floating point `1.0`, expected u64 at line 1 column 41"},
        {R"({"id":"p1","model":"m1","delta_count":-1})",
         "ERR invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {R"({"id":"p1","model":"m1","delta_interval_ms":null})",
         "ERR invalid type: null, expected u64 at line 1 column 48"},
        {R"({"id":"p1","model":null})", "ERR invalid type: null, expected a string at line 1 column 23"},
        {R"({"id":"p1","id":"p2","model":"m1"})", "ERR duplicate field `id` at line 1 column 15",
         settings::testing::kNotOnValueRoad},
        {R"("p1")", R"(ERR invalid type: string "p1", expected struct CapabilityProfile at line 1 column 4)"},
    });
}

TEST(LineRecords, LineProbeCapability) {
    using settings::testing::run_table;
    // Unlike the profile inside it, the capability has no required field, so an empty object reads
    // as disabled, version 0 and without a profile.
    const std::string defaults = R"(OK {"object":"","protocol_version":0,"enabled":false,"profile":null})";
    // protocol_version is a u32: 4294967295 passes and one more is refused. Null stands for
    // absence in profile alone; object and enabled refuse it. A profile that is present must be
    // complete, and its error keeps its place in the outer text: column 22 is the inner closing
    // brace. A second profile key is refused even when both are null, so the check goes by the key
    // and not by the value held.
    run_table<LineProbeCapability>({
        {"{}", defaults},
        {"[]", defaults},
        {R"({"profile":null,"note":[1,{"x":null}]})", defaults},
        {R"({"object":"line_probe","protocol_version":4294967295,"enabled":true,"profile":{"id":"p1","model":"m1"}})",
         R"(OK {"object":"line_probe","protocol_version":4294967295,"enabled":true,"profile":{"id":"p1","model":"m1",)"
         R"("target_first_delta_ms":0,"delta_interval_ms":0,"delta_count":0,"completion_target_ms":0}})"},
        {R"(["x",1,true,["p1","m1",200,100,3,500]])",
         R"(OK {"object":"x","protocol_version":1,"enabled":true,"profile":{"id":"p1","model":"m1",)"
         R"("target_first_delta_ms":200,"delta_interval_ms":100,"delta_count":3,"completion_target_ms":500}})"},
        {R"({"protocol_version":4294967296})",
         "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"object":null})", "ERR invalid type: null, expected a string at line 1 column 14"},
        {R"({"enabled":null})", "ERR invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"enabled":"true"})", R"(ERR invalid type: string "true", expected a boolean at line 1 column 17)"},
        {R"({"profile":{"id":"p1"}})", "ERR missing field `model` at line 1 column 22"},
        {R"({"profile":{"id":"p1","model":"m1","delta_count":1.0}})",
         "ERR invalid type: floating point `1.0`, expected u64 at line 1 column 52"},
        {R"({"profile":null,"profile":null})", "ERR duplicate field `profile` at line 1 column 25",
         settings::testing::kNotOnValueRoad},
        {R"(["",0,false,null,1])", "ERR trailing characters at line 1 column 18",
         "ERR invalid length 5, expected fewer elements in array"},
        {"7", "ERR invalid type: integer `7`, expected struct LineProbeCapability at line 1 column 1"},
    });
}

TEST(LineRecords, CapabilityReplyBody) {
    // Here the reader gets the raw body, which must hold exactly one JSON value. Whitespace on
    // either side is fine, but a second value is refused at its first character, column 4 of "{}
    // {}". An empty body reports column 0, since no character was read.
    auto read = [](std::string_view body) {
        auto r = read_line_probe_capability(body);
        return r ? std::string("OK") : "ERR " + r.error().display();
    };
    EXPECT_EQ(read(" {\"enabled\":true} \t\r\n\n"), "OK");
    EXPECT_EQ(read("{} {}"), "ERR trailing characters at line 1 column 4");
    EXPECT_EQ(read("<html>"), "ERR expected value at line 1 column 1");
    EXPECT_EQ(read(""), "ERR EOF while parsing a value at line 1 column 0");
}
