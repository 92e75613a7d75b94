// docs/backup-format.md, tested: the script that follows it with Python's
// cryptography (docs/open_backup.py) opens a backup this program made, to
// the very archive the program reads from it, and refuses a wrong password.
#include <gtest/gtest.h>

#include <chrono>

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

std::string canonical(std::string_view json_text) {
    auto value = json::parse_json_value(json_text);
    return value ? json::canonical_text(*value) : "not JSON: " + std::string(json_text);
}

}  // namespace

TEST(BackupFormatDocument, TheScriptThatFollowsItOpensABackupTheProgramMade) {
    platform::ChildCommand probe;
    probe.program = "python3";
    probe.arguments = {"-c", "import cryptography"};
    if (auto found = platform::run_command_with_limits(probe, 60s); !found || found->status != 0)
        GTEST_SKIP() << "python3 with cryptography is not installed (scripts/install-deps.sh installs it)";

    fx::TempFolder tmp;
    fx::Machine machine(tmp / "machine");
    machine.add_provider("p1");
    machine.add_gateway("g1", {{"codex", "p1"}});
    machine.add_mcp("codex", "files", R"({"command":"npx","env":{"TOKEN":"secret-mcp-token"}})");
    machine.add_prompt("claude", "review", "审阅这份改动。");
    machine.add_skill("deploy", {{"SKILL.md", "# deploy\n"}, {"bin/run", std::string("\x7f" "ELF\0\xff", 6)}});
    const fs::path file = tmp / "machine.kavex-backup";
    ASSERT_TRUE(export_resource_backup_file(machine.data(), machine.settings, machine.vault(), file, fx::kPassword));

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
