// The binding results as the front end receives them, and the reader of the
// connection-mode argument.

#include <gtest/gtest.h>

#include "binding/command_records.hpp"

using namespace kavex;
using namespace kavex::binding;

namespace {

// These three values reappear verbatim in the expected JSON of both result tests, so a change here
// has to be repeated there.
settings::DesktopConfigVersion version() { return {"https://relay.example", 1, 7}; }
// The handle left at nullopt is what the preview test expects to see written as
// "local_handle":null.
settings::CredentialRef credential() { return {"platform", "https://id.example", "u1", 42, std::nullopt}; }

// Turns a JSON text into a T and back into one comparable string, so a table row can expect either
// a record or an error. Writing the record out again makes defaulted fields visible. The text
// itself has to be valid JSON, because the result of the parse is unwrapped without a check; only
// a failure to build the T becomes an "ERR " string.
template <class T>
std::string read_arg(std::string_view text) {
    auto r = json::from_value<T>(json::parse_json_value(text).value());
    if (!r) return "ERR " + r.error().display();
    return "OK " + json::to_compact(*r).value();
}

}  // namespace

// The gemini target has no files and the warnings are empty. Both have to come out as [], and the
// targets have to stay in the order given.
TEST(BindingResults, PreviewKeepsEmptyListsAndOrder) {
    BindingPreview p{version(),
                     "pv-1",
                     {{"codex",
                       {{"/h/.codex/config.toml", "a=1\n", "a=2\n", false}, {"/h/.codex/auth.json", "", "{}", true}}},
                      {"gemini", {}}},
                     credential(),
                     "gpt-5",
                     "https://relay.example/v1",
                     "2026-01-01T00:10:00Z",
                     {}};
    // The comparison covers the entire text, so the order of the keys is pinned along with their
    // names and values.
    EXPECT_EQ(json::to_compact(p).value(),
              R"({"desktop_config":{"backend_url":"https://relay.example","schema_version":1,"config_version":7},)"
              R"("preview_id":"pv-1","targets":[{"agent":"codex","files":[)"
              R"({"path":"/h/.codex/config.toml","before":"a=1\n","after":"a=2\n","creates_file":false},)"
              R"({"path":"/h/.codex/auth.json","before":"","after":"{}","creates_file":true}]},)"
              R"({"agent":"gemini","files":[]}],)"
              R"("credential_ref":{"source":"platform","issuer":"https://id.example","subject":"u1","id":42,)"
              R"("local_handle":null},)"
              R"("model":"gpt-5","relay_base_url":"https://relay.example/v1","expires_at":"2026-01-01T00:10:00Z",)"
              R"("warnings":[]})");

    // A path that is no UTF-8 text cannot be written.
    p.targets[0].files[0].path = std::string("/h/\xff.toml");
    // One unreadable path fails the whole record: the writer returns an error and neither drops
    // the file nor substitutes characters.
    auto bad = json::to_compact(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
}

TEST(BindingResults, ApplyResultWritesNullsNeverLeavesKeysOut) {
    ApplyResult r{"op-9", {}, true};
    // Sets no applied_config, backup_id, error or diagnostics_report; each of these is expected as
    // an explicit null in the first target.
    AgentApplyResult quiet;
    quiet.agent = "codex";
    quiet.status = "applied";
    quiet.configuration_written = true;
    quiet.verified = true;
    quiet.rollback = "not_needed";
    r.targets.push_back(quiet);

    // Leaves configuration_written and verified untouched, so the two false values expected for
    // claude come from the defaults of the record.
    AgentApplyResult failed;
    failed.applied_config = version();
    failed.agent = "claude";
    failed.status = "failed";
    failed.rollback = "restored";
    failed.backup_id = "b-1";
    // The error is nested as an object with code, message and params, not flattened into a display
    // string.
    failed.error = KavexError(ErrorCode::CONFIG_AMBIGUOUS, "冲突").with_param_str("path", "/x");
    failed.diagnostics_report = "report";
    r.targets.push_back(failed);

    EXPECT_EQ(json::to_compact(r).value(),
              R"({"operation_id":"op-9","targets":[)"
              R"({"applied_config":null,"agent":"codex","status":"applied","configuration_written":true,)"
              R"("verified":true,"rollback":"not_needed","backup_id":null,"error":null,"diagnostics_report":null},)"
              R"({"applied_config":{"backend_url":"https://relay.example","schema_version":1,"config_version":7},)"
              R"("agent":"claude","status":"failed","configuration_written":false,"verified":false,)"
              R"("rollback":"restored","backup_id":"b-1",)"
              R"("error":{"code":"CONFIG_AMBIGUOUS","message":"冲突","params":{"path":"/x"}},)"
              R"("diagnostics_report":"report"}],"default_updated":true})");
}

// The request can arrive as an object or as an array in field order. In both forms
// accept_conflicts may be left out and then reads as false.
TEST(ConnectionModeRequestReader, Table) {
    const char* ok = R"(OK {"client":"codex","mode":"proxy","default_provider":"p1","members":["p1","p2"],)"
                     R"("expected_config":"c","expected_state":"s","accept_conflicts":false})";
    struct Row {
        const char* input;
        std::string expected;
    };
    // The array form shows the limits: six elements leave only the last field to its default,
    // seven fill everything, five lack expected_state and fail, and eight are one too many. In the
    // object form the unknown key "newer" is skipped, but a null accept_conflicts is an error,
    // since only an absent key gets the default.
    const Row rows[] = {
        {R"({"client":"codex","mode":"proxy","default_provider":"p1","members":["p1","p2"],)"
         R"("expected_config":"c","expected_state":"s","newer":{"x":1}})",
         ok},
        {R"(["codex","proxy","p1",["p1","p2"],"c","s"])", ok},
        {R"(["codex","proxy","p1",["p1","p2"],"c","s",true])",
         R"(OK {"client":"codex","mode":"proxy","default_provider":"p1","members":["p1","p2"],)"
         R"("expected_config":"c","expected_state":"s","accept_conflicts":true})"},
        {R"(["codex","proxy","p1",["p1","p2"],"c"])",
         "ERR invalid length 5, expected struct Request with 7 elements"},
        {R"(["codex","proxy","p1",[],"c","s",true,1])",
         "ERR invalid length 8, expected fewer elements in array"},
        {R"({"client":"codex","mode":"proxy","default_provider":"p1","members":[],"expected_config":"c"})",
         "ERR missing field `expected_state`"},
        {R"({"client":"codex","mode":"proxy","default_provider":"p1","members":["p1",2],)"
         R"("expected_config":"c","expected_state":"s"})",
         "ERR invalid type: integer `2`, expected a string"},
        {R"({"client":"codex","mode":"proxy","default_provider":"p1","members":[],)"
         R"("expected_config":"c","expected_state":"s","accept_conflicts":null})",
         "ERR invalid type: null, expected a boolean"},
        {R"("codex")", R"(ERR invalid type: string "codex", expected struct Request)"},
    };
    // The input is streamed into the failure message because rows have no names of their own.
    for (const auto& row : rows) EXPECT_EQ(read_arg<ConnectionModeRequest>(row.input), row.expected) << row.input;
}
