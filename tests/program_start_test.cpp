// The program's process entry, run as real processes: the install-worker
// switch, and a second start handing its arguments to the running instance
// before it loads anything. The running instance is a small probe that holds
// the same lock and socket as the program.
#define BOOST_PROCESS_USE_STD_FS
#include <gtest/gtest.h>

#include <boost/process.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/vault.hpp"
#include "support/build_tree.hpp"
#include "support/child_limits.hpp"

namespace bp = boost::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};
};

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kavex-start-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());  // 0700: serves as the private runtime folder
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "work");
    }
    void TearDown() override { fs::remove_all(root_); }

    bp::environment environment(const std::map<std::string, std::string>& extra = {}) {
        bp::environment env = boost::this_process::environment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "NO_COLOR", "KAVEX_LOG"}) env.erase(name);
        env["XDG_RUNTIME_DIR"] = root_.string();
        env["HOME"] = (root_ / "home").string();
        env["KAVEX_DATA_DIR"] = (root_ / "data").string();
        env["KAVEX_VAULT_FILE"] = (root_ / "data" / "vault.json").string();
        for (const auto& [k, v] : extra) env[k] = v;
        return env;
    }

    Ran run_program(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
        auto out_file = root_ / "out.txt";
        auto err_file = root_ / "err.txt";
        fs::remove(out_file);
        fs::remove(err_file);
        auto started = std::chrono::steady_clock::now();
        bp::child child(kavex::test::built(KAVEX_PROGRAM), bp::args(args), environment(extra),
                        bp::start_dir((root_ / "work").string()), bp::std_out > out_file, bp::std_err > err_file,
                        bp::std_in < bp::null);
        Ran ran;
        if (!child.wait_for(kavex::test::kChildRunLimit)) {
            child.terminate();
            ADD_FAILURE() << "the program did not end";
        }
        ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ran.status = child.exit_code();
        ran.out = read(out_file);
        ran.err = read(err_file);
        return ran;
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
};

// The probe, running until the test ends it.
class Probe {
public:
    Probe(bp::environment env)
        : child_(kavex::test::built(KAVEX_PROBE), env, bp::std_out > out_, bp::std_in < bp::null) {
        std::string line;
        std::getline(out_, line);
        ready_ = line == "READY";
    }
    ~Probe() { child_.terminate(); }
    bool ready() const { return ready_; }
    // The next start handed over, as the JSON message the program sent.
    kavex::json::Value next_start() {
        std::string line;
        while (std::getline(out_, line)) {
            if (line.starts_with("STARTED ")) return kavex::json::parse_json_value(line.substr(8)).value();
        }
        return {};
    }

private:
    bp::ipstream out_;
    bp::child child_;
    bool ready_ = false;
};

std::vector<std::string> strings(const kavex::json::Value& v) {
    std::vector<std::string> out;
    if (const auto* a = v.if_array())
        for (const auto& e : *a) out.emplace_back(e.as_str());
    return out;
}

}  // namespace

TEST_F(ProgramStart, TheInstallWorkerSwitchIsOnlyTheFirstArgument) {
    // The worker's own first check answers, whatever rights the test runs with.
    auto worker = run_program({"--kavex-install-worker", "1234", "51000", "not-a-nonce"});
    EXPECT_EQ(worker.status, 1);
    EXPECT_EQ(worker.err, "InstallPermissionRequired: Invalid installer nonce\n");
    // Never reached the desktop start: no instance lock, no data folder.
    EXPECT_FALSE(fs::exists(root_ / "com.morvane.desktop.lock"));
    EXPECT_FALSE(fs::exists(root_ / "data"));

    // Elsewhere, or in another case, it is an argument of the desktop program,
    // which hands it to the running instance.
    Probe probe(environment());
    ASSERT_TRUE(probe.ready());
    for (std::vector<std::string> args : {std::vector<std::string>{"foo", "--kavex-install-worker"},
                                          std::vector<std::string>{"--KAVEX-INSTALL-WORKER"}}) {
        auto second = run_program(args);
        EXPECT_EQ(second.status, 0) << second.err;
        auto start = probe.next_start();
        auto got = strings(start["args"]);
        ASSERT_EQ(got.size(), args.size() + 1);
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
    }
}

TEST_F(ProgramStart, ASecondStartHandsItsArgumentsOverAndEndsWithoutLoading) {
    Probe probe(environment());
    ASSERT_TRUE(probe.ready());

    auto second = run_program({"kavexdesktop://v1/import?source=a", "two words"});
    // It ends by itself (within the ten seconds run_program allows) while the instance runs on.
    EXPECT_EQ(second.status, 0) << second.err << " after " << second.took.count() << " ms";
    EXPECT_EQ(second.err, "");

    auto start = probe.next_start();
    auto args = strings(start["args"]);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_TRUE(args[0].ends_with("kavex")) << args[0];
    EXPECT_EQ(args[1], "kavexdesktop://v1/import?source=a");
    EXPECT_EQ(args[2], "two words");
    EXPECT_EQ(start["cwd"].as_str(), (root_ / "work").string());
    // Nothing of the application state was touched: the data folder holds only the instance's lock.
    for (const char* state : {"settings.json", "vault.json", "desktop-config"})
        EXPECT_FALSE(fs::exists(root_ / "data" / state)) << state;
}

TEST_F(ProgramStart, StartsWithAnotherRuntimeFolderStillMeetTheRunningInstance) {
    // The running instance's socket is in a runtime folder the later start does not use.
    fs::path other_runtime = root_ / "other-runtime";
    fs::create_directories(other_runtime);
    fs::permissions(other_runtime, fs::perms::owner_all, fs::perm_options::replace);
    bp::environment env = environment({{"XDG_RUNTIME_DIR", other_runtime.string()}});
    Probe probe(env);
    ASSERT_TRUE(probe.ready());
    auto second = run_program({"kavexdesktop://v1/import?source=b"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(strings(probe.next_start()["args"]).size(), 2u);
    EXPECT_FALSE(fs::exists(root_ / "data" / "settings.json"));
}

TEST_F(ProgramStart, ALogKeptInAFileHasNoColourCodes) {
    Probe probe(environment());
    ASSERT_TRUE(probe.ready());
    for (const char* no_color : {"", "1"}) {
        auto logged = run_program({}, {{"KAVEX_LOG", "info"}, {"NO_COLOR", no_color}});
        EXPECT_EQ(logged.out.find("\x1b["), std::string::npos) << logged.out;
        EXPECT_NE(logged.out.find("handed over"), std::string::npos) << logged.out;
    }
    // Warnings and errors by default: a hand-over is neither.
    auto quiet = run_program({});
    EXPECT_EQ(quiet.out, "");
}

TEST_F(ProgramStart, OnlyTheRunningInstanceSettlesAJournal) {
    // An interrupted change of settings.json, as a crash would leave it.
    fs::create_directories(root_ / "data");
    fs::permissions(root_ / "data", fs::perms::owner_all, fs::perm_options::replace);
    const std::string journal = R"({"changes":[],"store_digest":")" + std::string(64, '0') + R"("})";
    std::ofstream(root_ / "data" / "settings.transaction.json") << journal;

    {
        Probe probe(environment());
        ASSERT_TRUE(probe.ready());
        auto second = run_program({"kavexdesktop://v1/import?source=a"});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(strings(probe.next_start()["args"]).size(), 2u);
        // The live writer's journal is left alone.
        EXPECT_EQ(read(root_ / "data" / "settings.transaction.json"), journal);
    }

    // A start that runs by itself loads the state, which deals with the
    // journal (this one has no change, so it is set aside and the load stops).
    // A start that stops ends with a failure status (no display here for its window).
    auto alone = run_program({});
    EXPECT_FALSE(fs::exists(root_ / "data" / "settings.transaction.json"));
    EXPECT_EQ(alone.status, 1);
    EXPECT_TRUE(alone.err.starts_with("unable to start: ")) << alone.err;
    EXPECT_NE(alone.err.find((root_ / "data" / "settings.transaction.json").string()), std::string::npos) << alone.err;
}

TEST_F(ProgramStart, AStartFirstSettlesAnInterruptedResourceRestore) {
    // A restore on a new machine killed after it wrote settings.json, a new
    // skill file and a key, before it marked its journal committed.
    const fs::path data = root_ / "data";
    const std::string handle = "resource-backup-" + std::string(64, 'a');
    fs::create_directories(data / "skill-library/installed/demo");
    std::ofstream(data / "settings.json") << "{\"restored\":true}";
    std::ofstream(data / "skill-library/installed/demo/SKILL.md") << "# demo";
    {
        std::map<std::string, kavex::SecretString> secrets;
        secrets[handle] = kavex::SecretString("sk-restored");
        std::ofstream(data / "vault.json") << kavex::vault_file_text(secrets).view();
    }
    using kavex::base64_encode;
    std::ofstream(data / "resource-restore.json")
        << R"({"version":1,"committed":false,"changes":[{"path":"settings.json","before":null,"after":")"
        << base64_encode("{\"restored\":true}")
        << R"(","executable":false},{"path":"skill-library/installed/demo/SKILL.md","before":null,"after":")"
        << base64_encode("# demo") << R"(","executable":false}],"handles":[")" << handle << R"("]})";

    auto started = run_program({});
    EXPECT_EQ(started.status, 101) << started.err;  // loaded; no display for the window
    EXPECT_FALSE(fs::exists(data / "resource-restore.json"));
    EXPECT_NE(read(data / "settings.json"), "{\"restored\":true}");
    EXPECT_FALSE(fs::exists(data / "skill-library/installed/demo"));
    EXPECT_FALSE(kavex::parse_vault_file(read(data / "vault.json")).secrets.contains(handle));

    // What cannot be settled stops the start, saying where.
    fs::create_directories(data / "resource-restore.json");
    auto stopped = run_program({});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find("资源恢复记录不是普通文件，已保留现场。"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find((data / "resource-restore.json").string()), std::string::npos) << stopped.err;
}

TEST_F(ProgramStart, AStartThatCannotLoadSaysWhereAndFails) {
    std::ofstream(root_ / "not-a-folder") << "x";
    auto failed = run_program({}, {{"KAVEX_DATA_DIR", (root_ / "not-a-folder").string()}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("unable to start: ")) << failed.err;
    EXPECT_NE(failed.err.find((root_ / "not-a-folder").string()), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find('\n'), failed.err.size() - 1);
    EXPECT_EQ(failed.out, "");

    // settings.json that is a FIFO: refused at once, never waited on.
    fs::create_directories(root_ / "data");
    ASSERT_EQ(::mkfifo((root_ / "data" / "settings.json").c_str(), 0600), 0);
    auto fifo = run_program({});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.err.find((root_ / "data" / "settings.json").string()), std::string::npos) << fifo.err;
}

TEST_F(ProgramStart, AStartClearsWhatAKilledWriteLeftInTheClientsFolders) {
    // A write of config.toml's first-seen copy killed midway, by a process
    // that no longer runs (999999999 is above any id handed out), and one
    // under way in this process.
    const fs::path codex = root_ / "home" / ".codex";
    const fs::path killed = codex / ".config.toml.kavex-original.kavex-tmp-999999999.4-17-0";
    const fs::path running = codex / (".config.toml.kavex-tmp-" + std::to_string(::getpid()) + "-17-0");
    fs::create_directories(codex);
    std::ofstream(killed) << "model_provider = \"own\"\nexperimental_bearer_token = \"sk-own\"\n";
    std::ofstream(running) << "model = \"o3\"\n";
    auto started = run_program({});
    EXPECT_EQ(started.status, 101) << started.err;  // loaded; no display for the window
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
}

TEST_F(ProgramStart, AWindowThatCannotOpenEndsWithStatus101) {
    // No display in this environment: the state loads, the window cannot be made.
    auto alone = run_program({});
    EXPECT_EQ(alone.status, 101) << alone.err;
    EXPECT_TRUE(alone.err.starts_with("error while running morvane desktop: ")) << alone.err;
    EXPECT_TRUE(fs::is_directory(root_ / "data"));
}

// The tests name the programs they start by their paths in the build folder,
// which they find from their own program's path: started by hand from any
// folder, they find the same build folder and checkout as under ctest.
TEST(TestBuildTree, IsFoundFromTheTestProgramWhateverTheCurrentFolder) {
    const fs::path before = fs::current_path();
    for (const fs::path& from : {fs::path("/"), fs::temp_directory_path(), before}) {
        SCOPED_TRACE(from.string());
        fs::current_path(from);
        const kavex::test::BuildTree tree = kavex::test::find_build_tree();
        fs::current_path(before);
        EXPECT_TRUE(fs::is_regular_file(tree.build / "CMakeCache.txt")) << tree.build;
        EXPECT_TRUE(fs::is_regular_file(tree.source / "CMakeLists.txt")) << tree.source;
        EXPECT_EQ(tree.build, kavex::test::build_tree().build);
        EXPECT_EQ(kavex::test::built(KAVEX_PROGRAM), (tree.build / KAVEX_PROGRAM).string());
        EXPECT_TRUE(fs::is_regular_file(tree.build / KAVEX_PROGRAM));
    }
}
