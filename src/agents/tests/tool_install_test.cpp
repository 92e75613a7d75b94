// Claude Code's installation with a fake npm, the placement that never
// replaces a file, the record of placed programs, and the launches of
// installed tools through a recording starter.
#include <gtest/gtest.h>

#include "agents/tool_install.hpp"
#include "agents/tool_launch.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "install/tests/install_test_support.hpp"

using namespace kavex;
using namespace kavex::agents;
using namespace kavex::install_test;
namespace fs = std::filesystem;

namespace {

class ClaudeInstall : public ::testing::Test {
protected:
    InstallMachine machine;
    std::vector<install::InstallProgress> reports;

    void SetUp() override {
        for (const char* tool : {"node", "npm"}) machine.tools().plant(tool);
        answer_install(R"({"tool":"npm","match":["install"],"create":[{"path":"{prefix}/node_modules/@anthropic-ai/claude-code/bin/claude","text":"#!/bin/sh\necho 'v2.1.3 (Claude Code)'\n","mode":493}]})");
    }
    void answer_install(const std::string& rule, const std::string& node = "v22.0.0") {
        machine.tools().set_table(R"({"rules":[{"tool":"node","match":["--version"],"stdout":")" + node +
                                  R"(\n"},{"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},)" + rule + "]}");
    }
    Result<install::CodexInstallResult> install() {
        ClaudeInstallHost host;
        host.tools = machine.tool_host();
        host.registry = "https://registry.example";
        host.npm_limit = 5s;
        install::ProgressSink sink = [this](const install::InstallProgress& p) { reports.push_back(p); };
        return install_claude_code_npm(sink, host);
    }
    fs::path runtime() const { return machine.home() / ".kavex" / "runtime"; }
    bool work_folders_left() const {
        std::error_code ec;
        for (fs::directory_iterator it(runtime(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("claude-install-")) return true;
        return false;
    }
};

}  // namespace

TEST_F(ClaudeInstall, InstallsIntoAPrivatePrefixAndPlacesTheProgram) {
    auto r = install();
    ASSERT_TRUE(r) << r.error().display();
    const fs::path target = bin_dir() / "claude";
    EXPECT_EQ(r->path, target);
    EXPECT_EQ(r->version, "2.1.3");
    EXPECT_EQ(r->source, "https://registry.example");
    EXPECT_TRUE(fs::exists(target));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].stage, "npm-install-npmjs");
    EXPECT_EQ(reports[1].stage, "verified");
    EXPECT_EQ(reports[1].total, 1u);
    EXPECT_FALSE(work_folders_left());
    auto call = machine.tools().calls_of("npm").back();
    for (const std::string& arg : {std::string(R"("args":["install","--global","@anthropic-ai/claude-code","--prefix=)"),
                                   std::string(R"("--registry=https://registry.example","--userconfig=)"),
                                   std::string(R"("--ignore-scripts=false","--strict-ssl=true","--no-audit","--no-fund",)"
                                               R"("--fetch-retries=1","--fetch-timeout=45000","--loglevel=error"])")})
        EXPECT_NE(call.find(arg), std::string::npos) << arg << "\n" << call;
    EXPECT_NE(call.find("\"cwd\":\"" + runtime().string() + "/claude-install-"), std::string::npos) << call;

    // A second install finds the program in place and leaves it byte for byte.
    const std::string before = kavex::test::read_file(target).value();
    auto again = install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_TRUE(again.error().message().starts_with("无法安装到 " + target.string() + "，该位置已有文件；已保留现有程序："))
        << again.error().message();
    EXPECT_EQ(kavex::test::read_file(target).value(), before);
    for (const auto& e : fs::directory_iterator(bin_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".claude-install-")) << e.path();
    EXPECT_FALSE(work_folders_left());
}

TEST_F(ClaudeInstall, FailuresSayWhatWentWrongAndLeaveNothing) {
    const std::string long_text(3000, 'e');
    struct Case {
        std::string rule;
        std::string node;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {R"({"tool":"npm","match":["install"]})", "v21.9.0", ErrorCode::NODE_INSTALL_REQUIRED,
         "Claude Code 安装需要 Node.js 22 或更新版本及 npm"},
        {R"({"tool":"npm","match":["install"],"stderr":"E401 Authorization: Bearer abcdefgh12345678","exit":1})", "v22.0.0",
         ErrorCode::DOWNLOAD_FAILED, "Claude Code npm 安装失败（exit code: 1）：E401 Authorization: [REDACTED]"},
        {R"({"tool":"npm","match":["install"],"stderr":")" + long_text + R"(","exit":3})", "v22.0.0",
         ErrorCode::DOWNLOAD_FAILED, "Claude Code npm 安装失败（exit code: 3）：" + std::string(2000, 'e')},
        {R"({"tool":"npm","match":["install"]})", "v22.0.0", ErrorCode::DOWNLOAD_FAILED,
         "官方 Claude Code 包下载完成，但原生程序未通过版本验证；现有配置未改动"},
    };
    for (const auto& c : cases) {
        answer_install(c.rule, c.node);
        auto r = install();
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(fs::exists(bin_dir() / "claude"));
        EXPECT_FALSE(work_folders_left());
    }
}

TEST(RecordInstallPath, OnlyProgramsTheSystemPlacedUnderItsFolder) {
    kavex::test::TempDir dir;
    const fs::path root = dir / "bin";
    kavex::test::write_file(root / "claude", "v1");
    clients::Manifest m;
    m.binary_sha256["/elsewhere"] = "old";
    record_install_path(m, {root / "claude", "1.0.0", "https://registry.example", std::nullopt}, root);
    record_install_path(m, {root / "claude", "1.0.0", "https://registry.example", std::nullopt}, root / "");
    record_install_path(m, {dir / "other" / "claude", "1.0.0", "npm", std::nullopt}, root);
    record_install_path(m, {root / "codex", "1.0.0", "existing installation", std::nullopt}, root);
    EXPECT_EQ(m.binaries, std::vector<std::string>{(root / "claude").string()});
    EXPECT_EQ(m.binary_sha256[(root / "claude").string()], sha256_hex("v1"));
    // An unreadable file is listed; its older digest stays.
    record_install_path(m, {root / "gone", "1.0.0", "npm", std::nullopt}, root);
    EXPECT_EQ(m.binaries.size(), 2u);
    EXPECT_FALSE(m.binary_sha256.contains((root / "gone").string()));
    EXPECT_EQ(m.binary_sha256["/elsewhere"], "old");
}

namespace {

struct Recorded {
    std::vector<platform::ChildCommand> started;
    LaunchHost host(const install::ToolHost& tools, install::PathStyle style) {
        LaunchHost h;
        h.tools = tools;
        h.tools.style = style;
        h.start = [this](const platform::ChildCommand& c) {
            started.push_back(c);
            return std::error_code();
        };
        return h;
    }
};

std::string env_of(const platform::ChildCommand& c, const std::string& name) {
    auto it = c.environment.find(name);
    return it != c.environment.end() && it->second ? *it->second : "<unset>";
}

}  // namespace

TEST(Launch, RoutesByTheLaunchFilesExtension) {
    InstallMachine machine;
    Recorded rec;
    auto tools = machine.tool_host({{"SystemRoot", "C:\\Win"}});
    tools.style = install::PathStyle::windows;
    // The Windows style reads ";" lists: the tools folder is one entry.
    tools.process_environment = [dir = machine.tools().dir().string()] {
        return std::vector<platform::StoredVariable>{{"PATH", dir + ";\"C:\\A;B\""}, {"SystemRoot", "C:\\Win"}};
    };
    auto host = rec.host(tools, install::PathStyle::windows);
    struct Case {
        const char* file;
        const char* program;  // empty: refused
        } cases[] = {
        {"C:\\T\\CODEX.CMD", "C:\\Win\\System32\\cmd.exe"},
        {"C:\\T\\x.bat", "C:\\Win\\System32\\cmd.exe"},
        {"C:\\T\\x.exe", "C:\\Win\\System32\\cmd.exe"},
        {"C:\\T\\x.com", "C:\\Win\\System32\\cmd.exe"},
        {"C:\\T\\x.ps1", "C:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {"C:\\T\\x.js", ""},
        {"C:\\T\\x.bash", ""},
        {"C:\\T\\x", ""},
    };
    for (const auto& c : cases) {
        auto r = launch_tool_in_terminal(c.file, "C:\\Users\\u", host);
        if (!*c.program) {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error().message(), "此安装的启动文件类型不受支持，请重新安装工具");
            continue;
        }
        ASSERT_TRUE(r) << c.file;
        EXPECT_EQ(r->program, c.program) << c.file;
        EXPECT_EQ(env_of(*r, "KAVEX_LAUNCH_EXECUTABLE"), c.file);
        EXPECT_EQ(r->creation_flags, platform::kCreateNewConsole);
        // No Node.js is found by a Windows name here, so only the route's own folders show.
        EXPECT_EQ(env_of(*r, "PATH"), "C:\\T;" + machine.tools().dir().string() + ";\"C:\\A;B\"") << c.file;
        // The path itself is never on the command line.
        for (const auto& a : r->arguments) EXPECT_EQ(a.find("C:\\T"), std::string::npos);
    }
    auto cmd = launch_tool_in_terminal("C:\\T\\x.exe", "C:\\Users\\u", host).value();
    EXPECT_EQ(cmd.arguments, (std::vector<std::string>{"/D", "/V:OFF", "/S", "/K", "\"\"%KAVEX_LAUNCH_EXECUTABLE%\"\""}));
}

TEST(Launch, ADetectedToolOpensInATerminalInTheHomeFolder) {
    InstallMachine machine;
    Recorded rec;
    machine.tools().plant("node");
    machine.tools().set_table(R"({"rules":[{"tool":"node","match":["--version"],"stdout":"v22.1.0\n"}]})");
    auto host = rec.host(machine.tool_host(), install::PathStyle::posix);
    const fs::path program = machine.root() / "bin dir" / "claude";
    fakes::write_script(program, "echo 2.1.3");
    clients::Detection d;
    d.installed = true;
    d.path = program.string();
    d.version = "2.1.3";
    ASSERT_TRUE(launch_detected_tool(d, host));
    ASSERT_EQ(rec.started.size(), 1u);
    const auto& c = rec.started[0];
    EXPECT_EQ(c.program, "x-terminal-emulator");
    EXPECT_EQ(c.arguments, (std::vector<std::string>{"-e", "sh", "-c", "\"$KAVEX_LAUNCH_EXECUTABLE\"; exec \"${SHELL:-sh}\""}));
    EXPECT_EQ(env_of(c, "KAVEX_LAUNCH_EXECUTABLE"), program.string());
    EXPECT_EQ(c.working_folder, machine.home());
    // The tool's folder, Node.js's, then the inherited PATH (duplicates kept).
    EXPECT_EQ(env_of(c, "PATH"), (machine.root() / "bin dir").string() + ":" + machine.tools().dir().string() + ":" +
                                     machine.tools().dir().string());

    struct Case {
        clients::Detection d;
        std::string message;
    } cases[] = {
        {{true, program.string(), "", {}, {}}, "未找到可运行的工具，请先安装或重新连接"},
        {{false, program.string(), "2.1.3", {}, {}}, "未找到可运行的工具，请先安装或重新连接"},
        {{true, std::nullopt, "2.1.3", {}, {}}, "工具安装路径缺失，请先重新检测安装"},
        {{true, (machine.root() / "bin dir").string(), "2.1.3", {}, {}}, "工具程序已移动或删除，请先重新检测安装"},
        {{true, "relative/claude", "2.1.3", {}, {}}, "工具程序已移动或删除，请先重新检测安装"},
    };
    for (const auto& c : cases) {
        auto r = launch_detected_tool(c.d, host);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(rec.started.size(), 1u);

    // A terminal that cannot be started is an I/O failure of its own words.
    host.start = [](const platform::ChildCommand&) { return std::make_error_code(std::errc::no_such_file_or_directory); };
    auto failed = launch_detected_tool(d, host);
    EXPECT_EQ(failed.error().code(), ErrorCode::IO);
    EXPECT_TRUE(failed.error().message().starts_with("无法打开工具终端：")) << failed.error().message();
}
