// The guarded reads of client configuration files and the confirmations that
// a diagnosis still holds: links, folders and endless files refused without
// reading a byte behind them, the tool's key from the vault, bindings and
// recommended lines compared exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/digest.hpp"
#include "core/tests/temp_dir.hpp"
#include "diagnose/launch_target.hpp"
#include "diagnose/read_guards.hpp"
#include "support/text_files.hpp"

namespace kavex::diagnose {
namespace {

namespace fs = std::filesystem;

TEST(ReadGuards, ReadOnlyPlainFilesAndNeverBehindALink) {
    kavex::test::TempDir dir;
    kavex::test::write_text(dir / "config.toml", "a = 1\n");
    kavex::test::write_text(dir / "empty", "");
    fs::create_symlink(dir / "config.toml", dir / "link.toml");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_config_file_guarded(dir / "config.toml").value(), "a = 1\n");
    EXPECT_EQ(read_config_file_digest(dir / "config.toml").value(), sha256_hex("a = 1\n"));
    EXPECT_EQ(read_config_file_guarded(dir / "empty").value(), "");
    EXPECT_EQ(read_config_file_digest(dir / "empty").value(), sha256_hex(""));
    EXPECT_EQ(read_config_file_guarded(dir / "missing").value(), std::nullopt);
    EXPECT_EQ(read_config_file_digest(dir / "missing").value(), std::nullopt);
    for (const char* name : {"link.toml", "folder", "fifo"}) {
        auto read = read_config_file_digest(dir / name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(read.error().message(), kNotPlainConfig) << name;
    }
}

TEST(ReadGuards, TheToolsKeyAndTheConfirmedBindingAndLine) {
    kavex::test::TempDir dir;
    const Vault vault(dir / "vault.json", nullptr);
    settings::AppliedBinding binding;
    binding.vault_handle = "tool-credential-codex";
    binding.model = "gpt-5";
    EXPECT_EQ(load_tool_credential(vault, std::nullopt).error().message(), "旧版配置缺少独立凭据记录，请先为此工具确认配置");
    auto missing = load_tool_credential(vault, binding);
    EXPECT_EQ(missing.error().code(), ErrorCode::API_KEY_INVALID);
    EXPECT_EQ(missing.error().message(), "此工具保存的凭据已丢失，请重新配置");
    ASSERT_TRUE(vault_put(vault, "tool-credential-codex", "sk-tool-0123456789"));
    EXPECT_EQ(load_tool_credential(vault, binding).value().view(), "sk-tool-0123456789");

    EXPECT_TRUE(ensure_binding_unchanged(binding, binding));
    auto later = binding;
    later.verified_at = "2026-01-01T00:00:00Z";
    for (const auto& current : {std::optional<settings::AppliedBinding>(later), std::optional<settings::AppliedBinding>()})
        EXPECT_EQ(ensure_binding_unchanged(current, binding).error().message(), "工具的凭据或配置已改变，请重新检测并确认");

    EXPECT_TRUE(ensure_recommendation_unchanged("main", "main"));
    for (auto [now, expected] : {std::pair{"", ""}, std::pair{"main", "Main"}, std::pair{"main", "main2"}})
        EXPECT_EQ(ensure_recommendation_unchanged(now, expected).error().message(), "推荐线路已改变，请重新检测并确认")
            << now << "/" << expected;
}

TEST(LaunchTarget, TakesExactlyTheTwoWords) {
    EXPECT_EQ(parse_launch_target("codex").value(), LaunchTarget::codex_app);
    EXPECT_EQ(parse_launch_target("claude").value(), LaunchTarget::claude_code);
    for (const char* word : {"Codex", "CLAUDE", " codex", "claude ", "claude_code", "claude-code", ""})
        EXPECT_EQ(parse_launch_target(word).error().message(), kUnknownLaunchTarget) << word;
}

}  // namespace
}  // namespace kavex::diagnose
