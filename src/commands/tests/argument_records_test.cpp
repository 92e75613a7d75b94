// The dispatcher refuses a malformed structured argument before the body runs,
// with the record reader's own text.

#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "commands/shell_commands.hpp"

using namespace kavex;
using namespace kavex::commands;

TEST(ArgumentRecords, CheckedByTheDispatcher) {
    const auto records = built_record_checks();
    struct Row {
        const char* command;
        const char* payload;
        const char* expected;
    };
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
    };
    for (const auto& row : rows) {
        const auto* entry = find_command(row.command);
        ASSERT_NE(entry, nullptr) << row.command;
        auto args = take_command_args(*entry, json::parse_json_value(row.payload).value(), records);
        EXPECT_EQ(args ? std::string("ok") : args.error(), row.expected) << row.command << " " << row.payload;
    }
}
