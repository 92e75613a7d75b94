/*
 * Runs real shell commands through run_command_with_limits and checks status, captured output,
 * limits, environment and what is left behind. A test builds a ChildCommand, usually with sh, and
 * gets either the finished run or an error code. The fixture points TMPDIR at a folder of its own
 * before each test and requires it to be empty afterwards, so the capture files are checked on
 * success and failure alike. A second folder holds planted programs and marker files, which would
 * otherwise break that check.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <fstream>
#include <thread>

using namespace kavex::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Creates the folder at once under a unique name. mkdtemp fills in the X characters in place,
// hence the local string.
fs::path make_temp(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return mkdtemp(tmpl.data());
}

// The body runs under /bin/sh, and the owner's execute bit lets the file be started as a program.
void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every run gets its own temporary folder as TMPDIR, so that the test can
// see that no capture file stays behind, whatever the outcome.
class ProcessRunner : public ::testing::Test {
protected:
    // Both folders are made before TMPDIR changes; made later, bin_ would lie inside tmp_ and the
    // emptiness check would fail.
    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
        tmp_ = make_temp("kavex-run-tmp");
        bin_ = make_temp("kavex-run-bin");
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    // The check comes before the removal. A test that puts files into tmp_ has to take them out
    // again itself.
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(tmp_)) << "a capture file was left behind";
        fs::remove_all(tmp_);
        fs::remove_all(bin_);
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // The script is a single argument after -c, so its quoting is read by the child shell alone.
    static ChildCommand sh(const std::string& script) {
        ChildCommand c = new_hidden_command("/bin/sh");
        c.arg("-c").arg(script);
        return c;
    }

    fs::path tmp_, bin_;
    // Empty when TMPDIR was not set, so that TearDown unsets it again instead of leaving an empty
    // value.
    std::optional<std::string> saved_tmpdir_;
};

TEST(HiddenCommand, ScriptsGoThroughPowershellOnlyForAThreeLetterPs1Extension) {
    // The extension is matched without regard to letter case. "/scripts/.ps1" is a file name with
    // a leading dot and no extension, and "ps12" is a different extension; both are started
    // directly.
    struct Case {
        const char* program;
        bool through_powershell;
    } cases[] = {{"/scripts/setup.PS1", true}, {"setup.ps1", true},     {"/scripts/.ps1", false},
                 {"/scripts/setup.ps12", false}, {"/scripts/setup", false}, {"..", false}};
    for (const auto& c : cases) {
        ChildCommand cmd = new_hidden_command(c.program);
        EXPECT_EQ(cmd.creation_flags, kCreateNoWindow);
        if (c.through_powershell) {
            EXPECT_EQ(cmd.program, "powershell.exe") << c.program;
            // The script's path comes last, after -File, so arguments added later go to the script
            // and not to PowerShell.
            EXPECT_EQ(cmd.arguments, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                               "Bypass", "-File", c.program}));
        } else {
            EXPECT_EQ(cmd.program, c.program);
            EXPECT_TRUE(cmd.arguments.empty()) << c.program;
        }
    }
}

TEST_F(ProcessRunner, ExitCodeAndBothStreamsComeBackUndecoded) {
    // A non-zero exit is a normal result with its status, not an error.
    auto quiet = run_command_with_limits(sh("exit 3"), 10s);
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_EQ(quiet->status, 3u);
    EXPECT_EQ(quiet->stdout_bytes, "");
    EXPECT_EQ(quiet->stderr_bytes, "");

    // Octal 377 is the byte 0xFF, which is not valid UTF-8; it has to come back as it is.
    auto talk = run_command_with_limits(sh("printf 'out\\377' ; printf err >&2"), 10s);
    ASSERT_TRUE(talk);
    EXPECT_EQ(talk->status, 0u);
    EXPECT_EQ(talk->stdout_bytes, "out\xff");
    EXPECT_EQ(talk->stderr_bytes, "err");

    // Death by a signal is reported the way shells do it: 128 + 15 for SIGTERM gives 143.
    auto killed = run_command_with_limits(sh("kill -TERM $$"), 10s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status, 128u + SIGTERM);
}

TEST_F(ProcessRunner, CaptureFilesAreOwnerOnlyAndNamedForThisProcess) {
    // The child examines its own descriptors: stat -L follows descriptor 1 to the capture file and
    // prints its mode, readlink prints the path behind descriptor 2.
    auto r = run_command_with_limits(sh("stat -L -c '%a' /proc/self/fd/1; readlink /proc/self/fd/2"), 10s);
    ASSERT_TRUE(r);
    std::string expected_prefix = (tmp_ / ("kavex-codex-" + std::to_string(::getpid()) + "-")).string();
    // "600" and its newline take four characters, so the path starts at offset 4.
    EXPECT_EQ(r->stdout_bytes.substr(0, 4), "600\n");
    EXPECT_EQ(r->stdout_bytes.substr(4, expected_prefix.size()), expected_prefix);
    EXPECT_TRUE(r->stdout_bytes.ends_with(".err\n")) << r->stdout_bytes;
    EXPECT_EQ(capture_path("/t", 42, 1765800000123456700, false), "/t/kavex-codex-42-1765800000123456700.out");
    // A negative number goes into the name as 0.
    EXPECT_EQ(capture_path("/t", 42, -5, true), "/t/kavex-codex-42-0.err");
}

TEST_F(ProcessRunner, OnlyTheCapturesOfAGoneProcessAreCleared) {
    // A pid above pid_max never runs; ours and our parent's do.
    std::ifstream max_file("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    max_file >> pid_max;
    ASSERT_GT(pid_max, 0);
    const std::string gone = std::to_string(pid_max + 1), live = std::to_string(::getppid());
    const std::string ours = std::to_string(::getpid());
    auto plant = [&](const std::string& name) { std::ofstream(tmp_ / name) << "output"; };
    // Only the first two qualify. The others belong to a running process, lack a number where one
    // is needed, have another ending or start with another prefix.
    for (const std::string& name :
         {"kavex-codex-" + gone + "-1.out", "kavex-codex-" + gone + "-1.err", "kavex-codex-" + live + "-2.out",
          "kavex-codex-" + ours + "-3.err", "kavex-codex-" + gone + "-x.out", "kavex-codex-" + gone + "-4.txt",
          std::string("kavex-codex--5.out"), "other-" + gone + "-1.out"})
        plant(name);
    // The names of this folder and of the link below fit the pattern, but they are not regular
    // files and must stay.
    fs::create_directory(tmp_ / ("kavex-codex-" + gone + "-6.out"));
    fs::create_symlink(tmp_ / "other-elsewhere", tmp_ / ("kavex-codex-" + gone + "-7.err"));

    EXPECT_EQ(clear_orphan_captures(tmp_), 2u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"kavex-codex-" + live + "-2.out", "kavex-codex-" + ours + "-3.err",
                                           "kavex-codex-" + gone + "-x.out", "kavex-codex-" + gone + "-4.txt",
                                           "kavex-codex--5.out", "other-" + gone + "-1.out",
                                           "kavex-codex-" + gone + "-6.out", "kavex-codex-" + gone + "-7.err"}));
    // A missing folder counts as nothing to clear.
    EXPECT_EQ(clear_orphan_captures(tmp_ / "missing"), 0u);
    // TearDown requires an empty folder, so the survivors are removed here.
    for (const auto& name : left) fs::remove_all(tmp_ / name);
}

TEST_F(ProcessRunner, OutputCapAllowsExactlyEightMebibytesOnEitherStream) {
    auto exact = run_command_with_limits(sh("head -c 8388608 /dev/zero"), 30s);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->stdout_bytes.size(), 8'388'608u);

    // One byte over 8 × 1,024 × 1,024 = 8,388,608 is refused on either stream. The last script
    // overshoots and then stays alive for about as long as the time limit, so the cap has to be
    // noticed while the child is still running.
    for (const char* script : {"head -c 8388609 /dev/zero", "head -c 8388609 /dev/zero >&2",
                               "head -c 8388609 /dev/zero; sleep 30"}) {
        auto over = run_command_with_limits(sh(script), 30s);
        ASSERT_FALSE(over) << script;
        EXPECT_EQ(over.error(), ProcessErrc::output_limit);
        EXPECT_EQ(over.error().message(), "command output exceeded the safety limit");
    }
}

TEST_F(ProcessRunner, TimeLimitEndsTheChildAndItsGroup) {
    auto started = std::chrono::steady_clock::now();
    auto r = run_command_with_limits(sh("sleep 30"), 200ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProcessErrc::timed_out);
    // The same error also compares equal to the standard timeout condition, so callers need not
    // know ProcessErrc.
    EXPECT_EQ(r.error(), std::errc::timed_out);
    EXPECT_EQ(r.error().message(), "command timed out");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);

    // Zero means no time at all, not an unlimited run.
    auto zero = run_command_with_limits(sh("sleep 30"), 0ns);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), ProcessErrc::timed_out);
}

// A process that is gone, or a zombie waiting for its new parent to reap it.
bool process_ended(pid_t pid) {
    // Up to 200 looks 10 ms apart, about two seconds, because the end of a killed process is not
    // visible at once.
    for (int i = 0; i < 200; ++i) {
        // Signal 0 sends nothing and only asks whether the process exists.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain one, so the last is
        // searched for. The state letter follows after a space: in "12 (sleep) Z 1" the
        // parenthesis is at 9 and the Z at 11.
        auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(ProcessRunner, BackgroundProcessesEndWithTheChild) {
    // The sleeper keeps the capture files open: the run must not wait for it.
    auto r = run_command_with_limits(sh("sleep 1000 & echo $!"), 10s);
    ASSERT_TRUE(r);
    pid_t sleeper = std::stoi(r->stdout_bytes);
    EXPECT_TRUE(process_ended(sleeper));

    // A run that timed out returns no output, so the pid travels through a file instead, kept in
    // bin_ because tmp_ must end up empty.
    fs::path pid_file = bin_ / "pid";
    auto timed = run_command_with_limits(sh("sleep 1000 & echo $! > " + pid_file.string() + "; sleep 30"), 200ms);
    ASSERT_FALSE(timed);
    EXPECT_TRUE(process_ended(std::stoi(read_all(pid_file))));
}

TEST_F(ProcessRunner, BareNamesAreFoundOnTheChildsPathAndGetTheirArgumentsUnchanged) {
    // Windows program names are kept; tests plant them as scripts.
    write_script(bin_ / "npm.cmd", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    write_script(bin_ / "powershell.exe", "printf '%s|' \"$@\"");

    // bin_ is on the PATH set for the child, not on this process's own, so finding the script
    // shows which of the two is searched.
    ChildCommand npm = new_hidden_command("npm.cmd");
    npm.arg("--loglevel=error").arg("two words").set_env("PATH", bin_.string());
    auto r = run_command_with_limits(npm, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_bytes, "[--loglevel=error][two words]");

    ChildCommand ps = new_hidden_command("/opt/setup.ps1");
    ps.arg("-Quiet");
    // PATH is now the child's whole environment. That is enough for the planted script, whose
    // printf is built into the shell.
    ps.replace_env({{"PATH", bin_.string()}});
    auto p = run_command_with_limits(ps, 10s);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->stdout_bytes, "-NoProfile|-NonInteractive|-ExecutionPolicy|Bypass|-File|/opt/setup.ps1|-Quiet|");

    ChildCommand missing = new_hidden_command("kavex-no-such-program");
    missing.set_env("PATH", bin_.string());
    auto m = run_command_with_limits(missing, 10s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "program not found");

    // The length 8 keeps the NUL in the argument. A program's arguments end at their first NUL, so
    // the command is refused rather than started with a shortened script.
    ChildCommand nul = sh(std::string("echo a\0b", 8));
    auto n = run_command_with_limits(nul, 10s);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), std::errc::invalid_argument);
}

TEST_F(ProcessRunner, EnvironmentIsReplacedOrOverlaidAndTheWorkingFolderSet) {
    ::setenv("KAVEX_INHERITED", "from-parent", 1);
    // "${NAME-unset}" prints "unset" only for a variable that does not exist; an empty one would
    // print nothing.
    ChildCommand overlay = sh("printf '%s,%s,%s,' \"$KAVEX_INHERITED\" \"${KAVEX_SET-unset}\" \"${HOME-unset}\"; pwd");
    overlay.set_env("KAVEX_SET", "x").remove_env("HOME");
    overlay.working_folder = bin_;
    overlay.standard_input = {StdioKind::null_device};
    auto a = run_command_with_limits(overlay, 10s);
    ASSERT_TRUE(a);
    // The shell may print the folder with symbolic links resolved, so the expected path is
    // resolved as well.
    EXPECT_EQ(a->stdout_bytes, "from-parent,x,unset," + fs::canonical(bin_).string() + "\n");

    ChildCommand replaced = sh("env | sort");
    replaced.replace_env({{"ONLY", "1"}});
    auto b = run_command_with_limits(replaced, 10s);
    ASSERT_TRUE(b);
    // The shell adds PWD (and may add SHLVL and _); nothing of ours leaks in.
    EXPECT_NE(b->stdout_bytes.find("ONLY=1\n"), std::string::npos);
    EXPECT_EQ(b->stdout_bytes.find("KAVEX_INHERITED"), std::string::npos);
}

TEST_F(ProcessRunner, ACaptureFolderThatCannotBeWrittenFailsBeforeAnythingStarts) {
    // The folder does not exist, so the capture files cannot be created there.
    fs::path gone = tmp_ / "missing";
    ::setenv("TMPDIR", gone.c_str(), 1);
    // The child would create this file; its absence shows that the command was not started.
    fs::path marker = bin_ / "ran";
    auto r = run_command_with_limits(sh("touch " + marker.string()), 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
