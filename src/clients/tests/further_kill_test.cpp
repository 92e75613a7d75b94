// A child configures Gemini CLI or Claude Desktop and is killed with SIGKILL
// before its n-th mutating file step, for every n: each file then holds its
// old or its new bytes, and the record kept before the first write takes
// every file back to the bytes it held before.
#include <gtest/gtest.h>
#include <signal.h>

#include "clients/config_restore.hpp"
#include "clients/zcode_lock.hpp"
#include "client_home.hpp"
#include "platform/process.hpp"
#include "support/build_tree.hpp"
#include "support/child_limits.hpp"

namespace kavex::clients {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClientHome;
using test::read_file;
using test::write_file;

TEST(FurtherClientsKilled, AtEveryFileStepTheRecordTakesEveryFileBack) {
    for (std::string client : {"gemini", "claude_desktop"}) {
        bool finished = false;
        for (int step = 1; !finished && step < 40; ++step) {
            SCOPED_TRACE(client + " killed at step " + std::to_string(step));
            ClientHome h;
            h.set("LOCALAPPDATA", (h.root() / "local").string());
            h.set("KAVEX_REGISTRY_ROOT", (h.root() / "registry").string());
            const std::map<fs::path, std::string> originals{
                {h.home() / ".gemini/settings.json", "{\"theme\": \"dark\"}"},
                {h.root() / "local/Claude/claude_desktop_config.json", "{\"deploymentMode\": \"1p\"}"}};
            for (const auto& [path, text] : originals) write_file(path, text);
            const fs::path record = h.root() / "record.json";

            platform::ChildCommand helper =
                platform::new_hidden_command(kavex::test::built(KAVEX_FURTHER_CRASH_HELPER));
            helper.arg(client).arg(std::to_string(step)).arg(record.string());
            auto ran = platform::run_command_with_limits(helper, kavex::test::kChildRunLimit);
            ASSERT_TRUE(ran) << ran.error().message();
            finished = ran->status == 0;
            if (!finished) {
                ASSERT_EQ(ran->status, 128u + SIGKILL) << ran->stderr_bytes;
            }
            if (!fs::exists(record)) continue;  // killed before the record: nothing was written
            auto undo = parse_config_undo(read_file(record).value()).value();
            for (const auto& [path, before, written] : undo.files) {
                auto now = read_file(path);
                EXPECT_TRUE(now == undo_text(before) || now == undo_text(written)) << path;
            }
            ConfigUndo pending = entries_not_at_original(undo).value();
            ASSERT_TRUE(revert_config_undo(pending));
            for (const auto& [path, text] : originals) EXPECT_EQ(read_file(path), text) << path;
            for (const auto& [path, before, written] : undo.files)
                if (!before) {
                    EXPECT_FALSE(fs::exists(path)) << path;
                }
        }
        EXPECT_TRUE(finished) << client;
    }
}

// A process killed while it holds ZCode's lock, before or after writing its
// owner file, leaves a lock the next writer clears: the process named by the
// owner file, or by its name when the file is empty, no longer runs.
TEST(FurtherClientsKilled, HoldingZcodesLockLeavesALockTheNextWriterClears) {
    for (std::string when : {"empty", "held"}) {
        SCOPED_TRACE(when);
        ClientHome h;
        const fs::path config = h.home() / ".zcode/v2/provider_config.json";
        fs::create_directories(config.parent_path());
        platform::ChildCommand helper = platform::new_hidden_command(kavex::test::built(KAVEX_FURTHER_CRASH_HELPER));
        helper.arg("zcode-lock").arg(config.string()).arg(when);
        auto ran = platform::run_command_with_limits(helper, kavex::test::kChildRunLimit);
        ASSERT_TRUE(ran) << ran.error().message();
        ASSERT_EQ(ran->status, 128u + SIGKILL) << ran->stderr_bytes;
        const fs::path dir = config.string() + ".lock";
        auto left = std::vector<fs::path>(fs::directory_iterator(dir), fs::directory_iterator());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(fs::file_size(left[0]) == 0, when == "empty");
        auto taken = acquire_zcode_lock(config, 5s);
        ASSERT_TRUE(taken) << taken.error().message();
    }
}

}  // namespace
}  // namespace kavex::clients
