#include <gtest/gtest.h>

#include "shell/client_process.hpp"

using kavex::shell::is_client_process;
using kavex::shell::process_path_key;

struct ProcessRow {
    const char* target;
    const char* executable;
    const char* home;
    bool accepted;
};

TEST(ClientProcess, AcceptsOnlyTheTargetClientsExecutablesWhereCaseDoesNotCount) {
    const char* win = R"(C:\Users\Me)";
    const char* nix = "/home/me";
    const ProcessRow rows[] = {
        {"claude", R"(C:\Users\Me\.local\bin\claude.exe)", win, true},
        {"claude", "C:/USERS/ME/.LOCAL/BIN/CLAUDE.EXE", win, true},
        {"claude", R"(C:\Users\Me\.local\bin\Claude.EXE)", win, true},
        {"claude", R"(D:\Tools\claude.exe)", win, false},
        {"claude", R"(C:\Program Files\WindowsApps\Claude_1.0_x64__abc\claude.exe)", win, true},
        {"claude", R"(C:\Users\Me\.claude\local\claude.exe)", win, true},
        {"claude", "/Applications/Claude.app/Contents/Frameworks/Claude Helper (GPU).app/Contents/MacOS/x", nix, true},
        {"claude", "/Applications/Claude.app/Contents/MacOS/Claude", nix, true},
        {"claude", "/Applications/Claude.app/Contents/MacOS/other", nix, false},
        {"codex", R"(C:\Users\Me\.codex\bin\codex-runner.exe)", win, true},
        {"codex", R"(C:\Users\Me\.codex\tool.exe)", win, false},
        {"codex", R"(C:\Program Files\WindowsApps\OpenAI.Codex_2.0_x64__abc\ChatGPT.exe)", win, true},
        {"codex", R"(C:\Program Files\ChatGPT\chatgpt.exe)", win, false},
        {"codex", "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT", nix, true},
        {"codex", "/Applications/Codex.app/Contents/MacOS/Codex", nix, true},
        {"Codex", R"(C:\Users\Me\.codex\bin\codex.exe)", win, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(kavex::shell::is_client_process_folded(r.target, r.executable, r.home), r.accepted)
            << r.target << " " << r.executable;
}

TEST(ClientProcess, AcceptsOnlyTheTargetClientsExecutablesAtTheirLinuxPlaces) {
    const char* nix = "/home/me";
    const ProcessRow rows[] = {
        {"claude", "/home/me/.kavex/bin/claude", nix, true},
        {"claude", "/home/me/.local/bin/claude", nix, true},
        {"claude", "/home/me/.local/bin/claude", "/home/me/", true},
        {"claude", "/home/me/.local/bin/CLAUDE", nix, false},
        {"claude", "/home/me/.local/bin/claude-old", nix, false},
        {"claude", "/home/me/.local/bin/tools/claude", nix, false},
        {"claude", "/home/me/.local/share/claude/versions/2.1.349", nix, true},
        {"claude", "/home/me/.local/share/claude/versions/1.0/claude", nix, true},
        {"claude", "/home/me/.claude/local/claude", nix, true},
        {"claude", "/home/me/.claude/tool", nix, false},
        {"claude", "/usr/lib/node_modules/@anthropic-ai/claude-code/bin/claude", nix, true},
        {"claude", "/usr/local/bin/claude", nix, false},
        {"claude", "/home/other/.local/bin/claude", nix, false},
        {"claude", "/home/me2/.local/bin/claude", nix, false},
        {"codex", "/home/me/.local/bin/codex", nix, true},
        {"codex", "/home/me/.kavex/bin/codex", nix, true},
        {"codex", "/home/me/.local/bin/codex-backup", nix, false},
        {"codex", "/home/me/.local/bin/Codex", nix, false},
        {"codex", "/home/me/.codex/bin/codex", nix, true},
        {"codex",
         "/usr/local/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
         "x86_64-unknown-linux-musl/codex/codex",
         nix, true},
        {"codex",
         "/home/me/.npm-global/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-arm64/vendor/"
         "aarch64-unknown-linux-musl/codex/codex",
         nix, true},
        {"codex", "/usr/lib/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/codex/codex", nix, true},
        {"codex", "/usr/lib/node_modules/@OpenAI/codex-linux-x64/codex", nix, false},
        {"codex", "/usr/bin/codex", nix, false},
        {"codex", "/opt/openai/codex/codex", nix, false},
        {"Codex", "/home/me/.local/bin/codex", nix, false},
        {"gemini", "/home/me/.local/bin/gemini", nix, false},
        {"codex", "/home/me/.local/bin/codex\xff", nix, false},
        {"codex", "codex", nix, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_client_process(r.target, r.executable, r.home), r.accepted) << r.target << " " << r.executable;
}

TEST(ClientProcess, PathKeys) {
    EXPECT_EQ(process_path_key(R"(C:\Users\ÄBC\X.exe)"), "c:/users/Äbc/x.exe");  // only ASCII letters fold
    EXPECT_EQ(process_path_key("/a/b\xff"), "/a/b\xef\xbf\xbd");
    EXPECT_EQ(process_path_key(""), "");
}

TEST(ClientProcess, AStopSparesThisProgramAndItsAncestorsAndCountsWhatItCouldNotEnd) {
    using kavex::platform::KillOutcome;
    using kavex::platform::ProcessEntry;
    const std::filesystem::path claude = "/home/me/.local/bin/claude";
    // This program (30) runs as Claude Code here, started by two more of it.
    const std::vector<ProcessEntry> table = {
        {1, "init", "/sbin/init", 0, 0},
        {10, "claude", claude, 1, 1000},
        {20, "claude", claude, 10, 1000},
        {30, "claude", claude, 20, 1000},
        {40, "claude", claude, 30, 1000},               // started by this program: ended
        {50, "claude", claude, 1, 1000},                // the system refuses
        {60, "claude", claude, 1, 1000},                // gone meanwhile
        {70, "claude", claude, 1, 1001},                // another user's
        {80, "claude", std::nullopt, 1, 1000},          // no executable to go by
        {90, "claude", "/usr/bin/claude", 1, 1000},     // not the client's
        {95, "claude", claude, std::nullopt, std::nullopt},  // user unknown
    };
    kavex::shell::ProcessControl control;
    control.list = [&table] { return table; };
    control.self = 30;
    control.user = 1000;
    std::vector<std::uint32_t> asked;
    control.kill = [&asked](const ProcessEntry& p) {
        asked.push_back(p.pid);
        return p.pid == 50 ? KillOutcome::refused : p.pid == 60 ? KillOutcome::gone : KillOutcome::killed;
    };
    const auto counts = kavex::shell::stop_matching_client_processes("claude", "/home/me", control);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{40, 50, 60}));
    EXPECT_EQ(counts.stopped, 1u);
    EXPECT_EQ(counts.failed, 1u);
}
