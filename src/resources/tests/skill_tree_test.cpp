// The skill folder routines on real folders: the digest and its limits, the
// front matter, the listings, the verified copy, and the snapshot a backup
// takes with its portable-name rule.

#include "resources/skill_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "resource_fixture.hpp"
#include "resources/skill_snapshot.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

using Files = std::map<std::string, std::string>;

// Only the skill's own folder is made here, so write_file has to create the parents of a key such
// as a/b. Files is a map, so files are written in plain text order, a-b/x before a/b, and a digest
// cannot owe its order to creation.
void make_skill(const fs::path& folder, const Files& files) {
    fs::create_directories(folder);
    for (const auto& [path, content] : files) write_file(folder / path, content);
}

// EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a function
// that gives back a string. A failed digest is recorded with its message and the test goes on.
std::string digest_of(const fs::path& folder) {
    auto d = digest_skill_tree(folder);
    EXPECT_TRUE(d) << d.error().message();
    return d ? d->digest : "";
}

// The digest as the skill library defines it, computed here independently.
std::string expected_digest(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string stream;
    // Eight bytes, lowest first, whatever the machine's own byte order: 258 becomes 02 01 and six
    // zero bytes.
    auto le64 = [&](std::uint64_t n) {
        for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>(n >> (8 * i)));
    };
    // Nothing is sorted here, so the caller's order is part of the expected value. SKILL.md
    // holding "# s" adds 8 + 8 + 8 + 3 = 27 bytes.
    for (const auto& [path, content] : files) {
        // The lengths keep neighbours apart. Without them path "ab" with content "c" and path "a"
        // with content "bc" would give the same stream.
        le64(path.size());
        stream += path;
        le64(content.size());
        stream += content;
    }
    return sha256_hex(stream);
}

// Turns a status into text, so that a failed comparison prints the refusal instead of just false.
std::string message_or_ok(const Status& s) { return s ? "ok" : s.error().message(); }

}  // namespace

TEST(SkillTree, DigestCoversNamesAndContentInComponentOrder) {
    kavex::test::TempDir dir;
    make_skill(dir / "a", {{"SKILL.md", "# s"}, {"a/b", "1"}, {"a-b/x", "2"}});
    // File b in folder a sorts before x in a-b, although "a-b/x" < "a/b" as whole texts.
    EXPECT_EQ(digest_of(dir / "a"), expected_digest({{"SKILL.md", "# s"}, {"a/b", "1"}, {"a-b/x", "2"}}));
    auto listed = digest_skill_tree(dir / "a");
    ASSERT_TRUE(listed);
    // The paths come back relative to the skill folder and in the order they were hashed.
    EXPECT_EQ(listed->files, (std::vector<fs::path>{"SKILL.md", "a/b", "a-b/x"}));

    // A copy elsewhere digests the same; an empty folder changes nothing; a
    // rename or an empty file does.
    make_skill(dir / "elsewhere" / "b", {{"SKILL.md", "# s"}, {"a/b", "1"}, {"a-b/x", "2"}});
    fs::create_directories(dir / "elsewhere" / "b" / "empty" / "deeper");
    EXPECT_EQ(digest_of(dir / "elsewhere" / "b"), digest_of(dir / "a"));
    // Even an empty file counts, since its path and two lengths enter the stream: 8 + 3 + 8 = 19
    // bytes for "new".
    write_file(dir / "elsewhere" / "b" / "new", "");
    EXPECT_NE(digest_of(dir / "elsewhere" / "b"), digest_of(dir / "a"));
    fs::rename(dir / "a" / "a" / "b", dir / "a" / "a" / "c");
    EXPECT_EQ(digest_of(dir / "a"), expected_digest({{"SKILL.md", "# s"}, {"a/c", "1"}, {"a-b/x", "2"}}));

    // The manifest is matched by exact case and only at the top of the folder, so neither a
    // lower-case name nor one in a subfolder will do.
    const std::pair<Files, std::string> refused[] = {
        {{{"skill.md", "x"}}, "所选目录缺少 SKILL.md。"},
        {{{"sub/SKILL.md", "x"}}, "所选目录缺少 SKILL.md。"},
    };
    for (const auto& [files, message] : refused) {
        kavex::test::TempDir d;
        make_skill(d / "s", files);
        expect_refusal(digest_skill_tree(d / "s"), message);
    }
    // The target is a folder that digests well, so the refusal can only come from the link itself.
    fs::create_symlink(dir / "a", dir / "link");
    expect_refusal(digest_skill_tree(dir / "link"), "技能目录必须是普通目录，不能是符号链接。");
    // A folder that is not there is an IO error, with a code callers can tell apart from a
    // refusal.
    EXPECT_EQ(digest_skill_tree(dir / "missing").error().code(), ErrorCode::IO);
}

TEST(SkillTree, LimitsOfATree) {
    struct Case {
        std::string name;
        std::size_t files;
        std::uint64_t last_size;  // the last file's size; the others are empty
        int depth;                // of an extra empty folder
        std::string outcome;
    };
    // Each limit is tried at its last accepted value and one step past it. The file counts include
    // SKILL.md, and the depth counts folders below the skill folder.
    const Case cases[] = {
        {"1000 files", 1000, 0, 0, "ok"},
        {"1001 files", 1001, 0, 0, "技能超过 32 MiB 或 1000 个文件。"},
        {"32 MiB", 2, kSkillMaxBytes, 0, "ok"},
        {"32 MiB and a byte", 2, kSkillMaxBytes + 1, 0, "技能超过 32 MiB 或 1000 个文件。"},
        {"16 levels", 1, 0, 16, "ok"},
        {"17 levels, empty", 1, 0, 17, "技能子目录超过 16 层。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavex::test::TempDir dir;
        const fs::path skill = dir / "s";
        make_skill(skill, {{"SKILL.md", ""}});
        // SKILL.md and "last" are made separately, so this loop fills in the other files - 2. For
        // 1000 files it writes f/1 to f/998.
        for (std::size_t i = 1; i + 1 < c.files; ++i) write_file(skill / "f" / std::to_string(i), "");
        // With a count of 1 the manifest is the only file and last_size is unused. Otherwise
        // SKILL.md and the numbered files are empty, so last_size is the total size of the tree.
        if (c.files > 1) {
            // Sparse: the size is what the walk counts, and nothing is written.
            write_file(skill / "last", "");
            fs::resize_file(skill / "last", c.last_size);
        }
        // A depth of 0 leaves this at the skill folder, which exists already, and creating it
        // again does nothing.
        fs::path deep = skill;
        for (int i = 0; i < c.depth; ++i) deep /= "d";
        fs::create_directories(deep);
        auto digest = digest_skill_tree(skill);
        EXPECT_EQ(digest ? "ok" : digest.error().message(), c.outcome);
    }
    kavex::test::TempDir dir;
    make_skill(dir / "s", {{"SKILL.md", ""}});
    fs::create_directories(dir / "s" / "sub");
    // The link sits one folder down, which shows that entries are checked during the walk and not
    // just at the top.
    fs::create_symlink("/etc/passwd", dir / "s" / "sub" / "p");
    expect_refusal(digest_skill_tree(dir / "s"), "技能中存在符号链接，未导入或修改。");
}

TEST(SkillTree, FrontMatter) {
    struct Case {
        std::string text;
        // Where the expected name is "folder", the text gave no usable name and the fallback
        // passed to the parser was taken.
        std::string name, description;
    };
    // A folded block (>) joins its lines with a space and a literal one (|) keeps the line breaks.
    // The keys are exact: Name, an indented name and a name with a space before its colon are
    // passed over. Of repeated keys the last wins, even when it is empty, and the closing fence
    // ends the search, so name: c is not seen. A missing closing fence is accepted. Long values
    // are cut, the name at 160 and the description at 600.
    const Case cases[] = {
        {"---\nname: 'Deploy'\ndescription: >\n  Ships the build\n  to staging\n---\nbody", "Deploy",
         "Ships the build to staging"},
        {"---\nname: 'Deploy'\ndescription: |\n  Ships the build\n  to staging\n---\nbody", "Deploy",
         "Ships the build\nto staging"},
        {"---\r\nname: \"\"'x'\"\r\ndescription: d\r\n---\r\n", "x", "d"},
        {"# no front matter\nname: x", "folder", ""},
        {"---\nname:\ndescription: kept\n", "folder", "kept"},
        {"---\nName: X\nname : Y\n  name: Z\ndescription x\n---", "folder", ""},
        {"---\nname: a\nname: b\ndescription: one\ndescription:\n---\nname: c", "b", ""},
        {"  ---  \nname: " + std::string(200, 'n') + "\ndescription: " + std::string(700, 'd'), std::string(160, 'n'),
         std::string(600, 'd')},
        {"---\ndescription: |-\n\n  x\n---\n", "folder", "\nx"},
        {"", "folder", ""},
    };
    for (const Case& c : cases) {
        // Only the name has a fallback. A description that is missing stays empty.
        const SkillFrontMatter front = parse_skill_front_matter(c.text, "folder");
        EXPECT_EQ(front.name, c.name) << c.text;
        EXPECT_EQ(front.description, c.description) << c.text;
    }

    kavex::test::TempDir dir;
    // The limit is inclusive: a manifest of exactly kSkillManifestMax bytes is read, and one more
    // byte is refused.
    make_skill(dir / "s", {{"SKILL.md", std::string(kSkillManifestMax, 'x')}});
    EXPECT_TRUE(read_skill_manifest(dir / "s"));
    write_file(dir / "s" / "SKILL.md", std::string(kSkillManifestMax + 1, 'x'));
    expect_refusal(read_skill_manifest(dir / "s"), "SKILL.md 不是可读取的普通文本文件或超过 512 KiB。");
    // Text the program cannot carry is said as such, with the file's place.
    write_file(dir / "s" / "SKILL.md", "\xff\xfe");
    // The bytes ff and fe occur nowhere in valid UTF-8, and two bytes are far below the size
    // limit, so the encoding alone decides. This refusal carries its own reason,
    // content_unsupported.
    expect_refusal(read_skill_manifest(dir / "s"),
                   utf8_lossy((dir / "s" / "SKILL.md").native()) + " 不是 UTF-8 文本，未做修改。请把它另存为 UTF-8 编码后重试。",
                   RefusalReason::content_unsupported);
    // The file has to go first, because a directory cannot be created over a regular file. A
    // folder named SKILL.md then gets the same message as an oversized manifest.
    fs::remove(dir / "s" / "SKILL.md");
    fs::create_directories(dir / "s" / "SKILL.md");
    expect_refusal(read_skill_front_matter(dir / "s"), "SKILL.md 不是可读取的普通文本文件或超过 512 KiB。");
}

TEST(SkillTree, ListingsAndLinkedPaths) {
    kavex::test::TempDir dir;
    const fs::path installed = dir / "installed";
    // The folder does not exist yet, and that gives an empty list rather than an error.
    EXPECT_TRUE(list_library_skill_dirs(installed)->empty());
    // A hidden name, a name with a space and one of 101 characters are left out of the library
    // listing, while 100 characters still pass. The plain file and the link made next are left out
    // too.
    for (const std::string& name : std::vector<std::string>{"b", "a", ".cache", "my skill", std::string(101, 'x'), std::string(100, 'x')})
        fs::create_directories(installed / name);
    write_file(installed / "file", "");
    fs::create_symlink(installed / "a", installed / "linked");
    auto listed = list_library_skill_dirs(installed);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<fs::path>{installed / "a", installed / "b", installed / std::string(100, 'x')}));

    // A client's skills folder may be reached through a link, and so may its entries.
    fs::create_directories(dir / "real");
    fs::create_symlink(installed, dir / "real" / "skills");
    auto client = list_client_skill_dirs(dir / "real" / "skills");
    ASSERT_TRUE(client);
    // Four entries: the three the library listing gave, and "linked", which counts here because it
    // leads to a folder.
    EXPECT_EQ(client->size(), 4u);
    // The paths are those of the real folder, not of the link it was reached through.
    EXPECT_EQ(client->front(), installed / "a");
    EXPECT_TRUE(list_client_skill_dirs(dir / "nothing")->empty());
    // The same link that is accepted for a client is refused for the library.
    expect_refusal(list_library_skill_dirs(dir / "real" / "skills"), "技能路径包含符号链接，请在真实目录中操作。");
    // The last component does not exist, yet the link further up the path is still found.
    expect_refusal(reject_linked_path(dir / "real" / "skills" / "a" / "not-yet"),
                   "技能路径包含符号链接，请在真实目录中操作。");
    // Missing components alone are no reason to refuse, so a target can be checked before it is
    // created.
    EXPECT_TRUE(reject_linked_path(dir / "real" / "not" / "yet"));
    // The part that exists is resolved and the missing x/y is added unchanged. The expected value
    // is built the same way, since fs::canonical fails on a path that does not exist.
    EXPECT_EQ(resolve_through_existing(dir / "real" / "skills" / "a" / "x" / "y"),
              fs::canonical(installed / "a") / "x" / "y");

    // This folder holds several entries, so no single skill name can be taken from it. The backup
    // made next holds one folder, whose name is the answer.
    expect_refusal(backup_skill_name(dir / "installed"), "技能备份不完整，请保留备份目录检查。");
    fs::create_directories(dir / "backup" / "one");
    EXPECT_EQ(backup_skill_name(dir / "backup").value(), "one");

    write_file(dir / "receipt.json", R"({"revision":"r","other":1})");
    // Members other than revision are ignored.
    EXPECT_EQ(read_skill_receipt(dir / "receipt.json").value()->revision, "r");
    // A missing receipt is a success that holds no value, and so differs from a damaged one.
    EXPECT_FALSE(read_skill_receipt(dir / "none.json").value());
    // A revision that is a number instead of text makes the record damaged.
    write_file(dir / "receipt.json", R"({"revision":1})");
    expect_refusal(read_skill_receipt(dir / "receipt.json"), "技能归属记录损坏，请保留原目录并检查记录。");
}

TEST(SkillTree, VerifiedCopy) {
    kavex::test::TempDir dir;
    make_skill(dir / "src", {{"SKILL.md", "# s"}, {"scripts/run.sh", "echo"}});
    // The digest covers paths and contents but not modes, so the execute bit needs its own check
    // after the copy.
    fs::permissions(dir / "src" / "scripts" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    const std::string revision = digest_of(dir / "src");

    // The given revision is not the digest of the source, so nothing may be installed. The next
    // call uses the same target and succeeds, which shows that this one left nothing in its way.
    expect_refusal(copy_skill_tree(dir / "src", std::string(64, '0'), dir / "lib" / "installed" / "s"),
                   "技能源目录已变化，请刷新后重试。");
    // Neither lib nor installed exists at this point, so the copy has to create the parents of its
    // target.
    ASSERT_TRUE(copy_skill_tree(dir / "src", revision, dir / "lib" / "installed" / "s"));
    EXPECT_EQ(digest_of(dir / "lib" / "installed" / "s"), revision);
    EXPECT_TRUE(kavex::test::mode_of(dir / "lib" / "installed" / "s" / "scripts" / "run.sh") & 0100);
    // The copy was made beside the folder, outside installed/, and nothing of it stays.
    EXPECT_EQ(kavex::test::names_in(dir / "lib" / "installed"), std::vector<std::string>{"s"});
    EXPECT_FALSE(fs::exists(dir / "lib" / ".kavex-skill-staging"));

    // A file that is only in the target would be lost if the copy replaced or merged the folder.
    write_file(dir / "lib" / "installed" / "s" / "mine", "keep");
    expect_refusal(copy_skill_tree(dir / "src", revision, dir / "lib" / "installed" / "s"),
                   "技能目标已存在或无法创建，未覆盖原目录。");
    EXPECT_EQ(read_file(dir / "lib" / "installed" / "s" / "mine"), "keep");
    expect_refusal(copy_skill_tree(dir / "src", revision, "/"), "技能目标无效。");
}

TEST(SkillTree, BackupFolderNames) {
    const SystemTime t = make_utc_time(2026, 3, 5, 7, 8, 9, 123400);
    // Fourteen digits of UTC date and time, then the fraction as nine digits of nanoseconds:
    // 123400 is padded to 000123400. The fixed width makes the names sort by time.
    EXPECT_EQ(uninstall_backup_id(t, "deploy"), "20260305070809000123400-deploy");
    // The first 12 characters of the revision, then the clock's tick count since the epoch.
    EXPECT_EQ(update_backup_id(std::string(64, 'a'), t), "aaaaaaaaaaaa-" + std::to_string(t.time_since_epoch().count()));
    EXPECT_EQ(disable_tag("id", t), sha256_hex("id:" + std::to_string(t.time_since_epoch().count())));
}

TEST(SkillSnapshot, PortableRelativePaths) {
    // Device names that Windows reserves are refused in any case and with any extension, but only
    // as the whole stem: lpt9.txt fails, while CONSOLE.md, com10 and x.con pass. A component may
    // not end in a dot or a space, be empty, or be . or .., and control characters are refused,
    // U+0085 among them.
    const std::pair<std::string, bool> cases[] = {
        {"docs/CON.md", false},  {"a/aux", false},        {"lpt9.txt", false},       {"Nul", false},
        {"CONSOLE.md", true},    {"com10", true},         {"x.con", true},           {"com0", true},
        {"a.", false},           {"a ", false},           {"a/./b", false},          {"a/../b", false},
        {"a/b.c/d", true},       {"a//b", false},         {"/a", false},             {"a/", false},
        {"技能/说明.md", true},  {"a\tb", false},         {"a\xc2\x85" "b", false},  {"a:b", false},
        {"a\\b", false},         {"a?", false},           {"", false},
        {std::string(200, 'x'), true}, {std::string(201, 'x'), false},
        {std::string(999, 'x') + "y", false},
    };
    // One component may have 200 of these characters. The last row is 1000 long, which a whole
    // path may be, but it is a single component and fails for that.
    for (const auto& [text, portable] : cases) EXPECT_EQ(is_portable_relative_path(text), portable) << text;
    // Seventeen components are 16 folders and a file, which agrees with the 16 levels the snapshot
    // walk allows.
    std::string seventeen = "a", eighteen;
    for (int i = 1; i < 17; ++i) seventeen += "/a";
    eighteen = seventeen + "/a";
    EXPECT_TRUE(is_portable_relative_path(seventeen));
    EXPECT_FALSE(is_portable_relative_path(eighteen));
    const std::string c200(200, 'x');
    // Four components of 200, four slashes and 196 more make 1000. One more x leaves the last
    // component at 197, so only the total length can refuse it.
    const std::string thousand = c200 + "/" + c200 + "/" + c200 + "/" + c200 + "/" + std::string(196, 'x');
    EXPECT_EQ(thousand.size(), 1000u);
    EXPECT_TRUE(is_portable_relative_path(thousand));
    EXPECT_FALSE(is_portable_relative_path(thousand + "x"));
    // A skill's folder name follows the rules for one component: a dot inside is fine, a device
    // name or a final dot is not.
    EXPECT_TRUE(is_valid_skill_dir_name("deploy.v2"));
    EXPECT_FALSE(is_valid_skill_dir_name("aux"));
    EXPECT_FALSE(is_valid_skill_dir_name("x."));
}

TEST(SkillSnapshot, WalkOfASkillFolder) {
    kavex::test::TempDir dir;
    const fs::path skill = dir / "demo";
    make_skill(skill, {{"SKILL.md", "# d"}, {"scripts/run.py", "print(1)\n"}});
    SkillFileMap files;
    std::uint64_t bytes = 0;
    ASSERT_TRUE(snapshot_skill_tree(skill, skill, files, bytes));
    EXPECT_EQ(files, (SkillFileMap{{"SKILL.md", base64_encode("# d")}, {"scripts/run.py", base64_encode("print(1)\n")}}));
    // The raw sizes are counted, 3 + 9, not the longer base64 text kept in the map.
    EXPECT_EQ(bytes, 12u);

    // The counter is shared by every skill of a collection; the refusal names
    // the limit, the file that passed it and the total then.
    const fs::path one = dir / "notes";
    make_skill(one, {{"SKILL.md", std::string(1024, 'n')}});
    files.clear();
    // The 1024 bytes of the manifest bring the total exactly to the limit, which is still allowed.
    bytes = kSnapshotCollectionMax - 1024;
    EXPECT_TRUE(snapshot_skill_tree(one, one, files, bytes));
    files.clear();
    // Now the total ends one byte over. The message says 64.1 MiB because the size is rounded up,
    // and so it never reads as equal to the limit.
    bytes = kSnapshotCollectionMax - 1023;
    expect_refusal(snapshot_skill_tree(one, one, files, bytes),
                   "全部技能合计超过了备份的容量限制（64 MiB）：加入“notes/SKILL.md”时已达 64.1 MiB，未创建备份。",
                   RefusalReason::too_large);
    // One file over its own limit is named before a byte of it is read.
    {
        std::ofstream big(skill / "scripts" / "model.bin", std::ios::binary);
        // Writing one byte at offset kSnapshotFileMax gives a file one byte over the limit without
        // filling it. The block closes the stream, so the size is on disk before the walk looks.
        big.seekp(static_cast<std::streamoff>(kSnapshotFileMax));
        big.put('x');
    }
    files.clear();
    bytes = 0;
    expect_refusal(snapshot_skill_tree(skill, skill, files, bytes),
                   "技能文件“demo/scripts/model.bin”有 32.1 MiB，超过了备份对单个文件的容量限制（32 MiB），未创建备份。",
                   RefusalReason::too_large);

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message;
    };
    // Each change is made to a skill that is otherwise accepted, so it alone causes the refusal.
    // Names are reported from the skill folder down, as in demo/lib/aux.js.
    const Case cases[] = {
        {"not portable", [](const fs::path& s) { write_file(s / "lib" / "aux.js", ""); },
         "技能包含不能跨平台恢复的文件名。demo/lib/aux.js"},
        {"backslash", [](const fs::path& s) { write_file(s / "a\\b", ""); }, "技能包含不能跨平台恢复的文件名。demo/a\\b"},
        {"link", [](const fs::path& s) { fs::create_symlink("SKILL.md", s / "l"); }, "技能包含符号链接，未创建备份。"},
        {"not UTF-8", [](const fs::path& s) { write_file(s / "\xff", ""); }, "技能文件名不是 UTF-8。"},
        {"17 levels", [](const fs::path& s) { fs::create_directories(s / "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17"); },
         "技能目录超过 16 层。"},
        {"1001 files",
         [](const fs::path& s) {
             // With SKILL.md these make 1001 files.
             for (int i = 0; i < 1000; ++i) write_file(s / "f" / std::to_string(i), "");
         },
         "技能“demo”的文件超过了备份对每个技能的条目限制（1000 个文件），未创建备份。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavex::test::TempDir d;
        make_skill(d / "demo", {{"SKILL.md", ""}});
        c.make(d / "demo");
        SkillFileMap m;
        std::uint64_t n = 0;
        expect_refusal(snapshot_skill_tree(d / "demo", d / "demo", m, n), c.message);
    }
    kavex::test::TempDir d;
    make_skill(d / "demo", {{"SKILL.md", ""}});
    // With SKILL.md these make exactly 1000 files. The 16 nested folders are at the depth limit
    // and do not count as entries, so both limits are met at once.
    for (int i = 0; i < 999; ++i) write_file(d / "demo" / "f" / std::to_string(i), "");
    fs::create_directories(d / "demo/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16");
    SkillFileMap m;
    std::uint64_t n = 0;
    EXPECT_EQ(message_or_ok(snapshot_skill_tree(d / "demo", d / "demo", m, n)), "ok");
    EXPECT_EQ(m.size(), 1000u);
}
