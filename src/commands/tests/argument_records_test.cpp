// The dispatcher refuses a malformed structured argument before the body runs,
// with the record reader's own text.

#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "commands/shell_commands.hpp"

using namespace kavex;
using namespace kavex::commands;

// Runs a table of command names and JSON argument objects through the lookup and argument-taking
// steps and compares each outcome with one expected string. No command body is called: a row ends
// once its arguments have been accepted or refused. The record checks are built once and shared by
// all rows, while the command entry and the parsed JSON are obtained afresh for each. Since
// refusals are compared as whole strings, rewording an error, renaming a field or reordering a
// record's fields can fail rows here.
TEST(ArgumentRecords, CheckedByTheDispatcher) {
    // The checks are handed to the argument step as a parameter, so one const set built before the
    // loop serves every row and no row can alter it for the next.
    const auto records = built_record_checks();
    // Plain string literals are enough here, because the table lives as long as the loop and
    // nothing is kept after it.
    struct Row {
        // Serves as the lookup key and must match a registered command exactly. The same name
        // reappears inside the refusal text, so renaming a command means editing both strings in
        // its rows.
        const char* command;
        // The outer object maps argument names to values, so a record sits one level down, under a
        // key such as `req`, `input` or `remote`. A command can take several:
        // `upload_resource_remote` gets `remote`, `expected` and `password` together, and the
        // error names the one that failed.
        const char* payload;
        // Either the marker "ok" or the complete refusal: a prefix naming argument and command,
        // then the reader's reason.
        const char* expected;
    };
    // Records may arrive as objects or as arrays read by position, and trailing fields may be left
    // out of an array only if they are optional. `Remote` has 10 fields: 3 elements pass, 2 give
    // "invalid length 2", and 11 give the separate "expected fewer elements in array" text. Null
    // is decided per field: `connect_agent` accepts it for `full_access` but not for `skip_smoke`.
    // Unknown keys are likewise decided per record: `create_user_key` skips `note`, whereas
    // `Remote` refuses `Bucket`, since key matching is case-sensitive and only `bucket` is listed.
    const Row rows[] = {
        {"configure_agent", R"({"req":{"target_tools":["codex"]}})", "ok"},
        {"preview_agent_config", R"({"req":{"target_tools":["codex"]}})",
         "invalid args `req` for command `preview_agent_config`: missing field `credential_ref`"},
        {"additional_client_configure", R"({"req":[null,"kimi",null,null]})",
         "invalid args `req` for command `additional_client_configure`: invalid length 4, expected struct "
         "ConfigureRequest with 5 elements"},
        {"connect_agent", R"({"req":{"agent":"codex","full_access":null}})", "ok"},
        {"connect_agent", R"({"req":{"agent":"codex","skip_smoke":null}})",
         "invalid args `req` for command `connect_agent`: invalid type: null, expected a boolean"},
        {"start_line_probe", R"({"req":{}})", "ok"},
        {"start_line_probe", R"({"req":{"duration_seconds":-1}})",
         "invalid args `req` for command `start_line_probe`: invalid value: integer `-1`, expected u64"},
        {"restore_connection_mode", R"({"req":{"client":"codex"}})",
         "invalid args `req` for command `restore_connection_mode`: missing field `mode`"},
        {"save_provider_gateway", R"({"input":{"name":"gw","clients":{}}})", "ok"},
        {"save_provider_gateway", R"({"input":{"name":"gw"}})",
         "invalid args `input` for command `save_provider_gateway`: missing field `clients`"},
        {"probe_lines", R"({"credentialRef":null})", "ok"},
        {"probe_lines", R"({"credentialRef":["platform","i"]})",
         "invalid args `credentialRef` for command `probe_lines`: invalid length 2, expected struct CredentialRef "
         "with 5 elements"},
        {"install_remote_skill", R"({"source":{},"commit":"c"})",
         "invalid args `source` for command `install_remote_skill`: missing field `repository`"},
        // The backup remote and its version refuse keys they do not have.
        {"inspect_resource_remote", R"({"remote":{"kind":"s3","endpoint":"https://s3.example","object_key":"a/b"}})",
         "ok"},
        {"inspect_resource_remote", R"({"remote":["webdav","https://dav.example","k"]})", "ok"},
        {"inspect_resource_remote",
         R"({"remote":{"kind":"s3","endpoint":"e","object_key":"k","username":null}})",
         "invalid args `remote` for command `inspect_resource_remote`: invalid type: null, expected a string"},
        {"inspect_resource_remote", R"({"remote":{"kind":"s3","endpoint":"e","object_key":"k","Bucket":"b"}})",
         "invalid args `remote` for command `inspect_resource_remote`: unknown field `Bucket`, expected one of "
         "`kind`, `endpoint`, `object_key`, `username`, `password`, `access_key_id`, `secret_access_key`, "
         "`region`, `bucket`, `session_token`"},
        {"inspect_resource_remote", R"({"remote":{"endpoint":"e"}})",
         "invalid args `remote` for command `inspect_resource_remote`: missing field `kind`"},
        {"inspect_resource_remote", R"({"remote":["webdav","e"]})",
         "invalid args `remote` for command `inspect_resource_remote`: invalid length 2, expected struct Remote with "
         "10 elements"},
        {"inspect_resource_remote", R"({"remote":["a","b","c","","","","","","","",""]})",
         "invalid args `remote` for command `inspect_resource_remote`: invalid length 11, expected fewer elements in "
         "array"},
        {"upload_resource_remote",
         R"({"remote":["s3","e","k"],"expected":{"exists":false},"password":"p"})", "ok"},
        {"upload_resource_remote",
         R"({"remote":["s3","e","k"],"expected":{"etag":"x"},"password":"p"})",
         "invalid args `expected` for command `upload_resource_remote`: missing field `exists`"},
        {"upload_resource_remote",
         R"({"remote":["s3","e","k"],"expected":{"exists":true,"size":1},"password":"p"})",
         "invalid args `expected` for command `upload_resource_remote`: unknown field `size`, expected one of "
         "`exists`, `etag`, `sha256`"},
        // Providers, MCP servers and projects.
        {"switch_local_provider", R"({"req":{"id":"p","expected_revision":"r"}})",
         "invalid args `req` for command `switch_local_provider`: missing field `expected_config`"},
        {"restore_local_client", R"({"req":["p","r","c"]})", "ok"},
        {"save_local_provider", R"({"req":{"agent":"codex","name":"n","base_url":"u","model":"m","api_key":null}})",
         "ok"},
        {"save_local_provider", R"({"req":{"agent":"codex","name":"n","base_url":"u"}})",
         "invalid args `req` for command `save_local_provider`: missing field `model`"},
        {"save_platform_provider",
         R"({"req":{"agent":"codex","name":"n","credential":{"source":"platform","issuer":"i","subject":"s"},)"
         R"("line_id":"main","default_model":"m"}})",
         "ok"},
        {"save_platform_provider", R"({"req":{"agent":"codex","name":"n","notes":null}})",
         "invalid args `req` for command `save_platform_provider`: invalid type: null, expected a string"},
        {"save_platform_provider", R"({"req":1})",
         "invalid args `req` for command `save_platform_provider`: invalid type: integer `1`, expected struct Request"},
        {"save_local_mcp", R"({"input":{"id":"fs","source":"codex","transport":"stdio","env_changes":{"A":"1","B":null}}})",
         "ok"},
        {"save_local_mcp", R"({"input":{"source":"codex","transport":"stdio","env_changes":{"A":1}}})",
         "invalid args `input` for command `save_local_mcp`: invalid type: integer `1`, expected a string"},
        {"save_local_project", R"({"input":{"name":"p","path":"/w","snapshot":{"mcp":["a"]}}})", "ok"},
        {"save_local_project", R"({"input":{"name":"p"}})",
         "invalid args `input` for command `save_local_project`: missing field `path`"},
        // User-key requests: unknown members skipped, defaults filled, positions counted.
        {"create_user_key", R"({"req":{"name":"k","expired_time":-1,"note":1}})", "ok"},
        {"create_user_key", R"({"req":{"name":"k"}})",
         "invalid args `req` for command `create_user_key`: missing field `expired_time`"},
        {"create_user_key", R"({"req":["k"]})",
         "invalid args `req` for command `create_user_key`: invalid length 1, expected struct UserKeyCreateRequest "
         "with 9 elements"},
        {"create_user_key", R"({"req":{"name":"k","expired_time":-1,"group":null}})",
         "invalid args `req` for command `create_user_key`: invalid type: null, expected a string"},
        {"update_user_key", R"({"req":[1,"k",-1,0,true,false,"",null,"auto",false,1],"statusOnly":null})", "ok"},
        {"update_user_key", R"({"req":[1,"k",-1,0,true,false,"","","auto",false]})",
         "invalid args `req` for command `update_user_key`: invalid length 10, expected struct UserKeyUpdateRequest "
         "with 12 elements"},
        {"update_user_key", R"({"req":{"id":1,"name":"k","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
                            R"("model_limits_enabled":false,"model_limits":"","group":"auto","cross_group_retry":false}})",
         "invalid args `req` for command `update_user_key`: missing field `status`"},
    };
    // Rows carry no state over to one another, so new cases can go anywhere in the table. Pairing
    // an accepted payload with a nearly identical refused one shows exactly which detail decides
    // the result.
    for (const auto& row : rows) {
        const auto* entry = find_command(row.command);
        // The fatal form is needed because the entry is dereferenced on the next line. An unknown
        // command therefore ends the whole test, leaving later rows unchecked, and the streamed
        // name tells which row stopped it.
        ASSERT_NE(entry, nullptr) << row.command;
        // The payload has to be valid JSON, as the parse result is unwrapped without a check; only
        // the shape of the arguments is under test. For `update_user_key`, 11 positions are
        // accepted although the record has 12 fields, while 10 yield "invalid length 10", so just
        // the last one may be omitted.
        auto args = take_command_args(*entry, json::parse_json_value(row.payload).value(), records);
        // Success is folded into "ok" so that both outcomes fit one string comparison, and the
        // error is read only when taking the arguments failed. The accepted values themselves are
        // not inspected. A mismatch does not stop the loop, and the command and payload are
        // printed because several rows share a command.
        EXPECT_EQ(args ? std::string("ok") : args.error(), row.expected) << row.command << " " << row.payload;
    }
}
