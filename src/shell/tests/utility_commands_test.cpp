/*
 * Checks which texts may be handed to the system's opener and in what form. The table calls
 * checked_open_target directly, with real files in a temporary folder for the path rows. The
 * second test goes through open_with_system with a counting opener, to show that a refusal comes
 * before the opener is called and that the opener's own error is passed on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/utility_commands.hpp"

using namespace kavex;
using namespace kavex::shell;

TEST(OpenTargets, OnlyWebAndMailAddressesAndExistingLocalPaths) {
    auto dir = std::filesystem::temp_directory_path() / ("kavex-open-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is there before the
    // rows are checked.
    std::ofstream(dir / "report.txt") << "x";
    // The link itself exists but its target is never created, so a check that didn't follow links
    // would accept it.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    const std::string folder = dir.string();
    const std::string file = (dir / "report.txt").string();

    const std::string kScheme = "只能打开 http、https 或 mailto 地址。";
    const std::string kMissing = "要打开的路径不存在。";
    const std::string kRelative = "只能打开本机上的完整路径。";
    struct Row {
        OpenTargetKind kind;
        std::string text;
        std::string expected;  // the target handed on, or "refused: <message>"
    };
    // Addresses come back normalised: outer spaces are trimmed, scheme and host put in lower case,
    // the default port 80 dropped and the inner space written as %20. Paths come back unchanged.
    // The last row gives its length of 7 explicitly, because a plain literal would end at the zero
    // byte and become "/tmp".
    const Row rows[] = {
        {OpenTargetKind::Url, "https://example.com/console/topup", "https://example.com/console/topup"},
        {OpenTargetKind::Url, "  HTTP://Example.COM:80/a b?q=1#f ", "http://example.com/a%20b?q=1#f"},
        {OpenTargetKind::Url, "mailto:help@example.com", "mailto:help@example.com"},
        {OpenTargetKind::Url, "file:///etc/passwd", "refused: " + kScheme},
        {OpenTargetKind::Url, "javascript:alert(1)", "refused: " + kScheme},
        {OpenTargetKind::Url, "ms-windows-store://pdp", "refused: " + kScheme},
        {OpenTargetKind::Url, "tel:+123", "refused: " + kScheme},
        {OpenTargetKind::Url, "kavexdesktop://v1/import", "refused: " + kScheme},
        {OpenTargetKind::Url, "/usr/bin", "refused: 无法打开该地址：relative URL without a base。"},
        {OpenTargetKind::Url, "https://", "refused: 无法打开该地址：empty host。"},
        {OpenTargetKind::Path, folder, folder},
        {OpenTargetKind::Path, file, file},
        {OpenTargetKind::Path, (dir / "missing.txt").string(), "refused: " + kMissing},
        {OpenTargetKind::Path, (dir / "dangling").string(), "refused: " + kMissing},
        {OpenTargetKind::Path, "report.txt", "refused: " + kRelative},
        {OpenTargetKind::Path, "", "refused: " + kRelative},
        {OpenTargetKind::Path, "-n", "refused: " + kRelative},
        {OpenTargetKind::Path, "https://example.com", "refused: " + kRelative},
        {OpenTargetKind::Path, std::string("/tmp\0/x", 7), "refused: " + kMissing},
    };
    for (const auto& r : rows) {
        auto target = checked_open_target(r.kind, r.text);
        // Folds success and refusal into one string, so a single comparison covers both and a
        // mismatch prints the message.
        std::string got = target ? *target : "refused: " + target.error().message();
        EXPECT_EQ(got, r.expected) << r.text;
        if (!target) {
            EXPECT_EQ(target.error().code(), ErrorCode::INTERNAL);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(OpenTargets, RefusedTextsNeverReachTheOpener) {
    int calls = 0;
    AppHandle app;
    // An opener that always fails, so the test can tell its error from a refusal and count how
    // often it was reached.
    app.facilities.open = [&](const std::string&) -> Status {
        ++calls;
        return fail(ErrorCode::INTERNAL, "xdg-open: no application was found to open it (exit status 3)");
    };
    EXPECT_FALSE(open_with_system(app, OpenTargetKind::Url, "smb://server/share"));
    EXPECT_EQ(calls, 0);
    auto failed = open_with_system(app, OpenTargetKind::Url, "https://example.com");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "xdg-open: no application was found to open it (exit status 3)");
    EXPECT_EQ(calls, 1);
}
