#include <gtest/gtest.h>

#include <set>

#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "commands/shell_commands.hpp"

using namespace kavex;
using namespace kavex::commands;

namespace {

struct Sample {
    std::string name;
    std::int64_t amount = 0;
    static auto json_record() {
        return json::record<Sample>("UserKeyCreateRequest", json::lenient, json::field("name", &Sample::name),
                                    json::field("amount", &Sample::amount));
    }
};

std::string outcome(std::string_view command, std::string_view payload, const RecordChecks& records = {}) {
    const auto* entry = find_command(command);
    if (!entry) return "not found";
    auto args = take_command_args(*entry, json::parse_json_value(payload).value(), records);
    return args ? "ok" : args.error();
}

}  // namespace

TEST(CommandTable, HasEveryCommandOnceSortedWithValidShapes) {
    auto table = command_table();
    EXPECT_EQ(table.size(), 158u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        if (i) {
            EXPECT_LT(table[i - 1].name, c.name);
        }
        EXPECT_GE(c.name.size(), 5u);
        EXPECT_LE(c.name.size(), 29u);
        for (std::size_t a = 0; a < c.arg_count(); ++a) {
            if (c.args[a].type == ArgType::Record) {
                EXPECT_FALSE(c.args[a].record.empty()) << c.name;
            }
        }
    }
    // Every record an argument carries has its reader: none passes unchecked.
    const RecordChecks built = built_record_checks();
    for (const auto& c : table) {
        for (std::size_t a = 0; a < c.arg_count(); ++a) {
            if (c.args[a].type != ArgType::Record && c.args[a].type != ArgType::OptRecord) continue;
            const std::string_view record = c.args[a].record;
            EXPECT_TRUE(built.has(record)) << c.name << " " << c.args[a].key << ": " << record;
        }
    }
    EXPECT_EQ(find_command("Login"), nullptr);
    EXPECT_EQ(find_command("get_snapshot "), nullptr);
    ASSERT_NE(find_command("get_snapshot"), nullptr);
    EXPECT_TRUE(find_command("get_snapshot")->injects(Inject::Core));
    // They wait on the system's opener or notification service: off the window's thread.
    EXPECT_EQ(find_command("open_url")->runs, Runs::TaskPool);
    EXPECT_EQ(find_command("test_notification")->runs, Runs::TaskPool);
    EXPECT_EQ(find_command("pending_resource_link")->runs, Runs::Inline);
    EXPECT_EQ(find_command("update_user_key")->args[1].key, "statusOnly");
}

TEST(CommandArgs, RejectionTexts) {
    RecordChecks records;
    records.add<Sample>("UserKeyCreateRequest");
    struct Row {
        const char* command;
        const char* payload;
        const char* expected;
    };
    const Row rows[] = {
        {"login", "{}", "ok"},
        {"mint_key", "{}",
         "invalid args `deviceLabel` for command `mint_key`: command mint_key missing required key deviceLabel"},
        {"mint_key", R"({"deviceLabel":"pc","group":null,"core":1,"extra":true})", "ok"},
        {"list_user_keys", R"({"page":null})", "ok"},
        {"list_user_keys", R"({"page":1.5})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `1.5`, expected i32"},
        {"dismiss_resource_link", R"({"id":-1})",
         "invalid args `id` for command `dismiss_resource_link`: invalid value: integer `-1`, expected u64"},
        {"get_user_key", R"({"keyId":-1})", "ok"},
        {"get_user_key", R"({"keyId":9223372036854775808})",
         "invalid args `keyId` for command `get_user_key`: invalid value: integer `9223372036854775808`, expected i64"},
        {"toggle_local_mcp", R"({"id":"a","source":"codex","enabled":"true"})",
         "invalid args `enabled` for command `toggle_local_mcp`: invalid type: string \"true\", expected a boolean"},
        {"toggle_local_mcp", R"({"id":"a","source":"codex","enabled":true})", "ok"},
        {"create_user_key", "{}",
         "invalid args `req` for command `create_user_key`: command create_user_key missing required key req"},
        {"create_user_key", R"({"req":null})",
         "invalid args `req` for command `create_user_key`: invalid type: null, expected struct UserKeyCreateRequest"},
        {"create_user_key", R"({"req":[]})",
         "invalid args `req` for command `create_user_key`: invalid length 0, expected struct UserKeyCreateRequest with 2 elements"},
        {"create_user_key", R"({"req":["n",1,2]})",
         "invalid args `req` for command `create_user_key`: invalid length 3, expected fewer elements in array"},
        {"create_user_key", R"({"Req":{"name":"n","amount":1}})",
         "invalid args `req` for command `create_user_key`: command create_user_key missing required key req"},
        {"migration_recover", R"({"target":"site"})", "ok"},
        {"migration_recover", R"({"target":{"official":null}})", "ok"},
        {"migration_recover", R"({"target":"Site"})",
         "invalid args `target` for command `migration_recover`: unknown variant `Site`, expected `site` or `official`"},
        {"migration_recover", R"({"target":1})",
         "invalid args `target` for command `migration_recover`: invalid type: integer `1`, expected string or map"},
        {"migration_recover", R"({"target":{}})",
         "invalid args `target` for command `migration_recover`: invalid value: map, expected map with a single key"},
        {"migration_recover", R"({"target":{"site":1}})",
         "invalid args `target` for command `migration_recover`: invalid type: integer `1`, expected unit"},
        {"save_credential_selection", R"({"targetTools":true})",
         "invalid args `targetTools` for command `save_credential_selection`: invalid type: boolean `true`, expected a sequence"},
        {"acknowledge_announcements", R"({"scope":"s","ids":["a",1]})",
         "invalid args `ids` for command `acknowledge_announcements`: invalid type: integer `1`, expected a string"},
        {"probe_lines", R"({"credentialRef":null})", "ok"},
        {"update_settings", R"({"patch":[1,2]})", "ok"},
        {"update_settings", "{}",
         "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"},
        // A payload that is not an object has no keys.
        {"mint_key", R"(["pc"])",
         "invalid args `deviceLabel` for command `mint_key`: command mint_key missing required key deviceLabel"},
        {"mint_key", "null",
         "invalid args `deviceLabel` for command `mint_key`: command mint_key missing required key deviceLabel"},
        {"login", "[]", "ok"},
        // Floats are named in their written form ("15.0", "1e16").
        {"list_user_keys", R"({"page":15.0})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `15.0`, expected i32"},
        {"list_user_keys", R"({"page":-0})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `-0.0`, expected i32"},
        {"list_user_keys", R"({"page":1e16})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `1e16`, expected i32"},
        {"list_user_keys", R"({"page":9999999999999998})",
         "invalid args `page` for command `list_user_keys`: invalid value: integer `9999999999999998`, expected i32"},
        {"list_user_keys", R"({"page":9999999999999998.0})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `9999999999999998.0`, expected i32"},
        {"list_user_keys", R"({"page":0.00000015})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `1.5e-7`, expected i32"},
        {"list_user_keys", R"({"page":-0.00001})",
         "invalid args `page` for command `list_user_keys`: invalid type: floating point `-0.00001`, expected i32"},
    };
    for (const auto& r : rows) EXPECT_EQ(outcome(r.command, r.payload, records), r.expected) << r.command << " " << r.payload;

    auto bytes = take_command_args(*find_command("mint_key"), json::Value::object(), records, true);
    EXPECT_EQ(bytes.error(),
              "invalid args `deviceLabel` for command `mint_key`: command mint_key expected a value for key deviceLabel "
              "but the IPC call used a bytes payload");
}

TEST(CommandArgs, TypedAccessAfterTheCheck) {
    auto args = take_command_args(*find_command("list_user_keys"), json::parse_json_value(R"({"page":2})").value(), {});
    ASSERT_TRUE(args);
    EXPECT_EQ(args->opt_i32("page"), 2);
    EXPECT_EQ(args->opt_i32("pageSize"), std::nullopt);
    auto target = take_command_args(*find_command("migration_recover"),
                                    json::parse_json_value(R"({"target":{"official":null}})").value(), {});
    EXPECT_EQ(target->migration_target("target"), MigrationTarget::Official);
}

TEST(CommandArgs, WipedArgumentsKeepNoText) {
    auto args = take_command_args(*find_command("export_resource_backup"),
                                  json::parse_json_value(R"({"path":"/b.kavex-backup","password":"a long passphrase"})").value(),
                                  {});
    ASSERT_TRUE(args);
    const char* password = args->raw("password").as_str().data();
    const std::size_t size = args->raw("password").as_str().size();
    args->wipe();
    // The text's own bytes were overwritten where they stand.
    EXPECT_EQ(std::string(password, size), std::string(size, '\0'));
}
