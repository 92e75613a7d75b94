// The Node.js release source and installation against the fake mirror, fake
// node, npm and msiexec.exe.
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "install/artifact_download.hpp"
#include "install/node_install.hpp"
#include "install/node_release.hpp"
#include "install/tests/install_test_support.hpp"

using namespace kavex;
using namespace kavex::install;
using namespace kavex::install_test;
using kavex::fakes::FakeInstallSites;
using kavex::fakes::Reply;
namespace fs = std::filesystem;

TEST(NodeRelease, MirrorChains) {
    const std::vector<std::string> builtin{"https://m1.example/mirrors/node", "https://m2.example/nodejs-release",
                                           "https://m3.example/nodejs", "https://m4.example/dist"};
    using V = std::vector<std::string>;
    // An entry that equals a built-in mirror once its slash is trimmed moves that mirror to the
    // front instead of listing it twice, so m3 leads and the other three keep their order. The
    // last value is built with an explicit length of 43 because it holds a NUL, where a plain C
    // string would end.
    struct Case {
        std::optional<std::string> value;
        V want;
    } cases[] = {
        {std::nullopt, builtin},
        {"http://a.example,https://b.example/x?q,https://c.example/path//",
         {"https://c.example/path", builtin[0], builtin[1], builtin[2], builtin[3]}},
        {"HTTPS://Up.Example/n", {"HTTPS://Up.Example/n", builtin[0], builtin[1], builtin[2], builtin[3]}},
        {"https://m3.example/nodejs/", {builtin[2], builtin[0], builtin[1], builtin[3]}},
        {",, ,https://u:p@x.example,https://d.example#f", builtin},
        {"https://e.example, https://e.example/", {"https://e.example", builtin[0], builtin[1], builtin[2], builtin[3]}},
        // The URL rule would drop control characters that the address would keep.
        {std::string("https://f.example/\x01\0/,https://g.example/a\tb", 43), builtin},
    };
    for (const auto& c : cases) EXPECT_EQ(mirror_chain(c.value, builtin), c.want) << c.value.value_or("(unset)");
}

// Entries are taken in index order and the first that passes both tests wins. The lts member may
// be true or a non-blank string other than exactly "false", so " false" and "False" count as LTS
// while "", blanks and the number 1 do not. Leading v letters are stripped, and "v22" is passed
// over because it lacks three parts. Text after the array or a repeated key spoils the whole
// index, even when a good entry came first.
TEST(NodeRelease, TheFirstLtsEntryWithASemanticVersionIsChosen) {
    struct Case {
        const char* index;
        std::optional<std::string> want;
    } cases[] = {
        {R"([{"version":"v23.0.0","lts":false},{"version":"v22.12.0","lts":"Jod"}])", "22.12.0"},
        {R"([{"version":"v1.0.0","lts":"false"},{"version":"v2.0.0","lts":""},{"version":"v3.0.0","lts":"  "},)"
         R"({"version":"v4.0.0","lts":1},{"version":"v5.0.0","lts":" false"}])",
         "5.0.0"},
        {R"([{"version":"v6.0.0","lts":"False"}])", "6.0.0"},
        {R"([{"version":"vv22.1.0","lts":true}])", "22.1.0"},
        {R"([{"version":"v22","lts":true},{"version":"v20.1.0","lts":true}])", "20.1.0"},
        {R"([{"version":"v22.1.0","lts":true}] x)", std::nullopt},
        {R"([{"version":"v22.1.0","version":"v1.0.0","lts":true}])", std::nullopt},
        {R"([{"lts":true}])", std::nullopt},
        {R"([{"version":"v22.1.0"}])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(latest_lts_version(c.index), c.want) << c.index;
}

// A line counts when it starts with 64 hex digits, then white space, then the exact file name. The
// result carries the digest in the case the list used, so comparisons made with it must allow for
// upper case.
TEST(NodeRelease, ChecksumLines) {
    const std::string d(64, 'a');
    const std::string upper(64, 'B');
    const std::string f = "node-v1.0.0-x64.msi";
    // The CRLF ending must not become part of the name, or no line of such a list would match.
    EXPECT_EQ(find_shasum(d + "  " + f + "\r\n", f), "sha256hex-" + d);
    EXPECT_EQ(find_shasum(upper + "\t" + f + " extra\n", f), "sha256hex-" + upper);
    // The first line names the right file but has 63 digits, so the search goes on to the second,
    // which also lacks a final newline.
    EXPECT_EQ(find_shasum(std::string(63, 'a') + "  " + f + "\n" + d + "  " + f, f), "sha256hex-" + d);
    // A name in another case and a digest with no name both fail to match, which gives nullopt and
    // not an empty digest.
    EXPECT_EQ(find_shasum(d + "  NODE-v1.0.0-x64.msi\n" + d + "\n", f), std::nullopt);
    EXPECT_EQ(node_msi_file_name("vv22.12.0"), "node-v22.12.0-x64.msi");
}

namespace {

// Members are built in the order they are declared, so sites must stay above net, which takes its
// CA certificate from it. Without that certificate the client could not verify the fake HTTPS
// mirror.
class NodeInstall : public ::testing::Test {
protected:
    InstallMachine machine;
    FakeInstallSites sites;
    Net net{sites.pki().ca_cert_pem};
    std::vector<InstallProgress> reports;

    // Only msiexec.exe is planted here. The node and npm rules merely say what those tools would
    // answer, and each test decides by planting them whether they exist at all.
    void SetUp() override {
        machine.tools().plant("msiexec.exe");
        machine.tools().set_table(R"({"rules":[
            {"tool":"node","match":["--version"],"stdout":"v20.18.1\n"},
            {"tool":"npm","match":["--version"],"stdout":"10.8.2\n"},
            {"tool":"msiexec.exe","stdout":"installed\n"}]})");
    }
    // Progress is appended to reports and not reset, so a test that installs twice has to clear it
    // in between to see the stages of the second run alone.
    Result<NodeInstallResult> install(std::optional<std::uint64_t> min, const InstallSetup& setup,
                                      FetchLimits limits = {}) {
        auto client = net.client(limits);
        ProgressSink sink = [this](const InstallProgress& p) { reports.push_back(p); };
        return net.run(install_node_lts(min, client, setup, sink));
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.stage);
        return out;
    }
    // The name comes from the fake site's current release, so this follows the version that the
    // site serves.
    fs::path cached_package() const { return machine.home() / ".kavex" / "runtime" / "node-cache" / sites.msi_file_name(); }
};

}  // namespace

// With no minimum given, v20.18.1 is enough. The false passed to setup refuses elevation in the
// next test but does no harm here, because usable tools end the call before that matters.
TEST_F(NodeInstall, UsableNodeAndNpmNeedNothing) {
    machine.tools().plant("node");
    machine.tools().plant("npm");
    auto r = install(std::nullopt, machine.setup(false, {sites.mirror()}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, "already-installed");
    EXPECT_EQ(r->detail, "Node.js and npm are already usable");
    EXPECT_FALSE(r->recheck_now);
    EXPECT_EQ(r->node_path, machine.tools().dir() / "node");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(sites.server().request_count(), 0u);
    // The record's members in their order, node_path set here.
    auto text = json::to_compact(*r);
    ASSERT_TRUE(text);
    // Only the start of the text is compared, since the path that follows lies in a folder
    // specific to this run.
    EXPECT_TRUE(text->starts_with(R"({"ok":true,"status":"already-installed","detail":"Node.js and npm are already usable",)"
                                  R"("recheck_now":false,"node_path":")"))
        << *text;
}

TEST_F(NodeInstall, AnOlderNodeOrMissingNpmNeedsElevationBeforeAnyRequest) {
    machine.tools().plant("node");  // v20, npm missing
    // The first round asks for 22 and finds 20.18.1; the second has no minimum and fails on the
    // missing npm alone. Both must stop before the network is touched, so nobody waits for a
    // download that cannot be installed.
    for (auto min : {std::optional<std::uint64_t>(22), std::optional<std::uint64_t>()}) {
        auto r = install(min, machine.setup(false, {sites.mirror()}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::INSTALL_PERMISSION_REQUIRED);
        EXPECT_EQ(r.error().message(), kElevationRequired);
    }
    EXPECT_EQ(sites.server().request_count(), 0u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(NodeInstall, DownloadsVerifiesRunsTheInstallerAndReusesTheCache) {
    // Both tools answer, so the minimum of 22 is the sole cause of the installation. The fake
    // installer leaves node at 20.18.1, which is why the second call below installs again instead
    // of reporting already-installed.
    machine.tools().plant("node");
    machine.tools().plant("npm");
    const auto setup = machine.setup(true, {sites.mirror()});
    auto first = install(22, setup);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->status, "installed");
    EXPECT_EQ(first->detail, "Node.js " + sites.node_version() + " MSI installed from the configured mirror chain");
    EXPECT_TRUE(first->recheck_now);
    EXPECT_FALSE(first->node_path);
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "verified", "node-installed"}));
    EXPECT_EQ(reports.back().downloaded, 1u);
    EXPECT_EQ(reports.back().total, 1u);
    EXPECT_TRUE(fs::exists(cached_package()));
    auto msi = machine.tools().calls_of("msiexec.exe");
    // This has to be an ASSERT, because msi[0] is read next and a failed EXPECT would go on into
    // an empty vector.
    ASSERT_EQ(msi.size(), 1u);
    // It ran a copy of the verified package, not the cache the user can change.
    const auto call = json::parse_json_value(msi[0]).value();
    ASSERT_EQ(call["args"].if_array()->size(), 4u);
    const std::string ran(call["args"].at(1)->as_str());
    EXPECT_EQ(json::compact_text(call["args"]), R"(["/i",")" + ran + R"(","/qn","/norestart"])");
    EXPECT_EQ(fs::path(ran).filename(), cached_package().filename());
    EXPECT_NE(fs::path(ran).parent_path(), cached_package().parent_path());
    // The digest comes from the fake's own record of the call, taken while the copy existed; by
    // now the copy has been removed, as the next check shows.
    EXPECT_EQ(call["files"][ran].as_str(), sites.msi_sha256());
    EXPECT_FALSE(fs::exists(ran));

    reports.clear();
    // Just the package path is counted, because the second run still resolves the LTS version and
    // may request other files. The count staying at 1 proves that the package itself came from the
    // cache.
    const auto package_requests = [&] {
        auto paths = sites.requested_paths();
        return std::count(paths.begin(), paths.end(), "/dist/v" + sites.node_version() + "/" + sites.msi_file_name());
    };
    ASSERT_EQ(package_requests(), 1);
    auto second = install(22, setup);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "cache-verified", "node-installed"}));
    EXPECT_EQ(package_requests(), 1);
}

// This table has one rule, for msiexec.exe, and neither node nor npm is planted, so each round
// reaches the installer without a minimum. The third rule sleeps 20 seconds against a limit of 300
// ms, which must give the timeout message and not an exit code.
TEST_F(NodeInstall, InstallerOutcomes) {
    struct Case {
        const char* rule;
        std::chrono::nanoseconds limit;
        std::string message;
    } cases[] = {
        // Exit codes here are 8 bits wide: 1603 and 1641 arrive as 67 and 105.
        {R"({"tool":"msiexec.exe","exit":67})", 10s, "Node.js MSI failed with exit code: 67"},
        {R"({"tool":"msiexec.exe","exit":105})", 10s, "Node.js MSI failed with exit code: 105"},
        {R"({"tool":"msiexec.exe","sleep_ms":20000})", 300ms, "Node.js MSI failed: command timed out"},
    };
    for (const auto& c : cases) {
        auto setup = machine.setup(true, {sites.mirror()});
        setup.msi_limit = c.limit;
        machine.tools().set_table(std::string(R"({"rules":[)") + c.rule + "]}");
        auto r = install(std::nullopt, setup);
        ASSERT_FALSE(r) << c.rule;
        EXPECT_EQ(r.error().code(), ErrorCode::NODE_INSTALL_REQUIRED);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// The rule is tested directly because the fake process cannot return these values: 3010 would
// arrive as 194. Large codes are shown in hexadecimal, small ones such as 67 in decimal.
TEST(NodeInstaller, ExitCodesOfSuccess) {
    for (std::uint32_t ok : {0u, 3010u}) EXPECT_TRUE(msi_succeeded(ok)) << ok;
    for (std::uint32_t bad : {1u, 1603u, 1641u, 0xC0000005u}) EXPECT_FALSE(msi_succeeded(bad)) << bad;
    EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST_F(NodeInstall, MirrorsFailInOrderAndEachFailureIsListed) {
    // Nothing listens on this port, so the first mirror fails on connecting while the second
    // answers with a 404. The two kinds of failure are worded differently in the joined message.
    const std::string closed = "https://127.0.0.1:" + std::to_string(fakes::closed_port());
    // No index on either: the LTS resolution names both.
    auto none = install(std::nullopt, machine.setup(true, {closed, sites.mirror() + "/missing"}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), ErrorCode::DOWNLOAD_FAILED);
    EXPECT_TRUE(none.error().message().starts_with("unable to resolve Node.js LTS: " + closed + ": DownloadFailed: "))
        << none.error().message();
    // This part is searched for and not compared in full, because the connection error before it
    // has text that varies with the system.
    EXPECT_NE(none.error().message().find("; " + sites.mirror() + "/missing: HTTP 404 Not Found"), std::string::npos)
        << none.error().message();

    // The package is missing on the mirror: its status message is listed.
    sites.override_path("/dist/v" + sites.node_version() + "/" + sites.msi_file_name(), Reply::text(404, "gone"));
    auto missing = install(std::nullopt, machine.setup(true, {sites.mirror()}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "all Node.js mirrors failed: " + sites.mirror() + ": status 404 Not Found");
    // The body of the 404 answer must not end up under the package's name, where a later run would
    // look for it.
    EXPECT_FALSE(fs::exists(cached_package()));
}

TEST_F(NodeInstall, APackageFromAnOverrideMirrorMustMatchTheConfiguredChecksum) {
    // The override serves an index and a package of its own, with a checksum
    // list that vouches for that package; the configured mirror's list decides.
    FakeInstallSites rogue(sites.pki());
    // The version is the same as on the configured mirror, so both offer the same file name and
    // only the bytes differ. Sharing the PKI lets the TLS connection succeed, which leaves the
    // checksum as the reason for refusal.
    rogue.set_node_release(sites.node_version(), "tampered package");
    const std::vector<platform::StoredVariable> override_env{{"CODEX_SETUP_NODE_MIRROR", rogue.mirror()}};
    auto r = install(std::nullopt, machine.setup(true, {sites.mirror()}, override_env));
    ASSERT_TRUE(r) << r.error().display();
    // Equality with the configured site's digest shows that the run moved on to the next mirror
    // after the mismatch instead of giving up.
    EXPECT_EQ(sha256_hex(kavex::test::read_file(cached_package()).value_or("")), sites.msi_sha256());
    // The tampered package was fetched and refused, never kept.
    auto rogue_paths = rogue.requested_paths();
    EXPECT_NE(std::find(rogue_paths.begin(), rogue_paths.end(), "/dist/v" + sites.node_version() + "/" + sites.msi_file_name()),
              rogue_paths.end());

    // Without a configured checksum the override's package is never installed.
    fs::remove(cached_package());
    // The verified package was removed first, or the cache could satisfy this run. The override
    // still supplies the version, but the configured address has no checksum list, so both mirrors
    // are reported with the same reason.
    auto unverified = install(std::nullopt, machine.setup(true, {rogue.mirror() + "/nothing"}, override_env));
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().message(), "all Node.js mirrors failed: " + rogue.mirror() + ": " +
                                                std::string(kDigestMissing) + "; " + rogue.mirror() + "/nothing: " +
                                                std::string(kDigestMissing));
    // The one call belongs to the successful run above, so the unverified run never started the
    // installer.
    EXPECT_TRUE(machine.tools().calls_of("msiexec.exe").size() == 1u);
}
