/*
 * Checks which process entries count as Codex, how they are described and listed, and how the
 * process table is read. The first two tests use hand-made entries, passed directly or through a
 * lister callback, so their outcome does not depend on what the machine is running. The last reads
 * the live table and then a small imitation of /proc under the temporary directory, handed to
 * platform::list_processes as its root.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "migrate/codex_process.hpp"

using namespace kavex;
using namespace kavex::migrate;
namespace fs = std::filesystem;

namespace {

TEST(CodexProcess, NamesAndHostPaths) {
    struct Case {
        const char* name;
        std::optional<fs::path> path;
        bool codex;
    };
    // Case is ignored, but a trailing space spoils the match. For ChatGPT.exe the path decides: a
    // CodexDesktop folder counts, a Chat folder does not. An electron without a path counts, one
    // with a path outside Codex does not, and node.exe does not count even under a codex folder.
    const Case cases[] = {
        {"Codex.EXE", fs::path("/x/Codex.EXE"), true},
        {"CODEX HELPER (RENDERER)", std::nullopt, true},
        {"codex", fs::path("/usr/lib/node_modules/@openai/codex/vendor/bin/codex"), true},
        {"codexapp.exe", std::nullopt, true},
        {"codex-cli.exe", std::nullopt, false},
        {"codex.exe ", std::nullopt, false},
        {"codex helper.exe", std::nullopt, false},
        {"ChatGPT.exe", fs::path("D:\\Apps\\CodexDesktop\\ChatGPT.exe"), true},
        {"ChatGPT.exe", fs::path("D:\\Apps\\Chat\\ChatGPT.exe"), false},
        {"electron.exe", std::nullopt, true},
        {"Electron", fs::path("/opt/Codex/electron"), true},
        {"electron", fs::path("/opt/editor/electron"), false},
        {"node.exe", fs::path("C:\\codex\\node.exe"), false},
        {"codex\xff", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_codex_process(platform::ProcessEntry{1, c.name, c.path}), c.codex) << c.name;
    EXPECT_EQ(describe_codex_process({4312, "codex.exe", std::nullopt}), "codex.exe (PID 4312)");
    // The byte 0xff is not valid UTF-8, so the description holds U+FFFD (EF BF BD) in its place.
    EXPECT_EQ(describe_codex_process({5, "co\xffx", std::nullopt}), "co\xEF\xBF\xBDx (PID 5)");
}

TEST(CodexProcess, RunningListIsSortedAsTextAndTheGuardNamesIt) {
    const ProcessLister lister = [] {
        return std::vector<platform::ProcessEntry>{
            {7, "codex.exe", std::nullopt}, {3, "bash", fs::path("/bin/bash")}, {12, "codex.exe", std::nullopt}};
    };
    // Text order, not number order.
    EXPECT_EQ(running_codex_processes(lister), (std::vector<std::string>{"codex.exe (PID 12)", "codex.exe (PID 7)"}));
    auto refused = ensure_codex_not_running(lister, "请退出 Codex。");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(refused.error().message(), "请退出 Codex。");
    EXPECT_EQ(json::compact_text(*refused.error().params().find("processes")), R"x(["codex.exe (PID 12)","codex.exe (PID 7)"])x");
    EXPECT_TRUE(ensure_codex_not_running([] { return std::vector<platform::ProcessEntry>{}; }, "x"));
}

TEST(ProcessTable, ReadsTheExecutablePathElseTheCommandLine) {
    // This process is in the real table, named after its executable.
    auto real = platform::list_processes();
    ASSERT_TRUE(real);
    const auto self = std::find_if(real->begin(), real->end(),
                                   [](const auto& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
    ASSERT_NE(self, real->end());
    ASSERT_TRUE(self->executable);
    EXPECT_EQ(*self->executable, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(self->name, self->executable->filename().string());

    // A table whose executables cannot be read: the command line's first word,
    // then the kernel's name; names longer than the kernel keeps come whole.
    const fs::path root = fs::temp_directory_path() / ("kavex-proc-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "10");
    fs::create_directories(root / "11");
    fs::create_directories(root / "12");
    fs::create_directories(root / "self");
    // The length is given because the literal contains NULs: 34 bytes of path, a NUL, 6 bytes of
    // --type and a NUL make 42. Arguments end at a NUL, so the spaces in the program's name
    // survive.
    std::ofstream(root / "10/cmdline", std::ios::binary) << std::string("/opt/Codex/codex helper (renderer)\0--type\0", 42);
    std::ofstream(root / "11/comm") << "kworker/0:1\n";
    // Linux adds " (deleted)" to the link of a removed executable; both the path and the name must
    // come back without it.
    fs::create_symlink("/usr/bin/codex (deleted)", root / "12/exe");
    auto table = platform::list_processes(root);
    fs::remove_all(root);
    ASSERT_TRUE(table);
    // Directory iteration has no fixed order, so the entries are sorted by pid before they are
    // checked by position.
    std::sort(table->begin(), table->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    // The "self" directory is not a pid and yields no entry.
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ(table->at(0).name, "codex helper (renderer)");
    EXPECT_FALSE(table->at(0).executable);
    EXPECT_EQ(table->at(1).name, "kworker/0:1");
    EXPECT_EQ(table->at(2).name, "codex");
    EXPECT_EQ(table->at(2).executable, fs::path("/usr/bin/codex"));
}

}  // namespace
