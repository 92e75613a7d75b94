/*
 * Checks how the path functions turn environment variables and a home folder into file locations.
 * The fixture starts each test with HOME at a temporary folder and the other variables cleared, so
 * settings of the machine cannot leak into an expectation. Tests then set variables inside a
 * block, and the end of the block has to undo them, because later blocks expect the defaults
 * again.
 */
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/tests/temp_dir.hpp"

using namespace kavex;
using test::ScopedEnv;
using test::TempDir;

namespace {

// Every variable the paths read, cleared, with HOME at a temp folder.
class PathsTest : public ::testing::Test {
protected:
    // Must stay ahead of env_home: members are built in declaration order, and that initializer
    // reads home.path(). Destruction runs in reverse, so the folder goes after the variables.
    TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv data{"KAVEX_DATA_DIR", std::nullopt};
    ScopedEnv codex{"CODEX_HOME", std::nullopt};
    ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv gemini{"GEMINI_CLI_HOME", std::nullopt};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv oc_db{"OPENCODE_DB", std::nullopt};
    ScopedEnv oc_config{"OPENCODE_CONFIG", std::nullopt};

    std::filesystem::path h(std::string_view rest) const { return home.path() / rest; }
};

}  // namespace

TEST_F(PathsTest, DefaultsUnderHome) {
    EXPECT_EQ(home_dir(), home.path());
    EXPECT_EQ(data_dir(), h(".local/share/kavex-desktop"));
    EXPECT_EQ(settings_path(), h(".local/share/kavex-desktop/settings.json"));
    EXPECT_EQ(manifest_path(), h(".local/share/kavex-desktop/manifest.json"));
    EXPECT_EQ(backups_dir(), h(".local/share/kavex-desktop/backups"));
    EXPECT_EQ(bin_dir(), h(".kavex/bin"));
    EXPECT_EQ(runtime_dir(), h(".kavex/runtime"));
    EXPECT_EQ(codex_config_path(), h(".codex/config.toml"));
    EXPECT_EQ(codex_auth_path(), h(".codex/auth.json"));
    EXPECT_EQ(claude_settings_path(), h(".claude/settings.json"));
    EXPECT_EQ(gemini_home(), h(".gemini"));
    EXPECT_EQ(opencode_config_dir(), h(".config/opencode"));
    EXPECT_EQ(opencode_data_dir(), h(".local/share/opencode"));
    EXPECT_EQ(opencode_db_path(), h(".local/share/opencode/opencode.db"));
    // The result can carry an error, hence value(). With neither opencode.json nor opencode.jsonc
    // on disk, the answer is opencode.json.
    EXPECT_EQ(opencode_config_path().value(), h(".config/opencode/opencode.json"));
}

TEST_F(PathsTest, EnvironmentMovesFolders) {
    {
        ScopedEnv d("KAVEX_DATA_DIR", "");
        EXPECT_EQ(data_dir(), h(".local/share/kavex-desktop"));
    }
    {
        // A relative value is taken as it stands here, neither joined to home nor ignored, unlike
        // the XDG variables below.
        ScopedEnv d("KAVEX_DATA_DIR", "rel/data");
        EXPECT_EQ(data_dir(), "rel/data");
        EXPECT_EQ(bin_dir(), h(".kavex/bin"));  // stays under home
        EXPECT_EQ(runtime_dir(), h(".kavex/runtime"));
    }
    {
        // This names a base to which both applications append their own folder, whereas
        // KAVEX_DATA_DIR is the final folder itself.
        ScopedEnv x("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(data_dir(), "/xdg/data/kavex-desktop");
        EXPECT_EQ(opencode_data_dir(), "/xdg/data/opencode");
    }
    {
        // Relative XDG values count as unset, so the defaults under home come back.
        ScopedEnv x("XDG_DATA_HOME", "relative");
        ScopedEnv c("XDG_CONFIG_HOME", "relative");
        EXPECT_EQ(data_dir(), h(".local/share/kavex-desktop"));
        EXPECT_EQ(opencode_config_dir(), h(".config/opencode"));
    }
    {
        ScopedEnv a("CODEX_HOME", "/c");
        ScopedEnv b("CLAUDE_CONFIG_DIR", "/cl");
        ScopedEnv g("GEMINI_CLI_HOME", "/g");
        ScopedEnv x("XDG_CONFIG_HOME", "/conf");
        EXPECT_EQ(codex_config_path(), "/c/config.toml");
        EXPECT_EQ(claude_settings_path(), "/cl/settings.json");
        EXPECT_EQ(gemini_home(), "/g/.gemini");  // names the folder that holds .gemini
        EXPECT_EQ(opencode_config_dir(), "/conf/opencode");
    }
    {
        // A bare name is resolved inside opencode_data_dir(); the absolute one in the next block
        // replaces the whole path.
        ScopedEnv db("OPENCODE_DB", "mine.db");
        EXPECT_EQ(opencode_db_path(), h(".local/share/opencode/mine.db"));
    }
    {
        ScopedEnv db("OPENCODE_DB", "/abs/mine.db");
        EXPECT_EQ(opencode_db_path(), "/abs/mine.db");
    }
    {
        ScopedEnv hm("HOME", "not/absolute");
        // The account database gives the real home; whatever it is, it is absolute or ".".
        auto home_now = home_dir();
        EXPECT_TRUE(home_now.is_absolute() || home_now == ".");
    }
}

TEST_F(PathsTest, OpenCodeConfigChoice) {
    {
        ScopedEnv c("OPENCODE_CONFIG", "/etc/oc.json");
        EXPECT_EQ(opencode_config_path().value(), "/etc/oc.json");
    }
    {
        ScopedEnv c("OPENCODE_CONFIG", "oc.json");
        auto r = opencode_config_path();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(r.error().message(), "OPENCODE_CONFIG 是相对路径，请改为绝对路径后管理 OpenCode 配置。");
    }
    auto dir = h(".config/opencode");
    // Has to create the folder as well: create_symlink below makes no parent folders.
    test::write_file(dir / "opencode.json", "{}");
    EXPECT_EQ(opencode_config_path().value(), dir / "opencode.json");
    // A link counts even when broken, and .jsonc wins.
    std::filesystem::create_symlink("missing-target", dir / "opencode.jsonc");
    EXPECT_EQ(opencode_config_path().value(), dir / "opencode.jsonc");

    // A config "folder" that is a file cannot be examined: an IO error, not a guess.
    std::filesystem::remove_all(h(".config"));
    // Lookups below .config now fail because a parent is not a folder, which differs from a file
    // that is merely absent. The tree is removed first, since a file cannot be written where a
    // folder stands.
    test::write_file(h(".config"), "not a folder");
    auto r = opencode_config_path();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::IO);
}
