// A toggle killed (SIGKILL, a real child process) before each of its file
// steps: the next list settles the journal, and the client file and the
// library are both as before or both as after.

#include <gtest/gtest.h>

#include "../../core/tests/step_faults.hpp"
#include "core/transaction.hpp"
#include "resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

struct Toggle {
    std::string name;   // the helper's argument
    bool prompt;
    bool enable;
};

// The state a toggle starts from: Claude Code's hand-written files and the
// library entry, enabled already when the toggle disables it. The disabled
// prompt's client has no CLAUDE.md, so disabling deletes the file.
void prepare(const ResourceLayout& home, const Toggle& toggle) {
    home.write_client_files();
    if (!toggle.prompt) {
        SaveServer s;
        s.id = "kavex-x";
        s.source = "claude";
        s.transport = "stdio";
        s.command = "kavex-mcp";
        ASSERT_TRUE(save_mcp_server(home.mcp(), s));
        if (!toggle.enable) ASSERT_TRUE(set_mcp_server_enabled(home.mcp(), "kavex-x", "claude", true));
        return;
    }
    if (toggle.enable) write_file(home.home() / ".claude" / "CLAUDE.md", "# mine\r\nkeep");
    ASSERT_TRUE(save_prompt(home.prompts(), SavePrompt{std::nullopt, "p", "claude", "P", "", "用中文回答。\n"}));
    if (!toggle.enable) ASSERT_TRUE(set_prompt_enabled(home.prompts(), "claude", "p", true));
}

fs::path target_of(const ResourceLayout& home, const Toggle& toggle) {
    return toggle.prompt ? home.home() / ".claude" / "CLAUDE.md" : home.claude_json();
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
    return load_mcp_store(home.mcp()).value().servers.at("claude:kavex-x").targets.at("claude");
}

}  // namespace

TEST(LibraryKill, EveryFileStepOfAToggleSettlesWhole) {
    const Toggle toggles[] = {
        {"mcp-on", false, true}, {"mcp-off", false, false}, {"prompt-on", true, true}, {"prompt-off", true, false}};
    for (const Toggle& toggle : toggles) {
        SCOPED_TRACE(toggle.name);
        std::optional<std::string> before, after;
        {
            ResourceHome reference;
            prepare(reference, toggle);
            before = read_file(target_of(reference, toggle));
            Status done = toggle.prompt
                              ? set_prompt_enabled(reference.prompts(), "claude", "p", toggle.enable)
                              : set_mcp_server_enabled(reference.mcp(), "kavex-x", "claude", toggle.enable);
            ASSERT_TRUE(done) << done.error().message();
            after = read_file(target_of(reference, toggle));
            ASSERT_NE(before, after);
        }
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed before step " + std::to_string(step));
            ResourceHome home;
            prepare(home, toggle);
            const bool finished = kavex::test::run_killable_helper(
                {KAVEX_RESOURCE_KILL_HELPER, home.root.string(), toggle.name, std::to_string(step)}, toggle.name);
            const bool enabled = settled_enabled(home, toggle);
            const auto file = read_file(target_of(home, toggle));
            EXPECT_TRUE(file == before || file == after);
            EXPECT_EQ(enabled, file == after ? toggle.enable : !toggle.enable);
            const auto store = toggle.prompt ? home.prompts().store_path() : home.mcp().store_path();
            EXPECT_FALSE(fs::exists(transaction_journal_path(store)));
            if (finished) {
                EXPECT_EQ(file, after);
                EXPECT_GE(step, 4) << "journal, client file, library and journal removal are steps of their own";
                break;
            }
            ASSERT_LT(step, 20) << "the toggle never finished";
        }
    }
}
