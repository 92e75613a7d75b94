/*
 * Exercises the prompt library through a temporary home: saving, importing, enabling, disabling,
 * deleting, recovery after an interruption, and normalising a backup. Enabling writes a prompt's
 * text into its client's file and remembers the old content; disabling restores it, provided the
 * file still holds what was written. Revisions are content digests that guard edits against stale
 * copies. Recovery runs as part of loading, so the tests plant a journal beside the store and then
 * simply list.
 */
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/transaction.hpp"
#include "resources/prompt_library.hpp"
#include "resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

// Gives each test its own home and library, so a store or client file written by one test is not
// seen by the next.
class PromptLibraryTest : public ::testing::Test {
protected:
    // The padded name and description let the save tests show trimming. Without an id the library
    // makes one from the content, and no expected revision is set, so a test that edits must add
    // it.
    SavePrompt input(std::string client, std::string content, std::optional<std::string> id = std::nullopt) {
        return SavePrompt{std::nullopt, std::move(id), std::move(client), "  名字  ", " 说明 ", std::move(content)};
    }
    PromptListing list() { return list_prompts(library_).value(); }
    fs::path file(std::string_view client) { return prompt_file_path(library_, client).value(); }

    ResourceHome home_;
    // Built from home_, so it must stay declared after it: members are initialised in declaration
    // order.
    PromptLibrary library_ = home_.prompts();
};

}  // namespace

TEST_F(PromptLibraryTest, ListingWithoutALibrary) {
    auto listing = list();
    EXPECT_TRUE(listing.prompts.empty());
    // The files come in a fixed order that later tests index into: 0 is Codex, 2 is Gemini and 3
    // is OpenCode.
    ASSERT_EQ(listing.files.size(), 4u);
    EXPECT_EQ(listing.files[0].path, (home_.home() / ".codex" / "AGENTS.md").string());
    EXPECT_EQ(listing.files[3].path, (home_.home() / ".config" / "opencode" / "AGENTS.md").string());
    EXPECT_FALSE(fs::exists(library_.dir));
    // A file with only whitespace exists but counts as having no content. Its revision still
    // covers the raw bytes, untrimmed.
    write_file(file("gemini"), " \n");
    auto gemini = list().files[2];
    EXPECT_TRUE(gemini.exists);
    EXPECT_FALSE(gemini.has_content);
    EXPECT_EQ(gemini.revision, sha256_hex(" \n"));
}

TEST_F(PromptLibraryTest, SaveRulesInTheirOrder) {
    // 160 characters but 480 bytes in UTF-8, so accepting it proves that the name limit counts
    // characters, not bytes.
    std::string cjk160;
    for (int i = 0; i < 160; ++i) cjk160 += "名";
    struct Row {
        std::function<void(SavePrompt&)> change;
        std::string_view refusal;
        RefusalReason reason = RefusalReason::input_invalid;
    };
    // Limits are tested on both sides where it matters: a name of 160 characters passes and 161
    // fails, and content of 1,048,576 bytes passes while one more byte fails. An empty refusal
    // text marks a row that must be accepted.
    const Row rows[] = {
        {[](SavePrompt& p) { p.client = "cursor"; }, "不支持的提示词客户端。", RefusalReason::unsupported},
        {[](SavePrompt& p) { p.id = "a/b"; }, "提示词编号只能包含字母、数字、连字符、下划线和点。"},
        {[](SavePrompt& p) { p.id = std::string(121, 'a'); }, "提示词编号只能包含字母、数字、连字符、下划线和点。"},
        {[](SavePrompt& p) { p.id = "Ab9.-_"; }, ""},
        {[](SavePrompt& p) { p.name = "   "; }, "提示词名称不能为空且不能超过 160 个字符。"},
        {[&](SavePrompt& p) { p.name = cjk160; }, ""},
        {[&](SavePrompt& p) { p.name = cjk160 + "名"; }, "提示词名称不能为空且不能超过 160 个字符。"},
        {[](SavePrompt& p) { p.description = std::string(601, 'd'); }, "提示词说明不能超过 600 个字符。"},
        {[](SavePrompt& p) { p.content = "\n\n"; }, "提示词内容不能为空。"},
        {[](SavePrompt& p) { p.content = std::string(1'048'576, 'c'); }, ""},
        {[](SavePrompt& p) { p.content = std::string(1'048'577, 'c'); }, "提示词内容不能超过 1 MiB。"},
    };
    for (const Row& row : rows) {
        // Starts again from a valid prompt, so a refusal can only come from the one field the row
        // changes.
        SavePrompt p = input("codex", "内容");
        row.change(p);
        auto checked = validate_save_prompt(p);
        if (row.refusal.empty()) EXPECT_TRUE(checked) << checked.error().message();
        else
            expect_refusal(checked, row.refusal, row.reason);
    }
}

TEST_F(PromptLibraryTest, SaveEditImportDelete) {
    auto saved = save_prompt(library_, input("codex", "写测试。"));
    ASSERT_TRUE(saved) << saved.error().message();
    // The id is made from the first 12 hex digits of the content digest, so equal content gives an
    // equal id within a client.
    EXPECT_EQ(saved->id, "prompt-" + sha256_hex("写测试。").substr(0, 12));
    EXPECT_EQ(saved->name, "名字");
    EXPECT_EQ(saved->description, "说明");
    EXPECT_EQ(saved->state, "disabled");
    EXPECT_EQ(kavex::test::mode_of(library_.store_path()), 0600u);
    // The same content again for the same client meets the first prompt; for another client it does not.
    expect_refusal(save_prompt(library_, input("codex", "写测试。")), "提示词已变化，请刷新后编辑。");
    ASSERT_TRUE(save_prompt(library_, input("claude", "写测试。")));

    SavePrompt edit = input("codex", "写更多测试。", saved->id);
    // An edit must name the revision it started from. Sending the same edit again below fails
    // because the first one has moved the revision on.
    edit.expected_revision = saved->revision;
    auto edited = save_prompt(library_, edit);
    ASSERT_TRUE(edited);
    EXPECT_NE(edited->revision, saved->revision);
    expect_refusal(save_prompt(library_, edit), "提示词已变化，请刷新后编辑。", RefusalReason::changed_meanwhile);
    // A missing prompt is reported as deleted, not as changed, even though a revision was
    // supplied.
    edit.id = "gone";
    expect_refusal(save_prompt(library_, edit), "提示词已删除，请刷新后重试。", RefusalReason::not_found);

    expect_refusal(import_prompt_file(library_, "claude"), "claude 的提示词文件不存在。",
                   RefusalReason::nothing_to_import);
    write_file(file("claude"), "\t\n");
    expect_refusal(import_prompt_file(library_, "claude"), "当前提示词文件为空，未导入。",
                   RefusalReason::nothing_to_import);
    write_file(file("claude"), "# 规则\r\n");
    // Importing the same file twice keeps both: the second id gets the suffix -2, where saving
    // equal content as new was refused. The line endings stay as they are, in the digest and in
    // the file.
    auto first = import_prompt_file(library_, "claude").value();
    auto second = import_prompt_file(library_, "claude").value();
    EXPECT_EQ(first.id, "imported-" + sha256_hex("# 规则\r\n").substr(0, 12));
    EXPECT_EQ(second.id, first.id + "-2");
    EXPECT_EQ(second.name, "当前 claude 提示词");
    EXPECT_EQ(second.revision, sha256_hex("# 规则\r\n"));
    EXPECT_EQ(read_file(file("claude")), "# 规则\r\n");

    std::vector<std::string> order;
    for (const auto& p : list().prompts) order.push_back(p.client + "/" + p.id);
    // One codex prompt, one saved for claude and two imports. The claude entries come first
    // although the codex prompt was saved before them.
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(order.front().substr(0, 7), "claude/");
    ASSERT_TRUE(delete_prompt(library_, "claude", second.id));
    expect_refusal(delete_prompt(library_, "claude", second.id), "未找到提示词。");
}

// Enabling replaces the whole file and keeps its text; disabling puts it back
// byte for byte, or removes the file that was not there.
TEST_F(PromptLibraryTest, EnableReplacesTheFileAndDisableRestoresIt) {
    // Mixes CRLF, a tab, a trailing space and a bare newline, so any normalising on the way
    // through would show up after disabling.
    const std::string mine = "# 我的规则\r\n\r\n- 保留\t空白 \n";
    write_file(file("claude"), mine);
    // A prompt holds no secret: the file keeps the mode it was found with.
    fs::permissions(file("claude"), fs::perms(0644));
    auto claude = save_prompt(library_, input("claude", "只用中文回答。")).value();
    auto gemini = save_prompt(library_, input("gemini", "Answer briefly.")).value();
    ASSERT_TRUE(set_prompt_enabled(library_, "claude", claude.id, true));
    EXPECT_EQ(read_file(file("claude")), "只用中文回答。");
    EXPECT_EQ(kavex::test::mode_of(file("claude")), 0644u);
    EXPECT_EQ(list().prompts.at(0).state, "enabled");
    ASSERT_TRUE(set_prompt_enabled(library_, "claude", claude.id, true));  // intact: nothing to do
    // With the folder gone, enabling has to create it, and disabling must then remove the folder
    // as well as the file.
    fs::remove_all(file("gemini").parent_path());  // Gemini never ran here
    ASSERT_TRUE(set_prompt_enabled(library_, "gemini", gemini.id, true));
    EXPECT_EQ(read_file(file("gemini")), "Answer briefly.");

    auto other = save_prompt(library_, input("claude", "另一个")).value();
    // Switching is not implicit: a second prompt for the same client is refused until the first is
    // disabled, so one saved original per client is enough.
    expect_refusal(set_prompt_enabled(library_, "claude", other.id, true), "此客户端已有启用的提示词，请先停用再切换。");
    // Carries the current revision, so the refusal comes from the enabled state and not from a
    // stale edit.
    expect_refusal(save_prompt(library_, SavePrompt{claude.revision, claude.id, "claude", "n", "", "x"}),
                   "请先停用提示词，再编辑。");
    expect_refusal(delete_prompt(library_, "claude", claude.id), "请先停用提示词，再删除。");

    ASSERT_TRUE(set_prompt_enabled(library_, "claude", claude.id, false));
    EXPECT_EQ(read_file(file("claude")), mine);
    EXPECT_EQ(kavex::test::mode_of(file("claude")), 0644u);
    ASSERT_TRUE(set_prompt_enabled(library_, "claude", claude.id, false));  // disabled: nothing to do
    ASSERT_TRUE(set_prompt_enabled(library_, "gemini", gemini.id, false));
    EXPECT_FALSE(fs::exists(file("gemini").parent_path()));  // nor the folder made for it
    auto store = load_prompt_store(library_).value();
    // Records are keyed by client and id joined with a colon. After disabling, both the applied
    // revision and the saved original must be cleared, or a later restore could use outdated
    // content.
    const auto& record = store.prompts.at("claude:" + claude.id);
    EXPECT_FALSE(record.applied_revision || record.previous_content);
    expect_refusal(set_prompt_enabled(library_, "claude", "nope", true), "未找到提示词。");
}

TEST_F(PromptLibraryTest, AFileChangedElsewhereIsNeverOverwritten) {
    auto p = save_prompt(library_, input("codex", "规则")).value();
    ASSERT_TRUE(set_prompt_enabled(library_, "codex", p.id, true));
    // The file no longer matches what enabling wrote. Disabling would lose the user's text and
    // enabling would overwrite it, so both are refused and the text stays.
    write_file(file("codex"), "用户改过的");
    EXPECT_EQ(list().prompts.at(0).state, "changed");
    expect_refusal(set_prompt_enabled(library_, "codex", p.id, false), "提示词文件已被外部修改，请刷新后重试。",
                   RefusalReason::changed_meanwhile);
    expect_refusal(set_prompt_enabled(library_, "codex", p.id, true), "提示词文件已被外部修改，请刷新后重试。");
    EXPECT_EQ(read_file(file("codex")), "用户改过的");
    // A deleted file counts as changed too, not as disabled.
    fs::remove(file("codex"));
    EXPECT_EQ(list().prompts.at(0).state, "changed");

    // A file the library will not read is named with what to do; the rest is still listed,
    // and a change that needs that file is refused.
    const auto opencode = file("opencode");
    const std::string at = "无法读取 " + opencode.string();
    struct Unreadable {
        std::function<void()> make;
        std::string error;
    };
    // Each row puts a different obstacle at the same path: a file one byte over the limit, a byte
    // sequence that is not valid UTF-8, a directory, and a link whose target this test never
    // creates.
    const Unreadable rows[] = {
        {[&] { write_file(opencode, std::string(1'048'577, 'x')); },
         at + "：提示词文件超过读取限制，已保留原文件。请把它缩减到 1 MiB 以内，然后刷新。"},
        {[&] { write_file(opencode, "caf\xe9\n"); },
         at + "：提示词文件必须为 UTF-8。请用文本编辑器把它另存为 UTF-8 编码，然后刷新。"},
        {[&] { fs::create_directory(opencode); },
         at + "：提示词目标不是普通文件，已停止操作。请把它换成普通文件，然后刷新。"},
        {[&] { fs::create_symlink(home_.root / "elsewhere.md", opencode); },
         at + "：提示词目标是符号链接，已停止操作。资源库不经链接读写提示词文件；请把链接换成它所指内容的普通文件，然后刷新。"},
    };
    auto other = save_prompt(library_, input("opencode", "另一个")).value();
    for (const auto& row : rows) {
        row.make();
        auto listing = list_prompts(library_);
        ASSERT_TRUE(listing) << listing.error().message();
        ASSERT_EQ(listing->prompts.size(), 2u);
        EXPECT_EQ(listing->prompts[0].name, "名字");
        const PromptFile& shown = listing->files[3];
        EXPECT_EQ(shown.error, row.error);
        // Holds for the dangling link as well, so existence is judged on the path itself and not
        // on what a link points to.
        EXPECT_TRUE(shown.exists);
        EXPECT_FALSE(shown.has_content);
        // Nothing was read, so there is no digest to offer; an empty one could be mistaken for a
        // real revision.
        EXPECT_EQ(shown.revision, std::nullopt);
        EXPECT_EQ(listing->files[0].error, std::nullopt);
        EXPECT_TRUE(listing->warnings.empty());
        EXPECT_FALSE(set_prompt_enabled(library_, "opencode", other.id, true));
        // Clears the path for the next row, whatever kind of entry it holds. A link is removed
        // without following it.
        fs::remove_all(opencode);
    }
    // A read the system fails: what to do in words, the system's own words at
    // the end (where the window takes them into its details), not amid them.
    const fs::path folder = opencode.parent_path();
    // With a plain file in place of the folder, opening anything below it fails with system error
    // 20, "not a directory", which is the number expected at the end of the message.
    fs::rename(folder, home_.root / "opencode-aside");
    write_file(folder, "a file where the folder was");
    {
        auto listing = list_prompts(library_);
        ASSERT_TRUE(listing) << listing.error().message();
        const std::string shown = listing->files[3].error.value_or("");
        EXPECT_TRUE(shown.starts_with(at + "。请确认当前用户可以读取它，然后刷新。（")) << shown;
        EXPECT_TRUE(shown.ends_with("(os error 20)）")) << shown;
        EXPECT_FALSE(listing->files[3].has_content);
    }
    // The folder has to be back in place before the remaining steps use the client again.
    fs::remove(folder);
    fs::rename(home_.root / "opencode-aside", folder);
    ASSERT_TRUE(delete_prompt(library_, "opencode", other.id));

    // An unknown client in a record refuses the whole listing, unlike an unreadable prompt file,
    // which is reported on its own entry.
    write_file(library_.store_path(), R"({"prompts":{"x":{"id":"x","client":"cursor","name":"n","description":"",)"
                                      R"("content":"c","enabled":false,"revision":"r"}}})");
    expect_refusal(list_prompts(library_), "提示词客户端状态无效。");
    write_file(library_.store_path(), "{");
    auto damaged = list_prompts(library_);
    ASSERT_FALSE(damaged);
    // Only the prefix is compared, because details of the parse failure follow it.
    EXPECT_TRUE(damaged.error().message().starts_with("提示词库损坏：")) << damaged.error().message();
}

TEST_F(PromptLibraryTest, InterruptedTransactionsAreSettledOnLoad) {
    auto p = save_prompt(library_, input("codex", "新规则")).value();
    // Keeps the exact bytes of the store, since recovery compares their digest with the one in the
    // journal.
    const std::string store = *read_file(library_.store_path());
    const auto journal = transaction_journal_path(library_.store_path());
    // Killed after the prompt file, before the library: the file goes back.
    write_file(file("codex"), "新规则");
    // The digest "x" cannot match the store, so the library was never updated. The file holds the
    // journal's after text and is put back to its before text.
    write_file(journal, R"({"changes":[{"client":"codex","before":"旧","after":"新规则"}],"store_digest":"x"})");
    ASSERT_TRUE(list_prompts(library_));
    EXPECT_EQ(read_file(file("codex")), "旧");
    EXPECT_FALSE(fs::exists(journal));
    // Killed after the library, before the journal went: only the journal goes.
    write_file(journal, R"({"changes":[{"client":"codex","before":null,"after":"x"}],"store_digest":")" +
                            sha256_hex(store) + R"("})");
    ASSERT_TRUE(list_prompts(library_));
    EXPECT_EQ(read_file(file("codex")), "旧");
    EXPECT_FALSE(fs::exists(journal));
    // A journal naming an unknown client is refused before any path could be worked out for it.
    write_file(journal, R"({"changes":[{"client":"cursor","before":null,"after":"x"}],"store_digest":"x"})");
    expect_refusal(list_prompts(library_), "不支持的提示词客户端。");
    (void)p;
}

TEST(PromptBackup, NormalisedAsNeverApplied) {
    // Describes a prompt that was enabled on the machine the backup came from; that state says
    // nothing about the files where it is restored.
    const std::string stored = R"({"prompts":{"codex:a":{"id":"a","client":"codex","name":"N","description":"D",)"
                               R"("content":"C","enabled":true,"revision":"old","applied_revision":"old",)"
                               R"("previous_content":"before"}}})";
    auto value = normalize_backup_prompt_store(stored);
    ASSERT_TRUE(value) << value.error().message();
    // The stored revision is not trusted but recomputed from name, description and content joined
    // with colons, here "N:D:C". The applied revision and previous content become null, so a later
    // disable cannot write them out.
    EXPECT_EQ(json::compact_text(*value),
              R"({"prompts":{"codex:a":{"id":"a","client":"codex","name":"N","description":"D","content":"C",)"
              R"("enabled":false,"revision":")" + sha256_hex("N:D:C") + R"(","applied_revision":null,"previous_content":null}}})");
    EXPECT_EQ(json::compact_text(normalize_backup_prompt_store(R"({"prompts":{}})").value()), R"({"prompts":{}})");
    expect_refusal(normalize_backup_prompt_store("[]"), "备份中的提示词库格式无效。");
    std::string renamed = stored;
    // Replaces the first match, which is the map key, so the key says claude while the record
    // still says codex.
    renamed.replace(renamed.find("codex:a"), 7, "claude:a");
    expect_refusal(normalize_backup_prompt_store(renamed), "备份中的提示词标识不匹配。");
    std::string bad_client = stored;
    // The key still says codex, so key and client disagree here too. The unsupported client is
    // reported first.
    bad_client.replace(bad_client.find("\"client\":\"codex\""), 16, "\"client\":\"cursor\"");
    expect_refusal(normalize_backup_prompt_store(bad_client), "不支持的提示词客户端。");

    // Builds a store with n minimal records, keyed codex:p0, codex:p1 and so on, each key matching
    // its record so that only the count can cause a refusal.
    auto many = [](int n) {
        std::string text = R"({"prompts":{)";
        for (int i = 0; i < n; ++i)
            text += (i ? "," : "") + std::string(R"("codex:p)") + std::to_string(i) + R"(":{"id":"p)" + std::to_string(i) +
                    R"(","client":"codex","name":"n","description":"","content":"c","enabled":false,"revision":"r"})";
        return text + "}}";
    };
    // 5000 entries are accepted and one more is refused, so the limit is inclusive.
    EXPECT_TRUE(normalize_backup_prompt_store(many(5000)));
    expect_refusal(normalize_backup_prompt_store(many(5001)), "提示词备份条目过多。");
}
