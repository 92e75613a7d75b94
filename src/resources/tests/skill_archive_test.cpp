// Repository archives written at test start by libarchive (tar.gz, with the
// PAX global header GitHub writes, GNU long names, and a zip), read by the
// skill archive reader: the location of a directory skill, the unpacking of a
// skill folder with its limits, and the refusal of unsafe paths, links and
// special entries with nothing left in the temporary folder.

#include "resources/skill_archive.hpp"

#include <gtest/gtest.h>

#include "fakes/skill_sites.hpp"
#include "resource_fixture.hpp"
#include "resources/skill_tree.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;
using kavex::fakes::ArchiveItem;

namespace {

constexpr std::string_view kTop = "skills-0123456789abcdef0123456789abcdef01234567";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

ArchiveItem in_top(ArchiveItem item) {
    item.path = std::string(kTop) + "/" + item.path;
    return item;
}

// A repository archive as GitHub serves it: global header, top folder, the tree.
std::string repository(std::vector<ArchiveItem> tree, kavex::fakes::TarFlavor flavor = kavex::fakes::TarFlavor::Pax) {
    std::vector<ArchiveItem> items{ArchiveItem::dir(std::string(kTop) + "/")};
    for (auto& item : tree) items.push_back(in_top(std::move(item)));
    return kavex::fakes::build_tar_gz(items, flavor, kCommit);
}

ArchiveItem file(std::string path, std::string data = "x") { return ArchiveItem::file(std::move(path), std::move(data)); }
ArchiveItem special(ArchiveItem::Kind kind, std::string path, std::string link = {}) {
    ArchiveItem item;
    item.kind = kind;
    item.path = std::move(path);
    item.link = std::move(link);
    return item;
}

RemoteSource at(std::string path) { return RemoteSource{"acme/skills", "", std::move(path)}; }

class SkillArchive : public ::testing::Test {
protected:
    // What one extraction gives: "ok" and the files below the skill, or the failure's text.
    // The folder stays until the next extraction or release().
    std::string extract(std::string_view archive, const RemoteSource& source) {
        release();
        auto extracted = extract_remote_skill_archive(archive, source);
        if (!extracted) {
            EXPECT_TRUE(kavex::test::names_in(tmp_.path()).empty()) << "a failed extraction left its folder";
            return extracted.error().message();
        }
        root_ = extracted->root;
        files_.clear();
        const SkillTreeDigest digest = digest_skill_tree(extracted->root).value();
        for (const auto& f : digest.files) files_.push_back(f.string());
        kept_.emplace(std::move(*extracted));
        return "ok";
    }
    void release() { kept_.reset(); }
    std::string locate(std::string_view archive, std::string_view id) {
        auto found = locate_skill_in_archive(archive, id);
        return found ? "found:" + *found : found.error().message();
    }

    kavex::test::TempDir tmp_;
    kavex::test::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
    fs::path root_;
    std::vector<std::string> files_;
    std::optional<ExtractedSkill> kept_;
};

}  // namespace

TEST_F(SkillArchive, UnpacksTheSourcesFolder) {
    const std::string archive =
        repository({file("README.md"), file("skills/deploy/SKILL.md", "---\nname: deploy\n---\n"),
                    file("skills/deploy/scripts/ship.sh", "echo"), file("skills/deploy/.git/config"),
                    file("skills/deploy/a/.git/x"), ArchiveItem::symlink("docs/link", "../README.md"),
                    ArchiveItem::dir("skills/deploy/empty/")});
    EXPECT_EQ(extract(archive, at("/skills/deploy/")), "ok");
    EXPECT_EQ(files_, (std::vector<std::string>{"SKILL.md", "scripts/ship.sh"}));
    EXPECT_EQ(root_.filename(), "deploy");
    EXPECT_EQ(root_.parent_path().parent_path(), fs::canonical(tmp_.path()));
    EXPECT_TRUE(fs::is_directory(root_ / "empty"));
    EXPECT_FALSE(kavex::test::mode_of(root_ / "scripts" / "ship.sh") & 0111) << "downloaded files are not executable";
    release();
    // The temporary folder goes with the value.
    EXPECT_TRUE(kavex::test::names_in(tmp_.path()).empty());

    // The whole repository, named after it, when the source names no folder.
    EXPECT_EQ(extract(repository({file("SKILL.md"), file("docs/a.md")}), at("")), "ok");
    EXPECT_EQ(root_.filename(), "skills");
    EXPECT_EQ(extract(repository({file("SKILL.md")}), RemoteSource{"acme/.hidden", "", ""}), "技能目录名无效。");
    // A folder no entry lies in gives a skill without SKILL.md.
    EXPECT_EQ(extract(archive, at("skills/none")), "所选目录缺少 SKILL.md。");
    EXPECT_EQ(extract(archive, at("skills/../x")), "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。");

    // Long paths: a GNU long-name record and a PAX path.
    const std::string deep = "skills/long/" + std::string(120, 'd') + "/file.txt";
    for (auto flavor : {kavex::fakes::TarFlavor::Gnu, kavex::fakes::TarFlavor::Pax}) {
        EXPECT_EQ(extract(repository({file("skills/long/SKILL.md"), file(deep)}, flavor), at("skills/long")), "ok");
        EXPECT_EQ(files_.back(), std::string(120, 'd') + "/file.txt");
    }
}

TEST_F(SkillArchive, RefusesWhatMustNotBeUnpacked) {
    using K = ArchiveItem::Kind;
    ArchiveItem contiguous = file("skills/s/blob");
    contiguous.type_flag = '7';
    struct Case {
        std::string name;
        std::vector<ArchiveItem> tree;
        std::string extraction;  // with the source folder skills/s
    };
    const Case cases[] = {
        {"symlink inside",
         {file("skills/s/SKILL.md"), ArchiveItem::symlink("skills/s/l", "SKILL.md")},
         "远程技能包含链接或特殊文件，未安装。"},
        {"hard link inside",
         {file("skills/s/SKILL.md"), special(K::Hardlink, "skills/s/h", std::string(kTop) + "/skills/s/SKILL.md")},
         "远程技能包含链接或特殊文件，未安装。"},
        {"FIFO inside",
         {file("skills/s/SKILL.md"), special(K::Fifo, "skills/s/f")},
         "远程技能包含链接或特殊文件，未安装。"},
        {"device inside",
         {file("skills/s/SKILL.md"), special(K::CharDevice, "skills/s/d")},
         "远程技能包含链接或特殊文件，未安装。"},
        {"contiguous file", {file("skills/s/SKILL.md"), contiguous}, "远程技能包含链接或特殊文件，未安装。"},
        {"links elsewhere",
         {file("skills/s/SKILL.md"), special(K::Fifo, "other/f"), ArchiveItem::symlink("other/l", "/etc")},
         "ok"},
        {"same file twice",
         {file("skills/s/SKILL.md"), file("skills/s/SKILL.md")},
         "远程技能归档中有重复的文件 \"SKILL.md\"，未安装。请检查仓库内容后重试。"},
        // What a backup could not carry is not taken in (the backup's own rule).
        {"a control character in a name",
         {file("skills/s/SKILL.md"), file("skills/s/notes\a.md")},
         "远程技能包含不能跨平台恢复的文件名，未安装：\"notes\\u0007.md\""},
        {"a device name",
         {file("skills/s/SKILL.md"), file("skills/s/docs/CON.md")},
         "远程技能包含不能跨平台恢复的文件名，未安装：\"docs/CON.md\""},
        {"a folder with a tab, even empty",
         {file("skills/s/SKILL.md"), ArchiveItem::dir("skills/s/a\tb/")},
         "远程技能包含不能跨平台恢复的文件名，未安装：\"a\\tb\""},
        {"a name that is not UTF-8",
         {file("skills/s/SKILL.md"), file("skills/s/\xff.md")},
         "技能归档已损坏或不完整，未安装。请稍后重新下载。（an archive entry's path is not UTF-8）"},
        {"a name ending in a dot",
         {file("skills/s/SKILL.md"), file("skills/s/v1.")},
         "远程技能包含不能跨平台恢复的文件名，未安装：\"v1.\""},
        {"names every system takes",
         {file("skills/s/SKILL.md"), file("skills/s/说明 1.md"), file("skills/s/CONSOLE.md")},
         "ok"},
        {"an odd name outside the skill", {file("skills/s/SKILL.md"), file("other/x\ay")}, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(repository(c.tree), at("skills/s")), c.extraction);
    }

    // Unsafe paths fail both readings wherever the entry lies.
    for (const std::string path : {"../evil", "/etc/x", "C:/x", "./x", "a/../../x", "..\\x", "\\x"}) {
        SCOPED_TRACE(path);
        const std::string archive = kavex::fakes::build_tar_gz({ArchiveItem::dir(std::string(kTop) + "/"),
                                                                file(std::string(kTop) + "/skills/s/SKILL.md"), file(path)});
        EXPECT_EQ(extract(archive, at("skills/s")), "远程归档包含不安全路径。");
        EXPECT_EQ(locate(archive, "s"), "技能归档包含不安全路径。");
    }
    // Data that is no gzip tar, or one cut short, is a damaged download (to
    // be fetched again, not a failed disk), with nothing left behind.
    for (const std::string& bad : {kavex::fakes::build_zip({file("skills/s/SKILL.md")}), std::string("not an archive"),
                                   repository({file("skills/s/SKILL.md", std::string(5000, 'x'))}).substr(0, 200)}) {
        auto extracted = extract_remote_skill_archive(bad, at("skills/s"));
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().reason(), "download_damaged") << extracted.error().message();
        EXPECT_TRUE(extracted.error().message().starts_with("技能归档已损坏或不完整，未安装。请稍后重新下载。（"));
        EXPECT_TRUE(kavex::test::names_in(tmp_.path()).empty());
        EXPECT_EQ(locate_skill_in_archive(bad, "s").error().reason(), "download_damaged");
    }
}

TEST_F(SkillArchive, LimitsOfAnArchiveAndOfTheSkillInIt) {
    // The skill: 1000 files of 32 MiB in all are unpacked; a 1001st file, or
    // one more byte (a size the header declares), is refused before it is written.
    std::vector<ArchiveItem> skill{file("s/SKILL.md", ""), file("s/big", std::string(kSkillMaxBytes, 'b'))};
    while (skill.size() < kSkillMaxFiles) skill.push_back(file("s/f" + std::to_string(skill.size()), ""));
    EXPECT_EQ(extract(repository(skill), at("s")), "ok");
    EXPECT_EQ(files_.size(), 1000u);
    release();
    skill[1].data.clear();
    skill.push_back(file("s/one-more", ""));
    EXPECT_EQ(extract(repository(skill), at("s")), "远程技能超过 32 MiB 或 1000 个文件。");
    ArchiveItem byte_more = file("s/big", "");
    byte_more.header_size = kSkillMaxBytes + 1;
    EXPECT_EQ(extract(repository({file("s/SKILL.md"), byte_more}), at("s")), "远程技能超过 32 MiB 或 1000 个文件。");

    // Entries: the global header and the top folder count; 50,000 are read,
    // the 50,001st (one more empty file in front) is refused.
    const std::string head = kavex::fakes::build_tar({ArchiveItem::dir(std::string(kTop) + "/"), in_top(file("s/SKILL.md", ""))},
                                                     kavex::fakes::TarFlavor::Pax, kCommit);
    const std::string body = kavex::fakes::tar_of_empty_files(std::string(kTop) + "/other", kArchiveMaxEntries - 3);
    const std::string fifty_thousand = kavex::fakes::gzip_bytes(body + head);
    EXPECT_EQ(extract(fifty_thousand, at("s")), "ok");
    const std::string one_more = kavex::fakes::gzip_bytes(kavex::fakes::tar_of_empty_files("first", 1) + body + head);
    EXPECT_EQ(extract(one_more, at("s")), "远程仓库文件数量超出限制。");
    EXPECT_EQ(locate(one_more, "s"), "技能仓库超过扫描限制。");

    // Sizes as the headers declare them, checked before any data is read.
    ArchiveItem huge = file("other/huge", "");
    huge.header_size = kArchiveMaxBytes;
    const std::string too_big = repository({file("s/SKILL.md"), file("other/one", "1"), huge});
    EXPECT_EQ(extract(too_big, at("s")), "远程仓库解压大小超出限制。");
    EXPECT_EQ(locate(too_big, "s"), "技能仓库超过扫描限制。");
}

TEST_F(SkillArchive, LocatesADirectorySkill) {
    const std::string fm = "---\nname: 'demo'\n---\n";
    struct Case {
        std::string name;
        std::vector<ArchiveItem> tree;
        std::string outcome;
    };
    const Case cases[] = {
        {"by folder name", {file("a/demo/SKILL.md"), file("b/x/SKILL.md", fm)}, "found:a/demo"},
        {"two folders of the name", {file("a/demo/SKILL.md"), file("b/demo/SKILL.md")},
         "仓库有多个同名技能，请使用 GitHub 入口选择准确子目录。"},
        {"by front matter", {file("tools/x/SKILL.md", fm), file("tools/y/SKILL.md")}, "found:tools/x"},
        {"at the repository root", {file("SKILL.md", fm)}, "found:"},
        {"not at the first column", {file("x/SKILL.md", "---\n name: demo\n---\n")},
         "目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。"},
        {"capital key", {file("x/SKILL.md", "---\nName: demo\n---\n")},
         "目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。"},
        {"after the front matter", {file("x/SKILL.md", "---\n---\nname: demo\n")},
         "目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。"},
        {"too large to read", {file("x/SKILL.md", fm + std::string(kLocateManifestMax, ' '))},
         "目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。"},
        {"under .git", {file(".git/demo/SKILL.md"), file("x/.git/SKILL.md", fm)},
         "目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。"},
        {"front matter matches twice", {file("x/SKILL.md", fm), file("y/SKILL.md", "---\r\nname: \"demo\"\r\n")},
         "仓库有多个同名技能，请使用 GitHub 入口选择准确子目录。"},
    };
    for (const Case& c : cases) EXPECT_EQ(locate(repository(c.tree), "demo"), c.outcome) << c.name;
    EXPECT_EQ(locate(repository({}), ".demo"), "技能目录标识无效。");
    EXPECT_EQ(locate(repository({}), "a/b"), "技能目录标识无效。");
}

TEST(SkillArchivePaths, PiecesOfAnEntryPath) {
    using Pieces = std::optional<std::vector<std::string>>;
    const std::pair<std::string, Pieces> cases[] = {
        {"top/a/b", std::vector<std::string>{"top", "a", "b"}},
        {"top//a/./b/", std::vector<std::string>{"top", "a", "b"}},
        {"top\\a\\b", std::vector<std::string>{"top", "a", "b"}},
        {"top/.hidden", std::vector<std::string>{"top", ".hidden"}},
        {"a:b/c", std::nullopt},
        {"x/a:b", std::vector<std::string>{"x", "a:b"}},
        {"/top", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"c:", std::nullopt},
        {"./top", std::nullopt},
        {"top/..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, pieces] : cases) EXPECT_EQ(archive_path_pieces(path), pieces) << path;
}
