/*
 * Runs project saves, listings and removals against a temporary home, then checks library locking
 * and how a project's selection is applied to servers, prompts and skills. The project tests share
 * one store, so each block builds on the records and folders left by the block before it. The lock
 * test breaks a lock inside a child process and reports back through the exit code. The selection
 * tests set up items in known states, apply a list of wanted keys, and compare the applied,
 * skipped and error lines exactly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/digest.hpp"
#include "resources/library_locks.hpp"
#include "resources/project_library.hpp"
#include "resources/project_snapshot.hpp"
#include "resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

// Leaves the id unset, so the library derives it from the path. An unset snapshot differs from an
// empty one: the first keeps the stored selection, the second replaces it with nothing.
SaveProject project(std::string path, std::string name = "", std::optional<ProjectSnapshot> snapshot = std::nullopt) {
    return SaveProject{std::nullopt, std::move(name), std::move(path), std::move(snapshot)};
}

}  // namespace

TEST(ProjectLibrary, SaveListRemove) {
    ResourceHome home;
    const auto dir = home.projects();
    // Listing before the first save succeeds with no projects and must not create the directory as
    // a side effect.
    EXPECT_TRUE(list_projects(dir)->projects.empty());
    EXPECT_FALSE(fs::exists(dir));

    const auto work = home.root / "work space";
    fs::create_directories(work);
    // The padding must be gone before the id is computed, since the id is the digest of the
    // trimmed path. The space inside the folder name stays, and the empty name falls back to that
    // last path component.
    auto saved = save_project(dir, project("  " + work.string() + "  "));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->path, work.string());
    EXPECT_EQ(saved->id, sha256_hex(work.string()));
    EXPECT_EQ(saved->name, "work space");
    EXPECT_TRUE(saved->exists);
    EXPECT_EQ(kavex::test::mode_of(dir / "projects.json"), 0600u);

    // Saved again without a snapshot: renamed, the selection kept; an empty one clears it.
    ProjectSnapshot chosen{{{"codex", "p1"}}, {"codex:docs"}, {}, {"claude:p"}};
    ASSERT_TRUE(save_project(dir, project(work.string(), "A", chosen)));
    ASSERT_TRUE(save_project(dir, project(work.string(), "Renamed")));
    EXPECT_EQ(get_project(dir, saved->id)->snapshot, chosen);
    EXPECT_EQ(get_project(dir, saved->id)->name, "Renamed");
    ASSERT_TRUE(save_project(dir, project(work.string(), "Renamed", ProjectSnapshot{})));
    EXPECT_EQ(get_project(dir, saved->id)->snapshot, ProjectSnapshot{});

    // Same names list by path; a deleted folder stays listed, one turned into a link goes.
    const auto a = home.root / "a", b = home.root / "b", gone = home.root / "gone";
    for (const auto& p : {a, b, gone}) fs::create_directories(p);
    ASSERT_TRUE(save_project(dir, project(b.string(), "Same")));
    ASSERT_TRUE(save_project(dir, project(a.string(), "Same")));
    ASSERT_TRUE(save_project(dir, project(gone.string(), "Gone")));
    fs::remove(gone);
    fs::rename(b, home.root / "b-real");
    // The stored path of b now leads to a real directory through a link, so the record is hidden
    // with a warning although the folder can be reached.
    fs::create_directory_symlink(home.root / "b-real", b);
    auto listed = list_projects(dir).value();
    std::vector<std::string> names;
    // Marks a missing folder with a question mark, so one string checks name, existence, path and
    // order together.
    for (const auto& v : listed.projects) names.push_back(v.name + (v.exists ? "" : "?") + ":" + v.path);
    EXPECT_EQ(names, (std::vector<std::string>{"Gone?:" + gone.string(), "Renamed:" + work.string(),
                                               "Same:" + a.string()}));
    EXPECT_EQ(listed.warnings, std::vector<std::string>{"项目“Same”是符号链接，已隐藏。"});

    expect_refusal(remove_project(dir, "xyz"), "项目编号无效，请刷新后重试。");
    // Removal needs only the id, so a project whose folder is already deleted can still be taken
    // off the list. The second attempt gets a different refusal from the malformed id above.
    ASSERT_TRUE(remove_project(dir, sha256_hex(gone.string())));
    expect_refusal(remove_project(dir, sha256_hex(gone.string())), "项目已移除或不存在，请刷新列表。");
    // The project is still stored, so the refusal comes from the letter case alone: ids match only
    // in their exact form.
    std::string upper = saved->id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_refusal(get_project(dir, upper), "项目不存在或已被移除，请刷新列表。");
}

TEST(ProjectLibrary, PathsAndNamesAreChecked) {
    ResourceHome home;
    const auto dir = home.projects();
    // 161 characters is one past the name limit. It makes a usable folder whose derived name is
    // refused when no name is given.
    const auto folder = home.root / std::string(161, 'n');
    fs::create_directories(folder);
    write_file(home.root / "file", "x");
    struct Row {
        SaveProject input;
        std::string_view refusal;
    };
    // The long path has 4097 characters counting its slash, one too many. The path with the parent
    // jump is refused for its text, before the missing x could be reported. The last row pairs a
    // real directory with the digest of another path.
    const Row rows[] = {
        {project("   "), "项目目录路径不能为空且不能超过 4096 个字符。"},
        {project("/" + std::string(4096, 'p')), "项目目录路径不能为空且不能超过 4096 个字符。"},
        {project("relative/dir"), "项目目录必须使用绝对路径。"},
        {project("C:\\work"), "项目目录必须使用绝对路径。"},
        {project(home.root.string() + "/x/../file"), "项目目录不能包含上级目录跳转。"},
        {project(home.root.string() + "/missing"), "项目目录不存在或无法读取。"},
        {project((home.root / "file").string()), "项目路径必须是目录。"},
        {project(folder.string()), "项目名称不能超过 160 个字符。"},
        {SaveProject{sha256_hex("/elsewhere"), "n", home.root.string(), std::nullopt},
         "项目编号与目录路径不匹配，请刷新后重试。"},
    };
    for (const Row& row : rows) expect_refusal(save_project(dir, row.input), row.refusal);
    // Created after the loop and pointing at a valid directory, so only the link itself can be the
    // reason for the refusal.
    fs::create_directory_symlink(home.root, home.root / "link");
    expect_refusal(save_project(dir, project((home.root / "link").string())), "项目目录不能是符号链接。");
    // No refused save may leave a store behind.
    EXPECT_FALSE(fs::exists(dir / "projects.json"));
    // The root directory has no last component to borrow a name from, hence the placeholder.
    // Below, a trailing slash must not make the derived name empty.
    EXPECT_EQ(save_project(dir, project("/"))->name, "未命名项目");
    EXPECT_EQ(save_project(dir, project(home.root.string() + "/"))->name, home.root.filename().string());

    // Records edited by hand are skipped with a warning; the others still list.
    write_file(dir / "projects.json",
               R"({"projects":{"a":{"id":"a","name":"Bad id","path":"/"},)"
               R"("b":{"id":")" + sha256_hex("rel") + R"(","name":"Relative","path":"rel"},)"
               R"("c":{"id":")" + sha256_hex("/") + R"(","name":"Root","path":"/"}}})");
    auto listed = list_projects(dir).value();
    EXPECT_EQ(listed.warnings, (std::vector<std::string>{"已跳过无效项目记录：Bad id", "已跳过无效项目路径：Relative"}));
    ASSERT_EQ(listed.projects.size(), 1u);
    // A wrong container type is not treated like a bad record: the whole listing is refused
    // instead of skipping entries.
    write_file(dir / "projects.json", "{\"projects\": []}");
    expect_refusal(list_projects(dir), "项目目录库损坏，请检查应用数据后重试。");
}

TEST(LibraryLocks, AHolderThatThrowsBreaksOnlyItsLibrary) {
    // In a child process: a broken lock stays broken for the rest of the
    // process, and the skill library's other tests run in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 means each check held, 1 that one failed, and 2 that the first lock was not
    // obtained. The lock results are temporaries of one expression, so the last three libraries
    // are held together until it ends.
    EXPECT_EXIT(
        {
            std::thread([] {
                try {
                    // The holder lives inside the try block, so it is released while the exception
                    // is unwinding. That is what marks the lock as broken; a normal return would
                    // not.
                    auto held = lock_library(Library::Skill);
                    if (!held) std::_Exit(2);
                    throw std::runtime_error("half done");
                } catch (const std::runtime_error&) {
                }
            }).join();
            auto refused = [](const auto& r, std::string_view message) {
                return !r && r.error().code() == ErrorCode::CONFIG_AMBIGUOUS && r.error().message() == message;
            };
            const bool ok = refused(lock_library(Library::Skill), "技能操作锁不可用。") &&
                            refused(lock_library(Library::Skill, "项目操作锁不可用。"), "项目操作锁不可用。") &&
                            refused(lock_all_libraries(), "技能操作锁不可用。") &&
                            // The others still lock, and the failed lock_all released what it had taken.
                            lock_library(Library::Mcp) && lock_library(Library::Prompt) &&
                            lock_library(Library::Project);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The resource half of a project's selection: exactly the wanted servers and
// prompts end up enabled, one line per item.
TEST(ProjectSnapshot, SelectionIsAppliedItemByItem) {
    ResourceHome home;
    home.write_client_files();
    const auto mcp = home.mcp();
    ASSERT_TRUE(import_mcp_server(mcp, "docs", "codex"));  // enabled, not wanted
    SaveServer s;
    s.id = "kx";
    s.source = "claude";
    s.transport = "stdio";
    s.command = "kx";
    ASSERT_TRUE(save_mcp_server(mcp, s));  // disabled, wanted
    SnapshotApplyResult result;
    // The four keys cover a managed server, one present in a client but not managed, one that
    // exists nowhere, and a repeat. The repeat must not add a second line.
    ASSERT_TRUE(apply_mcp_selection(mcp, {"claude:kx", "claude:docs", "gemini:gone", "claude:kx"}, result));
    EXPECT_EQ(result.applied, (std::vector<std::string>{"MCP codex:docs", "MCP claude:kx"}));
    EXPECT_EQ(result.skipped, std::vector<std::string>{"MCP claude:docs：资源未纳入本地管理，保持现状"});
    EXPECT_EQ(result.errors, std::vector<std::string>{"快照中的 MCP gemini:gone 已不存在"});
    result = {};
    // Applying again changes nothing: docs is already off and kx already on, so both are reported
    // as skipped.
    ASSERT_TRUE(apply_mcp_selection(mcp, {"claude:kx"}, result));
    EXPECT_EQ(result.skipped, (std::vector<std::string>{"MCP codex:docs：状态已一致", "MCP claude:kx：状态已一致"}));

    // The wanted prompt is listed before the enabled one of its client: disabling
    // first still leaves the client with a prompt.
    const auto prompts = home.prompts();
    auto old_one = save_prompt(prompts, SavePrompt{std::nullopt, "z-old", "claude", "Z", "", "old"}).value();
    auto new_one = save_prompt(prompts, SavePrompt{std::nullopt, "a-new", "claude", "A", "", "new"}).value();
    auto edited = save_prompt(prompts, SavePrompt{std::nullopt, "e", "codex", "E", "", "e"}).value();
    ASSERT_TRUE(set_prompt_enabled(prompts, "claude", "z-old", true));
    ASSERT_TRUE(set_prompt_enabled(prompts, "codex", "e", true));
    // Editing the file after enabling puts the codex prompt in the changed state. The selection
    // wants it off, but it is skipped so that the edit survives.
    write_file(home.home() / ".codex" / "AGENTS.md", "edited");
    result = {};
    ASSERT_TRUE(apply_prompt_selection(prompts, {"claude:a-new", "claude:missing"}, result));
    EXPECT_EQ(result.skipped, std::vector<std::string>{"提示词 codex:e：目标文件已变化"});
    EXPECT_EQ(result.applied, (std::vector<std::string>{"提示词 claude:z-old", "提示词 claude:a-new"}));
    EXPECT_EQ(result.errors, std::vector<std::string>{"快照中的提示词 claude:missing 已不存在"});
    EXPECT_EQ(read_file(home.home() / ".claude" / "CLAUDE.md"), "new");

    // Skills: each managed skill in each client that has a state; the rest reported.
    std::vector<std::string> calls;
    SkillSelection skills{
        [] { return Result<std::vector<SnapshotSkill>>(std::vector<SnapshotSkill>{
                 {"s1", "r", {{"codex", "enabled"}, {"claude", "disabled"}, {"gemini", "changed"}}}}); },
        [&](const SnapshotSkill& skill, std::string_view client, bool enabled) -> Status {
            // Recorded before the refusal, so failed attempts show up too. The codex refusal
            // becomes an error line and does not stop the claude change.
            calls.push_back(skill.id + "@" + std::string(client) + (enabled ? "+" : "-"));
            if (client == "codex") return refuse("技能内容已变化，请刷新。");
            return {};
        }};
    result = {};
    ASSERT_TRUE(apply_skill_selection(skills, {"claude:s1", "opencode:s9"}, result));
    // Codex is on but unwanted, claude off but wanted. Gemini's copy has changed, so the setter is
    // never called for it.
    EXPECT_EQ(calls, (std::vector<std::string>{"s1@codex-", "s1@claude+"}));
    EXPECT_EQ(result.applied, std::vector<std::string>{"技能 claude:s1"});
    EXPECT_EQ(result.skipped, std::vector<std::string>{"技能 gemini:s1：客户端副本已变化"});
    EXPECT_EQ(result.errors, (std::vector<std::string>{"技能 codex:s1：技能内容已变化，请刷新。",
                                                       "快照中的技能 opencode:s9 已不存在或未纳入本地管理"}));
    (void)old_one;
    (void)new_one;
    (void)edited;
}
