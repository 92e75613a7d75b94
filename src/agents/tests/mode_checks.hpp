#pragma once
// What the connection-mode tests check after a mode's way back: the backups
// left, the files that still hold a key a mode wrote, the clients' files.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mode_harness.hpp"
#include "support/text_files.hpp"

namespace kavex::agents::modetest {

// The connection modes' backup folders, by id.
inline std::set<std::string> mode_backup_folders() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(binding::mode_backups_dir(), ec))
        out.insert(entry.path().filename().string());
    return out;
}

// The files of the world's data folder and home (below `root`) that hold a
// key a mode writes: a provider's, or the proxy's token.
inline std::vector<std::string> holding_a_mode_key(const fs::path& root) {
    std::vector<std::string> out;
    for (const char* folder : {"data", "home"})
        for (auto& file : kavex::test::files_holding(root / folder,
                                                     {provider_key("cx1"), provider_key("cx2"), provider_key("cl1"),
                                                      provider_key("cl2"), kTestProxyToken},
                                                     root))
            out.push_back(std::move(file));
    return out;
}

// The client files of both clients as a mode's way back leaves them.
inline void expect_clients_as(const ClientFiles& now, const ClientFiles& before) {
    EXPECT_EQ(now.codex_config, before.codex_config);
    EXPECT_EQ(now.codex_auth, before.codex_auth);
    EXPECT_EQ(now.claude_settings, before.claude_settings);
    EXPECT_EQ(now.claude_config, before.claude_config);
}

}  // namespace kavex::agents::modetest
