// A toggle killed (SIGKILL, a real child process) before each of its file
// steps: the next list settles the journal, and the client file and the
// library are both as before or both as after.

#include <gtest/gtest.h>

#include "../../core/tests/step_faults.hpp"
#include "core/transaction.hpp"
#include "fakes/skill_sites.hpp"
#include "resource_fixture.hpp"
#include "resources/remote_skills.hpp"
#include "resources/skill_tree.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

struct Toggle {
    std::string name;    // the helper's argument
    std::string client;  // whose file the toggle writes
    bool prompt;
    bool enable;
};

fs::path prompt_file(const ResourceLayout& home, std::string_view client) {
    if (client == "codex") return home.home() / ".codex" / "AGENTS.md";
    if (client == "claude") return home.home() / ".claude" / "CLAUDE.md";
    if (client == "gemini") return home.home() / ".gemini" / "GEMINI.md";
    return home.home() / ".config" / "opencode" / "AGENTS.md";
}

// The state a toggle starts from: the client's hand-written files and the
// library entry, enabled already when the toggle disables it. The disabled
// prompt's client has no prompt file, so disabling deletes the file.
void prepare(const ResourceLayout& home, const Toggle& toggle) {
    home.write_client_files();
    if (!toggle.prompt) {
        SaveServer s;
        s.id = "kavex-x";
        s.source = toggle.client;
        s.transport = "stdio";
        s.command = "kavex-mcp";
        ASSERT_TRUE(save_mcp_server(home.mcp(), s));
        if (!toggle.enable) {
            ASSERT_TRUE(set_mcp_server_enabled(home.mcp(), "kavex-x", toggle.client, true));
        }
        return;
    }
    if (toggle.enable) write_file(prompt_file(home, toggle.client), "# mine\r\nkeep");
    ASSERT_TRUE(save_prompt(home.prompts(), SavePrompt{std::nullopt, "p", toggle.client, "P", "", "用中文回答。\n"}));
    if (!toggle.enable) {
        ASSERT_TRUE(set_prompt_enabled(home.prompts(), toggle.client, "p", true));
    }
}

fs::path target_of(const ResourceLayout& home, const Toggle& toggle) {
    return toggle.prompt ? prompt_file(home, toggle.client) : home.config_of(toggle.client);
}

// Settles through the list and tells whether the library says "enabled".
bool settled_enabled(const ResourceLayout& home, const Toggle& toggle) {
    if (toggle.prompt) {
        auto listing = list_prompts(home.prompts());
        EXPECT_TRUE(listing) << listing.error().message();
        return listing && listing->prompts.at(0).state == "enabled";
    }
    auto listing = list_mcp_servers(home.mcp());
    EXPECT_TRUE(listing) << listing.error().message();
    return load_mcp_store(home.mcp()).value().servers.at(toggle.client + ":kavex-x").targets.at(toggle.client);
}

// What killed writes left anywhere on the machine: temporaries of our
// atomic writes and staged copies.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.find(".kavex-tmp-") != std::string::npos || name == ".kavex-skill-staging" ||
            name == ".kavex-disabled-skills")
            out.push_back(fs::relative(e.path(), root).string());
    }
    return out;
}

}  // namespace

TEST(LibraryKill, EveryFileStepOfAToggleSettlesWhole) {
    std::vector<Toggle> toggles;
    for (const char* client : {"claude", "codex", "gemini", "opencode"}) {
        toggles.push_back({"mcp-on", client, false, true});
        toggles.push_back({"mcp-off", client, false, false});
    }
    for (const char* client : {"claude", "codex"}) {
        toggles.push_back({"prompt-on", client, true, true});
        toggles.push_back({"prompt-off", client, true, false});
    }
    for (const Toggle& toggle : toggles) {
        SCOPED_TRACE(toggle.name + " " + toggle.client);
        std::optional<std::string> before, after;
        {
            ResourceHome reference;
            prepare(reference, toggle);
            before = read_file(target_of(reference, toggle));
            Status done = toggle.prompt
                              ? set_prompt_enabled(reference.prompts(), toggle.client, "p", toggle.enable)
                              : set_mcp_server_enabled(reference.mcp(), "kavex-x", toggle.client, toggle.enable);
            ASSERT_TRUE(done) << done.error().message();
            after = read_file(target_of(reference, toggle));
            ASSERT_NE(before, after);
        }
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed before step " + std::to_string(step));
            ResourceHome home;
            prepare(home, toggle);
            const bool finished =
                kavex::test::run_killable_helper({kavex::test::built(KAVEX_RESOURCE_KILL_HELPER), home.root.string(),
                                                  toggle.name, std::to_string(step), toggle.client},
                                                 toggle.name);
            const bool enabled = settled_enabled(home, toggle);
            const auto file = read_file(target_of(home, toggle));
            EXPECT_TRUE(file == before || file == after);
            EXPECT_EQ(enabled, file == after ? toggle.enable : !toggle.enable);
            const auto store = toggle.prompt ? home.prompts().store_path() : home.mcp().store_path();
            EXPECT_FALSE(fs::exists(transaction_journal_path(store)));
            // The list that settled the toggle took what the killed one left.
            EXPECT_EQ(leftovers(home.root), std::vector<std::string>{});
            if (finished) {
                EXPECT_EQ(file, after);
                EXPECT_GE(step, 4) << "journal, client file, library and journal removal are steps of their own";
                break;
            }
            ASSERT_LT(step, 20) << "the toggle never finished";
        }
    }
}

// A Codex that never ran (no ~/.codex): a server enabled there, or the last
// one taken out again, killed before each file step; after the next start, a
// disable and the removal, no ~/.codex is left, nor any record of it.
TEST(LibraryKill, AKilledEnableOrDisableLeavesNoFolderItMadeOnceTheServerGoes) {
    for (const std::string change : {"mcp-on", "mcp-off"}) {
        SCOPED_TRACE(change);
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed before step " + std::to_string(step));
            ResourceHome home;
            const McpLibrary library = home.mcp();
            fs::remove_all(home.home() / ".codex");
            SaveServer s;
            s.id = "kavex-x";
            s.source = "codex";
            s.transport = "stdio";
            s.command = "kavex-mcp";
            ASSERT_TRUE(save_mcp_server(library, s));
            if (change == "mcp-off") {
                ASSERT_TRUE(set_mcp_server_enabled(library, "kavex-x", "codex", true));
            }
            const bool finished = kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_RESOURCE_KILL_HELPER), home.root.string(), change, std::to_string(step), "codex"},
                change);
            ASSERT_TRUE(settle_mcp_library(library));
            ASSERT_TRUE(clear_dead_skill_copies(home.skills()));
            EXPECT_FALSE(fs::exists(transaction_journal_path(library.store_path())));
            // The file is whole: the server in it, or no file at all.
            if (const auto file = read_file(home.codex_config())) {
                EXPECT_NE(file->find("kavex-x"), std::string::npos) << *file;
            }
            const Status off = set_mcp_server_enabled(library, "kavex-x", "codex", false);
            ASSERT_TRUE(off) << off.error().message();
            const Status removed = remove_mcp_server(library, "kavex-x", "codex");
            ASSERT_TRUE(removed) << removed.error().message();
            EXPECT_FALSE(fs::exists(home.home() / ".codex"));
            EXPECT_FALSE(fs::exists(library.created_path()));
            EXPECT_EQ(leftovers(home.root), std::vector<std::string>{});
            if (finished) break;
            ASSERT_LT(step, 30) << "the change never finished";
        }
    }
}

namespace {

const std::vector<std::pair<std::string, std::string>> kDeployFiles = {
    {"SKILL.md", "---\nname: Deploy\n---\nSteps.\n"},
    {"scripts/ship.sh", "echo ship\n"},
};

std::string skill_archive(const std::string& ship) {
    std::vector<kavex::fakes::ArchiveItem> items;
    for (auto [path, content] : kDeployFiles)
        items.push_back(kavex::fakes::ArchiveItem::file("skills-x/skills/deploy/" + path, path == "scripts/ship.sh" ? ship : content));
    return kavex::fakes::build_tar_gz(items);
}

// The skill "deploy" as each change finds it.
void prepare_skill(const ResourceLayout& home, const std::string& change) {
    for (const auto& [path, content] : kDeployFiles) write_file(home.root / "mine" / "deploy" / path, content);
    if (change == "skill-import") return;
    const SkillLibrary library = home.skills();
    if (change == "skill-update") {
        const RemoteSource source{"acme/skills", "", "skills/deploy"};
        const std::string v1 = skill_archive("echo ship\n");
        const auto preview = preview_remote_archive(source, std::string(40, 'a'), v1).value();
        ASSERT_TRUE(install_remote_archive(library, source, preview.commit, preview.revision, v1));
        write_file(home.root / "update.tgz", skill_archive("echo ship v2\n"));
        return;
    }
    auto record = import_skill_directory(library, home.root / "mine" / "deploy");
    ASSERT_TRUE(record) << record.error().message();
    if (change == "skill-off") {
        ASSERT_TRUE(set_skill_enabled(library, record->id, record->revision, "claude", true));
    }
}

// The digest of a folder, or "" when it is not a whole skill.
std::string digest_or_none(const fs::path& folder) {
    auto d = digest_skill_tree(folder);
    return d ? d->digest : "";
}

}  // namespace

// A skill change killed before each of its file steps (folder moves included):
// no folder an agent or the library reads is ever half written, every copy
// that exists is whole, and the next operation works.
TEST(LibraryKill, EverySkillStepLeavesWholeCopies) {
    kavex::test::TempDir scratch;
    for (const auto& [path, content] : kDeployFiles) write_file(scratch / "deploy" / path, content);
    const std::string revision = digest_skill_tree(scratch / "deploy").value().digest;
    const std::string updated = [&] {
        write_file(scratch / "deploy" / "scripts" / "ship.sh", "echo ship v2\n");
        return digest_skill_tree(scratch / "deploy").value().digest;
    }();
    for (const std::string change : {"skill-import", "skill-on", "skill-off", "skill-uninstall", "skill-update"}) {
        SCOPED_TRACE(change);
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed before step " + std::to_string(step));
            ResourceHome home;
            prepare_skill(home, change);
            const bool finished = kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_RESOURCE_KILL_HELPER), home.root.string(), change, std::to_string(step)},
                change);
            const SkillLibrary library = home.skills();
            // The next start clears what the killed change staged, before any skill operation.
            ASSERT_TRUE(clear_dead_skill_copies(library));
            EXPECT_EQ(leftovers(home.root), std::vector<std::string>{});
            auto listing = list_skills(library);
            ASSERT_TRUE(listing) << listing.error().message();
            EXPECT_TRUE(listing->warnings.empty()) << listing->warnings.front();
            // Nothing but whole skills in installed/, which a backup takes as they are.
            const fs::path installed = library.installed() / "deploy";
            if (fs::exists(library.installed())) {
                EXPECT_TRUE(kavex::test::names_in(library.installed()).empty() ||
                            kavex::test::names_in(library.installed()) == std::vector<std::string>{"deploy"});
            }
            const std::string library_copy = fs::exists(installed) ? digest_or_none(installed) : "absent";
            const fs::path client = home.home() / ".claude" / "skills" / "deploy";
            if (fs::exists(client)) {
                EXPECT_EQ(digest_or_none(client), revision);
            }
            for (const auto& backup : listing->backups)
                EXPECT_NE(digest_or_none(library.backups() / backup.id / backup.directory), "");

            if (change == "skill-import") {
                EXPECT_TRUE(library_copy == "absent" || library_copy == revision) << library_copy;
                // A copy left half made by the killed import does not stand in the way.
                if (library_copy == "absent") {
                    EXPECT_TRUE(import_skill_directory(library, home.root / "mine" / "deploy"));
                }
            } else if (change == "skill-update") {
                EXPECT_TRUE(library_copy == revision || library_copy == updated ||
                            (library_copy == "absent" && listing->backups.size() == 1))
                    << library_copy;
            } else if (change == "skill-uninstall") {
                EXPECT_TRUE(library_copy == revision || (library_copy == "absent" && listing->backups.size() == 1));
            } else {
                EXPECT_EQ(library_copy, revision);
            }
            // The listing took what the killed change staged in the clients' homes and the library.
            EXPECT_EQ(leftovers(home.root), std::vector<std::string>{});
            if (change == "skill-on" || change == "skill-off") {
                // The client's copy is the program's, enabled or not: never the
                // user's own, which the program would refuse to touch.
                ASSERT_EQ(listing->managed.size(), 1u);
                const std::string state = listing->managed[0].targets.at("claude");
                EXPECT_TRUE(state == "enabled" || state == "disabled") << state;
                EXPECT_TRUE(listing->unmanaged.empty());
                const std::string id = skill_id_for_name("deploy");
                const bool on = state == "disabled";
                EXPECT_TRUE(set_skill_enabled(library, id, revision, "claude", on));
                EXPECT_TRUE(set_skill_enabled(library, id, revision, "claude", !on));
                EXPECT_EQ(leftovers(home.root), std::vector<std::string>{});
            }
            if (finished) {
                const std::string state = listing->managed.empty() ? "" : listing->managed[0].targets.at("claude");
                if (change == "skill-on") {
                    EXPECT_EQ(state, "enabled");
                } else if (change == "skill-off") {
                    EXPECT_EQ(state, "disabled");
                } else if (change == "skill-update") {
                    EXPECT_EQ(library_copy, updated);
                }
                break;
            }
            ASSERT_LT(step, 60) << "the change never finished";
        }
    }
}
