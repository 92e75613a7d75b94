// The readers of the agent commands' arguments: required keys, defaults, null
// handling and the shortest list form of each record.

#include <gtest/gtest.h>

#include "agents/agent_requests.hpp"

using namespace kavex;
using namespace kavex::agents;

namespace {

// Folds both outcomes of reading a T into one string, so that a row compares as plain text. Just
// the reader's own errors become an "ERR" string: the parse result is unwrapped unchecked, so the
// input of a row has to be well-formed JSON.
template <class T>
std::string read_arg(std::string_view text) {
    auto r = json::from_value<T>(json::parse_json_value(text).value());
    if (!r) return "ERR " + r.error().display();
    // Writing the value back shows the fields the input left out with the defaults they received,
    // and fixes the order in which the fields are written.
    return "OK " + json::to_compact(*r).value();
}

// The expected text is a std::string because some rows join it at run time from pieces shared
// between rows.
struct Row {
    const char* input;
    std::string expected;
};

template <class T>
void run_rows(std::initializer_list<Row> rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the printed input tells which row
    // failed.
    for (const auto& row : rows) EXPECT_EQ(read_arg<T>(row.input), row.expected) << row.input;
}

}  // namespace

// An absent `codex_cli_only` reads as false, but an explicit null is refused, as it is for the
// other fields that are not nullable. In the list form `model` is the fifth place, so four
// elements are too few; the error names the full nine, not the least accepted.
TEST(AgentRequests, ConfigRequest) {
    const std::string cred = R"({"source":"platform","issuer":"i","subject":"s","id":null,"local_handle":null})";
    run_rows<ConfigRequest>({
        {R"({"target_tools":["codex"],"credential_ref":{"source":"platform","issuer":"i","subject":"s"},"model":"m"})",
         R"(OK {"codex_multi_agent":null,"codex_cli_only":false,"target_tools":["codex"],"credential_ref":)" + cred +
             R"(,"model":"m","claude_models":null,"relay_line_id":null,"make_default":false,"full_access":false})"},
        // Nested records in their list form; the list may stop after `model`.
        {R"([[true],true,["codex","claude"],["platform","i","s"],"m"])",
         R"(OK {"codex_multi_agent":{"enabled":true,"max_threads":8},"codex_cli_only":true,)"
         R"("target_tools":["codex","claude"],"credential_ref":)" +
             cred +
             R"(,"model":"m","claude_models":null,"relay_line_id":null,"make_default":false,"full_access":false})"},
        {R"([null,false,["codex"],["platform","i","s"]])",
         "ERR invalid length 4, expected struct ConfigRequest with 9 elements"},
        {R"({"target_tools":["codex"]})", "ERR missing field `credential_ref`"},
        {R"({"target_tools":null,"credential_ref":["platform","i","s"],"model":"m"})",
         "ERR invalid type: null, expected a sequence"},
        {R"({"target_tools":["codex",7],"credential_ref":["platform","i","s"],"model":"m"})",
         "ERR invalid type: integer `7`, expected a string"},
        {R"({"codex_cli_only":null,"target_tools":[],"credential_ref":["platform","i","s"],"model":"m"})",
         "ERR invalid type: null, expected a boolean"},
        {R"({"target_tools":[],"credential_ref":null,"model":"m"})",
         "ERR invalid type: null, expected struct CredentialRef"},
    });
}

// Only `target_tools` is required in the object form, and the unknown key `future_option` is
// passed over. The list form is stricter: it has to reach the seventh place, `relay_line_id`, even
// when that holds null, so six elements fail.
TEST(AgentRequests, ConfigRunRequest) {
    // One text for three inputs: an absent key, an explicit null and the shortest list must read
    // as the same request.
    const std::string bare =
        R"(OK {"codex_multi_agent":null,"codex_cli_only":false,"target_tools":["codex"],"credential_ref":null,)"
        R"("model":null,"preferred_model":null,"relay_line_id":null,"claude_models":null,"make_default":false,)"
        R"("full_access":false,"expected_binding":null})";
    run_rows<ConfigRunRequest>({
        {R"({"target_tools":["codex"],"future_option":[1,2]})", bare},
        {R"({"target_tools":["codex"],"credential_ref":null,"model":null})", bare},
        {R"([null,false,["codex"],null,null,null,null])", bare},
        {R"([null,false,["codex"],null,null,null])",
         "ERR invalid length 6, expected struct ConfigRunRequest with 11 elements"},
        {R"({})", "ERR missing field `target_tools`"},
        {R"({"target_tools":["codex"],"expected_binding":{"credential_ref":["p","i","s"]}})",
         "ERR missing field `vault_handle`"},
    });
}

// No trailing place may be dropped here: the list needs all five, although an object may omit
// `relay_line_id` and get null.
TEST(AgentRequests, ConfigureRequest) {
    run_rows<ConfigureRequest>({
        {R"({"tool":"kimi"})",
         R"(OK {"codex_multi_agent":null,"tool":"kimi","credential_ref":null,"model":null,"relay_line_id":null})"},
        {R"([null,"kimi",null,"m","line-2"])",
         R"(OK {"codex_multi_agent":null,"tool":"kimi","credential_ref":null,"model":"m","relay_line_id":"line-2"})"},
        {R"([null,"kimi",null,"m"])", "ERR invalid length 4, expected struct ConfigureRequest with 5 elements"},
        {R"({"model":"m"})", "ERR missing field `tool`"},
    });
}

// `full_access` keeps null apart from false, so an unset choice can be told from a refusal.
// `skip_smoke` has no such third state and refuses null. One element is enough for the list, as
// `agent` comes first.
TEST(AgentRequests, ConnectRequest) {
    const std::string bare =
        R"(OK {"agent":"codex","model":null,"full_access":null,"claude_models":null,"skip_smoke":false})";
    run_rows<ConnectRequest>({
        {R"({"agent":"codex"})", bare},
        {R"({"agent":"codex","full_access":null})", bare},
        {R"(["codex"])", bare},
        {R"({"agent":"codex","full_access":false,"skip_smoke":true})",
         R"(OK {"agent":"codex","model":null,"full_access":false,"claude_models":null,"skip_smoke":true})"},
        {R"({"agent":"codex","skip_smoke":null})", "ERR invalid type: null, expected a boolean"},
        {R"([])", "ERR invalid length 0, expected struct ConnectRequest with 5 elements"},
        {R"({"model":"m"})", "ERR missing field `agent`"},
    });
}
