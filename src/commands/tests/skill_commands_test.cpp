// The skill commands through the dispatcher on the real command table, the
// library found through the environment of a temp machine and the remote
// sites of the loopback fakes (GitHub's API and archive host, the skill
// directory); and one road through the loopback host, as a page calls them.

#include "commands/resource_commands.hpp"
#include "dispatch_call.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../../core/tests/temp_dir.hpp"
#include "../../shell/tests/fixture_assets.hpp"
#include "commands/shell_commands.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/skill_sites.hpp"
#include "resources/skill_library.hpp"
#include "shell/app_handle.hpp"
#include "shell/loopback_host.hpp"
#include "support/loopback_request.hpp"
#include "support/real_clients.hpp"

using namespace kavex;
using namespace kavex::commands;
using kavex::commands::test::message_of;
namespace fs = std::filesystem;
using kavex::fakes::ArchiveItem;

namespace {

// Several tests lean on this exact text. The name is "Deploy" while the folder is "deploy", so a
// test can tell which of the two a value came from, and "Ships it" is what the real clients are
// searched for.
constexpr std::string_view kDeploy = "---\nname: Deploy\ndescription: Ships it\n---\nSteps.\n";

// The order counts: one test changes the script through index 1. The second skill's name,
// "review-it", differs from its folder, "review", so finding it by name shows that the front
// matter was read.
const kavex::fakes::RepositoryTree kTree = {
    ArchiveItem::file("skills/deploy/SKILL.md", std::string(kDeploy)),
    ArchiveItem::file("skills/deploy/scripts/ship.sh", "echo ship\n"),
    ArchiveItem::file("skills/review/SKILL.md", "---\nname: review-it\n---\nRead.\n"),
};

// A clock that fails while an update holds the skill library's lock.
struct BrokenClock final : Clock {
    // Throws instead of returning a time, which ends an update part-way. The other two functions
    // return fixed values, so a failure can come from this call alone.
    [[nodiscard]] SystemTime now() const override { throw std::runtime_error("clock gone"); }
    [[nodiscard]] MonoTime monotonic() const override { return MonoTime(0); }
    [[nodiscard]] int local_offset_seconds(SystemTime) const override { return 0; }
};

// Runs the skill commands on a real runtime and dispatcher, with the library on disk under `dir_`.
// Tests steer it through `dialog_answer_`, `drop_dialog_` and `broken_clock_`, which the callbacks
// set up here read when they are called, so a change made in mid-test takes effect.
class SkillCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands in for the folder dialog and answers before it returns. With `drop_dialog_` set,
        // the answer function is let go uncalled, which the command has to report as a closed
        // dialog instead of waiting.
        handle_.facilities.folder_dialog = [this](std::string title, DialogAnswerFn answer) {
            titles_.push_back(title);
            if (!drop_dialog_) answer(dialog_answer_);
        };
        CommandBodies bodies = built_command_bodies();
        ResourcePlaces places;
        // A function and not a finished library: it looks at `broken_clock_` at each call, so a
        // test can install with the working clock and update with the broken one.
        places.skills = [this] {
            resources::SkillLibrary library = resources::open_skill_library();
            // The library gets a bare pointer, so the clock is a member of the fixture and not a
            // local of this function.
            if (broken_clock_) library.clock = &broken_;
            return library;
        };
        // Sends the remote requests to the loopback fakes, whose origins are read when the
        // function is called.
        places.skill_reach = [this] {
            resources::SkillReach reach;
            reach.github_api = github_.api_origin();
            reach.github_archive = github_.archive_origin();
            reach.directory = directory_.origin();
            // The two fakes carry separate certificate authorities. The PEM texts are joined into
            // one bundle so that either server can be verified.
            reach.ca_bundle_pem = github_.pki().ca_cert_pem + directory_.pki().ca_cert_pem;
            // A proxy set on the developer's machine must not come between the commands and the
            // loopback servers.
            reach.system_proxy_allowed = false;
            return reach;
        };
        add_skill_commands(bodies, places);
        // The first argument is the App, null here: these tests run the skill commands without
        // loading one.
        dispatcher_.emplace(runtime_, register_managed_states(nullptr, &handle_), std::move(bodies),
                            built_record_checks());
    }
    void TearDown() override {
        // The command tasks run on the runtime and their callbacks point back into this fixture,
        // so it is shut down before the dispatcher and the other members go.
        runtime_.shutdown();
        dispatcher_.reset();
    }

    shell::InvokeOutcome call(std::string name, std::string_view args) {
        return kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    json::Value ok(std::string name, std::string_view args) {
        return kavex::commands::test::dispatch_ok(*dispatcher_, std::move(name), args);
    }
    // Returns a copy, so the value passed in may be a temporary such as the result of `ok`.
    static std::string text(const json::Value& v, std::string_view key) { return std::string(v[key].as_str()); }
    // Element i of the list under the key.
    static const json::Value& nth(const json::Value& v, std::string_view key, std::size_t i) { return *v[key].at(i); }
    [[nodiscard]] fs::path home() const { return dir_ / "home"; }
    [[nodiscard]] fs::path library() const { return dir_ / "data" / "skill-library"; }
    // install_remote_skill's arguments for a preview.
    static std::string install_args(const json::Value& preview) {
        // The three fields are written back as JSON and not pasted as text, so quotes and escapes
        // stay right. The preview's `revision` is sent under the name `previewRevision`.
        return R"({"source":)" + json::compact_text(preview["source"]) + R"(,"commit":)" +
               json::compact_text(preview["commit"]) + R"(,"previewRevision":)" + json::compact_text(preview["revision"]) +
               "}";
    }

    // Must stay the first member: the environment values below are built from it, and members are
    // destroyed in reverse order, so the folder outlasts all of them.
    kavex::test::TempDir dir_;
    kavex::test::ScopedEnv home_env_{"HOME", (dir_ / "home").string()};
    kavex::test::ScopedEnv data_env_{"KAVEX_DATA_DIR", (dir_ / "data").string()};
    // This and the next three settings place the clients' folders under the temp home, where the
    // tests look for the enabled copies.
    kavex::test::ScopedEnv codex_env_{"CODEX_HOME", (dir_ / "home" / ".codex").string()};
    kavex::test::ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", (dir_ / "home" / ".claude").string()};
    kavex::test::ScopedEnv gemini_env_{"GEMINI_CLI_HOME", (dir_ / "home" / ".gemini").string()};
    kavex::test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()};
    kavex::test::ScopedEnv tmp_env_{"TMPDIR", dir_.path().string()};
    kavex::fakes::FakeGithub github_;
    kavex::fakes::FakeSkillDirectory directory_;
    BrokenClock broken_;
    bool broken_clock_ = false;
    shell::AppHandle handle_;
    async::Runtime runtime_{2, 2};
    std::optional<Dispatcher> dispatcher_;
    std::vector<std::string> titles_;
    // Left at its default, it makes the import return null without an error, which the first test
    // checks before it sets an answer.
    shell::SaveDialogAnswer dialog_answer_;
    bool drop_dialog_ = false;
};

}  // namespace

// One long story in which each step needs the state left by the one before: import, enable,
// refuse, disable, uninstall, restore. Moving a step changes what the later ones find.
TEST_F(SkillCommands, TheLibraryFromImportToRestore) {
    EXPECT_EQ(json::compact_text(ok("list_local_skills", "{}")), R"({"managed":[],"unmanaged":[],"backups":[],"warnings":[]})");
    EXPECT_TRUE(ok("import_skill_folder", "{}").is_null());
    EXPECT_EQ(titles_, std::vector<std::string>{"选择含有 SKILL.md 的技能目录"});
    // A choice that can't be used as a folder is an error with code IO, unlike the null result
    // just above.
    dialog_answer_ = {shell::SaveDialogAnswer::Kind::NotAFile, {}};
    auto unusable = call("import_skill_folder", "{}");
    EXPECT_EQ(unusable.result()["code"].as_str(), "IO");
    EXPECT_EQ(message_of(unusable), "无法使用所选技能目录");
    drop_dialog_ = true;
    EXPECT_EQ(message_of(call("import_skill_folder", "{}")), "文件夹对话框已关闭");
    drop_dialog_ = false;
    kavex::test::write_file(dir_ / "mine" / "deploy" / "SKILL.md", kDeploy);
    dialog_answer_ = {shell::SaveDialogAnswer::Kind::Chosen, dir_ / "mine" / "deploy"};
    const json::Value record = ok("import_skill_folder", "{}");
    const std::string id = text(record, "id"), revision = text(record, "revision");
    // The id is the SHA-256 of the folder's name, "deploy", and not of the front matter's
    // "Deploy". Importing a folder of the same name thus gives the same id.
    EXPECT_EQ(id, sha256_hex("deploy"));

    EXPECT_EQ(ok("read_local_skill", R"({"id":")" + id + R"("})").as_str(), kDeploy);
    EXPECT_EQ(message_of(call("read_local_skill", R"({"id":7})")),
              "invalid args `id` for command `read_local_skill`: invalid type: integer `7`, expected a string");
    // Two JSON fields without their braces. Each call below adds the braces and any further
    // fields; the revision stays valid throughout because the library's own copy does not change.
    const std::string skill = R"("id":")" + id + R"(","revision":")" + revision + R"(")";
    EXPECT_TRUE(ok("toggle_local_skill", "{" + skill + R"(,"agent":"claude","enabled":true})").is_null());
    EXPECT_EQ(kavex::test::read_file(home() / ".claude" / "skills" / "deploy" / "SKILL.md"), kDeploy);
    // Enabling leaves a receipt named after the skill and the client, which holds the revision
    // that was copied.
    EXPECT_EQ(kavex::test::read_file(library() / "receipts" / (id + "-claude.json")), R"({"revision":")" + revision + "\"}");
    EXPECT_EQ(text(nth(ok("list_local_skills", "{}"), "managed", 0)["targets"], "claude"), "enabled");
    EXPECT_EQ(message_of(call("uninstall_local_skill", "{" + skill + "}")), "请先停用所有客户端中的技能，再卸载。");
    // An edited client copy is refused on disable and left where it is.
    kavex::test::write_file(home() / ".claude" / "skills" / "deploy" / "notes.md", "mine");
    // The added file alone makes the client's copy count as edited, although SKILL.md itself is
    // unchanged.
    EXPECT_EQ(message_of(call("toggle_local_skill", "{" + skill + R"(,"agent":"claude","enabled":false})")),
              "客户端技能已在外部修改，未删除。请先备份并处理修改。");
    // With the extra file gone the copy is again what was enabled, so the same request now
    // succeeds and removes the folder.
    fs::remove(home() / ".claude" / "skills" / "deploy" / "notes.md");
    ok("toggle_local_skill", "{" + skill + R"(,"agent":"claude","enabled":false})");
    EXPECT_FALSE(fs::exists(home() / ".claude" / "skills" / "deploy"));

    EXPECT_EQ(message_of(call("remote_skill_source", R"({"id":")" + id + R"("})")),
              "此技能没有远程来源，请使用文件夹导入。");
    // An update of a skill from a folder fails before GitHub is asked.
    EXPECT_EQ(message_of(call("update_remote_skill", "{" + skill + R"(,"commit":"c","previewRevision":"p"})")),
              "此技能没有远程来源，请使用文件夹导入。");
    // Shows that both refusals above came from the library's own record and not from an answer of
    // the server.
    EXPECT_TRUE(github_.api_requests().empty());

    const json::Value backup = ok("uninstall_local_skill", "{" + skill + "}");
    EXPECT_EQ(text(backup, "directory"), "deploy");
    EXPECT_EQ(text(nth(ok("list_local_skills", "{}"), "backups", 0), "id"), text(backup, "id"));
    // Restoring takes the backup's id, not the skill's. The record that comes back equals the one
    // from the import, so id and revision survive the round trip.
    const json::Value restored = ok("restore_local_skill", R"({"id":")" + text(backup, "id") + R"("})");
    EXPECT_EQ(json::compact_text(restored), json::compact_text(record));

    // A skill written straight into Codex's folder is listed as unmanaged, with an id by which it
    // can then be imported.
    kavex::test::write_file(home() / ".codex" / "skills" / "review" / "SKILL.md", "---\nname: Review\n---\n");
    const json::Value listed = ok("list_local_skills", "{}");
    EXPECT_EQ(text(nth(listed, "unmanaged", 0), "agent"), "codex");
    EXPECT_EQ(text(ok("import_existing_skill", R"({"id":")" + text(nth(listed, "unmanaged", 0), "id") + R"("})"), "name"),
              "Review");
}

TEST_F(SkillCommands, PreviewInstallAndUpdateFromGitHub) {
    // `push` gives back the commit it made. The test keeps both commits so that it can move the
    // branch between them with `point`.
    const std::string first = github_.push("acme/skills", "main", kTree);
    // No reference and no path: HEAD and the repository's top folder.
    EXPECT_EQ(message_of(call("preview_remote_skill", R"({"source":{"repository":"acme/skills"}})")),
              "所选目录缺少 SKILL.md。");
    // Without a reference the API is asked for HEAD. The preview then fails because the tree has
    // no SKILL.md at its top.
    EXPECT_EQ(github_.api_requests().back().target, "/repos/acme/skills/commits/HEAD");
    const json::Value preview =
        ok("preview_remote_skill", R"({"source":{"repository":"acme/skills","reference":"main","path":"skills/deploy"}})");
    EXPECT_EQ(json::compact_text(preview["source"]), R"({"repository":"acme/skills","reference":"main","path":"skills/deploy"})");
    EXPECT_EQ(text(preview, "commit"), first);
    EXPECT_EQ(text(preview, "document"), kDeploy);

    // The branch moved between the preview and the install: nothing installed.
    auto moved = kTree;
    // Index 1 is ship.sh, so SKILL.md stays the same and the new revision comes from the script
    // alone.
    moved[1].data = "echo moved\n";
    const std::string second = github_.push("acme/skills", "main", moved);
    EXPECT_EQ(message_of(call("install_remote_skill", install_args(preview))), "远程分支已变化，请重新预览后安装。");
    // The refusal comes before anything is written: not even the parent folder of the installed
    // skills exists.
    EXPECT_FALSE(fs::exists(library() / "installed"));
    // With the branch back on the previewed commit, the very same arguments are accepted, so it
    // was the moved branch that had stopped them.
    github_.point("acme/skills", "main", first);
    const json::Value record = ok("install_remote_skill", install_args(preview));
    EXPECT_EQ(text(record, "revision"), text(preview, "revision"));
    EXPECT_EQ(json::compact_text(ok("remote_skill_source", R"({"id":")" + text(record, "id") + R"("})")),
              R"({"repository":"acme/skills","reference":"main","path":"skills/deploy"})");
    EXPECT_EQ(message_of(call("install_remote_skill", install_args(preview))), "已有同名技能，请从更新入口操作。");

    // The update takes the newly previewed commit and keeps the old copy as a backup.
    github_.point("acme/skills", "main", second);
    const json::Value newer = ok("preview_remote_skill", R"({"source":)" + json::compact_text(preview["source"]) + "}");
    // Carries four values: the id and the revision now installed, then the commit and the revision
    // of the new preview. The first pair guards against a changed library, the second against a
    // changed source.
    const std::string update = R"({"id":")" + text(record, "id") + R"(","revision":")" + text(record, "revision") +
                               R"(","commit":")" + second + R"(","previewRevision":")" + text(newer, "revision") + R"("})";
    const json::Value updated = ok("update_remote_skill", update);
    EXPECT_EQ(text(updated, "id"), text(record, "id"));
    EXPECT_EQ(text(updated, "revision"), text(newer, "revision"));
    EXPECT_EQ(kavex::test::read_file(library() / "installed" / "deploy" / "scripts" / "ship.sh"), "echo moved\n");
    const json::Value listing = ok("list_local_skills", "{}");
    // Stops the test if the list has another length; the one entry is the copy that the update
    // replaced.
    ASSERT_EQ(listing["backups"].if_array()->size(), 1u);
    // Sent a second time, the request still names the old revision, while the installed skill now
    // has the new one, so it is refused as out of date.
    EXPECT_EQ(message_of(call("update_remote_skill", update)), "技能已变化，请刷新后再更新。");

    // The RemoteSource argument: an array by position, and its refusals.
    EXPECT_EQ(text(ok("preview_remote_skill", R"({"source":["acme/skills","main","skills/review"]})"), "name"), "review-it");
    // Each pair is a source and the end of the message expected for it. A missing path is allowed,
    // as the first preview shows, but an explicit null is refused as the wrong type.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"path":"x"})", "missing field `repository`"},
        {R"({"repository":"acme/skills","path":null})", "invalid type: null, expected a string"},
        {R"([])", "invalid length 0, expected struct RemoteSource with 3 elements"},
        {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& [source, message] : refused)
        EXPECT_EQ(message_of(call("preview_remote_skill", R"({"source":)" + source + "}")),
                  "invalid args `source` for command `preview_remote_skill`: " + message);
}

TEST_F(SkillCommands, TheDirectoryFindsASkillInARepository) {
    github_.push("acme/skills", "main", kTree);
    // Both entries match the query, but one lies on gitlab.com. The answer counts it in `total`
    // and leaves it out of the list, hence 2 against 1 below.
    directory_.set_skills({{"review-it", "Review it", 3, "https://github.com/acme/skills"},
                           {"review", "Review elsewhere", 1, "gitlab.com/x/skills"}});
    const json::Value found = ok("search_skill_directory", R"({"query":" review ","offset":0})");
    EXPECT_EQ(found["total"].as_u64(), 2u);
    ASSERT_EQ(found["skills"].if_array()->size(), 1u);
    // A reference into `found`, which has to stay a named value for as long as `hit` is used.
    const json::Value& hit = nth(found, "skills", 0);
    // `rfind` with position 0 returns 0 only if the message begins with the text, so the rest of
    // the wording is left open.
    EXPECT_EQ(message_of(call("search_skill_directory", R"({"query":"review","offset":-1})")).rfind("invalid args `offset`", 0),
              0u);
    // The hit's source and skill id locate the folder by its front matter.
    const json::Value preview = ok("preview_discovered_skill", R"({"source":)" + json::compact_text(hit["source"]) +
                                                                   R"(,"skillId":)" + json::compact_text(hit["skill_id"]) + "}");
    EXPECT_EQ(text(preview["source"], "path"), "skills/review");
    // The source keeps the full address given by the directory, and the install below accepts it
    // in place of the short "acme/skills" form.
    EXPECT_EQ(text(preview["source"], "repository"), "https://github.com/acme/skills");
    EXPECT_EQ(text(ok("install_remote_skill", install_args(preview)), "directory"), "review");
}

TEST_F(SkillCommands, AProjectSelectionEnablesSkills) {
    kavex::test::write_file(dir_ / "mine" / "deploy" / "SKILL.md", kDeploy);
    dialog_answer_ = {shell::SaveDialogAnswer::Kind::Chosen, dir_ / "mine" / "deploy"};
    const std::string id = text(ok("import_skill_folder", "{}"), "id");
    resources::SnapshotApplyResult result;
    // Bypasses the dispatcher and opens a library of its own. The listing below still sees the
    // change, because the two share their state on disk. A selection entry is the client's name, a
    // colon and the skill's id.
    ASSERT_TRUE(resources::apply_skill_selection(skill_selection(resources::open_skill_library()), {"codex:" + id}, result));
    EXPECT_EQ(result.applied, std::vector<std::string>{"技能 codex:" + id});
    EXPECT_EQ(text(nth(ok("list_local_skills", "{}"), "managed", 0)["targets"], "codex"), "enabled");
}

TEST_F(SkillCommands, AnUpdateThatEndsAbnormallyBreaksTheLock) {
    // In a child process: the broken lock would stay broken for this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the failed update is reported as CONFIG_AMBIGUOUS and the
    // next command then finds the lock unusable. `_Exit` ends it without running destructors. The
    // flag set inside changes the child's fixture and not this one.
    EXPECT_EXIT(
        {
            const std::string commit = github_.push("acme/skills", "main", kTree);
            const json::Value preview = ok("preview_remote_skill",
                                           R"({"source":{"repository":"acme/skills","path":"skills/deploy"}})");
            const json::Value record = ok("install_remote_skill", install_args(preview));
            broken_clock_ = true;
            auto ended = call("update_remote_skill", R"({"id":")" + text(record, "id") + R"(","revision":")" +
                                                         text(record, "revision") + R"(","commit":")" + commit +
                                                         R"(","previewRevision":")" + text(preview, "revision") + R"("})");
            const bool reported = message_of(ended) == "技能更新未完成。" &&
                                  ended.result()["code"].as_str() == "CONFIG_AMBIGUOUS";
            const bool broken = message_of(call("list_local_skills", "{}")) == "技能操作锁不可用。";
            std::_Exit(reported && broken ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// What the library enables is what the real Codex CLI reads: its app server
// lists the skill from its home's skills folder, and no longer once disabled.
TEST_F(SkillCommands, TheRealCodexListsAnEnabledSkill) {
    namespace rc = kavex::test::real_clients;
    const rc::Client codex = rc::codex();
    KAVEX_NEED_REAL_CLIENT(codex);
    // Built on the fixture's own temp folder, so that the client reads the folder the library
    // writes to; the path check below depends on it.
    const rc::ClientHome home(dir_.path());
    github_.push("acme/skills", "main", kTree);
    const json::Value preview = ok("preview_remote_skill", R"({"source":{"repository":"acme/skills","path":"skills/deploy"}})");
    const json::Value record = ok("install_remote_skill", install_args(preview));
    // Left open after "enabled": so that each call completes it with true or false and a closing
    // brace.
    const std::string toggle = R"({"id":")" + text(record, "id") + R"(","revision":")" + text(record, "revision") +
                               R"(","agent":"codex","enabled":)";
    ok("toggle_local_skill", toggle + "true}");
    auto named = [](const std::vector<rc::CodexSkill>& skills, std::string_view name) {
        return std::find_if(skills.begin(), skills.end(), [&](const rc::CodexSkill& s) { return s.name == name; });
    };
    auto listed = rc::codex_skills(codex, home);
    ASSERT_TRUE(listed) << listed.error();
    auto deploy = named(*listed, "Deploy");
    // Must stop the test here, since the lines below dereference the iterator.
    ASSERT_NE(deploy, listed->end());
    EXPECT_EQ(deploy->description, "Ships it");
    EXPECT_EQ(deploy->scope, "user");
    // The temp folder may be reached through a symbolic link; `canonical` resolves it so that the
    // two paths can be compared.
    EXPECT_EQ(fs::path(deploy->path), fs::canonical(home.codex_home) / "skills" / "deploy" / "SKILL.md");
    // Codex keeps skills of its own in that folder; they are not the library's.
    EXPECT_TRUE(ok("list_local_skills", "{}")["unmanaged"].if_array()->empty());
    ok("toggle_local_skill", toggle + "false}");
    // Replaces the list that `deploy` points into, so that iterator must not be used from here on.
    listed = rc::codex_skills(codex, home);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(named(*listed, "Deploy"), listed->end());
}

// The same for the real Claude Code: the skill it finds in its configuration
// folder is offered to the model in the request it sends, and not once disabled.
TEST_F(SkillCommands, TheRealClaudeCodeOffersAnEnabledSkill) {
    namespace rc = kavex::test::real_clients;
    const rc::Client claude = rc::claude();
    KAVEX_NEED_REAL_CLIENT(claude);
    const rc::ClientHome home(dir_.path());
    kavex::fakes::FakeModelProvider upstream;
    // Points the client at the fake provider, which keeps the requests that the test then
    // searches.
    kavex::test::write_file(home.claude_dir / "settings.json",
                            R"({"env":{"ANTHROPIC_BASE_URL":")" + upstream.origin() + R"(","ANTHROPIC_AUTH_TOKEN":"sk-test"}})");
    kavex::test::write_file(dir_ / "mine" / "deploy" / "SKILL.md", kDeploy);
    dialog_answer_ = {shell::SaveDialogAnswer::Kind::Chosen, dir_ / "mine" / "deploy"};
    const json::Value record = ok("import_skill_folder", "{}");
    const std::string toggle = R"({"id":")" + text(record, "id") + R"(","revision":")" + text(record, "revision") +
                               R"(","agent":"claude","enabled":)";
    // Whether a request of the run offered the skill's description.
    auto offered = [&](std::size_t from) {
        // Looks from the given index on, because the requests of the first run still hold the
        // description after the skill is disabled.
        const auto requests = upstream.requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].body.find("Ships it") != std::string::npos) return true;
        return false;
    };
    ok("toggle_local_skill", toggle + "true}");
    auto asked = rc::claude_print(claude, home, "say hello");
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(offered(0));
    ok("toggle_local_skill", toggle + "false}");
    // Marks where the second run's requests begin.
    const std::size_t before = upstream.requests().size();
    asked = rc::claude_print(claude, home, "say hello");
    EXPECT_EQ(asked.status, 0) << asked.err;
    // Without this check the next one would also pass if the client had sent nothing at all.
    EXPECT_GT(upstream.requests().size(), before);
    EXPECT_FALSE(offered(before));
}

// The page's road: POST /ipc/<command> to the loopback host, answered by the dispatcher.
TEST_F(SkillCommands, ThroughTheLoopbackHost) {
    shell::testing::FixtureAssets assets{{{"/index.html", "<!doctype html><html><body></body></html>"}}};
    auto context = shell::build_application_context(assets.table()).value();
    // The host answers through the dispatcher's handler, so it has to be stopped before `TearDown`
    // lets the dispatcher go.
    shell::LoopbackHost loopback(context, shell::HostCallbacks{.on_command = dispatcher_->handler()});
    ASSERT_TRUE(loopback.start());
    // `run` keeps its thread busy until `quit`, so it gets one of its own while the test sends
    // requests.
    std::thread loop([&loopback] { loopback.run(); });
    auto post = [&](std::string command, std::string body) {
        // The token goes in a header of each request. A refused command still answers with status
        // 200; success or failure is told by `ok` in the body, with the result or the error under
        // `value`.
        auto answer = kavex::test::request(loopback.port(), boost::beast::http::verb::post, "/ipc/" + command,
                                           {{"X-Kavex-Token", loopback.token()}}, std::move(body));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return json::parse_json_value(answer.body).value();
    };
    github_.push("acme/skills", "main", kTree);
    auto preview = post("preview_remote_skill", R"({"source":{"repository":"acme/skills","path":"skills/deploy"}})");
    ASSERT_TRUE(preview["ok"].as_bool()) << json::compact_text(preview);
    auto installed = post("install_remote_skill", install_args(preview["value"]));
    ASSERT_TRUE(installed["ok"].as_bool()) << json::compact_text(installed);
    const std::string id = text(installed["value"], "id");
    auto enabled = post("toggle_local_skill", R"({"id":")" + id + R"(","revision":")" +
                                                  text(installed["value"], "revision") + R"(","agent":"codex","enabled":true})");
    EXPECT_TRUE(enabled["ok"].as_bool());
    EXPECT_TRUE(enabled["value"].is_null());
    EXPECT_EQ(kavex::test::read_file(home() / ".codex" / "skills" / "deploy" / "scripts" / "ship.sh"), "echo ship\n");
    auto refused = post("read_local_skill", R"({"id":"nope"})");
    EXPECT_FALSE(refused["ok"].as_bool());
    EXPECT_EQ(refused["value"]["message"].as_str(), "技能标识无效。");
    // The order matters: `quit` makes `run` return, `join` waits for that, and `stop` comes once
    // no thread is in the loop.
    loopback.quit(0);
    loop.join();
    loopback.stop();
}
