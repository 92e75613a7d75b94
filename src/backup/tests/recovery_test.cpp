// The start-up recovery of an interrupted restore, from journals as a crash
// leaves them, and a real child killed at every file step of a restore.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "../../core/tests/step_faults.hpp"
#include "backup/export.hpp"
#include "backup/restore.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
using namespace kavex::backup;
using fx::Machine;
using fx::message_of;
namespace fs = std::filesystem;

namespace {

const std::string kRestoredHandle = "resource-backup-" + std::string(64, 'c');

ExecutableChange change(std::string path, std::optional<std::string> before, std::string after) {
    std::optional<std::string> encoded;
    if (before) encoded = base64_encode(*before);
    return ExecutableChange{std::move(path), encoded, base64_encode(after), false};
}

class RestoreRecovery : public ::testing::Test {
protected:
    RestoreRecovery() : m_(tmp_ / "m") {}

    void write_journal(const StateCommitJournal& j) {
        fx::write_file(m_.data() / kRestoreJournalFile, json::to_compact(j).value());
    }
    std::string recover() { return message_of(recover_resource_restore(m_.data(), m_.vault())); }
    // Puts the data folder and the vault back as the snapshot shows them.
    void put_back(const std::map<std::string, std::string>& snapshot) {
        fs::remove_all(m_.data());
        fs::remove(tmp_ / "m" / "vault.json");
        for (const auto& [path, content] : snapshot)
            if (path.starts_with("<vault> "))
                ASSERT_TRUE(vault_put(m_.vault(), path.substr(8), content));
            else if (content != "<dir>")
                fx::write_file(m_.data() / path, content);
        ASSERT_EQ(m_.snapshot(), snapshot);
    }

    // A restore that changed settings.json, left prompts.json as it was and
    // created a skill file two folders deep, with one key in the vault.
    StateCommitJournal interrupted() {
        fx::write_file(m_.data() / "settings.json", "after-settings");
        fx::write_file(m_.data() / "prompt-library/prompts.json", "before-prompts");
        fx::write_file(m_.data() / "skill-library/installed/s/docs/a.md", "after-skill");
        EXPECT_TRUE(vault_put(m_.vault(), kRestoredHandle, "sk-restored"));
        StateCommitJournal j;
        j.changes = {change("prompt-library/prompts.json", "before-prompts", "after-prompts"),
                     change("settings.json", "before-settings", "after-settings"),
                     change("skill-library/installed/s/docs/a.md", std::nullopt, "after-skill")};
        j.handles = {kRestoredHandle};
        return j;
    }

    fx::TempFolder tmp_;
    Machine m_;
};

}  // namespace

TEST_F(RestoreRecovery, AnUncommittedRestoreIsRolledBack) {
    write_journal(interrupted());
    EXPECT_EQ(recover(), "ok");
    EXPECT_EQ(fx::read_file(m_.data() / "settings.json"), "before-settings");
    EXPECT_EQ(fx::read_file(m_.data() / "prompt-library/prompts.json"), "before-prompts");
    EXPECT_FALSE(fs::exists(m_.data() / "skill-library/installed/s"));
    EXPECT_TRUE(fs::is_directory(m_.data() / "skill-library/installed"));
    EXPECT_FALSE(vault_get(m_.vault(), kRestoredHandle).value());
    EXPECT_FALSE(fs::exists(m_.data() / kRestoreJournalFile));
    EXPECT_EQ(recover(), "ok");  // nothing left to do
}

TEST_F(RestoreRecovery, ACommittedRestoreOnlyLosesItsJournal) {
    StateCommitJournal j = interrupted();
    j.committed = true;
    fx::write_file(m_.data() / "settings.json", "edited since");
    write_journal(j);
    EXPECT_EQ(recover(), "ok");
    EXPECT_EQ(fx::read_file(m_.data() / "settings.json"), "edited since");
    EXPECT_TRUE(vault_get(m_.vault(), kRestoredHandle).value());
    EXPECT_FALSE(fs::exists(m_.data() / kRestoreJournalFile));
}

TEST_F(RestoreRecovery, WhatCannotBeSettledStopsTheStartAndKeepsEverything) {
    using Setup = std::function<void()>;
    const std::pair<const char*, std::pair<Setup, const char*>> rows[] = {
        {"a file in neither state",
         {[&] {
              write_journal(interrupted());
              fx::write_file(m_.data() / "settings.json", "edited since");
          },
          "资源恢复中断后发现外部修改，恢复记录已保留，未覆盖该修改。"}},
        {"a journal that is not JSON", {[&] { fx::write_file(m_.data() / kRestoreJournalFile, "{\"version\":"); },
                                        "资源恢复记录损坏，请保留现场。"}},
        {"a journal of another shape",
         {[&] { fx::write_file(m_.data() / kRestoreJournalFile, R"({"version":1,"committed":false,"changes":[]})"); },
          "资源恢复记录损坏，请保留现场。"}},
        {"a journal that fails its checks",
         {[&] {
              auto j = interrupted();
              j.version = 2;
              write_journal(j);
          },
          "资源恢复记录版本或数量无效。"}},
        {"a folder at the journal's path", {[&] { fs::create_directories(m_.data() / kRestoreJournalFile); },
                                            "资源恢复记录不是普通文件，已保留现场。"}},
        {"a link at the journal's path",
         {[&] {
              fx::write_file(tmp_ / "elsewhere.json", "{}");
              fs::create_symlink(tmp_ / "elsewhere.json", m_.data() / kRestoreJournalFile);
          },
          "资源恢复记录不是普通文件，已保留现场。"}},
    };
    for (const auto& [what, row] : rows) {
        SCOPED_TRACE(what);
        row.first();
        const auto before = m_.snapshot();
        EXPECT_EQ(recover(), row.second);
        EXPECT_EQ(m_.snapshot(), before);
        EXPECT_EQ(recover(), row.second);  // every later start meets the same
        fs::remove_all(m_.data());
        fs::create_directories(m_.data());
        fs::remove(tmp_ / "m" / "vault.json");
    }
}

namespace {

// The child: restores the backup into the data folder as the command's body
// does, killed before its n-th mutating file step.
int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), kavex::test::built(KAVEX_RESTORE_KILL_HELPER));
    return kavex::test::run_killable_helper(std::move(args), args[1]) ? 0 : 1;
}

}  // namespace

TEST_F(RestoreRecovery, AChildKilledAtEveryStepLeavesBeforeOrAfter) {
    Machine a(tmp_ / "a");
    a.add_provider("p1");
    a.add_provider("p2");
    a.add_mcp("claude", "files", R"({"command":"npx"})");
    a.add_prompt("codex", "style", "Be brief.");
    a.add_skill("deploy", {{"SKILL.md", "# deploy\n"}, {"bin/run.sh", "#!/bin/sh\n"}});
    m_.add_prompt("claude", "mine", "Mine.");  // B has a library file already
    const fs::path file = tmp_ / "a.kavex-backup";
    ASSERT_TRUE(export_resource_backup_file(a.data(), a.settings, a.vault(), file, fx::kPassword));
    const std::string token = run_restore_preview(m_.data(), m_.settings, file, fx::kPassword).value().token;
    const auto before = m_.snapshot();

    const std::string data = m_.data().string();
    const std::string vault = (tmp_ / "m" / "vault.json").string();
    bool finished = false;
    int as_before = 0;
    int as_after = 0;
    for (int step = 1; !finished && step < 90; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        if (run_helper({"restore", data, vault, file.string(), fx::kPassword, token, std::to_string(step)}) == 0)
            finished = true;
        // The next start's first step, as the program takes it: nothing the
        // killed restore wrote stays, its temporaries neither.
        ASSERT_EQ(recover(), "ok");
        auto now = m_.snapshot();
        if (now == before) {
            ++as_before;
            // The retry restores everything, the skill with it.
            auto again = run_resource_restore(m_.data(), m_.settings, m_.vault(), file, fx::kPassword, token);
            ASSERT_TRUE(again) << again.error().message();
            now = m_.snapshot();
        } else {
            ++as_after;
        }
        // After: the settings hold both providers, each key under its handle, and no journal.
        const auto restored = settings::parse_settings_json(now.at("settings.json")).value();
        ASSERT_EQ(restored.local_providers.size(), 2u);
        for (const auto& [id, p] : restored.local_providers)
            EXPECT_EQ(now.at("<vault> " + p.vault_handle), Machine::key_of(id));
        EXPECT_FALSE(now.contains(std::string(kRestoreJournalFile)));
        EXPECT_EQ(now.at("skill-library/installed/deploy/SKILL.md"), "# deploy\n");
        EXPECT_EQ(now.at("skill-library/installed/deploy/bin/run.sh"), "#!/bin/sh\n");
        for (const auto& [path, content] : now) EXPECT_EQ(path.find(".kavex-tmp-"), std::string::npos) << path;
        // Back to the state before, for the next kill.
        put_back(before);
    }
    EXPECT_TRUE(finished);
    // Kills before the commit's last file leave the state before; the later ones the state after.
    EXPECT_GT(as_before, 5);
    EXPECT_GT(as_after, 1);
}

namespace {

// Notes after which mutating step (counted as the kill helper counts them)
// each rename came; fails no step.
class RenameLog : public kavex::test::StepFaults {
public:
    RenameLog() : StepFaults(std::numeric_limits<int>::max(), Action::fail, false, true) {}
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        renamed_after.insert(steps());
        return StepFaults::rename(from, to);
    }
    std::set<int> renamed_after;
};

}  // namespace

// A restore of more files than one group of its writes: a kill after one
// group took its places and before the next did leaves some of the new files
// in place and others not; the next start gives back the state before. The
// kills go next to every run of renames (the groups, the journal, the vault)
// and at the last step, where the states differ; each step inside a group
// is like those of the sweep above.
TEST_F(RestoreRecovery, AChildKilledBetweenGroupsOfFilesLeavesBeforeOrAfter) {
    Machine a(tmp_ / "a");
    a.add_provider("p1");
    std::map<std::string, std::string> skill{{"SKILL.md", "# notes\n"}};
    for (int i = 0; i < 100; ++i) skill["notes/n" + std::to_string(i) + ".md"] = "note " + std::to_string(i) + "\n";
    a.add_skill("notes", skill);
    const fs::path file = tmp_ / "a.kavex-backup";
    ASSERT_TRUE(export_resource_backup_file(a.data(), a.settings, a.vault(), file, fx::kPassword));
    const std::string token = run_restore_preview(m_.data(), m_.settings, file, fx::kPassword).value().token;
    const auto before = m_.snapshot();

    RenameLog log;
    {
        ScopedFileOps scope(log);
        ASSERT_TRUE(run_resource_restore(m_.data(), m_.settings, m_.vault(), file, fx::kPassword, token));
    }
    const auto after = m_.snapshot();
    put_back(before);
    std::set<int> kills{log.steps()};
    for (int step : log.renamed_after)
        for (int at : {step, step + 1})
            if (at >= 1 && at <= log.steps()) kills.insert(at);

    const fs::path installed = m_.data() / "skill-library/installed/notes";
    const std::string data = m_.data().string();
    const std::string vault = (tmp_ / "m" / "vault.json").string();
    bool some_placed = false;
    for (int step : kills) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        ASSERT_NE(run_helper({"restore", data, vault, file.string(), fx::kPassword, token, std::to_string(step)}), 0);
        std::size_t placed = 0;
        for (const auto& [path, content] : skill) placed += fs::exists(installed / path);
        some_placed = some_placed || (placed > 0 && placed < skill.size());
        ASSERT_EQ(recover(), "ok");
        const auto now = m_.snapshot();
        // Killed once the commit was written: what the finished restore leaves.
        if (now != before) {
            EXPECT_EQ(now, after);
        }
        put_back(before);
    }
    // Some kill came between two groups of the skill's files.
    EXPECT_TRUE(some_placed);
}
