#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/backup.hpp"
#include "core/digest.hpp"
#include "core/tests/temp_dir.hpp"

using namespace kavex;
using namespace std::chrono;
using test::TempDir;

namespace {

// Local time 2025-03-07 09:05:03.042 at +08:00.
ManualClock clock_at_sample() { return ManualClock(make_utc_time(2025, 3, 7, 1, 5, 3, 42'000'000), 8 * 3600); }

}  // namespace

TEST(Backup, TimestampedCopyNamesAndRecord) {
    TempDir dir;
    auto file = dir / "config.toml";
    test::write_file(file, "model = \"a\"\n");
    ManualClock clock = clock_at_sample();

    auto first = create_backup(file, false, clock);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->original, file);
    EXPECT_EQ(first->backup, dir / "config.toml.kavex-backup-20250307-090503-042");
    EXPECT_EQ(first->sha256, sha256_hex("model = \"a\"\n"));
    EXPECT_EQ(first->created_at, "2025-03-07T09:05:03.042+08:00");
    EXPECT_FALSE(first->pinned);
    EXPECT_TRUE(first->original_exists);
    EXPECT_EQ(test::read_file(first->backup), "model = \"a\"\n");
    EXPECT_EQ(test::mode_of(first->backup), 0600u);

    // Same millisecond: counters 1 and 2.
    EXPECT_EQ(create_backup(file, false, clock)->backup, dir / "config.toml.kavex-backup-20250307-090503-042-1");
    EXPECT_EQ(create_backup(file, false, clock)->backup, dir / "config.toml.kavex-backup-20250307-090503-042-2");

    // A zero offset is written +00:00, never Z.
    clock.set_offset(0);
    EXPECT_EQ(create_backup(file, false, clock)->created_at, "2025-03-07T01:05:03.042+00:00");
}

TEST(Backup, PruningKeepsTheNewestTenOfThisFileOnly) {
    TempDir dir;
    auto file = dir / "config.toml";
    test::write_file(file, "x");
    test::write_file(dir / "config.toml.kavex-original", "pinned");
    test::write_file(dir / "other.toml.kavex-backup-20000101-000000-000", "other");
    ManualClock clock = clock_at_sample();
    std::vector<std::filesystem::path> made;
    for (int i = 0; i < 11; ++i) {
        made.push_back(create_backup(file, false, clock)->backup);
        clock.advance(milliseconds(1));
    }
    EXPECT_FALSE(std::filesystem::exists(made[0]));
    for (int i = 1; i < 11; ++i) EXPECT_TRUE(std::filesystem::exists(made[i])) << i;
    EXPECT_TRUE(std::filesystem::exists(dir / "config.toml.kavex-original"));
    EXPECT_TRUE(std::filesystem::exists(dir / "other.toml.kavex-backup-20000101-000000-000"));
}

TEST(Backup, CopyMadeAfterTheClockWentBackIsKept) {
    // Ten copies in summer time, then one after the clocks went back an hour:
    // the new copy has the oldest stamp but is the one its record names.
    TempDir dir;
    auto file = dir / "config.toml";
    test::write_file(file, "x");
    ManualClock clock = clock_at_sample();
    clock.set_offset(9 * 3600);
    std::vector<std::filesystem::path> made;
    for (int i = 0; i < 10; ++i) {
        made.push_back(create_backup(file, false, clock)->backup);
        clock.advance(milliseconds(1));
    }
    clock.set_offset(8 * 3600);
    auto latest = create_backup(file, false, clock);
    ASSERT_TRUE(latest) << latest.error().display();
    EXPECT_EQ(test::read_file(latest->backup), "x");
    EXPECT_EQ(latest->sha256, sha256_hex("x"));
    EXPECT_FALSE(std::filesystem::exists(made[0]));
    for (int i = 1; i < 10; ++i) EXPECT_TRUE(std::filesystem::exists(made[i])) << i;
}

TEST(Backup, PinnedCopyHoldsTheFileAsItIsNow) {
    TempDir dir;
    auto file = dir / "config.toml";
    ManualClock clock = clock_at_sample();
    // A cycle that began without the file left an empty copy behind.
    auto none = create_backup(file, true, clock);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->backup, dir / "config.toml.kavex-original");
    EXPECT_TRUE(none->pinned);
    EXPECT_FALSE(none->original_exists);

    // A later cycle pins the file the user has since written, never the stale copy.
    test::write_file(file, "the user's settings");
    clock.advance(seconds(5));
    auto fresh = create_backup(file, true, clock);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->original_exists);
    EXPECT_EQ(fresh->sha256, sha256_hex("the user's settings"));
    EXPECT_EQ(fresh->created_at, "2025-03-07T09:05:08.042+08:00");
    test::write_file(file, "written by a connection");
    auto pinned = read_pinned_copy(*fresh, file);
    ASSERT_TRUE(pinned) << pinned.error().display();
    EXPECT_EQ(*pinned, std::optional<std::string>("the user's settings"));
    test::write_file(file, "the user's settings");

    // A copy that already holds the same bytes is kept as it is.
    auto again = create_backup(file, true, clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sha256, fresh->sha256);
    // No timestamped copies were made by the pinned road.
    EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"config.toml", "config.toml.kavex-original"}));
}

TEST(Backup, TemporariesOfKilledCopiesAreRemovedFirst) {
    TempDir dir;
    auto file = dir / "config.toml";
    test::write_file(file, "x");
    // No process has this id: the writers are gone. Our own (a live writer) stays.
    const std::string dead = ".kavex-tmp-999999999-1-0";
    const std::string live = ".kavex-tmp-" + std::to_string(::getpid()) + "-1-0";
    for (const std::string& name : {".config.toml.kavex-backup-20250101-000000-000" + dead,
                                   ".config.toml.kavex-original" + dead, ".config.toml.kavex-backup-x" + live,
                                   ".other.toml.kavex-backup-20250101-000000-000" + dead})
        test::write_file(dir / name, "sk-secret-that-was-removed-since");
    ASSERT_TRUE(create_backup(file, false, clock_at_sample()));
    auto names = test::names_in(dir.path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with(".config.toml"); }), 1)
        << ::testing::PrintToString(names);
    EXPECT_TRUE(std::filesystem::exists(dir / (".config.toml.kavex-backup-x" + live)));
    EXPECT_TRUE(std::filesystem::exists(dir / (".other.toml.kavex-backup-20250101-000000-000" + dead)));
}

// A folder the writer may add to but not list (mode 0300): the copy is
// written and recorded, the pruning is left for later. Root lists anything,
// so under root the copy is made as another user.
TEST(Backup, AFolderThatCannotBeListedDoesNotFailAWrittenCopy) {
    TempDir dir;
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
    auto folder = dir / "codex";
    test::write_file(folder / "config.toml", "model = \"o3\"\n");
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0300));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
        // Listing must fail for the case to mean anything.
        std::error_code ec;
        std::filesystem::directory_iterator probe(folder, ec);
        if (!ec) ::_exit(3);
        auto made = create_backup(folder / "config.toml", false, clock_at_sample());
        ::_exit(made && std::filesystem::exists(made->backup) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::permissions(folder, std::filesystem::perms(0700));
    EXPECT_TRUE(std::filesystem::exists(folder / "config.toml.kavex-backup-20250307-090503-042"));
}

TEST(Backup, AMissingFileIsCopiedAsEmptyAndMarkedSo) {
    TempDir dir;
    auto rec = create_backup(dir / "settings.json", false, clock_at_sample());
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->original_exists);
    EXPECT_EQ(test::read_file(rec->backup), "");
}

TEST(Backup, UnreadableOriginalIsNotCopiedAsEmpty) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.toml");
    auto r = create_backup(dir / "config.toml", false, clock_at_sample());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::IO);
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(Backup, RecordJsonForm) {
    BackupRecord rec{"/h/config.toml", "/h/config.toml.kavex-original", std::string(64, 'a'),
                     "2025-03-07T09:05:03.042+08:00", true, false};
    EXPECT_EQ(json::to_compact(rec).value(),
              R"({"original":"/h/config.toml","backup":"/h/config.toml.kavex-original","sha256":")" +
                  std::string(64, 'a') +
                  R"(","created_at":"2025-03-07T09:05:03.042+08:00","pinned":true,"original_exists":false})");
    EXPECT_EQ(json::parse_text<BackupRecord>(json::to_pretty(rec).value()).value(), rec);

    auto no_flag = json::parse_text<BackupRecord>(
        R"({"original":"a","backup":"b","sha256":"c","created_at":"d","pinned":false,"note":1})");
    ASSERT_TRUE(no_flag);
    EXPECT_TRUE(no_flag->original_exists);

    struct Row {
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {R"({"original":"a","backup":"b","sha256":"c","created_at":"d"})", "missing field `pinned`"},
        {R"({"original":"a","backup":"b","sha256":"c","created_at":"d","pinned":false,"original_exists":null})",
         "invalid type: null, expected a boolean"},
        {R"(["a","b","c","d"])", "invalid length 4, expected struct BackupRecord with 6 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct BackupRecord"},
    };
    for (const auto& row : rows) {
        auto r = json::parse_text<BackupRecord>(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_TRUE(r.error().message.starts_with(row.error)) << r.error().display();
    }
    auto arr = json::parse_text<BackupRecord>(R"(["a","b","c","d",true])");
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->original_exists);

    rec.original = "/h/bad\xff";
    auto w = json::to_compact(rec);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "path contains invalid UTF-8 characters");
}
