// docs/backup-format.md, tested: the script that follows it with Python's
// cryptography (docs/open_backup.py) opens a backup this program made, to
// the very archive the program reads from it, and refuses a wrong password;
// the archive it prints (its members in the order they came) has the orders
// and forms the document states.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "core/json/writer.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
using namespace kavex::backup;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The script run on `file`, the password on its standard input.
platform::CommandOutput open_with_script(const fs::path& file, std::string_view password, const fs::path& scratch) {
    fx::write_file(scratch / "password", std::string(password) + "\n");
    const auto input = platform::open_read(scratch / "password", true).value();
    platform::ChildCommand command;
    command.program = "python3";
    command.arguments = {test::in_source(KAVEX_OPEN_BACKUP_SCRIPT), file.string()};
    command.standard_input = {platform::StdioKind::file, input.fd()};
    return platform::run_command_with_limits(command, 120s).value();
}

// A machine with two of every resource, and its backup in `file`.
fx::Machine backed_up_machine(const fs::path& root, const fs::path& file) {
    fx::Machine machine(root);
    machine.add_provider("p1");
    machine.add_provider("a0", "claude");
    machine.add_gateway("g1", {{"codex", "p1"}, {"claude", "a0"}});
    machine.add_gateway("b2", {{"codex", "p1"}, {"claude", "a0"}});
    machine.add_mcp("codex", "files", R"({"env":{"TOKEN":"secret-mcp-token"},"command":"npx"})");
    machine.add_mcp("claude", "db", R"({"command":"db-mcp"})");
    machine.add_prompt("claude", "review", "审阅这份改动。");
    machine.add_prompt("codex", "ask", "Ask first.");
    machine.add_project("/home/u/site", "Site");
    machine.add_project("/home/u/api", "API");
    machine.add_skill("deploy", {{"SKILL.md", "# deploy\n"}, {"bin/run", std::string("\x7f" "ELF\0\xff", 6)}});
    machine.add_skill("brief", {{"notes.md", "notes\n"}, {"SKILL.md", "# brief\n"}});
    EXPECT_TRUE(export_resource_backup_file(machine.data(), machine.settings, machine.vault(), file, fx::kPassword));
    return machine;
}

bool script_can_run() {
    platform::ChildCommand probe;
    probe.program = "python3";
    probe.arguments = {"-c", "import cryptography"};
    auto found = platform::run_command_with_limits(probe, 60s);
    return found && found->status == 0;
}

std::vector<std::string> names_of(const json::Value& object) {
    std::vector<std::string> out;
    if (const json::Object* members = object.if_object())
        for (const auto& [name, value] : *members) out.emplace_back(name);
    return out;
}

std::string canonical(std::string_view json_text) {
    auto value = json::parse_json_value(json_text);
    return value ? json::canonical_text(*value) : "not JSON: " + std::string(json_text);
}

}  // namespace

TEST(BackupFormatDocument, TheScriptThatFollowsItOpensABackupTheProgramMade) {
    if (!script_can_run())
        GTEST_SKIP() << "python3 with cryptography is not installed (scripts/install-deps.sh installs it)";
    fx::TempFolder tmp;
    const fs::path file = tmp / "machine.kavex-backup";
    backed_up_machine(tmp / "machine", file);

    const auto opened = open_with_script(file, fx::kPassword, tmp.path());
    ASSERT_EQ(opened.status, 0u) << opened.stderr_bytes;
    const Archive archive = decrypt_backup(fx::read_file(file), fx::kPassword).value();
    EXPECT_EQ(canonical(opened.stdout_bytes), canonical(json::to_compact(archive).value()));

    const auto refused = open_with_script(file, "another password entirely", tmp.path());
    EXPECT_EQ(refused.status, 1u);
    EXPECT_EQ(refused.stdout_bytes, "");
    EXPECT_NE(refused.stderr_bytes.find("the password is wrong, or the backup is damaged"), std::string::npos)
        << refused.stderr_bytes;
}

TEST(BackupFormatDocument, TheArchiveHasTheOrdersAndFormsItStates) {
    if (!script_can_run())
        GTEST_SKIP() << "python3 with cryptography is not installed (scripts/install-deps.sh installs it)";
    fx::TempFolder tmp;
    const fs::path file = tmp / "machine.kavex-backup";
    const fx::Machine machine = backed_up_machine(tmp / "machine", file);
    const auto opened = open_with_script(file, fx::kPassword, tmp.path());
    ASSERT_EQ(opened.status, 0u) << opened.stderr_bytes;
    const json::Value archive = json::parse_json_value(opened.stdout_bytes).value();
    const json::Value settings = json::parse_json_value(fx::read_file(machine.data() / "settings.json")).value();
    using Names = std::vector<std::string>;
    const json::Value& stores = *archive.get("stores");
    auto each = [](const json::Value& map, auto&& check) {
        for (const auto& [name, value] : *map.if_object()) check(std::string(name), value);
    };

    EXPECT_EQ(names_of(archive),
              (Names{"version", "created_at", "providers", "gateways", "stores", "skills", "executable"}));
    EXPECT_TRUE(std::regex_match(std::string(archive.get("created_at")->as_str()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)")))
        << archive.get("created_at")->as_str();
    EXPECT_EQ(archive.get("executable")->if_array()->size(), 0u);

    // Keyed by an id, a name or a path: ascending byte order.
    std::vector<std::pair<std::string, const json::Value*>> sorted = {
        {"providers", archive.get("providers")},
        {"gateways", archive.get("gateways")},
        {"stores", &stores},
        {"servers", stores.get("mcp/servers.json")->get("servers")},
        {"prompts", stores.get("prompt-library/prompts.json")->get("prompts")},
        {"projects", stores.get("project-library/projects.json")->get("projects")},
        {"skills", archive.get("skills")},
    };
    each(*archive.get("gateways"),
         [&](const std::string& id, const json::Value& g) { sorted.emplace_back(id, g.get("profiles")); });
    each(*archive.get("skills"),
         [&](const std::string& name, const json::Value& files) { sorted.emplace_back(name, &files); });
    for (const auto& [what, map] : sorted) {
        SCOPED_TRACE(what);
        const Names names = names_of(*map);
        EXPECT_GE(names.size(), 2u);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
    }

    // Records: a fixed order each.
    each(*archive.get("providers"), [&](const std::string& id, const json::Value& entry) {
        EXPECT_EQ(names_of(entry), (Names{"profile", "key"}));
        EXPECT_EQ(names_of(*entry.get("profile")), names_of(*settings.get("local_providers")->get(id)));
    });
    each(*archive.get("gateways"), [&](const std::string&, const json::Value& g) {
        EXPECT_EQ(names_of(g), (Names{"id", "revision", "name", "profiles"}));
    });
    each(*stores.get("mcp/servers.json")->get("servers"), [&](const std::string& key, const json::Value& server) {
        EXPECT_EQ(names_of(server), (Names{"id", "source", "spec", "targets", "revision"}));
        EXPECT_EQ(names_of(*server.get("targets")), Names{std::string(server.get("source")->as_str())});
        if (key == "codex:files") {
            EXPECT_EQ(names_of(*server.get("spec")), (Names{"env", "command"}));
        }
    });
    each(*stores.get("prompt-library/prompts.json")->get("prompts"), [&](const std::string&, const json::Value& p) {
        EXPECT_EQ(names_of(p), (Names{"id", "client", "name", "description", "content", "enabled", "revision",
                                      "applied_revision", "previous_content"}));
        EXPECT_EQ(p.get("revision")->as_str(), sha256_hex(std::string(p.get("name")->as_str()) + ":" +
                                                          std::string(p.get("description")->as_str()) + ":" +
                                                          std::string(p.get("content")->as_str())));
    });
    each(*stores.get("project-library/projects.json")->get("projects"), [&](const std::string&, const json::Value& p) {
        EXPECT_EQ(names_of(p), (Names{"id", "name", "path", "snapshot"}));
    });
}
