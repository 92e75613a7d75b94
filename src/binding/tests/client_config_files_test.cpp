/*
 * Exercises reading, replacing and deleting client files on a real temporary tree, then the
 * redaction of displayed values, the shared lock and the restore marker. The file tests compare
 * exact refusal texts and then look at the disk, so a refusal that still changed something fails
 * too. The lock tests rely on HOME pointing into the temporary tree, because the lock folder is
 * derived from it. One of them forks to show that the lock also holds against another process.
 */
#include "binding/client_config_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "binding/shared_provider_lock.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"

using namespace kavex;
using namespace kavex::binding;
namespace fs = std::filesystem;

namespace {

// Gives a test its own root folder with a home inside it, so that removing the root also removes
// the lock folder and its markers.
class ClientConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "kavex-client-files-XXXXXX").string();
        // The root is made canonical because the system's temporary folder may itself be reached
        // through a link. Ordinary files would then be refused as lying behind a link, and the
        // expected lock keys, built from plain paths, would not match.
        root_ = fs::canonical(mkdtemp(tmpl.data()));
        home_ = root_ / "home";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path put(const std::string& name, const std::string& bytes) {
        fs::path p = root_ / name;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // when the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A file that cannot be opened reads as an empty string, so tests check for existence
    // separately.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Maps success to "ok", so that one string comparison covers both the outcome and the wording,
    // and an unexpected success shows up in the failure output.
    static std::string refusal_of(const Status& s) { return s ? "ok" : s.error().message(); }
    template <class T>
    static std::string refusal_of(const Result<T>& r) {
        return r ? "ok" : r.error().message();
    }

    fs::path root_, home_;
};

constexpr const char* kNotSupported = "客户端配置不是受支持的普通文件。";
constexpr const char* kThroughLink = "客户端路径经过链接或非常规目录，未更改配置。";

TEST_F(ClientConfigFiles, UnusualTargetsAreRefusedAndNeverReplacedOrDeleted) {
    fs::path real = put("real/config.json", "{\"a\":1}");
    fs::path link = root_ / "link.json";
    fs::create_symlink(real, link);
    fs::create_directory_symlink(root_ / "real", root_ / "via");
    fs::path hard = root_ / "hard.json";
    // Both names now share one file with a link count of two. That count is all that sets
    // hard.json apart from an ordinary small file. Replacing it by rename would split the pair.
    fs::create_hard_link(real, hard);
    fs::create_directories(root_ / "folder.json");
    fs::path fifo = root_ / "fifo.json";
    // Nobody writes to this pipe, so code that opened it for reading in the usual blocking way
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One byte over the limit of 1 MiB; the next test shows that exactly 1'048'576 bytes are
    // accepted.
    fs::path big = put("big.json", std::string(1'048'577, 'x'));
    // The byte E9 announces a three-byte UTF-8 sequence, but the text ends there, so it is not
    // valid UTF-8.
    fs::path latin1 = put("latin1.json", "caf\xe9");
    // The length is given because the text contains null bytes, at which a plain literal would be
    // cut off.
    fs::path utf16 = put("utf16.json", std::string("\xff\xfe{\0}\0", 6));

    // A link (a dotfile manager's) is said to be one, with where it points when that is a plain path.
    fs::path odd_link = root_ / "odd-link.json";
    // The target has a line break in its name and does not exist. The refusal must then leave the
    // target out, so that the message stays on one line.
    fs::create_symlink("dot\nfiles/config.json", odd_link);
    const std::string linked = "客户端配置 " + link.string() + " 是符号链接（指向 " + real.string() +
                               "），本程序不经链接读写客户端配置。请把链接换成它所指文件的普通副本后重试。";
    const std::string odd = "客户端配置 " + odd_link.string() +
                            " 是符号链接，本程序不经链接读写客户端配置。请把链接换成它所指文件的普通副本后重试。";

    struct Case {
        fs::path path;
        std::string refusal;
    } cases[] = {
        {link, linked},
        {odd_link, odd},
        {root_ / "via" / "config.json", kThroughLink},
        {root_ / "via" / "missing" / "new.json", kThroughLink},
        {hard, kNotSupported},
        {root_ / "folder.json", kNotSupported},
        {fifo, kNotSupported},
        {big, kNotSupported},
        {latin1, "客户端配置编码无效。"},
        {utf16, "客户端配置编码无效。"},
    };
    // Reading, writing and deleting must give the same refusal, so a caller that skips the read is
    // stopped all the same.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of(read_client_config_file(c.path)), c.refusal) << c.path;
        EXPECT_EQ(refusal_of(write_client_config_file(c.path, std::string("new"))), c.refusal) << c.path;
        EXPECT_EQ(refusal_of(write_client_config_file(c.path, std::nullopt)), c.refusal) << c.path;
    }
    // The write and the delete were both tried on these paths, so the original contents and kinds
    // must still be there.
    EXPECT_EQ(slurp(real), "{\"a\":1}");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(root_ / "folder.json"));
    EXPECT_EQ(slurp(latin1), "caf\xe9");
    EXPECT_EQ(fs::file_size(big), 1'048'577u);
    // The refused path ran through the link "via" into real/, so a folder here would mean that
    // parents were created before the path was checked.
    EXPECT_FALSE(fs::exists(root_ / "real" / "missing"));
}

TEST_F(ClientConfigFiles, ReadsWritesAndDeletesOrdinaryFiles) {
    fs::path exact = put("exact.json", std::string(1'048'576, 'x'));
    EXPECT_EQ(read_client_config_file(exact).value()->size(), 1'048'576u);
    // The byte order mark stays part of the returned text, so a later comparison with the file's
    // bytes remains exact.
    fs::path bom = put("bom.json", "\xef\xbb\xbf{}");
    EXPECT_EQ(*read_client_config_file(bom).value(), "\xef\xbb\xbf{}");

    fs::path fresh = root_ / "a" / "b" / "settings.json";
    // A missing file, even with missing parent folders, is a successful read with no text, not an
    // error.
    EXPECT_EQ(read_client_config_file(fresh).value(), std::nullopt);
    ASSERT_TRUE(write_client_config_file(fresh, std::string("{\"k\":1}")));
    EXPECT_EQ(slurp(fresh), "{\"k\":1}");
    // A new file is readable and writable by its owner only, since client settings may hold
    // credentials.
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_client_config_file(fresh, std::nullopt));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(write_client_config_file(fresh, std::nullopt)) << "deleting a missing file succeeds";
}

// Unlike the lock key, this digest hashes the path as given, without resolving links or folding
// case, so two spellings give two digests.
TEST_F(ClientConfigFiles, PathDigestNeedsAnAbsoluteUtf8PathAndKeepsItsCase) {
    EXPECT_EQ(client_config_path_digest("/home/u/.claude/settings.json").value(),
              sha256_hex("/home/u/.claude/settings.json"));
    EXPECT_NE(client_config_path_digest("/home/u/.claude/Settings.json").value(),
              client_config_path_digest("/home/u/.claude/settings.json").value());
    EXPECT_EQ(refusal_of(client_config_path_digest("relative/settings.json")), "客户端配置路径必须为绝对路径。");
    EXPECT_EQ(refusal_of(client_config_path_digest("/home/\xff/x")), "客户端配置路径包含不支持的字符。");
}

// Redaction prefers hiding too much. A bare "?" with no query is enough, and secret words match
// anywhere in any case, so the harmless "tokenizer" is hidden because it contains "token".
TEST(ValueRedaction, HidesCredentialsInUrlsAndSecretNames) {
    struct Case {
        const char* in;
        bool hidden;
    } cases[] = {
        {"https://user@example.com/x", true},   {"https://:pw@example.com/x", true},
        {"https://example.com/x?", true},       {"https://example.com/x#frag", true},
        {"https://example.com/v1/path", false}, {"npx", false},
        {"MY_API_KEY", true},                   {"Token", true},
        {"xPASSWORDx", true},                   {"apikey=1", true},
        {"client_secret", true},                {"https://example.com/tokenizer", true},
    };
    for (const auto& c : cases) {
        auto out = redact_sensitive_value(std::string(c.in));
        EXPECT_EQ(*out, c.hidden ? "[已隐藏]" : c.in) << c.in;
    }
    EXPECT_EQ(redact_sensitive_value(std::nullopt), std::nullopt);

    // The limit is inclusive: 4096 bytes pass and 4097 do not.
    EXPECT_FALSE(is_control_or_overlong(std::string(4096, 'a')));
    EXPECT_TRUE(is_control_or_overlong(std::string(4097, 'a')));
    EXPECT_TRUE(is_control_or_overlong("npx\tserver"));
    EXPECT_TRUE(is_control_or_overlong("line\n"));
    EXPECT_TRUE(is_control_or_overlong("del\x7f"));
    // C2 85 encodes U+0085, a control character above ASCII, while C2 A0 below encodes the
    // no-break space U+00A0, just past that range. The check must therefore look at characters,
    // not single bytes.
    EXPECT_TRUE(is_control_or_overlong("c1\xc2\x85"));
    EXPECT_FALSE(is_control_or_overlong("模型 \xc2\xa0ok"));
}

// ---- shared provider lock and marker

TEST_F(ClientConfigFiles, LockKeyFollowsTheCanonicalLowerCasedPath) {
    fs::create_directories(root_ / "Cfg");
    fs::create_directory_symlink(root_ / "Cfg", root_ / "alias");
    auto a = shared_provider_lock_key(root_ / "Cfg" / "Settings.JSON").value();
    EXPECT_EQ(a, sha256_hex(*unicode_lowercase((root_ / "Cfg" / "Settings.JSON").string())));
    // Where file names are case-sensitive, "cfg" does not exist and is appended as a missing name;
    // elsewhere it resolves to "Cfg". Lower-casing afterwards makes the key the same both ways.
    EXPECT_EQ(shared_provider_lock_key(root_ / "cfg" / "settings.json").value(), a) << "case only";
    EXPECT_EQ(shared_provider_lock_key(root_ / "alias" / "settings.json").value(), a) << "linked ancestor";
    // Missing folders keep their names after the nearest existing one.
    EXPECT_EQ(shared_provider_lock_key(root_ / "Cfg" / "New" / "Deep" / "x.json").value(),
              sha256_hex(*unicode_lowercase((root_ / "Cfg" / "New" / "Deep" / "x.json").string())));
    // A capital sigma at the end of a word becomes a different small letter than elsewhere, so
    // mapping characters one by one would give another key.
    EXPECT_EQ(*unicode_lowercase("ΟΔΟΣ"), "οδος") << "final sigma";
}

TEST_F(ClientConfigFiles, LockIsExclusiveWithinAndAcrossProcessesAndRefusesBadPaths) {
    fs::path client = root_ / "client" / "settings.json";
    auto first = acquire_shared_provider_lock(client);
    ASSERT_TRUE(first) << first.error().message();
    fs::path lock_file = first->marker_path();
    // The key is hexadecimal and has no dot, so only ".pending" is exchanged for ".lock".
    lock_file.replace_extension(".lock");
    EXPECT_EQ(first->marker_path().parent_path(), home_ / ".kavex-shared-provider-locks");
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_EQ(fs::status(home_ / ".kavex-shared-provider-locks").permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(refusal_of(acquire_shared_provider_lock(client)), "另一个助手正在更改客户端配置，请稍后重试。");
    pid_t child = fork();
    // The child asks with different case and must still meet the same lock. It leaves through
    // _exit so that it does not run the parent's test cleanup, and 7 tells a refusal from a
    // success.
    if (child == 0) _exit(acquire_shared_provider_lock(root_ / "CLIENT" / "settings.json") ? 0 : 7);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7) << "another process is refused while the lock is held";

    first->release();
    // The lock taken here is a temporary that ends with the statement.
    EXPECT_TRUE(acquire_shared_provider_lock(client));
    EXPECT_TRUE(fs::exists(lock_file)) << "the lock file stays";

    fs::path target = put("t/config.json", "{}");
    fs::create_symlink(target, root_ / "t" / "link.json");
    EXPECT_EQ(refusal_of(acquire_shared_provider_lock(root_ / "t" / "link.json")),
              "客户端配置 " + (root_ / "t" / "link.json").string() + " 是符号链接（指向 " + target.string() +
                  "），本程序不经链接读写客户端配置。请把链接换成它所指文件的普通副本后重试。");
    EXPECT_EQ(refusal_of(acquire_shared_provider_lock("relative.json")), "客户端配置路径必须为绝对路径。");

    // A lock file that is a folder or a link is refused before it is opened.
    fs::path odd = root_ / "odd" / "c.json";
    // The key is computed by hand to plant a folder exactly where the lock file would go. The
    // expected text is that of the file check, which runs before the attempt to lock.
    std::string key = shared_provider_lock_key(odd).value();
    fs::create_directories(home_ / ".kavex-shared-provider-locks" / (key + ".lock"));
    EXPECT_EQ(refusal_of(acquire_shared_provider_lock(odd)), kNotSupported);
}

TEST_F(ClientConfigFiles, MarkerIsOwnerChecked) {
    // The lock folder does not exist yet, so the first write also has to create it.
    fs::path marker = home_ / ".kavex-shared-provider-locks" / "k.pending";
    const std::string me = "com.morvane.desktop:claude";
    EXPECT_EQ(read_restore_marker(marker, me).value(), std::nullopt);
    EXPECT_TRUE(remove_restore_marker(marker, me)) << "nothing to remove";
    ASSERT_TRUE(write_restore_marker(marker, me, "1-2-3"));
    // The text is compared literally because other assistant applications read the same marker.
    EXPECT_EQ(slurp(marker), R"({"owner":"com.morvane.desktop:claude","transaction":"1-2-3"})");
    EXPECT_EQ(read_restore_marker(marker, me).value()->transaction, "1-2-3");
    EXPECT_EQ(refusal_of(write_restore_marker(marker, me, "4")), "存在未完成的客户端配置事务，请先恢复。");

    const char* other = "另一个版本的助手存在未完成的客户端配置，请先打开原助手完成恢复。";
    // The owner is compared as a whole: the same application with another client id counts as a
    // stranger.
    EXPECT_EQ(refusal_of(read_restore_marker(marker, "com.morvane.desktop:codex")), other);
    EXPECT_EQ(refusal_of(write_restore_marker(marker, "x", "4")), other);
    EXPECT_EQ(refusal_of(remove_restore_marker(marker, "x")), other);
    EXPECT_TRUE(fs::exists(marker));
    ASSERT_TRUE(remove_restore_marker(marker, me));
    EXPECT_FALSE(fs::exists(marker));

    // An empty object, a missing transaction and text that is not JSON all count as damaged.
    // Removal refuses them as well, because without a readable owner nobody can tell whose change
    // is unfinished.
    for (const char* damaged : {"{}", R"({"owner":"com.morvane.desktop:claude"})", "not json"}) {
        std::ofstream(marker) << damaged;
        EXPECT_EQ(refusal_of(read_restore_marker(marker, me)), "客户端恢复标记损坏，已保留现场。");
        EXPECT_EQ(refusal_of(remove_restore_marker(marker, me)), "客户端恢复标记损坏，已保留现场。");
        EXPECT_EQ(slurp(marker), damaged);
    }
}

}  // namespace
