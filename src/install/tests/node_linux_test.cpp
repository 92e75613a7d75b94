// Node.js where the system has no Windows Installer: the Linux build from the
// fake mirror, verified against its checksum list and unpacked into the
// user's tools folder without elevation; the refusals of a mirror, a checksum
// site and an archive that will not do; and a kill at every file step of the
// unpacking, after which the next install leaves a whole Node.js.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "../../core/tests/step_faults.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/writer_mark.hpp"
#include "install/node_archive.hpp"
#include "install/node_install.hpp"
#include "install/node_release.hpp"
#include "install/tests/install_test_support.hpp"

using namespace kavex;
using namespace kavex::install;
using namespace kavex::install_test;
using kavex::fakes::ArchiveItem;
using kavex::fakes::FakeInstallSites;
using kavex::fakes::Reply;
namespace fs = std::filesystem;

namespace {

class LinuxNode : public ::testing::Test {
protected:
    InstallMachine machine;
    FakeInstallSites sites;
    Net net{sites.pki().ca_cert_pem};
    std::vector<InstallProgress> reports;
    // A folder beside the tools folder that no archive may reach.
    fs::path outside = machine.root() / "outside";

    void SetUp() override { fs::create_directories(outside); }

    fs::path tools() const { return machine.root() / "data" / "tools"; }
    // No Windows Installer, no node or npm on PATH, the tools folder's bin first.
    InstallSetup setup(const std::vector<std::string>& mirrors) const {
        InstallSetup s = machine.setup(false, mirrors);
        s.tools.own_bin = (tools() / "bin").string();
        s.tools_folder = tools();
        return s;
    }
    InstallSetup setup() const { return setup({sites.mirror()}); }
    Result<NodeInstallResult> install(std::optional<std::uint64_t> min, const InstallSetup& s) {
        auto client = net.client();
        ProgressSink sink = [this](const InstallProgress& p) { reports.push_back(p); };
        return net.run(install_node_lts(min, client, s, sink));
    }
    // The stages, without the byte counts a slow download adds.
    // The archive as the mirror serves it, the connection closed halfway.
    Reply cut_archive() const {
        Reply r = Reply::text(200, sites.linux_archive(), "application/x-xz");
        r.drop_after = sites.linux_archive().size() / 2;
        return r;
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& r : reports)
            if (r.stage != "download") out.push_back(r.stage);
        return out;
    }
    fs::path cached_archive() const { return machine.home() / ".kavex" / "runtime" / "node-cache" / sites.linux_archive_name(); }
    // Every name left anywhere below the folder, relative to it (but the fake npm's log).
    static std::vector<std::string> tree(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(dir, ec)) return out;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().filename() != "calls.log") out.push_back(it->path().lexically_relative(dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(LinuxNode, TheLinuxBuildIsVerifiedAndUnpackedIntoTheToolsFolderWithoutElevation) {
    auto r = install(std::nullopt, setup());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, "installed");
    EXPECT_TRUE(r->recheck_now);
    const std::string folder = "node-v" + sites.node_version() + "-linux-x64";
    EXPECT_EQ(r->detail, "Node.js " + sites.node_version() + " 已安装到 " + (tools() / folder).string());
    EXPECT_EQ(r->node_path, tools() / "bin" / "node");
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "verified", "node-unpack", "node-installed"}));

    // The stable link names the version; bin holds node, npm and npx through it.
    EXPECT_EQ(fs::read_symlink(tools() / "node"), folder);
    for (const char* program : {"node", "npm", "npx"})
        EXPECT_EQ(fs::read_symlink(tools() / "bin" / program), fs::path("../node/bin") / program) << program;
    // npm's global folder is the tools folder, whatever version runs it.
    EXPECT_EQ(kavex::test::read_file(tools() / folder / "etc" / "npmrc"),
              "prefix=\"" + tools().string() + "\"\n");
    // Found first, and answering as the real programs do.
    const ToolProbe node = probe_node(setup().tools);
    EXPECT_EQ(node, (ToolProbe{(tools() / "bin" / "node").string(), sites.node_version(), std::nullopt}));
    const ToolProbe npm = probe_npm(setup().tools);
    EXPECT_EQ(npm.version, "10.9.2") << npm.error.value_or("");
    // No work folder is left, nor the download cache: unpacked, the archive has served.
    EXPECT_EQ(tree(tools()).size(), 6u + tree(tools() / folder).size()) << testing::PrintToString(tree(tools()));
    EXPECT_FALSE(fs::exists(cached_archive().parent_path()));

    // Usable now: nothing more happens, not even a request.
    const auto requests = sites.server().request_count();
    reports.clear();
    auto again = install(std::nullopt, setup());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->status, "already-installed");
    EXPECT_EQ(sites.server().request_count(), requests);
}

TEST_F(LinuxNode, ANewerVersionTakesTheSameRoadAndReplacesTheLinkAtOnce) {
    sites.set_node_release("20.18.1", "");
    ASSERT_TRUE(install(std::nullopt, setup()));
    // What npm installed globally lives in the tools folder, not in a version's.
    kavex::test::write_file(tools() / "lib" / "node_modules" / "@openai" / "codex" / "package.json", "{}");

    sites.set_node_release("22.12.0", "");
    reports.clear();
    auto r = install(22, setup());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "verified", "node-unpack", "node-installed"}));
    EXPECT_EQ(fs::read_symlink(tools() / "node"), "node-v22.12.0-linux-x64");
    EXPECT_EQ(probe_node(setup().tools).version, "22.12.0");
    EXPECT_TRUE(fs::exists(tools() / "lib" / "node_modules" / "@openai" / "codex" / "package.json"));
    // The older version stays where it was: what the user installed into it is theirs.
    EXPECT_TRUE(fs::exists(tools() / "node-v20.18.1-linux-x64" / "bin" / "node"));

    // The same version again (its folder damaged, say) is fetched and unpacked afresh.
    fs::remove(tools() / "node-v22.12.0-linux-x64" / "bin" / "node");
    reports.clear();
    auto mended = install(22, setup());
    ASSERT_TRUE(mended) << mended.error().display();
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "verified", "node-unpack", "node-installed"}));
    // An archive a cache still holds (an earlier release left it) is used once, then goes as well,
    // with those an earlier release left of other versions and their pieces.
    const fs::path cache = cached_archive().parent_path();
    kavex::test::write_file(cached_archive(), sites.linux_archive());
    for (const char* old : {"node-v20.18.1-linux-x64.tar.xz", "node-v18.20.4-linux-x64.tar.part",
                            "node-v22.11.0-linux-x64.tar.previous"})
        kavex::test::write_file(cache / old, "old");
    fs::remove(tools() / "node-v22.12.0-linux-x64" / "bin" / "node");
    reports.clear();
    ASSERT_TRUE(install(22, setup()));
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "cache-verified", "node-unpack", "node-installed"}));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(probe_node(setup().tools).version, "22.12.0");

    // What is not the program's archive stays, and a link is not followed.
    const fs::path theirs = machine.root() / "theirs.tar.xz";
    kavex::test::write_file(theirs, "theirs");
    kavex::test::write_file(cache / "notes.txt", "mine");
    kavex::test::write_file(cache / "node-vX-linux-x64.tar.xz", "not a version");
    fs::create_symlink(theirs, cache / "node-v20.0.0-linux-x64.tar.xz");
    fs::remove(tools() / "node-v22.12.0-linux-x64" / "bin" / "node");
    ASSERT_TRUE(install(22, setup()));
    EXPECT_EQ(tree(cache), (std::vector<std::string>{"node-v20.0.0-linux-x64.tar.xz", "node-vX-linux-x64.tar.xz",
                                                     "notes.txt"}));
    EXPECT_EQ(*kavex::test::read_file(theirs), "theirs");
}

TEST_F(LinuxNode, WithoutAnIndexAChecksumOrAMatchingArchiveTheRefusalSaysWhereAndNothingIsInstalled) {
    const std::string release = "/dist/v" + sites.node_version();
    struct Case {
        const char* what;
        std::string path;
        Reply reply;
        ErrorCode code;
        std::string says;
    } cases[] = {
        {"no index", "/dist/index.json", Reply::text(503, "busy"), ErrorCode::DOWNLOAD_FAILED,
         "无法从 Node.js 下载源（127.0.0.1）取得版本列表，没有安装任何内容。请检查网络连接和代理设置后重试，也可以用环境变量 "
         "CODEX_SETUP_NODE_MIRROR 指定可用的 Node.js 下载源。（" + sites.mirror() + ": HTTP 503 Service Unavailable）"},
        {"no checksum list", release + "/SHASUMS256.txt", Reply::text(404, "gone"), ErrorCode::DOWNLOAD_FAILED,
         "无法从校验站点（127.0.0.1）取得 " + sites.linux_archive_name() +
             " 的 SHA-256 校验值，没有下载或安装任何内容。请检查网络连接和代理设置后重试。"},
        {"another archive", release + "/" + sites.linux_archive_name(), Reply::text(200, "not the archive listed"),
         ErrorCode::CHECKSUM_MISMATCH,
         "没有一个 Node.js 下载源提供了通过 SHA-256 校验（校验值来自 127.0.0.1）的 " + sites.linux_archive_name() +
             "，没有安装任何内容。请检查网络连接和代理设置后重试，也可以用环境变量 CODEX_SETUP_NODE_MIRROR 指定可用的 "
             "Node.js 下载源。各下载源：127.0.0.1：下载的文件与校验值不符，已丢弃。"},
        // Cut off halfway: said in words, the transfer's own English last, for the details.
        {"a cut archive", release + "/" + sites.linux_archive_name(), cut_archive(), ErrorCode::DOWNLOAD_FAILED,
         "没有一个 Node.js 下载源提供了通过 SHA-256 校验（校验值来自 127.0.0.1）的 " + sites.linux_archive_name() +
             "，没有安装任何内容。请检查网络连接和代理设置后重试，也可以用环境变量 CODEX_SETUP_NODE_MIRROR 指定可用的 "
             "Node.js 下载源。各下载源：127.0.0.1：下载中途断开，收到的文件不完整，已丢弃。（127.0.0.1: download size "
             "mismatch: expected " + std::to_string(sites.linux_archive().size()) + " bytes, got " +
             std::to_string(sites.linux_archive().size() / 2) + "）"},
        {"a refused archive", release + "/" + sites.linux_archive_name(), Reply::text(403, "no"),
         ErrorCode::DOWNLOAD_FAILED,
         "没有一个 Node.js 下载源提供了通过 SHA-256 校验（校验值来自 127.0.0.1）的 " + sites.linux_archive_name() +
             "，没有安装任何内容。请检查网络连接和代理设置后重试，也可以用环境变量 CODEX_SETUP_NODE_MIRROR 指定可用的 "
             "Node.js 下载源。各下载源：127.0.0.1：服务器返回了 HTTP 403。（127.0.0.1: status 403 Forbidden）"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sites.override_path(c.path, c.reply);
        auto r = install(std::nullopt, setup());
        sites.clear_override(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.says);
        EXPECT_TRUE(tree(tools()).empty()) << testing::PrintToString(tree(tools()));
        EXPECT_TRUE(tree(cached_archive().parent_path()).empty()) << testing::PrintToString(tree(cached_archive().parent_path()));
    }
}

TEST_F(LinuxNode, AnArchiveThatReachesOutsideItsFolderIsRefusedAndWritesNothingThere) {
    const std::string top = "node-v" + sites.node_version() + "-linux-x64";
    const std::string away = outside.string();
    auto with = [&](std::vector<ArchiveItem> extra) {
        auto items = fakes::linux_node_items(sites.node_version(), "0.153.4");
        items.insert(items.end(), extra.begin(), extra.end());
        return fakes::build_tar_xz(items);
    };
    ArchiveItem fifo{ArchiveItem::Kind::Fifo, top + "/bin/pipe"};
    ArchiveItem device{ArchiveItem::Kind::CharDevice, top + "/bin/tty"};
    struct Case {
        const char* what;
        std::string archive;
        ErrorCode code;
        std::string says;
    } cases[] = {
        {"a path that climbs out", with({ArchiveItem::file(top + "/../outside/pwned", "x")}), ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/../outside/pwned” 位于它的文件夹之外，已拒绝安装，没有写入任何文件。"},
        {"an absolute path", with({ArchiveItem::file(away + "/pwned", "x")}), ErrorCode::CONFIG_AMBIGUOUS, ""},
        {"a path beside the folder", with({ArchiveItem::file("other/pwned", "x")}), ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “other/pwned” 位于它的文件夹之外，已拒绝安装，没有写入任何文件。"},
        {"a link out by its words", with({ArchiveItem::symlink(top + "/bin/out", "../../../outside")}),
         ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/bin/out” 是指向它的文件夹之外的链接，已拒绝安装，没有写入任何文件。"},
        {"a link to an absolute path", with({ArchiveItem::symlink(top + "/bin/out", away)}), ErrorCode::CONFIG_AMBIGUOUS, ""},
        {"a link out through another link",
         with({ArchiveItem::symlink(top + "/here", "."), ArchiveItem::symlink(top + "/out", "here/..")}),
         ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/out” 是指向它的文件夹之外的链接，已拒绝安装，没有写入任何文件。"},
        {"a file written through a link",
         with({ArchiveItem::symlink(top + "/inside", "lib"), ArchiveItem::file(top + "/inside/pwned", "x")}),
         ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/inside/pwned” 位于它的文件夹之外，已拒绝安装，没有写入任何文件。"},
        {"a hard link out", with({ArchiveItem::hardlink(top + "/bin/passwd", "/etc/passwd")}), ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/bin/passwd” 是指向它的文件夹之外的链接，已拒绝安装，没有写入任何文件。"},
        {"a pipe", with({fifo}), ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/bin/pipe” 是设备或其他特殊文件，已拒绝安装，没有写入任何文件。"},
        {"a device", with({device}), ErrorCode::CONFIG_AMBIGUOUS, ""},
        {"a name twice", with({ArchiveItem::file(top + "/LICENSE", "other")}), ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/LICENSE” 出现了两次，已拒绝安装，没有写入任何文件。"},
        {"no node", fakes::build_tar_xz({ArchiveItem::dir(top), ArchiveItem::file(top + "/README.md", "")}),
         ErrorCode::CONFIG_AMBIGUOUS, "Node.js 安装包中没有 bin/node，已拒绝安装，没有写入任何文件。"},
        {"no archive at all", "not an xz stream, nor a tar", ErrorCode::DOWNLOAD_FAILED,
         "Node.js 安装包无法解压，已放弃安装，没有留下任何文件。请稍后重试，或用 CODEX_SETUP_NODE_MIRROR 换一个下载源。"
         "（Unrecognized archive format）"},
        // The archive's names are bytes: shown lossily, as valid UTF-8.
        {"a name not UTF-8 that climbs out", with({ArchiveItem::file(top + "/../out\xff\xfe", "x")}),
         ErrorCode::CONFIG_AMBIGUOUS,
         "Node.js 安装包中的 “" + top + "/../out\uFFFD\uFFFD” 位于它的文件夹之外，已拒绝安装，没有写入任何文件。"},
        // The system's refusal in words, its own text last, for the details.
        {"a name too long", with({ArchiveItem::file(top + "/" + std::string(300, 'n'), "x")}), ErrorCode::IO,
         "Node.js 安装包中的 “" + top + "/" + std::string(300, 'n') + "” 无法解压到工具文件夹 " + tools().string() +
             "：名称超出了系统允许的长度，已放弃安装，没有留下任何文件。请稍后重试，或用 CODEX_SETUP_NODE_MIRROR "
             "换一个下载源。（File name too long (os error 36)）"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sites.set_linux_archive(c.archive);
        fs::remove(cached_archive());
        auto r = install(std::nullopt, setup());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code) << r.error().message();
        if (!c.says.empty()) {
            EXPECT_EQ(r.error().message(), c.says);
        }
        EXPECT_TRUE(tree(outside).empty()) << testing::PrintToString(tree(outside));
        // Nothing of it stays in the tools folder either.
        EXPECT_TRUE(tree(tools()).empty()) << testing::PrintToString(tree(tools()));
        EXPECT_FALSE(probe_usable(probe_node(setup().tools)));
    }
}

namespace {

// Root passes every permission check; this thread does without that power
// while it lives, as a user would.
class WithoutOverride {
public:
    WithoutOverride() {
        get_caps(&header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        EXPECT_EQ(set_caps(&header_, reduced), 0);
    }
    ~WithoutOverride() { set_caps(&header_, saved_); }
    WithoutOverride(const WithoutOverride&) = delete;
    WithoutOverride& operator=(const WithoutOverride&) = delete;

private:
    static int get_caps(cap_user_header_t h, cap_user_data_t d) { return static_cast<int>(::syscall(SYS_capget, h, d)); }
    static int set_caps(cap_user_header_t h, cap_user_data_t d) { return static_cast<int>(::syscall(SYS_capset, h, d)); }
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

}  // namespace

// A tools folder (or its bin) this user cannot write: the refusal names the
// folder and what to do about it; the system's own words come last.
TEST_F(LinuxNode, AToolsFolderTheUserCannotWriteIsNamedWithWhatToDo) {
    const fs::path archive = machine.root() / "node.tar.xz";
    kavex::test::write_file(archive, sites.linux_archive());
    auto refusal_in = [&](const fs::path& folder) {
        return "无法写入工具文件夹 " + folder.string() +
               "：当前用户没有写入它的权限，Node.js 没有安装。请确认这个文件夹及其上级文件夹属于当前用户且可写（可在终端中运行 "
               "ls -ld \"" + folder.string() + "\" 查看），改正后重试；也可以删除这个文件夹，助手会重新创建它。"
               "（Permission denied (os error 13)）";
    };
    fs::create_directories(tools());
    fs::permissions(tools(), fs::perms(0555));
    {
        WithoutOverride user;
        auto placed = place_node_archive(archive, sites.node_version(), tools());
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().code(), ErrorCode::IO);
        EXPECT_EQ(placed.error().message(), refusal_in(tools()));
    }
    fs::permissions(tools(), fs::perms(0755));
    EXPECT_TRUE(tree(tools()).empty()) << testing::PrintToString(tree(tools()));

    // bin left behind by someone else's npm: the folder named is bin.
    fs::create_directories(tools() / "bin");
    fs::permissions(tools() / "bin", fs::perms(0555));
    {
        WithoutOverride user;
        auto placed = place_node_archive(archive, sites.node_version(), tools());
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().message(), refusal_in(tools() / "bin"));
    }
    fs::permissions(tools() / "bin", fs::perms(0755));
    // The next install, the folder mended, ends whole.
    auto r = install(std::nullopt, setup());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(probe_node(setup().tools).version, sites.node_version());
    EXPECT_TRUE(fs::is_symlink(tools() / "bin" / "npx"));
}

// The unpacking of a new version, over an older one and into an empty tools
// folder, killed before each of its file steps; whatever the kill left, the
// link names a whole version or none, what the next start does (the Codex CLI
// install's first look) finishes a version already made current, and the next
// install ends with the new one, whole, and nothing else.
TEST_F(LinuxNode, AKillAtEveryFileStepOfTheUnpackingLeavesNothingTheNextInstallDoesNotClear) {
    sites.set_node_release("20.18.1", "");
    ASSERT_TRUE(install(std::nullopt, setup()));
    const fs::path older = machine.root() / "tools-older";
    kavex::test::copy_world(tools(), older);
    const fs::path empty = machine.root() / "tools-empty";
    fs::create_directories(empty);
    sites.set_node_release("22.12.0", "");
    const fs::path archive = machine.root() / "node.tar.xz";
    kavex::test::write_file(archive, sites.linux_archive());

    for (const auto& [what, before] : {std::pair{"over an older version", older}, std::pair{"into an empty folder", empty}}) {
        SCOPED_TRACE(what);
        // The whole result of an undisturbed install, to compare with.
        kavex::test::copy_world(before, tools());
        ASSERT_TRUE(place_node_archive(archive, "22.12.0", tools()));
        const auto whole = tree(tools());
        bool finished = false;
        int step = 1;
        for (; !finished && step < 100; ++step) {
            SCOPED_TRACE("killed before step " + std::to_string(step));
            fs::remove_all(tools());
            kavex::test::copy_world(before, tools());
            finished = kavex::test::run_killable_helper({kavex::test::built(KAVEX_UNPACK_KILL_HELPER), archive.string(),
                                                         "22.12.0", tools().string(), std::to_string(step)},
                                                        "unpacking");
            if (auto current = current_node_folder(tools())) {
                EXPECT_TRUE(fs::is_regular_file(*current / "bin" / "node")) << current->string();
            }
            EXPECT_TRUE(tree(outside).empty());

            // The next start: a current version is whole with its three links, or none is current.
            mend_unpacked_node(tools());
            if (current_node_folder(tools()) && fs::read_symlink(tools() / "node") == "node-v22.12.0-linux-x64") {
                EXPECT_EQ(tree(tools()), whole);
            } else if (!current_node_folder(tools())) {
                EXPECT_FALSE(fs::exists(tools() / "bin" / "npm")) << "a program without a version";
            }

            auto next = install(22, setup());
            ASSERT_TRUE(next) << next.error().display();
            EXPECT_EQ(probe_node(setup().tools).version, "22.12.0");
            EXPECT_EQ(tree(tools()), whole);
        }
        EXPECT_TRUE(finished) << "the unpacking never finished";
        EXPECT_GT(step, 10) << "too few file steps were counted";
    }
}
