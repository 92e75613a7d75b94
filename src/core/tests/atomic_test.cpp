#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "core/atomic.hpp"
#include "core/file_error.hpp"
#include "core/writer_mark.hpp"
#include "core/tests/temp_dir.hpp"
#include "platform/file.hpp"

using namespace kavex;
using kavex::test::TempDir;

namespace {

// Real calls, with one of them replaced on demand.
class FaultyOps : public FileOps {
public:
    int fail_create_with = 0;  // errno for every create
    int fail_write_with = 0;
    int fail_rename_with = 0;
    int creates = 0;
    int renames = 0;
    std::vector<std::filesystem::path> created;
    std::vector<unsigned> modes_while_written;  // the temporary's bits as its content goes in
    std::vector<long> sleeps;

    std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) override {
        ++creates;
        created.push_back(p);
        if (fail_create_with) return std::unexpected(std::error_code(fail_create_with, std::system_category()));
        return FileOps::create_new(p, mode);
    }
    std::error_code write_all(const platform::File& f, std::string_view data) override {
        if (fail_write_with) return {fail_write_with, std::system_category()};
        if (!created.empty()) modes_while_written.push_back(test::mode_of(created.back()));
        return FileOps::write_all(f, data);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        ++renames;
        if (fail_rename_with) return {fail_rename_with, std::system_category()};
        return FileOps::rename(from, to);
    }
    void sleep(std::chrono::milliseconds d) override { sleeps.push_back(static_cast<long>(d.count())); }
};

}  // namespace

TEST(AtomicWrite, CreatesFolderChainAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "a/b/settings.json";
    ASSERT_TRUE(atomic_write(target, "{}", false));
    EXPECT_EQ(test::read_file(target), "{}");
    EXPECT_EQ(test::names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(test::mode_of(dir / "a"), 0700u);
    EXPECT_EQ(test::mode_of(dir / "a/b"), 0700u);

    ASSERT_TRUE(atomic_write(target, "replaced completely", false));
    EXPECT_EQ(test::read_file(target), "replaced completely");
    ASSERT_TRUE(atomic_write(target, "", false));
    EXPECT_EQ(test::read_file(target), "");
    EXPECT_EQ(test::names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, SecretFilesEndOwnerOnlyAndOtherFilesKeepTheirModes) {
    TempDir dir;
    FaultyOps ops;
    ScopedFileOps scope(ops);
    ASSERT_TRUE(atomic_write(dir / "vault.json", "{}", true));
    EXPECT_EQ(test::mode_of(dir / "vault.json"), 0600u);

    // A client's auth file stays 0600 even through a write that would make a new file wider.
    test::write_file(dir / "auth.json", "old");
    std::filesystem::permissions(dir / "auth.json", std::filesystem::perms(0600));
    ASSERT_TRUE(atomic_write(dir / "auth.json", "new", false));
    EXPECT_EQ(test::mode_of(dir / "auth.json"), 0600u);

    // A client file that receives a key is narrowed, however wide it was.
    for (unsigned wide : {0644u, 0666u, 0640u}) {
        test::write_file(dir / "config.toml", "old");
        std::filesystem::permissions(dir / "config.toml", std::filesystem::perms(wide));
        ASSERT_TRUE(atomic_write(dir / "config.toml", "experimental_bearer_token = \"sk-1\"", true));
        EXPECT_EQ(test::mode_of(dir / "config.toml"), 0600u) << std::oct << wide;
    }
    EXPECT_EQ(test::read_file(dir / "config.toml"), "experimental_bearer_token = \"sk-1\"");

    // A file without secrets stays as readable as its owner made it.
    test::write_file(dir / "autostart.desktop", "old");
    std::filesystem::permissions(dir / "autostart.desktop", std::filesystem::perms(0644));
    ASSERT_TRUE(atomic_write(dir / "autostart.desktop", "new", false));
    EXPECT_EQ(test::mode_of(dir / "autostart.desktop"), 0644u);

    // Whatever its final bits, no temporary was readable by others while its content went in.
    ASSERT_EQ(ops.modes_while_written.size(), 6u);
    for (unsigned mode : ops.modes_while_written) EXPECT_EQ(mode, 0600u);
}

TEST(AtomicWrite, RenameRetriesFiveTimesThenFailsLeavingTargetAlone) {
    TempDir dir;
    auto target = dir / "config.toml";
    test::write_file(target, "old");
    FaultyOps ops;
    ops.fail_rename_with = EBUSY;
    ScopedFileOps scope(ops);
    auto r = atomic_write(target, "new", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::IO);
    EXPECT_EQ(r.error().message(),
              "无法写入 " + target.string() +
                  "：它正被其他程序占用。请关闭占用它的程序后重试。（Device or resource busy (os error 16)）");
    EXPECT_EQ(ops.renames, 5);
    EXPECT_EQ(ops.sleeps, (std::vector<long>{50, 100, 150, 200}));
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(AtomicWrite, SixteenTakenNamesGiveUp) {
    TempDir dir;
    FaultyOps ops;
    ops.fail_create_with = EEXIST;
    ScopedFileOps scope(ops);
    auto r = atomic_write(dir / "x.json", "new", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::IO);
    EXPECT_EQ(r.error().message(), "无法分配原子写入临时文件。");
    EXPECT_EQ(ops.creates, 16);
    // Every try takes the next counter value, so no two names repeat.
    std::set<std::filesystem::path> distinct(ops.created.begin(), ops.created.end());
    EXPECT_EQ(distinct.size(), 16u);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));
}

TEST(AtomicWrite, FullDiskIsDiskFullAndCleansUp) {
    TempDir dir;
    auto target = dir / "settings.json";
    test::write_file(target, "old");
    FaultyOps ops;
    ops.fail_write_with = ENOSPC;
    ScopedFileOps scope(ops);
    auto r = atomic_write(target, "new", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::DISK_FULL);
    EXPECT_EQ(r.error().message(),
              "无法写入 " + target.string() +
                  "：磁盘空间不足。请清理磁盘空间后重试。（No space left on device (os error 28)）");
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"settings.json"});

    ops.fail_write_with = 0;
    ops.fail_create_with = EACCES;
    r = atomic_write(target, "new", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::IO);
}

TEST(AtomicWrite, TemporaryNameShape) {
    TempDir dir;
    FaultyOps ops;
    ScopedFileOps scope(ops);
    ASSERT_TRUE(atomic_write(dir / "settings.json", "x", false));
    ASSERT_TRUE(atomic_write(dir / "bad\xff" "name", "x", false));
    ASSERT_EQ(ops.created.size(), 2u);
    std::string first = ops.created[0].filename().string();
    // The writer's mark (its id and start), nanoseconds and a counter, all decimal.
    std::string prefix = ".settings.json.kavex-tmp-" + writer_mark_text() + "-";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    std::string rest = first.substr(prefix.size());
    int dashes = 0;
    for (char c : rest) {
        if (c == '-') ++dashes;
        else EXPECT_TRUE(c >= '0' && c <= '9') << first;
    }
    EXPECT_EQ(dashes, 1);
    EXPECT_EQ(ops.created[1].filename().string().rfind(".file.kavex-tmp-", 0), 0u);
    EXPECT_EQ(test::read_file(dir / "bad\xff" "name"), "x");
}

TEST(AtomicWrite, StaleTemporariesOfEndedWritersGoBeforeTheNextWrite) {
    TempDir dir;
    const std::string own = std::to_string(platform::process_id());
    const std::string earlier_start = std::to_string(platform::process_start_ticks(platform::process_id()).value() - 1);
    // 999999999 is above any process id the system hands out.
    const std::vector<std::string> stale = {
        ".vault.json.kavex-tmp-999999999-17-0", ".vault.json.kavex-tmp-999999998.12-1-3",
        // A writer that had this process's id before it: killed, its id handed out again.
        ".vault.json.kavex-tmp-" + own + "." + earlier_start + "-5-2"};
    const std::vector<std::string> kept = {
        ".vault.json.kavex-tmp-" + own + "-5-1",         // this process: another thread may be writing it
        ".vault.json.kavex-tmp-" + writer_mark_text() + "-5-1",
        ".settings.json.kavex-tmp-999999999-1-0",        // another file's
        ".vault.json.kavex-tmp-x-1-0", "vault.json.kavex-tmp-999999999-1-0",  // not our names
        ".v",                                            // shorter than the target's name
    };
    for (const auto& name : stale) test::write_file(dir / name, "a deleted secret");
    for (const auto& name : kept) test::write_file(dir / name, "x");
    ASSERT_TRUE(atomic_write(dir / "vault.json", "{}", true));
    std::vector<std::string> expected = kept;
    expected.push_back("vault.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::names_in(dir.path()), expected);

    // At start, every file's in a state folder.
    EXPECT_EQ(remove_stale_temporaries(dir.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / ".settings.json.kavex-tmp-999999999-1-0"));
    EXPECT_TRUE(std::filesystem::exists(dir / kept[0]));
}

TEST(AtomicWrite, TargetWithoutParentIsRefused) {
    for (const char* p : {"", "/"}) {
        auto r = atomic_write(p, "x", false);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().code(), ErrorCode::IO);
        EXPECT_EQ(r.error().message(), "path has no parent");
    }
}

namespace {

// Every create, flush and rename fails from the chosen one on (a disk that
// went away); the removal of a temporary still works.
class FailFrom : public FileOps {
public:
    explicit FailFrom(int from) : from_(from) {}
    std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) override {
        if (hit()) return std::unexpected(std::make_error_code(std::errc::io_error));
        return FileOps::create_new(p, mode);
    }
    std::error_code sync(const platform::File& f) override {
        return hit() ? std::make_error_code(std::errc::io_error) : FileOps::sync(f);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return hit() ? std::make_error_code(std::errc::io_error) : FileOps::rename(from, to);
    }
    void sleep(std::chrono::milliseconds) override {}

private:
    bool hit() { return ++count_ >= from_; }
    int from_;
    std::atomic<int> count_ = 0;  // flushes come from several threads
};

}  // namespace

// Many files written in groups: a step that fails leaves every file before
// it in the order written in place, every later one as it was, and no
// temporary behind. The steps of a group of n: n creates, n flushes, n renames.
TEST(AtomicWrites, AFailureLeavesTheFilesPlacedBeforeItAndTheRestAsTheyWere) {
    constexpr int kFiles = 150;  // groups of 64, 64 and 22
    const std::pair<int, int> rows[] = {
        // the failing step, and how many files then have their new content
        {1, 0},      // the first create
        {100, 0},    // a flush in the first group
        {139, 10},   // its eleventh rename
        {200, 64},   // a create in the second group
        {330, 73},   // its tenth rename
        {450, 149},  // the last rename, made by finish()
        {100000, kFiles},
    };
    for (const auto& [step, placed] : rows) {
        SCOPED_TRACE("failing at step " + std::to_string(step));
        TempDir dir;
        auto target = [&](int i) { return dir / ("f" + std::to_string(i % 3)) / ("note-" + std::to_string(i)); };
        for (int i = 0; i < kFiles; ++i) test::write_file(target(i), "old " + std::to_string(i));
        bool failed = false;
        {
            FailFrom faults(step);
            ScopedFileOps scope(faults);
            AtomicWrites writes;
            for (int i = 0; i < kFiles && !failed; ++i)
                failed = !writes.write(target(i), "new " + std::to_string(i), true);
            if (!failed) failed = !writes.finish();
        }
        EXPECT_EQ(failed, placed < kFiles);
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(test::read_file(target(i)), (i < placed ? "new " : "old ") + std::to_string(i));
        for (const char* folder : {"f0", "f1", "f2"})
            for (const auto& name : test::names_in(dir / folder)) EXPECT_TRUE(name.starts_with("note-")) << name;
    }
}

TEST(ReadOptionalFile, MissingFolderAndNonRegular) {
    TempDir dir;
    auto missing = read_optional_file(dir / "nope.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    test::write_file(dir / "a.json", std::string("x\0y", 3));
    auto present = read_optional_file(dir / "a.json");
    ASSERT_TRUE(present);
    EXPECT_EQ(**present, std::string("x\0y", 3));

    // The window shows which file and what to do, the system's text after them.
    auto folder = read_optional_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), ErrorCode::IO);
    EXPECT_EQ(folder.error().message(),
              "无法读取 " + dir.path().string() +
                  "：这是一个文件夹，不是文件。请把它移走或改名后重试。（Is a directory (os error 21)）");

    // A FIFO is refused at once instead of waiting for a writer.
    ASSERT_TRUE(test::make_fifo(dir / "pipe"));
    auto pipe = read_optional_file(dir / "pipe");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().code(), ErrorCode::IO);
    EXPECT_EQ(pipe.error().message(),
              "无法读取 " + (dir / "pipe").string() + "：这不是普通文件。请把它移走或换成普通文件后重试。");
}

TEST(FileError, SaysWhichFileWhatWentWrongAndWhatToDo) {
    const std::filesystem::path path = "/home/u/.codex/.kavex-thread-origins.json";
    struct Case {
        FileStep step;
        std::error_code ec;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {FileStep::read, std::make_error_code(std::errc::permission_denied), ErrorCode::IO,
         "无法读取 /home/u/.codex/.kavex-thread-origins.json：没有访问权限。请检查它和所在文件夹的权限后重试。"
         "（Permission denied (os error 13)）"},
        {FileStep::create, std::make_error_code(std::errc::file_exists), ErrorCode::IO,
         "无法创建 /home/u/.codex/.kavex-thread-origins.json：同名的文件或文件夹已经存在。请移走它后重试。"
         "（File exists (os error 17)）"},
        {FileStep::write, std::make_error_code(std::errc::no_space_on_device), ErrorCode::DISK_FULL,
         "无法写入 /home/u/.codex/.kavex-thread-origins.json：磁盘空间不足。请清理磁盘空间后重试。"
         "（No space left on device (os error 28)）"},
        {FileStep::remove, std::make_error_code(std::errc::read_only_file_system), ErrorCode::IO,
         "无法删除 /home/u/.codex/.kavex-thread-origins.json：它所在的磁盘是只读的。请换一个可写的位置后重试。"
         "（Read-only file system (os error 30)）"},
        {FileStep::read, std::make_error_code(std::errc::owner_dead), ErrorCode::IO,
         "无法读取 /home/u/.codex/.kavex-thread-origins.json：系统报告了错误。请检查这个文件后重试。"
         "（Owner died (os error 130)）"},
    };
    for (const Case& c : cases) {
        const KavexError e = file_error(path, c.step, c.ec);
        EXPECT_EQ(e.code(), c.code) << c.message;
        EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(file_not_utf8(path).message(),
              "无法读取 /home/u/.codex/.kavex-thread-origins.json：它不是 UTF-8 文本。请把它另存为 UTF-8 编码后重试。");
}

TEST(FileLock, SecondHolderIsRefusedWithoutWaiting) {
    TempDir dir;
    auto lock_path = dir / "cache.lock";
    auto first = platform::try_lock_exclusive(lock_path);
    ASSERT_TRUE(first);
    EXPECT_EQ(test::mode_of(lock_path), 0600u);
    auto second = platform::try_lock_exclusive(lock_path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(platform::lock_busy(second.error()));
    first->release();
    EXPECT_TRUE(platform::try_lock_exclusive(lock_path));
}

// A whole file read up to a limit: what is there, cut at the limit, for files
// shorter and longer than the page the read looks ahead with.
TEST(ReadToEndLimited, RegularFilesUpToTheLimit) {
    TempDir dir;
    std::string bytes;
    for (std::size_t i = 0; i < 70'000; ++i) bytes += static_cast<char>('a' + i % 26);
    bytes[5] = '\0';
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 70'000u}) {
        const auto path = dir / ("f" + std::to_string(size));
        test::write_file(path, bytes.substr(0, size));
        for (std::uint64_t limit : {std::uint64_t{UINT64_MAX}, std::uint64_t{size}, std::uint64_t{size / 2},
                                    std::uint64_t{size + 1}, std::uint64_t{0}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, limit " + std::to_string(limit));
            auto file = platform::open_read(path, true);
            ASSERT_TRUE(file);
            auto read = platform::read_to_end_limited(*file, limit);
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, bytes.substr(0, std::min<std::uint64_t>(size, limit)));
        }
    }
}
