/*
 * Tests how the journal of a restore is read from JSON and how validate_state_commit_journal then
 * judges it. Reading settles the form, such as missing, unknown or mistyped fields, while the
 * check settles the meaning against a real folder. The check's cases start from valid_journal,
 * which passes, and break one rule at a time, so the message compared belongs to the rule under
 * test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/restore_journal.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::backup;
using kavex::testing::RecordCase;

namespace {

const std::string kHandle = "resource-backup-" + std::string(64, 'a');

// The two changes take different shapes: a file that existed, with its old content in before, and
// a new skill file, with no before and the executable mark. The version keeps its default, which
// passes the check.
StateCommitJournal valid_journal() {
    StateCommitJournal j;
    j.changes.push_back({"settings.json", "e30=", "e30K", false});
    j.changes.push_back({"skill-library/installed/s/run.sh", std::nullopt, "IyE=", true});
    j.handles = {kHandle};
    return j;
}

class JournalCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kavex-restore-journal-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Seed and test name can repeat in a later run, and a run cut short skips TearDown. A link
        // left behind would make create_directory_symlink throw.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Turns both outcomes into text, so one comparison covers acceptance and refusal.
    std::string check(const StateCommitJournal& j) {
        auto r = validate_state_commit_journal(j, dir_);
        return r ? "ok" : r.error().message();
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST(StateCommitJournal, ReadingCases) {
    // A row starts with the input, then holds either the JSON it is written back as or ERR and the
    // message. The first row shows that members may come in another order, that an absent before
    // becomes null and an absent executable false. The second shows the array form, and that
    // version 2, a path used twice and a repeated handle pass the reading. Columns count from 1:
    // `[1,true]` has eight characters and is refused at column 8, its closing bracket.
    const RecordCase rows[] = {
        {R"({"handles":[],"changes":[{"after":"YQ==","path":"settings.json"}],"committed":false,"version":1})",
         R"({"version":1,"committed":false,"changes":[{"path":"settings.json","before":null,"after":"YQ==",)"
         R"("executable":false}],"handles":[]})"},
        {R"([2,true,[["p",null,"a"],["p","b","a",true]],["h","h"]])",
         R"({"version":2,"committed":true,"changes":[{"path":"p","before":null,"after":"a","executable":false},)"
         R"({"path":"p","before":"b","after":"a","executable":true}],"handles":["h","h"]})"},
        {R"({"version":1,"committed":false,"changes":[],"handles":[],"note":1})",
         "ERR unknown field `note`, expected one of `version`, `committed`, `changes`, `handles` at line 1 "
         "column 63"},
        {R"({"version":1,"committed":false,"changes":[]})", "ERR missing field `handles` at line 1 column 44"},
        {R"({"version":1,"committed":0,"changes":[],"handles":[]})",
         "ERR invalid type: integer `0`, expected a boolean at line 1 column 26"},
        {R"({"version":1,"committed":"false","changes":[],"handles":[]})",
         "ERR invalid type: string \"false\", expected a boolean at line 1 column 32"},
        {R"([1,true])", "ERR invalid length 2, expected struct Journal with 4 elements at line 1 column 8"},
        {R"({"version":1,"committed":true,"changes":[{"path":"p"}],"handles":[]})",
         "ERR missing field `after` at line 1 column 53"},
        {R"({"version":1,"committed":true,"changes":[{"path":"p","after":null}],"handles":[]})",
         "ERR invalid type: null, expected a string at line 1 column 65"},
        {R"({"version":1,"committed":true,"changes":[{"path":"p","mode":1,"after":"a"}],"handles":[]})",
         "ERR unknown field `mode`, expected one of `path`, `before`, `after`, `executable` at line 1 column 59"},
        {R"({"version":1,"committed":true,"changes":[{"path":"p","before":null,"before":null,"after":"a"}],)"
         R"("handles":[]})",
         "ERR duplicate field `before` at line 1 column 75", "SKIP"},
        {R"({"version":1,"committed":true,"changes":[["p",null]],"handles":[]})",
         "ERR invalid length 2, expected struct Change with 4 elements at line 1 column 51"},
        {R"({"version":1,"committed":true,"changes":[["p",null,"a",false,1]],"handles":[]})",
         "ERR trailing characters at line 1 column 62", "ERR invalid length 5, expected fewer elements in array"},
        {R"(null)", "ERR invalid type: null, expected struct Journal at line 1 column 4"},
    };
    kavex::testing::expect_cases<StateCommitJournal>(rows);
    kavex::testing::expect_round_trip(valid_journal());
}

TEST_F(JournalCheck, ChecksInOrder) {
    EXPECT_EQ(check(valid_journal()), "ok");

    auto j = valid_journal();
    j.version = 2;
    EXPECT_EQ(check(j), "资源恢复记录版本或数量无效。");
    j = valid_journal();
    j.changes.clear();
    EXPECT_EQ(check(j), "资源恢复记录版本或数量无效。");
    j = valid_journal();
    j.handles.assign(2001, kHandle);
    EXPECT_EQ(check(j), "资源恢复记录版本或数量无效。");
    // The limit lies between 2000 and 2001 handles. The same handle 2000 times passes, so repeats
    // are refused for paths but not for handles.
    j.handles.assign(2000, kHandle);
    EXPECT_EQ(check(j), "ok");

    j = valid_journal();
    j.changes[0].path = "mcp/other.json";
    EXPECT_EQ(check(j), "备份资源路径无效。");

    j = valid_journal();
    j.changes[1].before = "";  // an existing file cannot be made executable
    EXPECT_EQ(check(j), "执行权限只适用于新建技能文件。");
    j = valid_journal();
    j.changes[0].executable = true;  // nor a file outside the installed skills
    // Without this reset the change would still describe an existing file and be refused with the
    // same message for the reason tested above.
    j.changes[0].before.reset();
    EXPECT_EQ(check(j), "执行权限只适用于新建技能文件。");

    j = valid_journal();
    j.changes.push_back(j.changes[0]);
    EXPECT_EQ(check(j), "资源恢复记录含重复路径。");
    // The same file by another spelling is the same file.
    for (const char* spelling : {"skill-library/installed/s/./run.sh", "skill-library/installed//s/run.sh"}) {
        j = valid_journal();
        j.changes.push_back(j.changes[1]);
        j.changes.back().path = spelling;
        EXPECT_EQ(check(j), "资源恢复记录含重复路径。") << spelling;
    }

    j = valid_journal();
    j.changes[0].after = "e30";  // padding missing
    EXPECT_EQ(check(j), "资源恢复记录内容损坏。");
    j = valid_journal();
    // With one padding sign the last character carries four bits and leaves two unused. In the
    // Base64 alphabet 0 is 52 (110100) and 1 is 53 (110101), so 1 sets an unused bit where 0 sets
    // none.
    j.changes[0].before = "e31=";  // stray bits in the last character
    EXPECT_EQ(check(j), "资源恢复记录内容损坏。");

    j = valid_journal();
    j.handles = {"resource-backup-" + std::string(63, 'a')};
    EXPECT_EQ(check(j), "资源恢复凭据标识无效。");
    // Here the length is right, but g is not a hex digit.
    j.handles = {"resource-backup-" + std::string(63, 'a') + "g"};
    EXPECT_EQ(check(j), "资源恢复凭据标识无效。");
    j.handles = {"resource-backup-" + std::string(32, 'A') + std::string(32, '0')};
    EXPECT_EQ(check(j), "ok");

    // A bad path is reported before a bad handle: the first failure wins.
    j = valid_journal();
    j.changes[0].path = "../settings.json";
    j.handles = {"x"};
    EXPECT_EQ(check(j), "备份资源路径无效。");
}

TEST_F(JournalCheck, LinkOnTheWayIsRefused) {
    std::filesystem::create_directories(dir_ / "elsewhere");
    std::filesystem::create_directories(dir_ / "skill-library");
    // The target lies inside the same folder, so the refusal is for the link itself and not for
    // leaving dir_.
    std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "skill-library" / "installed");
    auto r = validate_state_commit_journal(valid_journal(), dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "资源路径包含符号链接，已停止操作。");
}
