/*
 * Sends the session commands through a real Dispatcher over rollout files in a temporary home,
 * with a fake clipboard and a fake save dialog. The fixture writes two rollouts, installs the
 * fakes on the app handle and registers the command bodies; each test then looks up a session's id
 * by listing, and passes it to the command under test. Members of the fixture steer how the fakes
 * answer and record what they were asked, so a test sets them before a call and reads them after
 * it.
 */
#include "commands/session_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/dispatcher.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "sessions/operations.hpp"
#include "../../sessions/tests/session_fixtures.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace kavex::sessions::test;

namespace {

class SessionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(codex_path(home_), codex_rollout());
        // This session's id is not a UUID, which gives the copy test a session without a resume
        // command.
        write_file(codex_path(home_, "rollout-b.jsonl"), codex_rollout("not-a-uuid"));
        handle_.facilities.clipboard_write = [this](std::string_view text) -> Status {
            // Fails before recording, so clipboard_ holds successful writes only.
            if (clipboard_fails_) return fail(ErrorCode::IO, "no display");
            clipboard_.emplace_back(text);
            return {};
        };
        handle_.facilities.save_dialog = [this](shell::SaveDialogRequest request,
                                                std::function<void(shell::SaveDialogAnswer)> answer) {
            // The request is recorded even when no answer follows, so a test can tell whether the
            // dialog was reached at all.
            dialogs_.push_back(request);
            // When dropped, the answer callback goes away without being called, and the command
            // still has to reply.
            if (!drop_dialog_) answer(dialog_answer_);
        };
        CommandBodies bodies;
        add_session_commands(bodies, [this] { return home_.roots(); });
        ManagedStates states;
        states.app = &handle_;
        dispatcher_.emplace(runtime_, std::move(states), std::move(bodies));
    }

    // Blocks until the command replies. The callback refers to the local promise, which is sound
    // because future.get() holds this frame open until the value is set. The arguments must be
    // valid JSON, as value() is taken unchecked.
    shell::InvokeOutcome call(std::string_view name, std::string_view args) {
        std::promise<shell::InvokeOutcome> done;
        auto future = done.get_future();
        shell::InvokeRequest request{std::string(name), json::parse_json_value(args).value()};
        shell::Reply reply([&done](shell::InvokeOutcome o) { done.set_value(std::move(o)); });
        EXPECT_TRUE(dispatcher_->dispatch(request, reply));
        return future.get();
    }
    // Finds the row by session id and returns its list id, or an empty string when no row matches.
    // The list is fetched anew on each call, so the result reflects moves made since.
    std::string id_of(std::string_view session_id) {
        auto list = call("list_local_sessions", "{}").result();
        for (const auto& row : *list["sessions"].if_array())
            if (row["session_id"].as_str() == session_id) return std::string(row["id"].as_str());
        return {};
    }
    static std::string message_of(const shell::InvokeOutcome& o) { return std::string(o.result()["message"].as_str()); }

    TempHome home_;
    shell::AppHandle handle_;
    async::Runtime runtime_{2, 2};
    std::optional<Dispatcher> dispatcher_;
    std::vector<std::string> clipboard_;
    bool clipboard_fails_ = false;
    std::vector<shell::SaveDialogRequest> dialogs_;
    shell::SaveDialogAnswer dialog_answer_;
    bool drop_dialog_ = false;
};

// A limit of 0 is raised to 1. With 4 messages in total, offset 1 and limit 1000 leave 4 - 1 = 3
// to return.
TEST_F(SessionCommands, ReadClampsPagesAndRejectsBadArguments) {
    const std::string id = id_of(kCodexUuid);
    ASSERT_FALSE(id.empty());
    auto page = call("read_local_session", R"({"id":")" + id + R"(","offset":0,"limit":0})");
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.result()["messages"].if_array()->size(), 1u);
    EXPECT_EQ(page.result()["total"].as_u64(), 4u);
    page = call("read_local_session", R"({"id":")" + id + R"(","offset":1,"limit":1000})");
    EXPECT_EQ(page.result()["messages"].if_array()->size(), 3u);
    // A negative number, a fraction and a quoted number are each refused as an offset. The refusal
    // is a bare string, unlike command errors, which are objects with a code and a message.
    for (auto bad : {"-1", "1.5", "\"3\""}) {
        auto rejected = call("read_local_session", R"({"id":")" + id + R"(","offset":)" + bad + R"(,"limit":1})");
        EXPECT_FALSE(rejected.ok) << bad;
        EXPECT_TRUE(rejected.result().is_string()) << bad;
    }
}

TEST_F(SessionCommands, CopyPutsTheResumeCommandOnTheClipboard) {
    auto copied = call("copy_session_resume", R"({"id":")" + id_of(kCodexUuid) + R"("})");
    ASSERT_TRUE(copied.ok);
    EXPECT_EQ(copied.result(), json::Value());
    EXPECT_EQ(clipboard_, std::vector<std::string>{"codex resume " + std::string(kCodexUuid)});

    auto none = call("copy_session_resume", R"({"id":")" + id_of("not-a-uuid") + R"("})");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(message_of(none), kNoResumeCommand);
    clipboard_fails_ = true;
    auto failed = call("copy_session_resume", R"({"id":")" + id_of(kCodexUuid) + R"("})");
    EXPECT_EQ(message_of(failed), kClipboardFailed);
    EXPECT_EQ(failed.result()["code"].as_str(), "IO");
    // Still the one entry from the first copy: neither the session without a command nor the
    // failed write added anything.
    EXPECT_EQ(clipboard_.size(), 1u);
}

TEST_F(SessionCommands, ExportAsksWhereAndWritesOrNot) {
    const std::string args = R"({"id":")" + id_of(kCodexUuid) + R"("})";
    auto unknown = call("export_local_session", R"({"id":"nope"})");
    EXPECT_FALSE(unknown.ok);
    // An unknown id is refused before the user is asked for a place to save.
    EXPECT_TRUE(dialogs_.empty());

    // The dialog answer is still default-constructed here, which the command takes as a cancel:
    // success with null, not an error.
    auto cancelled = call("export_local_session", args);
    ASSERT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.result().is_null());
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].title, "导出会话 Markdown");
    EXPECT_EQ(dialogs_[0].default_name, "session.md");
    EXPECT_EQ(dialogs_[0].extensions, std::vector<std::string>{"md"});

    dialog_answer_ = {shell::SaveDialogAnswer::Kind::Chosen, home_.root() / "out.md"};
    auto saved = call("export_local_session", args);
    ASSERT_TRUE(saved.ok) << json::compact_text(saved.result());
    // The reply is the path that was written, so the page can show where the file went.
    EXPECT_EQ(saved.result().as_str(), (home_.root() / "out.md").string());
    std::ifstream in(home_.root() / "out.md");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with("# 修复构建\n"));

    // The kind is still Chosen, but the path now names an existing folder. This differs from the
    // next case, where the dialog itself reports that the choice is not a file, and the two have
    // separate messages.
    dialog_answer_.path = home_.root();
    EXPECT_EQ(message_of(call("export_local_session", args)), kSaveTargetNotAFile);
    dialog_answer_.kind = shell::SaveDialogAnswer::Kind::NotAFile;
    EXPECT_EQ(message_of(call("export_local_session", args)), kSaveLocationUnusable);
    // With no answer ever coming, the command must end with an error of its own; otherwise call()
    // would wait forever.
    drop_dialog_ = true;
    EXPECT_EQ(message_of(call("export_local_session", args)), kSaveDialogClosed);
}

TEST_F(SessionCommands, ArchiveAndDeleteReplyNull) {
    const std::string id = id_of(kCodexUuid);
    auto archived = call("archive_local_session", R"({"id":")" + id + R"(","archived":true})");
    ASSERT_TRUE(archived.ok);
    EXPECT_TRUE(archived.result().is_null());
    // Codex keeps archived rollouts flat in archived_sessions; the file has a new id there.
    const fs::path archived_path = home_.codex() / "archived_sessions/rollout-2026-01-02T03-04-05-a.jsonl";
    EXPECT_TRUE(fs::exists(archived_path));
    // The id is looked up again because the one taken before archiving belonged to the old place.
    // A null revision is accepted.
    auto deleted = call("delete_local_session", R"({"id":")" + id_of(kCodexUuid) + R"(","revision":null})");
    ASSERT_TRUE(deleted.ok);
    EXPECT_FALSE(fs::exists(archived_path));
}

}  // namespace
