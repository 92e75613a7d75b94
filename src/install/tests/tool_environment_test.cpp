/*
 * Checks how the PATH and environment for node and npm are put together and how a working copy of
 * either is found. The rules on text run against made-up hosts in Windows or POSIX style, so both
 * styles are covered on one machine. The probe tests plant shell scripts in temporary folders and
 * start them as real child processes: candidates are listed in PATH order, then asked for their
 * version until one answers, with failures gathered in that same order. The last test reads real
 * configuration files and feeds the result into the PATH merge.
 */
#include "install/tool_environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tests/temp_dir.hpp"

using namespace kavex;
using namespace kavex::install;
using platform::EnvironmentStore;
using platform::StoredVariable;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A machine described in full: the process environment and the two stores.
ToolHost fake_host(PathStyle style, std::vector<StoredVariable> process, StoredSource machine, StoredSource user) {
    ToolHost h;
    h.style = style;
    // Both functions capture copies, so the host stays valid after the arguments are gone and
    // gives the same answer however often it is asked.
    h.process_environment = [process] { return process; };
    h.stored_environment = [machine, user](EnvironmentStore s) {
        return s == EnvironmentStore::machine ? machine : user;
    };
    return h;
}

void write_program(const fs::path& p, const std::string& body) {
    test::write_file(p, "#!/bin/sh\n" + body + "\n");
    // The mode is replaced as a whole, which gives the owner the execute right; without it the
    // script could not be started as a program.
    fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(ToolEnvironment, MergedPathOfTheWindowsStores) {
    using V = std::vector<StoredVariable>;
    // In the self-reference case each pass turns %X% into %X%;a and so adds another a. The pass
    // limit ends the growth, and the repeated entries then collapse into one, which leaves %X%;a.
    struct Case {
        const char* what;
        V process;
        // nullopt stands for a store that gave nothing, unlike a store whose Path is empty;
        // neither adds an entry.
        StoredSource machine, user;
        std::string want;
    } cases[] = {
        {"machine entries after the own ones, an equal one dropped",
         {{"PATH", "C:\\A;C:\\B"}, {"SystemRoot", "C:\\Windows"}},
         V{{"Path", "%SystemRoot%\\system32;C:\\A\\"}},
         V{{"Path", ""}},
         "C:\\A;C:\\B;C:\\Windows\\system32"},
        {"an unknown reference stays",
         {{"Path", "C:\\A"}},
         std::nullopt,
         V{{"PATH", "%MISSING%\\bin"}},
         "C:\\A;%MISSING%\\bin"},
        {"no PATH at all starts with its one empty entry",
         {},
         V{{"path", "C:\\M"}},
         std::nullopt,
         ";C:\\M"},
        {"a stored variable expands in a second pass, user values over process ones",
         {{"PATH", "C:\\A"}, {"USERPROFILE", "C:\\Users\\me"}, {"TOOLS", "C:\\old"}},
         std::nullopt,
         V{{"TOOLS", "%USERPROFILE%\\tools"}, {"Path", "%TOOLS%\\bin"}},
         "C:\\A;C:\\Users\\me\\tools\\bin"},
        {"a self reference stops after eight passes",
         {{"PATH", "C:\\A"}, {"X", "%X%;a"}},
         std::nullopt,
         V{{"Path", "%X%"}},
         "C:\\A;%X%;a"},
        {"an entry with a separator comes back quoted",
         {{"PATH", "C:\\A"}},
         V{{"Path", "\"C:\\x;y\";C:\\a"}},
         std::nullopt,
         "C:\\A;\"C:\\x;y\";C:\\a"},
    };
    for (const auto& c : cases) {
        ToolHost h = fake_host(PathStyle::windows, c.process, c.machine, c.user);
        EXPECT_EQ(tool_process_environment(h), c.want) << c.what;
    }
}

TEST(ToolEnvironment, PathRulesOfBothStyles) {
    // Windows style treats both slashes alike, ignores the case of the drive letter and drops
    // doubled, trailing and "." parts; other letters must match exactly. C:\a and C:a differ
    // because the second is relative to the current folder of the drive.
    struct Eq {
        const char* a;
        const char* b;
        PathStyle style;
        bool equal;
    } eqs[] = {
        {"C:\\Tools", "c:/Tools/", PathStyle::windows, true},
        {"C:\\Tools", "C:\\tools", PathStyle::windows, false},
        {"C:\\Program Files\\nodejs", "c:\\Program Files\\nodejs\\", PathStyle::windows, true},
        {"C:\\Program Files\\nodejs", "C:\\program files\\nodejs", PathStyle::windows, false},
        {"C:\\a\\\\.\\b", "C:\\a\\b", PathStyle::windows, true},
        {"C:\\a", "C:a", PathStyle::windows, false},
        {"/usr//bin/", "/usr/bin", PathStyle::posix, true},
        {"/usr/Bin", "/usr/bin", PathStyle::posix, false},
    };
    for (const auto& e : eqs) EXPECT_EQ(path_entries_equal(e.a, e.b, e.style), e.equal) << e.a << " vs " << e.b;

    using L = std::vector<std::string>;
    // An empty list is one empty entry, not none, which is why a missing PATH yields a leading
    // separator in the merge.
    EXPECT_EQ(split_path_list("", PathStyle::windows), L{""});
    // On Windows quotes protect the separator and are removed, so joining must put them back. In
    // POSIX style they are ordinary characters.
    EXPECT_EQ(split_path_list("a;\"b;c\";", PathStyle::windows), (L{"a", "b;c", ""}));
    EXPECT_EQ(split_path_list("/a:\"b\"", PathStyle::posix), (L{"/a", "\"b\""}));
    EXPECT_EQ(join_path_list({"a", "b;c"}, PathStyle::windows), "a;\"b;c\"");
    // An entry that cannot be written so that it splits back unchanged makes the whole join fail:
    // a quote in Windows style, a colon in POSIX style, which has no quoting.
    EXPECT_EQ(join_path_list({"a", "b\"c"}, PathStyle::windows), std::nullopt);
    EXPECT_EQ(join_path_list({"/a", "/b:c"}, PathStyle::posix), std::nullopt);

    EXPECT_EQ(path_folder("C:\\Users\\me\\.kavex\\bin\\codex.cmd", PathStyle::windows), "C:\\Users\\me\\.kavex\\bin");
    // The root keeps its backslash, because C: alone would mean the current folder on that drive.
    EXPECT_EQ(path_folder("C:\\node.exe", PathStyle::windows), "C:\\");
    EXPECT_EQ(path_folder("node.exe", PathStyle::windows), "");
    EXPECT_EQ(path_folder("/opt/node/bin/node", PathStyle::posix), "/opt/node/bin");

    EnvMap vars{{"HOME", "/home/me"}, {"A", "$B"}, {"B", "x"}};
    // Values are expanded again, so $A becomes $B and then x. Unknown names, a lone $ and an empty
    // ${} stay as written.
    EXPECT_EQ(expand_env_references("${HOME}/bin:$HOME/.local:$NOPE:$:${}:$A", vars, PathStyle::posix),
              "/home/me/bin:/home/me/.local:$NOPE:$:${}:x");
    // The outer percent signs enclose no name and stay, while the inner pair expands: %%HOME%%
    // becomes %h%, and h is unknown, so it ends there.
    EXPECT_EQ(expand_env_references("%%HOME%%", {{"HOME", "h"}}, PathStyle::windows), "%h%");
    EXPECT_EQ(expand_env_references("%home%", {{"HOME", "h"}}, PathStyle::windows), "h");

    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST(ToolEnvironment, NodeAndNpmEnvironmentsOfTheWindowsStyle) {
    std::vector<StoredVariable> process = {
        {"PATH", "C:\\A;C:\\B"}, {"node_options", "--inspect"}, {"NODE_PATH", "x"},     {"Node_Extra_CA_Certs", "ca"},
        {"NPM_CONFIG_PREFIX", "p"}, {"BASH_ENV", "b"},          {"CDPATH", "c"},        {"KEEP", "k"},
    };
    ToolHost h = fake_host(PathStyle::windows, process, std::nullopt, std::nullopt);

    EnvMap node = node_tool_environment("C:\\Users\\me\\.kavex\\bin\\codex.cmd", h);
    EXPECT_EQ(node.at("PATH"), "C:\\Users\\me\\.kavex\\bin;C:\\A;C:\\B");
    // Windows names are stored in upper case whatever spelling the process used. Both spellings
    // are checked so that node_options cannot slip through under its own key.
    EXPECT_FALSE(node.contains("NODE_OPTIONS"));
    EXPECT_FALSE(node.contains("node_options"));
    EXPECT_FALSE(node.contains("NODE_PATH"));
    for (const char* kept : {"NODE_EXTRA_CA_CERTS", "NPM_CONFIG_PREFIX", "BASH_ENV", "CDPATH", "KEEP"})
        EXPECT_TRUE(node.contains(kept)) << kept;

    EnvMap base;
    for (auto& v : process) base[v.name] = v.value;
    EnvMap npm = npm_tool_environment(base, "C:\\Program Files\\nodejs", "D:\\p", h);
    // The node folder leads, then the bin folder under the given prefix D:\p, then the PATH from
    // base.
    EXPECT_EQ(npm.at("PATH"), "C:\\Program Files\\nodejs;D:\\p\\bin;C:\\A;C:\\B");
    // The npm environment is stricter than the node one: the CA file, the npm prefix and the two
    // shell variables, which node keeps, are removed here too.
    for (const char* gone : {"NODE_OPTIONS", "NODE_EXTRA_CA_CERTS", "NODE_PATH", "NPM_CONFIG_PREFIX", "BASH_ENV", "CDPATH"})
        EXPECT_FALSE(npm.contains(gone)) << gone;
    EXPECT_EQ(npm.at("KEEP"), "k");
}

// Names match in any case but keep their spelling, so HOME and Home both survive as separate
// entries. The match covers the whole name: TEMPX is left out although TEMP is allowed, and
// LC_CTYPE although LC_ALL is.
TEST(ToolEnvironment, TheAllowListKeepsItsNamesInAnyCaseAndNothingElse) {
    std::vector<StoredVariable> process = {
        {"temp", "/t1"},     {"LocalAppData", "/l"}, {"HOME", "/h"},   {"PATH", "/bin"},  {"TEMPX", "x"},
        {"LC_ALL", "C.UTF-8"}, {"LC_CTYPE", "C"},     {"TMP", "/t2"},   {"Home", "/h2"},   {"NPM_TOKEN", "s"},
    };
    // A value the caller has already set wins, so /bin from the process must not replace it.
    EnvMap env{{"PATH", "/caller"}};
    read_allowed_process_environment(env, fake_host(PathStyle::posix, process, std::nullopt, std::nullopt));
    EXPECT_EQ(env, (EnvMap{{"HOME", "/h"},
                           {"Home", "/h2"},
                           {"LC_ALL", "C.UTF-8"},
                           {"LocalAppData", "/l"},
                           {"PATH", "/caller"},
                           {"TMP", "/t2"},
                           {"temp", "/t1"}}));
}

// Real child processes: fake node programs planted in temporary folders that
// make up the whole PATH, so the machine's own Node.js is never found.
class NodeProbe : public ::testing::Test {
protected:
    // NODE_OPTIONS names a file that does not exist, and a planted script can echo the value it
    // receives. The extra variables are appended after these two.
    ToolHost host(std::vector<StoredVariable> extra = {}) {
        std::vector<StoredVariable> env = {{"PATH", (dir_ / "a").string() + ":" + (dir_ / "b").string()},
                                           {"NODE_OPTIONS", "--require=/nowhere.js"}};
        env.insert(env.end(), extra.begin(), extra.end());
        ToolHost h = fake_host(PathStyle::posix, env, std::nullopt, std::nullopt);
        h.probe_limit = 2s;
        return h;
    }
    std::string at(const char* folder, const char* name) { return (dir_ / folder / name).string(); }
    test::TempDir dir_;
};

TEST_F(NodeProbe, CandidatesInPathOrderAndTheFirstThatAnswers) {
    write_program(at("a", "node"), "echo error >&2; exit 1");
    // This script exits with 0 but prints its version on stderr and just a blank line on stdout,
    // so it must count as a failure.
    write_program(at("a", "nodejs"), "printf '\\n'; echo v9.9.9 >&2");
    fs::create_directories(at("b", "node"));  // a folder is no candidate
    write_program(at("b", "nodejs"), "echo \"PATH=$PATH NODE_OPTIONS=$NODE_OPTIONS\" >&2; echo 'Node.js vv22.11.0'");
    fs::create_directory_symlink(dir_ / "a", dir_ / "link");

    ToolHost h = host({{"ProgramFiles", (dir_ / "pf").string()}});
    write_program(dir_ / "pf" / "nodejs" / "node", "echo v1.0.0");
    // The order is by folder first and by name within a folder, with the ProgramFiles location
    // after the PATH ones. The folder named node in b is skipped.
    EXPECT_EQ(find_tool_candidates({"node", "nodejs"}, h),
              (std::vector<std::string>{at("a", "node"), at("a", "nodejs"), at("b", "nodejs"),
                                        (dir_ / "pf" / "nodejs" / "node").string()}));

    ToolProbe p = probe_node(h);
    // The last word of "Node.js vv22.11.0" is taken and its leading v letters are stripped. The
    // two earlier failures leave no error once a candidate answers, and v1.0.0 in the last place
    // has no effect.
    EXPECT_EQ(p, (ToolProbe{at("b", "nodejs"), "22.11.0", std::nullopt}));
    EXPECT_TRUE(has_node_22_or_newer(p));

    // The environment a probe gives: the tool's folder first, options gone.
    EnvMap env = node_tool_environment(at("b", "nodejs"), h);
    // The chosen tool's folder leads, followed by the other candidate folders and then the whole
    // process PATH. Folders a and b therefore occur twice, and a lookup uses the earlier place.
    EXPECT_EQ(env.at("PATH"), (dir_ / "b").string() + ":" + (dir_ / "a").string() + ":" + (dir_ / "pf" / "nodejs").string() +
                                  ":" + (dir_ / "a").string() + ":" + (dir_ / "b").string());
    EXPECT_FALSE(env.contains("NODE_OPTIONS"));
}

// Four different failures are tried: a nonzero exit, success with blank output, output that is no
// full version, and a long message with a key in it. When none answers, path still names the first
// candidate while version stays empty.
TEST_F(NodeProbe, EveryFailureIsRecordedInCandidateOrder) {
    const std::string secret = "sk-" + std::string(40, 'Q');
    write_program(at("a", "node"), "echo error >&2; exit 1");
    write_program(at("a", "nodejs"), "printf '\\n'; echo v22.0.0 >&2");
    write_program(at("b", "node"), "echo 22");
    write_program(at("b", "nodejs"), "echo 'key " + secret + "' " + std::string(600, 'x') + "; exit 200");
    ToolProbe p = probe_node(host());
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.path, at("a", "node"));
    EXPECT_FALSE(p.version);
    const std::string& e = *p.error;
    // Searching with rfind from position 0 can match only at the start, so this is a prefix test;
    // the remainder is checked separately below.
    EXPECT_EQ(e.rfind("all Node.js candidates failed: " + at("a", "node") + " exited exit code: 1: error; " +
                          at("a", "nodejs") + " exited exit code: 0: ; " + at("b", "node") +
                          " returned an invalid version; " + at("b", "nodejs") + " exited exit code: 200: key ",
                      0),
              0u)
        << e;
    EXPECT_EQ(e.find(secret), std::string::npos);
    auto last = e.substr(e.find(at("b", "nodejs") + " exited exit code: 200: ") +
                         (at("b", "nodejs") + " exited exit code: 200: ").size());
    // The script prints 648 characters: 4 for "key ", 43 for the key, a space and 600 x. The
    // detail is cut to 512, and the key must be gone from it.
    EXPECT_EQ(last.size(), 512u);
    EXPECT_FALSE(has_node_22_or_newer(p));
}

TEST_F(NodeProbe, AHangingCandidateEndsAtTheLimitAndTheNextIsAsked) {
    // exec replaces the shell with sleep, so ending the child ends the sleeper itself and leaves
    // no process behind.
    write_program(at("a", "npm"), "exec /bin/sleep 30");
    write_program(at("b", "npm"), "echo 10.9.2");
    ToolHost h = host();
    h.probe_limit = 200ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_npm(h), (ToolProbe{at("b", "npm"), "10.9.2", std::nullopt}));
    // The bound is far above the 200 ms limit to allow for a slow machine, yet far below the 30
    // seconds a full wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    fs::remove(at("b", "npm"));
    ToolProbe p = probe_npm(h);
    EXPECT_EQ(p.error, "all npm candidates failed: " + at("a", "npm") + ": command timed out");
}

TEST_F(NodeProbe, NothingFoundAndTheVersionRule) {
    // No candidates is not an error: the probe stays at its default, with no path, version or
    // message, which differs from candidates that all failed.
    EXPECT_EQ(probe_node(host()), ToolProbe{});
    // Only the major number decides, so the prerelease 23.1.0-rc.1 passes and 21.7.3 does not. A
    // probe without a version is never new enough.
    struct Case {
        ToolProbe probe;
        bool want;
    } cases[] = {
        {{"/n", "22.0.0", std::nullopt}, true},
        {{"/n", "23.1.0-rc.1", std::nullopt}, true},
        {{"/n", "21.7.3", std::nullopt}, false},
        {{"/n", std::nullopt, "all failed"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_node_22_or_newer(c.probe), c.want);
}

// Files are read in name order, so 10-a.conf comes first although it is written second, and
// notes.txt is ignored for its ending. Comments, blank lines and lines without "=" are skipped;
// outer quotes, spaces around "=" and the carriage return are removed.
TEST(ToolEnvironment, StoredVariablesOfTheUserFolder) {
    test::TempDir home;
    test::write_file(home / "environment.d/20-b.conf", "# tools\nPATH=\"$HOME/tools/bin:${PATH}\"\n\nbroken line\n");
    test::write_file(home / "environment.d/10-a.conf", "TOOLS = /opt/t\r\n");
    test::write_file(home / "environment.d/notes.txt", "X=1\n");
    StoredSource user;
    {
        // The variable is changed only inside this block, so the rest of the test runs with the
        // original environment.
        test::ScopedEnv config_home("XDG_CONFIG_HOME", home.path().string());
        user = platform::read_stored_environment(EnvironmentStore::user);
    }
    ASSERT_TRUE(user);
    // References stay unexpanded at this stage, because their values depend on the process
    // environment that is merged later.
    EXPECT_EQ(*user, (std::vector<StoredVariable>{{"TOOLS", "/opt/t"}, {"PATH", "$HOME/tools/bin:${PATH}"}}));

    ToolHost h = fake_host(PathStyle::posix, {{"PATH", "/usr/bin"}, {"HOME", "/home/me"}}, std::nullopt, user);
    // The stored PATH expands to /home/me/tools/bin:/usr/bin. Its second entry is already in the
    // process PATH, so just the first is added at the end.
    EXPECT_EQ(tool_process_environment(h), "/usr/bin:/home/me/tools/bin");
}
