#include <gtest/gtest.h>

#include "shell/client_process.hpp"

using kavex::shell::is_client_process;
using kavex::shell::process_path_key;

TEST(ClientProcess, AcceptsOnlyTheTargetClientsExecutables) {
    struct Row {
        const char* target;
        const char* executable;
        const char* home;
        bool accepted;
    };
    const char* win = R"(C:\Users\Me)";
    const char* nix = "/home/me";
    const Row rows[] = {
        {"claude", R"(C:\Users\Me\.local\bin\claude.exe)", win, true},
        {"claude", "C:/USERS/ME/.LOCAL/BIN/CLAUDE.EXE", win, true},
        {"claude", R"(C:\Users\Me\.local\bin\Claude.EXE)", win, true},
        {"claude", R"(D:\Tools\claude.exe)", win, false},
        {"claude", R"(C:\Program Files\WindowsApps\Claude_1.0_x64__abc\claude.exe)", win, true},
        {"claude", R"(C:\Users\Me\.claude\local\claude.exe)", win, true},
        {"claude", "/home/me/.local/share/claude/versions/1.0/claude", nix, true},
        {"claude", "/home/me/.local/bin/claude", nix, true},
        {"claude", "/usr/local/bin/claude", nix, false},
        {"claude", "/Applications/Claude.app/Contents/Frameworks/Claude Helper (GPU).app/Contents/MacOS/x", nix, true},
        {"claude", "/Applications/Claude.app/Contents/MacOS/Claude", nix, true},
        {"claude", "/Applications/Claude.app/Contents/MacOS/other", nix, false},
        {"claude", "/home/me/.claude/tool", nix, false},
        {"codex", R"(C:\Users\Me\.codex\bin\codex-runner.exe)", win, true},
        {"codex", R"(C:\Users\Me\.codex\tool.exe)", win, false},
        {"codex", R"(C:\Program Files\WindowsApps\OpenAI.Codex_2.0_x64__abc\ChatGPT.exe)", win, true},
        {"codex", R"(C:\Program Files\ChatGPT\chatgpt.exe)", win, false},
        {"codex", "/home/me/.local/bin/codex", nix, true},
        {"codex", "/opt/openai/codex/codex", nix, true},
        {"codex", "/usr/bin/codex", nix, false},
        {"codex", "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT", nix, true},
        {"codex", "/Applications/Codex.app/Contents/MacOS/Codex", nix, true},
        {"Codex", "/home/me/.local/bin/codex", nix, false},
        {"gemini", "/home/me/.local/bin/gemini", nix, false},
        {"codex", "/home/me/.local/bin/codex\xff", nix, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_client_process(r.target, r.executable, r.home), r.accepted) << r.target << " " << r.executable;
}

TEST(ClientProcess, PathKeys) {
    EXPECT_EQ(process_path_key(R"(C:\Users\ÄBC\X.exe)"), "c:/users/Äbc/x.exe");  // only ASCII letters fold
    EXPECT_EQ(process_path_key("/a/b\xff"), "/a/b\xef\xbf\xbd");
    EXPECT_EQ(process_path_key(""), "");
}
