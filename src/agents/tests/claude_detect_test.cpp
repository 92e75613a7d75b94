/*
 * Checks how a version number is read out of a program's output, and how detection walks an
 * ordered list of places until one program there answers with a version. The fixture builds a
 * temporary tree and plants shell scripts in it as fake programs; host() then gives detection a
 * PATH and a probe limit that belong to the test. HOME and CLAUDE_CONFIG_DIR point into the same
 * tree, so a real installation on the machine does not decide the result.
 */
#include "agents/claude_detect.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/temp_dir.hpp"

using namespace kavex;
using namespace kavex::agents;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first full three-part version wins: 2.1.349 is taken although 9.9.9 follows in a warning.
// Letters directly before it are tolerated, as in vv2.0.1, but 01.2.3 is refused for its leading
// zero and 1.0 for having two parts.
TEST(ClaudeVersionOutput, RealFormsAndNoise) {
    struct Case {
        std::string output;
        std::optional<std::string> want;
    } cases[] = {
        {"2.1.349 (Claude Code)\n", "2.1.349"},
        {"2.1.349 (Claude Code)\n\x1b[33mwarning: update 9.9.9 available\x1b[0m\n", "2.1.349"},
        {"Update available!\nvv2.0.1-beta.2+b7 (Claude Code)", "2.0.1-beta.2+b7"},
        {"claude\xe3\x80\x80" "1.0.3", "1.0.3"},  // an ideographic space separates too
        {"\xff\xfe 1.2.3", "1.2.3"},
        {"Claude Code 1.0", std::nullopt},
        {"01.2.3 1.2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_output(c.output), c.want) << c.output;
}

// Fake claude programs in the program's bin folder, two PATH folders and the
// two home locations; the PATH holds only the test's folders.
class ClaudeDetection : public ::testing::Test {
protected:
    fs::path home() const { return dir_.path() / "home"; }
    fs::path at(const char* folder) const { return dir_.path() / folder / "claude"; }
    void plant(const fs::path& p, const std::string& body) {
        test::write_file(p, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    install::ToolHost host() const {
        install::ToolHost h;
        h.style = install::PathStyle::posix;
        // The double colon leaves an empty PATH entry between a and b; the expected candidates
        // show that it adds none.
        std::string path = (dir_.path() / "a").string() + "::" + (dir_.path() / "b").string();
        h.process_environment = [path] { return std::vector<platform::StoredVariable>{{"PATH", path}}; };
        h.stored_environment = [](platform::EnvironmentStore) { return install::StoredSource(); };
        h.probe_limit = 300ms;
        return h;
    }

    // Must stay declared before the two variables below, whose initialisers call dir_.path().
    // Members are destroyed in reverse, so the folder also outlives them.
    test::TempDir dir_;
    test::ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
    test::ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", (dir_.path() / "claude-config").string()};
};

TEST_F(ClaudeDetection, CandidatesInOrderTheFirstThatAnswersWins) {
    const fs::path bin = home() / ".kavex" / "bin" / "claude";
    // Nothing is planted yet, so this list names places to look whether or not a file is there.
    EXPECT_EQ(find_claude_code_executables(host()),
              (std::vector<std::string>{bin.string(), at("a").string(), at("b").string(),
                                        (home() / ".local/bin/claude").string(),
                                        (home() / ".claude/local/claude").string()}));

    // exec puts the sleep in the shell's own process, so no separate child keeps the output open.
    plant(bin, "exec /bin/sleep 30");                      // hangs past the limit
    plant(at("a"), "echo 'not today' >&2; exit 1");         // fails
    plant(at("b"), "echo '0.2.9 (Claude Code)'");           // an old version still counts
    plant(home() / ".local/bin/claude", "echo '2.1.349 (Claude Code)'");
    test::write_file(dir_.path() / "claude-config" / "settings.json", "{}");

    auto started = std::chrono::steady_clock::now();
    clients::Detection d = detect_claude_code(host());
    // Far above the 300ms probe limit yet far below the 30 second sleep, so waiting for the script
    // to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.path, at("b").string());
    EXPECT_EQ(d.version, "0.2.9");
    // The planted .local/bin/claude is absent because the search stops at b.
    EXPECT_EQ(d.evidence, (std::vector<std::string>{
                              "found " + bin.string(), "found " + at("a").string(), "found " + at("b").string(),
                              "settings " + (dir_.path() / "claude-config" / "settings.json").string()}));
    EXPECT_EQ(d.warnings, (std::vector<std::string>{bin.string() + " 未通过版本检测", at("a").string() + " 未通过版本检测"}));

    // Without b the later home location answers; its version comes from the real output form.
    fs::remove(at("b"));
    d = detect_claude_code(host());
    EXPECT_EQ(d.path, (home() / ".local/bin/claude").string());
    EXPECT_EQ(d.version, "2.1.349");
}

TEST_F(ClaudeDetection, NothingThatAnswers) {
    plant(at("a"), "echo 'Claude Code'");
    plant(at("b"), "printf '' ; echo '1.0.0' >&2; exit 0");
    fs::create_directories(home() / ".claude/local/claude");  // a folder is no candidate
    clients::Detection d = detect_claude_code(host());
    // b prints its version on standard error only: that still counts.
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.version, "1.0.0");

    fs::remove(at("b"));
    d = detect_claude_code(host());
    // The script in a still runs and exits with 0, but prints no version, so it is listed as found
    // without counting as installed.
    EXPECT_FALSE(d.installed);
    EXPECT_EQ(d.path, std::nullopt);
    EXPECT_EQ(d.version, std::nullopt);
    EXPECT_EQ(d.evidence, std::vector<std::string>{"found " + at("a").string()});
    EXPECT_EQ(d.warnings, std::vector<std::string>{at("a").string() + " 未通过版本检测"});
}
