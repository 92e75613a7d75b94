// Collecting this machine's resources and writing them as a backup file.
#include <gtest/gtest.h>

#include <regex>

#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/restore_journal.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "core/digest.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/skill_sites.hpp"
#include "resources/remote_skills.hpp"

using namespace kavex;
using namespace kavex::backup;
using fx::Machine;
using fx::message_of;
namespace fs = std::filesystem;

namespace {

class BackupExport : public ::testing::Test {
protected:
    BackupExport() : m_(tmp_ / "m") {}
    Result<BackupExportResult> export_to(const fs::path& target, std::string_view password = fx::kPassword) {
        return export_resource_backup_file(m_.data(), m_.settings, m_.vault(), target, password);
    }
    Result<Archive> collect(const Clock& clock = real_clock()) {
        return collect_archive_locked(m_.data(), m_.settings, m_.vault(), clock);
    }
    fx::TempFolder tmp_;
    Machine m_;
};

}  // namespace

TEST_F(BackupExport, TheTargetIsCheckedBeforeAnythingIsRead) {
    fs::create_directories(tmp_ / "out" / "folder.kavex-backup");
    fs::create_symlink(tmp_ / "out" / "x", tmp_ / "out" / "link.kavex-backup");
    fs::create_symlink(m_.data(), tmp_ / "data-link");
    fs::create_directories(m_.data() / "mcp");
    // A stray file in the installed skills would stop the collection: every
    // refusal below comes before it.
    fx::write_file(m_.data() / "skill-library/installed/stray.txt", "x");
    const std::pair<fs::path, const char*> rows[] = {
        {tmp_ / "out" / "backup.KAVEX-BACKUP", "备份文件应使用 .kavex-backup 扩展名。"},
        {tmp_ / "out" / "backup.kavex-backup.bak", "备份文件应使用 .kavex-backup 扩展名。"},
        {tmp_ / "out" / ".kavex-backup", "备份文件应使用 .kavex-backup 扩展名。"},
        {tmp_ / "missing" / "backup.kavex-backup", "No such file or directory (os error 2)"},
        {m_.data() / "backup.kavex-backup", "请将备份保存到应用数据目录以外。"},
        {m_.data() / ".." / "data" / "mcp" / ".." / "backup.kavex-backup", "请将备份保存到应用数据目录以外。"},
        {tmp_ / "data-link" / "backup.kavex-backup", "请将备份保存到应用数据目录以外。"},
        {tmp_ / "out" / "folder.kavex-backup", "备份目标必须是普通文件。"},
        {tmp_ / "out" / "link.kavex-backup", "备份目标必须是普通文件。"},
        {tmp_ / "out" / "backup.kavex-backup", "技能目录含不受支持的内容。stray.txt"},
    };
    for (const auto& [target, message] : rows) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(message_of(export_to(target)), message);
    }
    // The password comes first of all.
    EXPECT_EQ(message_of(export_to(tmp_ / "missing" / "backup.txt", "eleven byte")), "备份口令应为 12 至 1024 字节。");
    EXPECT_EQ(message_of(build_backup_bytes(m_.data(), m_.settings, m_.vault(), "eleven byte")),
              "备份口令应为 12 至 1024 字节。");
    EXPECT_FALSE(fs::exists(tmp_ / "out" / "backup.kavex-backup"));
}

TEST_F(BackupExport, AFileHoldsWhatItCountsAndReplacesAnEarlierOne) {
    m_.add_provider("p1");
    m_.add_provider("p2");
    m_.add_gateway("g1", {{"codex", "p1"}});
    for (std::string name : {"a", "b", "c"}) m_.add_mcp("codex", name, R"({"command":"x"})");
    for (std::string id : {"a", "b", "c", "d"}) m_.add_prompt("codex", id, "text " + id);
    for (std::string name : {"s1", "s2", "s3", "s4", "s5"}) m_.add_skill(name, {{"SKILL.md", "# " + name}});
    const fs::path target = tmp_ / "backup.kavex-backup";
    fx::write_file(target, "an earlier backup");
    auto exported = export_to(target);
    ASSERT_TRUE(exported) << message_of(exported);
    EXPECT_EQ(exported->resources, 15u);
    const std::string bytes = fx::read_file(target);
    EXPECT_EQ(exported->sha256, sha256_hex(bytes));
    EXPECT_EQ(exported->path, fs::canonical(target).string());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto archive = decrypt_backup(bytes, fx::kPassword).value();
    EXPECT_EQ(archive.providers.at("p2").key, Machine::key_of("p2"));
    EXPECT_EQ(archive.skills.at("s3").at("SKILL.md"), base64_encode("# s3"));

    // build_backup_bytes gives the same form, only not written.
    auto in_memory = build_backup_bytes(m_.data(), m_.settings, m_.vault(), fx::kPassword).value();
    EXPECT_EQ(decrypt_backup(in_memory, fx::kPassword).value().providers, archive.providers);
}

TEST_F(BackupExport, TheCollectionRefusesWhatItCannotCarryWhole) {
    using Setup = std::function<void()>;
    const std::pair<const char*, std::pair<Setup, const char*>> rows[] = {
        {"a key missing from the vault",
         {[&] {
              m_.add_provider("p1");
              ASSERT_TRUE(vault_delete(m_.vault(), "local-provider-key-p1"));
          },
          "有服务商密钥缺失，请补齐密钥后再备份。"}},
        {"an MCP transaction left unfinished",
         {[&] {
              m_.add_mcp("codex", "a", "{}");
              fx::write_file(m_.data() / "mcp/servers.transaction.json", "{}");
          },
          "存在未完成的客户端配置事务，请先进入对应资源页恢复后再备份。"}},
        {"a library that is not JSON", {[&] { fx::write_file(m_.data() / "prompt-library/prompts.json", "{"); },
                                        "本机资源库格式无效，请先修复。"}},
        {"an MCP server under another key",
         {[&] {
              m_.add_mcp("codex", "a", "{}");
              fx::write_file(m_.data() / "mcp/servers.json",
                             R"({"servers":{"codex:b":{"id":"a","source":"codex","spec":{},"targets":{},"revision":""}}})");
          },
          "备份中的 MCP 标识或配置无效。"}},
        {"a gateway without profiles", {[&] { m_.add_gateway("g", {}); }, "备份统一网关引用无效。"}},
        {"a folder whose name starts with a dot",
         {[&] { m_.add_skill(".hidden", {{"SKILL.md", "#"}}); }, "技能目录含不受支持的内容。.hidden"}},
        {"a folder name with a space", {[&] { m_.add_skill("my skill", {{"SKILL.md", "#"}}); },
                                        "技能目录含不受支持的内容。my skill"}},
        {"a link inside a skill",
         {[&] {
              m_.add_skill("s", {{"SKILL.md", "#"}});
              fs::create_symlink("/etc/hostname", m_.data() / "skill-library/installed/s/host");
          },
          "技能包含符号链接，未创建备份。"}},
        {"a file name another system refuses",
         {[&] { m_.add_skill("s", {{"SKILL.md", "#"}, {"docs/aux.js", ""}}); },
          "技能包含不能跨平台恢复的文件名。s/docs/aux.js"}},
        {"a skill without SKILL.md", {[&] { m_.add_skill("s", {{"README.md", "#"}}); }, "备份技能目录或说明无效。"}},
        {"a folder 17 levels down",
         {[&] {
              m_.add_skill("s", {{"SKILL.md", "#"}});
              fs::path deep = m_.data() / "skill-library/installed/s";
              for (int i = 0; i < 17; ++i) deep /= "d";
              fs::create_directories(deep);
          },
          "技能目录超过 16 层。"}},
        // A library over a backup's limits is told which limit and which skill.
        {"a skill over its size in all",
         {[&] {
              const std::string part(17 * 1024 * 1024, 'p');
              m_.add_skill("models", {{"SKILL.md", "#"}, {"a.bin", part}, {"b.bin", part}});
          },
          "技能“models”合计 34.1 MiB，超过了备份对每个技能的容量限制（32 MiB），未创建备份。"}},
        {"a restore left unfinished", {[&] { fx::write_file(m_.data() / kRestoreJournalFile, ""); },
                                       "有未完成的资源恢复，请重新启动应用处理恢复记录。"}},
    };
    for (const auto& [what, row] : rows) {
        SCOPED_TRACE(what);
        row.first();
        EXPECT_EQ(message_of(collect()), row.second);
        fs::remove_all(m_.data());
        fs::create_directories(m_.data());
        m_.settings = settings::Settings{};
    }

    // 1,001 skills: whichever comes last passes the limit, and is named.
    for (int i = 0; i <= 1000; ++i) m_.add_skill("s" + std::to_string(i), {{"SKILL.md", "#"}});
    const auto many = collect();
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().reason(), "too_large");
    EXPECT_TRUE(std::regex_match(many.error().message(),
                                 std::regex("技能超过了备份的条目限制（1000 个技能）：技能“s[0-9]+”已是第 1001 个，未创建备份。")))
        << many.error().message();
    fs::remove_all(m_.data());
    fs::create_directories(m_.data());

    // 10,001 files over eleven skills: whichever skill comes last passes the limit.
    for (int i = 0; i < 10; ++i) {
        std::map<std::string, std::string> files{{"SKILL.md", "#"}};
        for (int f = 1; f < 1000; ++f) files.emplace("f/" + std::to_string(f), "");
        m_.add_skill("s" + std::to_string(i), files);
    }
    m_.add_skill("last", {{"SKILL.md", "#"}});
    const auto refused = collect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "too_large");
    EXPECT_TRUE(refused.error().message().starts_with("全部技能合计超过了备份的条目限制（10000 个文件）：加入技能“"))
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with("”时已有 10001 个，未创建备份。")) << refused.error().message();
}

TEST_F(BackupExport, AnEmptyMachineGivesEmptyLibrariesAndATimeOfCollection) {
    ManualClock whole(make_utc_time(2026, 12, 15, 16, 20, 5));
    auto archive = collect(whole).value();
    EXPECT_EQ(archive.created_at, "2026-12-15T16:20:05+00:00");
    EXPECT_EQ(json::compact_text(archive.stores.at("mcp/servers.json")), R"({"servers":{}})");
    EXPECT_EQ(json::compact_text(archive.stores.at("prompt-library/prompts.json")), R"({"prompts":{}})");
    EXPECT_EQ(json::compact_text(archive.stores.at("project-library/projects.json")), R"({"projects":{}})");
    EXPECT_TRUE(archive.skills.empty());
    ManualClock fraction(make_utc_time(2026, 12, 15, 16, 20, 5, 120'000'000));
    EXPECT_EQ(collect(fraction).value().created_at, "2026-12-15T16:20:05.120+00:00");

    // A server enabled in three clients is carried as its own client's, not enabled, with its revision.
    fx::write_file(m_.data() / "mcp/servers.json",
                   R"({"servers":{"codex:a":{"id":"a","source":"codex","spec":{"b":1,"a":2},)"
                   R"("targets":{"codex":true,"claude":true,"gemini":true},"revision":"old"}}})");
    auto server = collect().value().stores.at("mcp/servers.json");
    EXPECT_EQ(json::compact_text(*json::pointer(server, "/servers/codex:a/targets")), R"({"codex":false})");
    EXPECT_EQ(json::pointer(server, "/servers/codex:a/revision")->as_str(), sha256_hex(R"({"a":2,"b":1})"));
}

TEST_F(BackupExport, NothingToBackUpIsRefusedRatherThanSavedAsAnEmptyBackup) {
    const fs::path target = tmp_ / "empty.kavex-backup";
    EXPECT_EQ(message_of(export_to(target)), kNothingToBackUp);
    // The window's headline follows the reason; the code stays CONFIG_AMBIGUOUS.
    EXPECT_EQ(export_to(target).error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(export_to(target).error().reason(), "nothing_to_back_up");
    EXPECT_EQ(message_of(build_backup_bytes(m_.data(), m_.settings, m_.vault(), fx::kPassword)), kNothingToBackUp);
    EXPECT_FALSE(fs::exists(target));
    // Libraries that exist but hold nothing are nothing too; one prompt is something.
    m_.add_prompt("codex", "a", "text");
    ASSERT_TRUE(export_to(target)) << message_of(export_to(target));
    EXPECT_EQ(export_to(target)->resources, 1u);
}

// A remote skill is taken into the library only when its backup could carry
// it: one with a file name that a restore could not create elsewhere is
// refused at its preview and its install, and the library backs up as before.
TEST_F(BackupExport, ARemoteSkillWithANameNoRestoreCouldCreateStaysOutAndTheLibraryStillBacksUp) {
    using kavex::fakes::ArchiveItem;
    kavex::test::TempDir unpacked;
    kavex::test::ScopedEnv tmpdir("TMPDIR", unpacked.path().string());
    const resources::SkillLibrary library =
        resources::skill_library_at(m_.data() / "skill-library", tmp_ / "home/.codex", tmp_ / "home/.claude",
                                    tmp_ / "home/.gemini", tmp_ / "home/.config/opencode");
    const std::string commit(40, 'c');
    const auto repository = [](std::string extra, std::string folder = "deploy") {
        return kavex::fakes::build_tar_gz({ArchiveItem::dir("skills-c/"),
                                           ArchiveItem::file("skills-c/" + folder + "/SKILL.md", "---\nname: x\n---\n"),
                                           ArchiveItem::file("skills-c/" + folder + "/" + extra, "x")});
    };
    const resources::RemoteSource source{"acme/skills", "", "deploy"};
    const std::string good = repository("notes.md");
    const auto preview = resources::preview_remote_archive(source, commit, good).value();
    ASSERT_TRUE(resources::install_remote_archive(library, source, commit, preview.revision, good));

    const std::string bad = repository("notes\x1b[31m.md");
    const std::string refusal = "远程技能包含不能跨平台恢复的文件名，未安装：\"notes\\u001b[31m.md\"";
    EXPECT_EQ(message_of(resources::preview_remote_archive({"acme/other", "", "deploy"}, commit, bad)), refusal);
    EXPECT_EQ(message_of(resources::install_remote_archive(library, {"acme/other", "", "tools"}, commit,
                                                           preview.revision, repository("a\x01", "tools"))),
              "远程技能包含不能跨平台恢复的文件名，未安装：\"a\\u0001\"");
    EXPECT_TRUE(kavex::test::names_in(unpacked.path()).empty()) << "a refused skill leaves nothing";

    auto exported = export_to(tmp_ / "skills.kavex-backup");
    ASSERT_TRUE(exported) << message_of(exported);
    const auto archive = decrypt_backup(fx::read_file(tmp_ / "skills.kavex-backup"), fx::kPassword).value();
    ASSERT_EQ(archive.skills.size(), 1u);
    EXPECT_EQ(archive.skills.begin()->second.count("notes.md"), 1u);
}
