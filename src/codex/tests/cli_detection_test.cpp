// Finding the Codex CLI with fake programs on a PATH of the test's own: the
// candidate order, npm's prefix, versions from real child processes, a
// candidate that hangs past the injected limit, and one that is too old.
#include <gtest/gtest.h>


#include "codex/cli_detection.hpp"
#include "codex_test_support.hpp"
#include "core/paths.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

// The file has to exist before its mode can be set, so the write comes first. The body's last
// command gives the exit status unless the body calls exit itself; without the execute bit the
// script could not be started as a child process.
void program(const std::filesystem::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// The environment lambda captures this, so a Host must stay where it was built: a copy's lambda
// would go on reading the first object's env. In return, a test may change env after construction
// and the next lookup sees it.
struct Host {
    CodexHome home;
    std::vector<platform::StoredVariable> env;
    CodexCliHost host;
    explicit Host(std::vector<std::string> path_dirs, std::vector<platform::StoredVariable> extra = {}) {
        std::string path;
        // The colon goes in front of each folder but the first, so {"d1", "d2"} gives
        // "<dir>/d1:<dir>/d2" and an empty list gives an empty PATH.
        for (const auto& d : path_dirs) path += (path.empty() ? "" : ":") + (home.dir / d).string();
        env = {{"PATH", path}, {"HOME", (home.dir / "home").string()}};
        env.insert(env.end(), extra.begin(), extra.end());
        host.tools.process_environment = [this] { return env; };
        // Every store answers with a default-constructed source, so what the machine itself has
        // stored cannot add candidates.
        host.tools.stored_environment = [](platform::EnvironmentStore) { return install::StoredSource(); };
        host.tools.probe_limit = std::chrono::milliseconds(1500);
        host.npm_prefix_limit = std::chrono::milliseconds(1500);
    }
    std::string at(std::string_view rel) const { return (home.dir / rel).string(); }
};

TEST(CodexCliVersion, ParsesTheLastVersionWord) {
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    // The word taken is the last one that reads as a version, not the last word of the output:
    // "(research preview)" and the colour reset after 0.177.3 are passed over. A leading v and a
    // trailing comma are dropped, two parts such as 0.1 are not enough, and bytes that are not
    // UTF-8 do not hide the number beside them.
    std::vector<Case> cases{
        {"codex-cli 0.177.3", "0.177.3"},
        {"codex-cli 0.177.3\n", "0.177.3"},
        {"codex-cli 0.177.3 (research preview) \x1b[0m\n", "0.177.3"},
        {"codex-cli v0.50.1 (build 7a1b)", "0.50.1"},
        {"2.1.349 (Claude Code)", "2.1.349"},
        {"tool 1.2.3-beta.1+b5,", "1.2.3-beta.1+b5"},
        {"codex 0.1", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe 0.60.0\xff", "0.60.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cli_version(c.output), c.version) << c.output;
    for (std::string_view ok : {"0.48.0", "v0.60.0", "1.0.0"}) EXPECT_TRUE(is_supported_codex_version(ok)) << ok;
    // 0.48.0 is the lowest version accepted. Its pre-release 0.48.0-alpha.1 sorts before it and is
    // refused, as is text that is no version.
    for (std::string_view old : {"0.47.9", "0.48.0-alpha.1", "garbage", ""})
        EXPECT_FALSE(is_supported_codex_version(old)) << old;
}

TEST(CodexCliDetection, CandidatesInOrderWithoutRepeats) {
    // PATHEXT is split at semicolons, its blank entry dropped and the rest put in lower case,
    // which gives .exe, .cmd and .js after the bare name. The second d1 must add nothing.
    Host h({"d1", "d2", "d1"}, {{"PATHEXT", ".EXE;.cmd; ;.Js"}});
    h.env.push_back({"npm_config_prefix", h.at("prefix")});
    // The same folder under the other spelling of the variable and with a trailing slash; it must
    // be listed once.
    h.env.push_back({"NPM_CONFIG_PREFIX", h.at("prefix") + "/"});
    h.env.push_back({"LOCALAPPDATA", h.at("local")});
    h.env.push_back({"APPDATA", h.at("roaming")});
    // The first npm answers with two lines and is passed over; the second names a new prefix.
    program(h.home.dir / "d1" / "npm", "echo a; echo b");
    // The prefix is printed just for the exact arguments "config get prefix"; with others the test
    // in brackets fails and the script exits non-zero without output.
    program(h.home.dir / "d2" / "npm", "[ \"$*\" = \"config get prefix\" ] && echo '" + h.at("npm-prefix") + "'");
    // The test creates no codex program, so the list holds places to look, whether or not a file
    // is there.
    const std::vector<std::string> expected{
        (bin_dir() / "codex").string(), (user_tools_dir() / "bin" / "codex").string(),
        h.at("d1/codex"), h.at("d1/codex.exe"), h.at("d1/codex.cmd"), h.at("d1/codex.js"),
        h.at("d2/codex"), h.at("d2/codex.exe"), h.at("d2/codex.cmd"), h.at("d2/codex.js"),
        h.at("prefix/codex"), h.at("prefix/bin/codex"),
        h.at("npm-prefix/codex"), h.at("npm-prefix/bin/codex"),
        h.at("local/OpenAI/Codex/bin/codex.exe"), h.at("roaming/npm/codex.cmd"),
    };
    EXPECT_EQ(find_codex_executables(h.host), expected);
}

TEST(CodexCliDetection, WindowsNamesAndPathextDuplicates) {
    Host h({});
    h.host.tools.style = install::PathStyle::windows;
    h.host.tools.own_bin.reset();  // a folder of this system's
    // This replaces the whole environment, PATH included. "Path" must be found despite its case,
    // and C:\a and C:/a/ must count as one folder.
    h.env = {{"Path", "C:\\a;C:/a/;C:\\b"}, {"PATHEXT", ".EXE;.cmd; ;.Js"}, {"LOCALAPPDATA", "C:\\L"},
             {"APPDATA", "C:\\R"}, {"npm_config_prefix", "C:\\npm"}};
    auto names = [](std::string folder) {
        std::vector<std::string> out;
        for (const char* n : {"codex.exe", "codex.cmd", "codex.bat", "codex.ps1"})
            out.push_back(install::path_join(folder, n, install::PathStyle::windows));
        return out;
    };
    std::vector<std::string> expected = names(bin_dir().string());
    // PATHEXT adds just codex.js to the search path folders, since .exe and .cmd are already among
    // the four fixed names. The npm prefix folders below get the four names without it.
    for (std::string dir : {"C:\\a", "C:\\b"}) {
        auto more = names(dir);
        more.push_back(dir + "\\codex.js");
        expected.insert(expected.end(), more.begin(), more.end());
    }
    for (std::string dir : {"C:\\npm", "C:\\npm\\bin"}) {
        auto more = names(dir);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    expected.push_back("C:\\L\\OpenAI\\Codex\\bin\\codex.exe");
    expected.push_back("C:\\R\\npm\\codex.cmd");
    EXPECT_EQ(find_codex_executables(h.host), expected);
}

TEST(CodexCliDetection, FirstAnsweringCandidateDecides) {
    Host h({"hangs", "old", "new"});
    // exec puts sleep in the shell's place, so ending the child at the limit ends the sleep too
    // and leaves no grandchild holding the output pipe open.
    program(h.home.dir / "hangs" / "codex", "exec /bin/sleep 30");
    program(h.home.dir / "old" / "codex", "echo 'codex-cli 0.40.0'");
    program(h.home.dir / "new" / "codex", "echo 'codex-cli 0.177.3' >&2");
    h.host.tools.probe_limit = std::chrono::milliseconds(300);
    write_file(h.home.config(), "model = \"x\"\n");

    auto d = detect_codex_cli(h.host);
    // The second candidate is the first to answer, so its path and version are reported although
    // it is too old. The search stops there: new/codex appears in neither the evidence nor the
    // warnings.
    EXPECT_FALSE(d.installed);
    EXPECT_EQ(d.path, h.at("old/codex"));
    EXPECT_EQ(d.version, "0.40.0");
    EXPECT_EQ(d.evidence, (std::vector<std::string>{"found " + h.at("hangs/codex"), "found " + h.at("old/codex"),
                                                    "config " + h.home.config().string()}));
    EXPECT_EQ(d.warnings, (std::vector<std::string>{h.at("hangs/codex") + " did not answer --version within 10 s",
                                                    "CODEX_VERSION_TOO_OLD:0.40.0"}));
    // The supported one is the third, whose version comes on standard error.
    EXPECT_EQ(find_supported_codex(find_codex_executables(h.host), h.host), h.at("new/codex"));
    EXPECT_EQ(read_codex_version(h.at("new/codex"), h.host), "0.177.3");
}

// npm is started for its prefix only when nothing on the search path answered.
TEST(CodexCliDetection, AsksNpmForItsPrefixOnlyWhenNeeded) {
    for (bool path_codex_answers : {true, false}) {
        SCOPED_TRACE(path_codex_answers ? "codex on PATH answers" : "codex on PATH fails");
        Host h({"d1"});
        const std::string log = h.at("npm-calls.log");
        // Each start of npm adds its arguments to the log, so a log that was never created proves
        // that npm was not run.
        program(h.home.dir / "d1" / "npm", "echo \"$*\" >> '" + log + "'; echo '" + h.at("pfx") + "'");
        program(h.home.dir / "d1" / "codex", path_codex_answers ? "echo 'codex-cli 0.60.0'" : "exit 3");
        program(h.home.dir / "pfx" / "bin" / "codex", "echo 'codex-cli 0.61.0'");

        auto d = detect_codex_cli(h.host);
        EXPECT_TRUE(d.installed);
        const std::string chosen = path_codex_answers ? h.at("d1/codex") : h.at("pfx/bin/codex");
        EXPECT_EQ(d.path, chosen);
        std::vector<std::string> evidence{"found " + h.at("d1/codex")};
        if (!path_codex_answers) evidence.push_back("found " + chosen);
        EXPECT_EQ(d.evidence, evidence);
        // The codex that exits with 3 leaves one warning behind even though a later candidate is
        // accepted.
        EXPECT_EQ(d.warnings.size(), path_codex_answers ? 0u : 1u);
        EXPECT_EQ(read_file(log).value_or(""), path_codex_answers ? "" : "config get prefix\n");
    }
}

TEST(CodexCliDetection, NothingFound) {
    Host h({"empty"});
    auto d = detect_codex_cli(h.host);
    // Comparing with an empty Detection also rules out stray evidence and warnings.
    EXPECT_EQ(d, clients::Detection{});
    EXPECT_FALSE(find_supported_codex({h.at("empty/codex"), h.at("empty")}, h.host));
    // A program that fails reports no version.
    program(h.home.dir / "empty" / "codex", "echo 'codex-cli 0.99.0'; exit 3");
    auto failed = detect_codex_cli(h.host);
    EXPECT_FALSE(failed.path);
    EXPECT_EQ(failed.warnings.size(), 1u);
}

}  // namespace
}  // namespace kavex::codex
