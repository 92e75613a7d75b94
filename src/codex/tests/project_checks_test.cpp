// The project configurations Codex would read over the user's: found through
// trusted projects and session working folders, each read once, refused at
// the first connection override, link or malformed file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "codex/project_checks.hpp"

namespace kavex::codex {
namespace {

namespace fs = std::filesystem;

// Gives each test its own random folder with the Codex home at user/.codex, apart from the work
// tree, so a project search going up from work does not meet the home.
class ProjectChecks : public ::testing::Test {
protected:
    ProjectChecks() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-projects-" + std::to_string(random()));
        home_ = root_ / "user/.codex";
        fs::create_directories(home_);
    }
    ~ProjectChecks() override {
        std::error_code ec;
        // The error_code overload does not throw on a file system error; an exception leaving a
        // destructor would end the whole test program.
        fs::remove_all(root_, ec);
    }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so the file is flushed and closed before the next statement
        // reads it.
        std::ofstream(p, std::ios::binary) << text;
    }
    // Flattens the result to "ok" or the error message so that a test can compare both outcomes as
    // strings.
    std::string check(const std::string& user, bool official = false) {
        auto st = check_codex_project_configs(home_, user, official);
        return st ? "ok" : st.error().message();
    }
    fs::path root_;
    fs::path home_;
};

TEST_F(ProjectChecks, TrustedProjectsAndSessionsAreChecked) {
    const fs::path app = root_ / "work/app";
    const fs::path lib = root_ / "work/lib";
    fs::create_directories(app);
    fs::create_directories(lib);
    // The path is a quoted key, since TOML bare keys cannot contain slashes.
    const std::string user = "[projects.\"" + app.string() + "\"]\ntrust_level = \"trusted\"\n";
    EXPECT_EQ(check(user), "ok");

    // The file sits in work, the parent of the trusted project work/app, so the check has to look
    // in the folders above a project too.
    write(root_ / "work/.codex/config.toml", "model_provider = \"other\"\n");
    EXPECT_EQ(check(user), "项目配置覆盖了服务商、模型或登录设置，请先移除项目的接入覆盖，再迁移对话：" +
                               (root_ / "work/.codex/config.toml").string());
    // An override inside a profile table refuses just like one at the root.
    write(root_ / "work/.codex/config.toml", "[profiles.p]\nmodel = \"x\"\n");
    EXPECT_NE(check(user).find("项目配置覆盖了服务商"), std::string::npos);
    write(root_ / "work/.codex/config.toml", "[features]\nrespect_system_proxy = false\n");
    EXPECT_EQ(check(user), "ok");
    // A disabled system proxy matters only when the check is made for the official provider.
    EXPECT_NE(check(user, true).find("项目配置显式禁用了 Codex 系统代理"), std::string::npos);
    fs::remove(root_ / "work/.codex/config.toml");

    // A session's working folder is a candidate too; a link inside sessions refuses.
    write(lib / ".codex/config.toml", "profile = \"p\"\n");
    write(home_ / "sessions/2026/01/a.jsonl",
          R"({"type":"session_meta","payload":{"cwd":")" + lib.string() + "\"}}\n{\"type\":\"x\"}\n");
    // The user text is empty, so only the cwd recorded in the session file can lead to lib.
    EXPECT_NE(check(""), "ok");
    fs::remove(lib / ".codex/config.toml");
    EXPECT_EQ(check(""), "ok");
    // The lib folder no longer has a project file, so it is the link itself that refuses.
    fs::create_symlink(lib, home_ / "sessions/link");
    EXPECT_NE(check("").find("会话目录包含链接"), std::string::npos);
}

TEST_F(ProjectChecks, RefusalsOfTheUserConfigAndPaths) {
    EXPECT_EQ(check("projects = 3\n"), "Codex projects 配置不是有效项目表。");
    EXPECT_EQ(check("[projects]\nx = 1\n"), "Codex 项目设置格式无效：x");
    EXPECT_EQ(check("[projects.\"rel/dir\"]\ntrust_level = \"trusted\"\n"),
              "项目路径不是本机绝对路径，无法检查项目配置：rel/dir");
    EXPECT_EQ(check("= broken"), "Codex 用户配置格式无效，无法检查项目配置。");
    // A trusted project whose folder does not exist is no obstacle.
    EXPECT_EQ(check("[projects.\"/nowhere/at/all\"]\ntrust_level = \"trusted\"\n"), "ok");

    EXPECT_TRUE(check_project_connection_overrides("[tools]\nx = 1\n"));
    EXPECT_EQ(check_project_connection_overrides("service_tier = \"fast\"").error().message(),
              "Codex project configuration overrides service_tier; remove this project setting before migration");
    // A profiles value that is not a table cannot be searched for overrides, so it is refused
    // rather than skipped.
    EXPECT_EQ(check_project_connection_overrides("profiles = 1").error().message(),
              "Codex project profiles is not a table");
}

}  // namespace
}  // namespace kavex::codex
