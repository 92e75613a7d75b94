// Installing and updating the Codex CLI with fake node, npm and msiexec.exe
// against the fake mirror and registry.
#include <gtest/gtest.h>

#include <algorithm>

#include "codex/cli_install.hpp"
#include "codex/cli_update.hpp"
#include "core/paths.hpp"
#include "install/npm_failure.hpp"
#include "install/tests/install_test_support.hpp"
#include "platform/process.hpp"
#include "platform/user.hpp"

using namespace kavex;
using namespace kavex::codex;
using namespace kavex::install_test;
using install::InstallProgress;
using kavex::fakes::FakeInstallSites;
namespace fs = std::filesystem;

namespace {

// Members are initialised in the order they are declared, and two depend on it: codex_home needs
// machine's root, and net needs the certificate that sites holds. Tests read the reported stages
// from the shared vector, so one that runs several flows clears it in between.
class CodexInstall : public ::testing::Test {
protected:
    InstallMachine machine;
    ScopedEnv codex_home{"CODEX_HOME", (machine.root() / "codex-home").string()};
    FakeInstallSites sites;
    Net net{sites.pki().ca_cert_pem};
    std::vector<std::string> stages;

    void SetUp() override {
        sites.set_package("@openai/codex", "0.160.0", {"0.40.0", "0.153.4", "0.160.0", "0.161.0"});
        machine.tools().set_ca(sites.pki().ca_cert_pem);
        machine.tools().plant("node");
        machine.tools().plant("npm");
        machine.tools().plant("msiexec.exe");
        // This is the table for a machine where node and npm work. A test that needs other answers
        // sets its own table in its place.
        machine.tools().set_table(kWorkingNodeTools);
    }
    // Setup and updater are given the same tools, so detection and installation look at one
    // machine. The updater gets no prefixes, which makes the flow end its freshness check as
    // skipped; CodexUpdate fills them in. The public registry is the mirror's address with /public
    // added, so calls and messages tell the two apart while one fake server answers both.
    CodexInstallHost host(bool elevated, std::vector<platform::StoredVariable> extra = {}) {
        CodexInstallHost h;
        h.setup = machine.setup(elevated, {sites.mirror()}, std::move(extra));
        h.setup.endpoints.npm_mirror = sites.registry();
        h.setup.endpoints.npm_public = sites.registry() + "/public";
        h.updater.prefixes = {};
        h.updater.cli.tools = h.setup.tools;
        h.updater.cli.npm_prefix_limit = 5s;
        return h;
    }
    install::ProgressSink sink() {
        // The lambda writes to this fixture's stages, so a sink must not outlive the test.
        return [this](const InstallProgress& p) { stages.push_back(p.stage); };
    }
    Result<install::CodexCliInstallResult> flow(const CodexInstallHost& h, std::optional<std::string> pinned = {}) {
        // The client is a named local because the flow uses it until net.run returns.
        auto client = net.client();
        return net.run(codex_cli_install_flow(client, h, std::move(pinned), sink()));
    }
};

}  // namespace

TEST(CodexNpm, RegistryListsAndInstallArguments) {
    InstallMachine machine;
    // Builds a fresh setup for each value; nullopt leaves the variable out altogether, which is
    // not the same as setting it to an empty text.
    auto with = [&](std::optional<std::string> value) {
        std::vector<platform::StoredVariable> extra;
        if (value) extra.push_back({"CODEX_SETUP_NPM_REGISTRY", *value});
        auto setup = machine.setup(true, {}, extra);
        setup.endpoints.npm_mirror = "https://mirror.example";
        setup.endpoints.npm_public = "https://public.example";
        return npm_registry_candidates(setup);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(with(std::nullopt), (V{"https://mirror.example", "https://public.example"}));
    // A registry of the user's goes in front of the two defaults, without its trailing slash.
    EXPECT_EQ(with("https://custom.example/r/"), (V{"https://custom.example/r", "https://mirror.example", "https://public.example"}));
    // Naming a default registry moves it to the front instead of listing it twice.
    EXPECT_EQ(with("https://public.example/"), (V{"https://public.example", "https://mirror.example"}));
    // Blanks around the commas are trimmed, and since the slash is removed before comparing, the
    // two entries become one.
    EXPECT_EQ(with("https://c.example, https://c.example/"), (V{"https://c.example", "https://mirror.example", "https://public.example"}));
    // The comparison is by exact text, so another letter case counts as another registry and is
    // kept as written.
    EXPECT_EQ(with("HTTPS://PUBLIC.example"), (V{"HTTPS://PUBLIC.example", "https://mirror.example", "https://public.example"}));
    // Each entry here is dropped: plain http, an empty one, one with a user and password, one with
    // a query and one with a fragment. With none left, the defaults stand alone.
    EXPECT_EQ(with("http://a.example,,https://u:p@b.example,https://q.example?x,https://f.example#x"),
              (V{"https://mirror.example", "https://public.example"}));

    EXPECT_EQ(codex_npm_install_args("https://r.example", std::nullopt),
              (V{"install", "-g", "@openai/codex", "--registry=https://r.example"}));
    EXPECT_EQ(codex_npm_install_args("https://r.example", "0.153.4"),
              (V{"install", "-g", "@openai/codex@0.153.4", "--registry=https://r.example"}));
    // A pin that is not a version is left out as a whole, and the package is then requested
    // without one; no part of the text reaches npm's arguments.
    EXPECT_EQ(codex_npm_install_args("https://r.example", "latest; rm -rf /"),
              (V{"install", "-g", "@openai/codex", "--registry=https://r.example"}));
}

TEST_F(CodexInstall, NpmTriesRegistriesInOrderAndInstallsThePin) {
    // The custom registry is tried first and has no package under /gone, so the install has to go
    // on to the mirror.
    auto h = host(true, {{"CODEX_SETUP_NPM_REGISTRY", sites.registry() + "/gone"}});
    auto r = install_codex_cli_npm(sink(), h, "0.153.4");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(stages, (std::vector<std::string>{"npm-install-custom", "npm-fallback", "npm-install-npmmirror"}));
    // The source is the registry that delivered the package, not the first one tried.
    EXPECT_EQ(r->source, sites.registry());
    EXPECT_EQ(r->version, "0.153.4");
    EXPECT_EQ(r->path, machine.tools().dir() / "prefix" / "bin" / "codex");
    auto installs = machine.tools().calls_of("npm");
    // The recorded call is searched as text, which also fixes the order of the arguments. The
    // version reported above could be right without the pin having been passed, so the call itself
    // is checked.
    bool pinned_install = false;
    for (const auto& c : installs)
        pinned_install = pinned_install || c.find(R"("args":["install","-g","@openai/codex@0.153.4","--registry=)" +
                                                  sites.registry() + "\"]") != std::string::npos;
    EXPECT_TRUE(pinned_install);
}

TEST_F(CodexInstall, NpmFailuresAreListedPerRegistryWithoutSecrets) {
    // The last rule fits every install, so the ones for gone and public must stand before it; it
    // is left with the mirror. The three registries thus fail in three ways: text on standard
    // error, blank output, and text on standard output.
    machine.tools().set_table(R"({"rules":[
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["install","gone"],"stderr":"npm ERR! 401 Bearer abcdefghijklmnop1234\n","exit":1},
        {"tool":"npm","match":["install","public"],"stdout":"too old\n","exit":1},
        {"tool":"npm","match":["install"],"stdout":"  \n","exit":1}]})");
    auto h = host(true, {{"CODEX_SETUP_NPM_REGISTRY", sites.registry() + "/gone"}});
    auto r = install_codex_cli_npm(sink(), h, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::DOWNLOAD_FAILED);
    // The sentence for the user names registries without their scheme, while the technical part in
    // the brackets gives the full address.
    const std::string at = sites.registry().substr(std::string("https://").size());
    // Standard output is quoted where standard error is empty, as in "too old", and blank output
    // is replaced by the exit status. The bearer token is redacted. Two registries share the
    // general advice, which is given once, after the advice for E401.
    EXPECT_EQ(r.error().message(), "无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：" + at +
                                       "/gone：仓库拒绝了访问（E401）；" + at + "：npm 安装失败；" + at +
                                       "/public：npm 安装失败。请检查 ~/.npmrc 中为这个仓库保存的登录信息，或改用其他仓库。"
                                       "请展开技术信息查看 npm 的输出。（Codex CLI npm install failed: " +
                                       sites.registry() + "/gone: npm ERR! 401 [REDACTED]; " + sites.registry() +
                                       ": exit exit code: 1; " + sites.registry() + "/public: too old）");
    EXPECT_EQ(stages.back(), "npm-fallback");

    // An npm that hangs is ended at the limit, registry after registry.
    machine.tools().set_table(R"({"rules":[
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["install"],"sleep_ms":20000}]})");
    // The --version rule does not sleep, so npm still counts as working and the limit falls on the
    // installs. Each is cut off after 300 ms instead of sleeping 20 s. The three equal causes give
    // one piece of advice.
    h.setup.npm_limit = 300ms;
    auto hung = install_codex_cli_npm(sink(), h, std::nullopt);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(),
              "无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：" + at + "/gone：npm 在时限内没有完成；" + at +
                  "：npm 在时限内没有完成；" + at + "/public：npm 在时限内没有完成。请检查网络连接和代理设置（npm 使用它的 "
                  "proxy、https-proxy 设置或 HTTPS_PROXY 环境变量）后重试。（Codex CLI npm install failed: " +
                  sites.registry() + "/gone: command timed out; " + sites.registry() + ": command timed out; " +
                  sites.registry() + "/public: command timed out）");

    // Not elevated: nothing is looked for; no npm at all: Node.js is missing.
    stages.clear();
    auto refused = install_codex_cli_npm(sink(), host(false), std::nullopt);
    EXPECT_EQ(refused.error().code(), ErrorCode::INSTALL_PERMISSION_REQUIRED);
    // Node stays in place. With npm alone missing the code still asks for Node.js, since npm comes
    // with it.
    fs::remove(machine.tools().dir() / "npm");
    auto missing = install_codex_cli_npm(sink(), host(true), std::nullopt);
    EXPECT_EQ(missing.error().code(), ErrorCode::NODE_INSTALL_REQUIRED);
    EXPECT_EQ(missing.error().message(), "npm was not found");
    EXPECT_TRUE(stages.empty());
}

// What npm prints for its usual failures (npm 11's own words, npm 6's for the
// older form), each said as its cause with what to check.
TEST(NpmFailure, EachUsualCauseIsSaidInWordsWithWhatToCheck) {
    struct Case {
        // What npm printed, or the installer's own words such as "command timed out". The code in
        // it is looked for in several places: the errno line is preferred to a general code
        // (FETCH_ERROR with ECONNRESET gives ECONNRESET), and where there is no code line,
        // ENOTFOUND is picked out of the text and a bare 503 becomes E503.
        const char* output;
        // Compared in full. The code follows in brackets when one was found, even an unknown one
        // such as EUNKNOWN; without a code the sentence stands alone. For EACCES the folder comes
        // from npm's path line.
        const char* words;
        // Compared by its beginning, so the rest of the advice can be reworded without touching
        // this table.
        const char* advice_starts;
    } cases[] = {
        {"npm error code SELF_SIGNED_CERT_IN_CHAIN\nnpm error errno SELF_SIGNED_CERT_IN_CHAIN\nnpm error request to "
         "https://127.0.0.1:18443/@openai%2fcodex failed, reason: self-signed certificate in certificate chain\n",
         "服务器的证书未通过 npm 的验证（SELF_SIGNED_CERT_IN_CHAIN）", "网络中如有替换证书的代理或安全软件"},
        {"npm ERR! code UNABLE_TO_GET_ISSUER_CERT_LOCALLY\nnpm ERR! errno UNABLE_TO_GET_ISSUER_CERT_LOCALLY\n",
         "服务器的证书未通过 npm 的验证（UNABLE_TO_GET_ISSUER_CERT_LOCALLY）", "网络中如有替换证书的代理或安全软件"},
        {"npm error code ENOTFOUND\nnpm error syscall getaddrinfo\nnpm error errno ENOTFOUND\nnpm error network request "
         "to https://nonexistent.invalid/@openai%2fcodex failed, reason: getaddrinfo ENOTFOUND nonexistent.invalid\n",
         "找不到这个服务器（域名无法解析）（ENOTFOUND）", "请检查网络连接和 DNS 设置"},
        {"npm error code E404\nnpm error 404 File not found - GET http://127.0.0.1:18080/@openai%2fcodex\nnpm error 404\n",
         "仓库中没有 @openai/codex 或它所需的版本（E404）", "请确认这个仓库地址是一个完整的 npm 仓库"},
        {"npm error code EACCES\nnpm error syscall mkdir\nnpm error path /tmp/npmcap/ro/lib\nnpm error errno -13\n"
         "npm error Error: EACCES: permission denied, mkdir '/tmp/npmcap/ro/lib'\n",
         "没有写入 /tmp/npmcap/ro/lib 的权限（EACCES）", "请确认安装文件夹属于当前用户且可写"},
        {"npm error code ETIMEDOUT\nnpm error syscall connect\nnpm error errno ETIMEDOUT\nnpm error network request to "
         "https://registry.npmjs.org/@openai%2fcodex failed, reason: connect ETIMEDOUT 104.16.0.35:443\n",
         "连接超时（ETIMEDOUT）", "请检查网络连接和代理设置"},
        {"npm error code ECONNREFUSED\nnpm error syscall connect\nnpm error errno ECONNREFUSED\n",
         "连接被拒绝或中断（ECONNREFUSED）", "请检查网络连接和代理设置"},
        {"npm error code FETCH_ERROR\nnpm error errno ECONNRESET\nnpm error network aborted\n",
         "连接被拒绝或中断（ECONNRESET）", "请检查网络连接和代理设置"},
        {"npm error code E503\nnpm error 503 Service Unavailable - GET https://r.example/@openai%2fcodex\n",
         "仓库暂时不可用（E503）", "请稍后重试。"},
        {"npm error code E401\nnpm error Unable to authenticate, need: Bearer\n", "仓库拒绝了访问（E401）",
         "请检查 ~/.npmrc"},
        {"npm error code ENOSPC\nnpm error nospc ENOSPC: no space left on device\n", "磁盘空间不足（ENOSPC）",
         "请清理磁盘空间后重试。"},
        {"npm ERR! network getaddrinfo ENOTFOUND registry.example\n", "找不到这个服务器（域名无法解析）（ENOTFOUND）",
         "请检查网络连接和 DNS 设置"},
        {"command timed out", "npm 在时限内没有完成", "请检查网络连接和代理设置"},
        {"npm succeeded but codex --version failed", "npm 报告安装完成，但装好的 codex 无法运行", "请在终端中运行 codex --version"},
        {"npm ERR! 503 Service Unavailable - GET https://r.example/@openai%2fcodex\n", "仓库暂时不可用（E503）",
         "请稍后重试。"},
        {"npm error code EUNKNOWN\n", "npm 安装失败（EUNKNOWN）", "请展开技术信息查看 npm 的输出。"},
        {"exit exit code: 1", "npm 安装失败", "请展开技术信息查看 npm 的输出。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto cause = install::npm_failure_cause(c.output, "@openai/codex");
        EXPECT_EQ(cause.words, c.words);
        EXPECT_TRUE(cause.advice.starts_with(c.advice_starts)) << cause.advice;
    }

    // A name that does not resolve at one registry and a time-out at the next
    // give one piece of network advice, which names DNS too.
    const std::vector<install::NpmAttempt> attempts{
        {"https://a.example", "npm error code ENOTFOUND\nnpm error errno ENOTFOUND\n"},
        {"https://b.example", "command timed out"},
        {"https://c.example", "npm error code ECONNRESET\n"}};
    EXPECT_EQ(install::npm_install_failure_message("Codex CLI", "@openai/codex", attempts, "raw"),
              "无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：a.example：找不到这个服务器（域名无法解析）（ENOTFOUND）；"
              "b.example：npm 在时限内没有完成；c.example：连接被拒绝或中断（ECONNRESET）。请检查网络连接和 DNS 设置，以及代理设置"
              "（npm 使用它的 proxy、https-proxy 设置或 HTTPS_PROXY 环境变量）后重试。（raw）");
}

// The machine's real npm against the fake registry, whose certificate only the
// program's own CA vouches for: given that CA it reaches the registry (which
// then has no package file to give), and each failure names its registry and
// its cause in words, the flow passing the words on as they are.
TEST_F(CodexInstall, RealNpmTrustsTheProgramsCaAndEachRegistrysFailureIsSaidInWords) {
    const fs::path real_npm = "/usr/bin/npm";
    // npm is itself a Node.js program, so both files are needed; without them the test is skipped
    // rather than failed.
    if (!fs::exists(real_npm) || !fs::exists("/usr/bin/node")) GTEST_SKIP() << "no npm on this machine";
    for (const char* tool : {"node", "npm"}) {
        // A symlink cannot be created over an existing name, so the fake has to be removed first.
        fs::remove(machine.tools().dir() / tool);
        fs::create_symlink(fs::path("/usr/bin") / tool, machine.tools().dir() / tool);
    }
    const fs::path temp = machine.root() / "temp";
    fs::create_directories(temp);
    // npm's temporary files go to a folder of the test's own, so that the loop at the end can see
    // what a run left behind. The folder is created first because TMPDIR must name one that
    // exists.
    ScopedEnv tmpdir{"TMPDIR", temp.string()};
    // npm's own retries (a minute and more of back-off) change nothing here; the
    // machine's npm prefix (which may hold a Codex CLI), cache and npmrc are not this test's.
    std::vector<platform::StoredVariable> npm_settings = machine.own_npm_settings();
    npm_settings.push_back({"npm_config_fetch_retries", "0"});
    auto h = host(true, npm_settings);
    h.setup.tools_folder = machine.tools().dir();  // npm installs into the test's folder, never the system's
    // The real npm does real work here and needs far more time than the fakes; the limit still
    // ends a run that hangs.
    h.setup.npm_limit = 120s;
    const std::string at = sites.registry().substr(std::string("https://").size());

    // Without the program's CA npm refuses the registry's certificate.
    auto refused = flow(h);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DOWNLOAD_FAILED);
    const std::string said = refused.error().message();
    // Checked up to the opening bracket, because the certificate code after it is npm's choice.
    EXPECT_TRUE(said.starts_with("无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：" + at +
                                 "：服务器的证书未通过 npm 的验证（"))
        << said;
    EXPECT_NE(said.find("请把它的根证书加入系统信任，或用 npm 的 cafile 设置指定它"), std::string::npos) << said;
    EXPECT_NE(said.find("（Codex CLI npm install failed: " + sites.registry() + ": npm error code "), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("）")) << said;

    // Given it, npm reads the package document; the registry has no package file to give.
    h.setup.ca_bundle_pem = sites.pki().ca_cert_pem;
    auto missing = flow(h);
    ASSERT_FALSE(missing);
    // Both registries now fail with E404 instead of a certificate error, which shows that the CA
    // is passed on for each attempt and not just for the first.
    EXPECT_TRUE(missing.error().message().starts_with("无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：" + at +
                                                      "：仓库中没有 @openai/codex 或它所需的版本（E404）；" + at +
                                                      "/public：仓库中没有 @openai/codex 或它所需的版本（E404）。"))
        << missing.error().message();
    // A request for the package can arrive only after npm has accepted the certificate. npm writes
    // the slash in the scoped name as %2f, and the path is recorded in that form.
    const auto paths = sites.requested_paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/npm/@openai%2fcodex"), paths.end())
        << testing::PrintToString(paths);
    // The CA's file goes with the run.
    ASSERT_EQ(platform::temp_folder(), temp);
    for (const auto& e : fs::directory_iterator(temp))
        EXPECT_FALSE(e.path().filename().string().starts_with("kavex-npm-ca-")) << e.path();
}

TEST_F(CodexInstall, AnInstalledSupportedCliIsKeptAndItsFreshnessSkippedWithoutAnUpdater) {
    // 0.60.0 is above the lowest supported version, 0.48.0, so nothing has to be installed, and
    // the host without elevation is enough.
    fakes::write_script(bin_dir() / "codex", "echo 'codex-cli 0.60.0'");
    auto r = flow(host(false));
    ASSERT_TRUE(r) << r.error().display();
    // No Node.js or npm stage appears: the flow goes straight from finding the CLI to its
    // freshness.
    EXPECT_EQ(stages, (std::vector<std::string>{"checking", "cli-checking-update", "cli-update-skipped"}));
    EXPECT_EQ(r->install.source, "existing installation");
    EXPECT_EQ(r->install.version, "0.60.0");
    // host() leaves the updater without prefixes, so the check cannot run. That is a status in a
    // successful result, not an error.
    EXPECT_EQ(r->update.status, install::CliUpdateStatus::CheckSkipped);
    EXPECT_EQ(r->update.installed_version, "0.60.0");
    EXPECT_EQ(r->update.detail,
              "No trusted Node.js/npm updater was found. The installed CLI remains usable; its freshness was not checked.");
    EXPECT_TRUE(machine.tools().calls_of("npm").size() <= 2u);  // only the detection's prefix query, no install

    // A Codex home that is a file stops the flow before anything is reported.
    stages.clear();
    // The path CODEX_HOME names is now a plain file. The working CLI is still in bin_dir(), so the
    // refusal comes from the folder check, which has to run before the first stage is reported.
    kavex::test::write_file(machine.root() / "codex-home", "not a folder");
    auto refused = flow(host(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(refused.error().message(), "Codex home exists but is not a directory: " + (machine.root() / "codex-home").string());
    EXPECT_TRUE(stages.empty());
}

TEST_F(CodexInstall, WithoutNodeTheFlowInstallsItThenTheCli) {
    // npm stays in place, so the missing node alone has to start the installation.
    fs::remove(machine.tools().dir() / "node");
    // The installer leaves a working node behind, as the MSI would.
    machine.tools().set_table(R"({"rules":[
        {"tool":"msiexec.exe","create":[{"path":"{dir}/node","text":"#!/bin/sh\necho v22.12.0\n","mode":493}]},
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["config","prefix"],"stdout":"{dir}/prefix\n"},
        {"tool":"npm","match":["install"],"npm_install":{"package":"@openai/codex","program":"{dir}/prefix/bin/codex",
                                                      "version_output":"codex-cli {version}"}}]})");
    // In the table, mode 493 is octal 755, which makes the node script that msiexec.exe leaves
    // behind executable; without that the second check would fail like the first. The npm rule
    // puts the requested version into the script it creates, so the pin shows up in the result.
    auto r = flow(host(true), "0.153.4");
    ASSERT_TRUE(r) << r.error().display();
    // Node.js and npm are checked twice, before the installation and again after "recheck", and
    // npm is started for the CLI after the second check has passed.
    EXPECT_EQ(stages, (std::vector<std::string>{"checking", "checking-node", "checking-npm", "node-install", "node-lts",
                                                "verified", "node-installed", "recheck", "checking-node", "checking-npm",
                                                "npm-install-npmmirror", "cli-checking-update", "cli-update-skipped"}));
    EXPECT_EQ(r->install.version, "0.153.4");

    // Node.js works afterwards but npm still does not: the states say so.
    fs::remove(machine.tools().dir() / "node");
    fs::remove(machine.tools().dir() / "npm");
    // The CLI installed above lies in this folder. Left there, it would be found and kept, and the
    // flow would never reach the Node.js step.
    fs::remove_all(machine.tools().dir() / "prefix");
    stages.clear();
    // The installer brings node back through its rule, but no rule creates npm, so the check
    // afterwards finds one of the two.
    auto stuck = flow(host(true));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().code(), ErrorCode::NODE_INSTALL_REQUIRED);
    EXPECT_EQ(stuck.error().message(), "Node.js/npm remain unavailable after installation. Node.js: OK; npm: not found");
}

TEST_F(CodexInstall, AFailingNpmStepKeepsItsCodeBehindThePrefix) {
    // No CLI is present, so the flow has to go on to the npm step, where the missing elevation
    // stops it.
    auto r = flow(host(false));  // node and npm usable, but no rights for npm -g
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::INSTALL_PERMISSION_REQUIRED);
    // The step's own text follows the prefix unchanged, and the code is the step's too, so a
    // caller can still tell missing rights from a failed download.
    EXPECT_EQ(r.error().message(), "Codex CLI install failed: " + std::string(install::kElevationRequired));
}

namespace {

// An all-users Node.js whose npm answers "view" and "install".
class CodexUpdate : public CodexInstall {
protected:
    // Initialised after the base class, so machine is ready to give its root. The folder is not on
    // the test's PATH and is found through UpdaterHost::prefixes.
    fs::path prefix = machine.root() / "opt" / "node";

    void SetUp() override {
        CodexInstall::SetUp();
        // Planted under a tool name of its own, so that the table and calls_of keep the updater's
        // node apart from the one on the PATH.
        machine.tools().plant_at(prefix / "bin" / "node", "trusted-node");
        // The script has to exist for the updater to be found, but it holds just a comment: the
        // planted node answers from the table instead of running it.
        kavex::test::write_file(prefix / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "// npm");
        fakes::write_script(bin_dir() / "codex", "echo 'codex-cli 0.153.4'");
    }
    UpdaterHost updater() {
        auto h = host(true).updater;
        h.prefixes = {prefix};
        // The test's folders belong to the user running it, so that user is named as the owner the
        // updater must have.
        h.owner_uid = platform::current_user_id();
        h.registry = "https://registry.example";
        h.view_limit = 5s;
        h.install_limit = 5s;
        return h;
    }
    // Sets what the registry query prints and how it exits, and which version the CLI reports
    // after an install. The two versions are separate, so a test can let npm succeed and still
    // leave the wrong CLI behind. The install rule overwrites the script in bin_dir(), a change
    // that lasts into later calls of the same test. json_str is needed because the printed text
    // itself contains quotes.
    void answer_view(const std::string& stdout_text, int exit = 0, const std::string& install_version = "0.161.0") {
        machine.tools().set_table(std::string(R"({"rules":[
            {"tool":"trusted-node","match":["view"],"stdout":)") + fakes::json_str(stdout_text) + R"(,"exit":)" +
                                  std::to_string(exit) + R"(},
            {"tool":"trusted-node","match":["install"],"create":[{"path":")" + (bin_dir() / "codex").string() +
                                  R"(","text":"#!/bin/sh\necho 'codex-cli )" + install_version +
                                  R"('\n","mode":493}]},
            {"tool":"npm","match":["config","prefix"],"stdout":"{dir}/prefix\n"}]})");
    }
    Result<install::CodexCliInstallResult> update(std::optional<std::string> pinned = {}) {
        auto u = updater();
        auto found = find_trusted_npm_updater(u);
        EXPECT_TRUE(found);
        // The record says what is installed before the update. Its source is an address used
        // nowhere else, so a test can see whether the update replaced it or left it alone.
        install::CodexInstallResult record{bin_dir() / "codex", "0.153.4", "https://given.example", std::nullopt};
        return update_codex_cli_if_outdated(record, *found, sink(), u, pinned);
    }
};

}  // namespace

TEST_F(CodexUpdate, TheNewestReleaseDecides) {
    // The query answers with a JSON string, so the quotes are part of the output.
    answer_view("\"0.153.4\"");
    auto same = update();
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ(same->update.status, install::CliUpdateStatus::UpToDate);
    EXPECT_EQ(same->update.latest_version, "0.153.4");
    EXPECT_EQ(same->update.detail, "");
    EXPECT_EQ(same->install.source, "https://given.example");

    answer_view("\"0.153.4-alpha.1\"");
    // 0.153.4-alpha.1 sorts before 0.153.4, so the installed release is the newer one and is not
    // replaced by the pre-release.
    EXPECT_EQ(update()->update.status, install::CliUpdateStatus::NewerInstalled);

    stages.clear();
    // White space around the JSON string is accepted.
    answer_view(" \"0.161.0\" ");
    auto updated = update();
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(stages, (std::vector<std::string>{"cli-updating", "cli-verifying", "cli-updated"}));
    EXPECT_EQ(updated->update.status, install::CliUpdateStatus::Updated);
    // The update part keeps the version from before, while the install part below gives the new
    // version and the registry it came from.
    EXPECT_EQ(updated->update.installed_version, "0.153.4");
    EXPECT_EQ(updated->install.version, "0.161.0");
    EXPECT_EQ(updated->install.source, "https://registry.example");
    // The install command: the exact options, a reduced environment.
    auto calls = machine.tools().calls_of("trusted-node");
    ASSERT_FALSE(calls.empty());
    // The last call of this node is the install: the check after it starts codex, not node.
    const std::string& install_call = calls.back();
    // Each part is a run of neighbouring arguments, so their order counts. The registry is given a
    // second time for the @openai scope, because a scope's own setting would otherwise win over
    // the general one, and /dev/null as user configuration keeps the user's npmrc out. PATH is cut
    // down to the updater's own bin folder and two system folders.
    for (const std::string& part :
         {std::string(R"("install","-g","@openai/codex@0.161.0","--prefix=)") + prefix.string() + "\"",
          std::string(R"("--registry=https://registry.example","--@openai:registry=https://registry.example",)"
                      R"("--strict-ssl=true","--userconfig=/dev/null","--script-shell=/bin/sh","--cache=)") +
              (prefix / ".kavex-update-cache").string() + R"(","--prefer-online=true","--offline=false"])",
          std::string(R"("PATH":")") + (prefix / "bin").string() + ":/bin:/usr/bin\""})
        EXPECT_NE(install_call.find(part), std::string::npos) << part << "\n" << install_call;
    EXPECT_EQ(install_call.find("\"KAVEX_DATA_DIR\""), std::string::npos);
}

TEST_F(CodexUpdate, ThePinIsTheTargetAndUnreadableAnswersSkip) {
    // The query would offer 0.170.0, so a result of 0.160.0 shows that the pin decides. It is also
    // what latest_version reports.
    answer_view("\"0.170.0\"", 0, "0.160.0");
    auto pinned = update("0.160.0");
    ASSERT_TRUE(pinned) << pinned.error().display();
    EXPECT_EQ(pinned->update.latest_version, "0.160.0");
    EXPECT_EQ(pinned->install.version, "0.160.0");
    // The pinned install has overwritten the script; this brings it back in line with the 0.153.4
    // that update() puts in its record.
    fakes::write_script(bin_dir() / "codex", "echo 'codex-cli 0.153.4'");

    struct Case {
        std::string out;
        int exit;
        std::string detail;
    } cases[] = {
        {"[\"1.0.0\"]", 0, "Official npm returned an invalid version response"},
        {"\"1.0.0\" trailing", 0, "Official npm returned an invalid version response"},
        {"\"v1.0.0\"", 0, "Official npm returned an invalid semantic version"},
        {" out text ", 1, "exit code: 1: out text"},
    };
    // An array, text after the string, a version with a leading v and a failed command each skip
    // the update instead of failing it, and the record keeps its source. The v is refused here
    // although parse_cli_version accepts it in a program's output. For the failed command the
    // detail is the exit status followed by the trimmed output.
    for (const auto& c : cases) {
        stages.clear();
        answer_view(c.out, c.exit);
        auto r = update();
        ASSERT_TRUE(r) << c.out;
        EXPECT_EQ(r->update.status, install::CliUpdateStatus::CheckSkipped);
        EXPECT_EQ(r->update.detail, c.detail);
        EXPECT_EQ(r->install.source, "https://given.example");
        EXPECT_EQ(stages, std::vector<std::string>{"cli-update-skipped"});
    }

    // npm succeeds but leaves the old CLI in front.
    answer_view("\"0.161.0\"", 0, "0.153.4");
    auto still = update();
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(),
              "npm completed, but the effective Codex CLI is still 0.153.4 (expected at least 0.161.0). Check PATH and "
              "npm global locations.");
}

TEST(CodexUpdateDetail, SecretsAreRedactedBeforeTheTextIsCut) {
    // A key that the 3,000-character cut would halve.
    const std::string key = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
    platform::CommandOutput out;
    // A status this large is written in hexadecimal, where a small one such as 1 appears as a
    // plain number.
    out.status = 0xC0000005;
    // The key is 39 characters long, which makes 3,029 in all. Cut first, the text would end in
    // "sk-abcdefg", ten characters of the key that may be too short to be recognised as one.
    out.stderr_bytes = std::string(2990, 'x') + key;
    const std::string detail = npm_failure_detail(out);
    EXPECT_TRUE(detail.starts_with("exit code: 0xc0000005: ")) << detail.substr(0, 40);
    EXPECT_EQ(detail.find("sk-abc"), std::string::npos);
    // Looks for a piece from the middle as well, in case the key's beginning was removed and the
    // rest left standing.
    EXPECT_EQ(detail.find("abcdefgh"), std::string::npos);
}

TEST_F(CodexUpdate, AnUpdaterBehindALinkOrOpenToOthersIsNotTrusted) {
    auto u = updater();
    // The untouched folder is accepted first, so the refusals below are due to what each step
    // changes.
    EXPECT_TRUE(find_trusted_npm_updater(u));
    // Write permission for the group on lib is enough, although neither node nor npm-cli.js has
    // changed: whoever can write to a folder above the script could swap what lies below it.
    fs::permissions(prefix / "lib", fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(find_trusted_npm_updater(u));
    // Taken back so that the next refusal is due to the link and not to the permission.
    fs::permissions(prefix / "lib", fs::perms::group_write, fs::perm_options::remove);
    fs::create_directory_symlink(prefix, machine.root() / "linked");
    // The link leads to the very folder accepted above, and the second prefix does not exist.
    // Neither gives an updater, and the missing one is passed over without an error.
    u.prefixes = {machine.root() / "linked", machine.root() / "missing"};
    EXPECT_FALSE(find_trusted_npm_updater(u));
}
