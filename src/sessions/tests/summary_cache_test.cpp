// The cache file of list rows that a listing after a new start of the program
// reads instead of the rollouts: it never serves a row of a file that changed,
// a damaged file gives the list a full read gives, and a writer killed at any
// step leaves a state the next listing lists right from.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "../../core/tests/step_faults.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "sessions/operations.hpp"
#include "sessions/summary_cache.hpp"
#include "session_fixtures.hpp"

using namespace kavex;
using namespace kavex::sessions;
using namespace kavex::sessions::test;

namespace {

// A home listed in two ways: roots() names no cache file and cached_roots() does. The tests
// compare restarted(), which may use the file, with full_read(), which cannot.
struct CachedHome : TempHome {
    fs::path cache() const { return root() / "data" / "session-summaries.bin"; }
    SessionRoots cached_roots() const {
        auto r = roots();
        r.summary_cache = cache();
        return r;
    }
    // What the list is when every file is read afresh.
    std::string full_read() const {
        // Forgotten before, so that no summary kept in memory answers, and again after, so that
        // the rows read here do not help a later listing. As roots() names no cache file, a stale
        // one stays as it was for the next restarted().
        forget_session_summaries();
        auto list = list_sessions(roots());
        forget_session_summaries();
        EXPECT_TRUE(list);
        return list ? *json::to_compact(*list) : "";
    }
    // The listing of a new start with the cache file.
    std::string restarted() const {
        // Emptying the memory stands in for a new process, which leaves the cache file as the only
        // source of kept rows. The listing also brings that file up to date.
        forget_session_summaries();
        auto list = list_sessions(cached_roots());
        EXPECT_TRUE(list);
        return list ? *json::to_compact(*list) : "";
    }
    // A file that does not decode is recorded as a failure and gives no rows, so callers can still
    // check the size.
    std::vector<KeptSummary> cache_rows() const {
        std::ifstream in(cache(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto rows = decode_summary_cache(bytes);
        EXPECT_TRUE(rows) << "the cache file does not read back";
        return rows.value_or(std::vector<KeptSummary>{});
    }
};

// Adds at the end and leaves the earlier bytes alone, as a client does when it continues a
// rollout.
void append(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void set_mtime(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

constexpr std::string_view kUserLine =
    R"({"timestamp":"2026-01-02T03:05:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"再来一次"}]}})"
    "\n";
constexpr std::string_view kAssistantLine =
    R"({"timestamp":"2026-01-02T03:05:01.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"好。"}]}})"
    "\n";
// As long as kCodexUuid and equal to it up to the last group, so swapping the two keeps the file's
// size.
constexpr std::string_view kOtherUuid = "0199a1b2-c3d4-7e5f-8a9b-ffffffffffff";

}  // namespace

// Each case writes a rollout, lets a listing cache its row, changes the file and expects the list
// of a full read. The cases differ in what gives the change away: size, time, the file itself, or
// bytes near the start or the old end.
TEST(SummaryCache, ServesNoRowOfAFileThatChanged) {
    // Longer than both digest windows, so that each guards bytes of its own.
    const std::string padding =
        R"({"timestamp":"2026-01-02T03:04:12.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
        std::string(10000, 'o') + "\"}}\n";
    // The long record keeps the head and the last message more than 10000 bytes apart, so a change
    // to one leaves the bytes around the other as they were.
    const std::string base = codex_rollout() + padding + std::string(kAssistantLine);
    // 60 bytes end inside the word response_item, so the record is neither valid JSON nor closed
    // by a newline.
    const std::string cut = std::string(kAssistantLine.substr(0, 60));
    struct Case {
        const char* name;
        std::string before;  // the rollout when the cache file was written
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"records appended", base,
         [](const fs::path& p) { append(p, std::string(kUserLine) + std::string(kAssistantLine)); }},
        {"rewritten in place with the same size, later", base,
         [&](const fs::path& p) {
             const auto t = fs::last_write_time(p);
             // Both texts are 12 bytes long, so the size stays equal although two records change;
             // the time set below is what differs.
             write_file(p, replaced(base, "修复构建", "修复测试"));
             set_mtime(p, t + std::chrono::seconds(1));
         }},
        {"replaced by another file of the same size and time", base,
         [&](const fs::path& p) {
             const auto t = fs::last_write_time(p);
             // Written beside the rollout so that the rename stays within one file system. The
             // rename also takes other.tmp away, leaving a single file to list.
             const fs::path other = p.parent_path() / "other.tmp";
             write_file(other, replaced(base, "修复构建", "修复测试"));
             set_mtime(other, t);
             fs::rename(other, p);
         }},
        {"grown under another head", base,
         [&](const fs::path& p) { write_file(p, replaced(base, kCodexUuid, kOtherUuid) + std::string(kUserLine)); }},
        {"grown after its last record was changed", base,
         [&](const fs::path& p) {
             // The search starts before the final newline and so finds the one that ends the
             // record before the last; kept is everything up to and including it.
             const std::string kept = base.substr(0, base.rfind('\n', base.size() - 2) + 1);
             // The last message becomes a record that is no transcript item.
             write_file(p, kept + replaced(std::string(kAssistantLine), R"("message")", R"("massage")") +
                               std::string(kUserLine));
         }},
        {"a record cut off, then completed", base + cut,
         [&](const fs::path& p) { append(p, kAssistantLine.substr(cut.size())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachedHome home;
        const fs::path p = codex_path(home);
        write_file(p, c.before);
        // An hour back, so that a change which simply writes the file gets a clearly different
        // time.
        set_mtime(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const std::string first = home.restarted();
        ASSERT_EQ(first, home.full_read());
        // Without a cached row the checks below would pass by plain reading and prove nothing
        // about the cache.
        ASSERT_EQ(home.cache_rows().size(), 1u);
        c.change(p);
        const std::string expected = home.full_read();
        // If the change did not show in the list, a stale row would pass unnoticed.
        ASSERT_NE(expected, first);
        EXPECT_EQ(home.restarted(), expected);
        // The row read afresh is what the file now keeps.
        EXPECT_EQ(home.restarted(), expected);
    }
}

TEST(SummaryCache, DamagedOrForeignFileGivesTheFullList) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
    };
    const Case cases[] = {
        {"cut short", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
        {"a byte of a row's title changed",
         [](std::string b) {
             // The title takes 12 bytes and offset 11 is the last byte of its fourth character:
             // 0xBA becomes 0xBB. Lengths and encoding still fit, so the damage shows only in a
             // check over the content.
             const std::size_t at = b.find("修复构建");
             EXPECT_NE(at, std::string::npos);
             if (at != std::string::npos) b[at + 11] ^= 0x01;  // still UTF-8, another character
             return b;
         }},
        {"empty", [](const std::string&) { return std::string(); }},
        {"another program's file", [](const std::string&) { return std::string(R"({"sessions":[]})"); }},
        // Our own head and a matching digest around a length that runs past the end.
        {"a length past the end",
         [](const std::string& b) {
             // Keeps the first line and the 8 bytes after it, then adds 1 and 2^60 as 8 bytes
             // each, lowest byte first. Only 64 bytes follow, far fewer than 2^60.
             std::string body = b.substr(0, b.find('\n') + 1 + 8);
             for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{1} << 60})
                 for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
             body.append(64, 'x');
             // The digest is taken over the altered body, so it matches and the length itself has
             // to be refused.
             const auto d = sha256_digest(body);
             return body + std::string(reinterpret_cast<const char*>(d.data()), d.size());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachedHome home;
        fill_client_stores(home.root());
        const std::string expected = home.restarted();
        ASSERT_EQ(expected, home.full_read());
        std::string bytes;
        {
            std::ifstream in(home.cache(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        write_file(home.cache(), c.damage(bytes));
        // The damaged file must neither fail the listing nor put a wrong row in it.
        EXPECT_EQ(home.restarted(), expected);
        // Written again in full.
        EXPECT_EQ(home.cache_rows().size(), 3u);
    }
}

TEST(SummaryCache, HoldsOnlyTheListedFilesOwnerOnly) {
    CachedHome home;
    const fs::path a = codex_path(home), b = codex_path(home, "rollout-2026-01-02T03-04-06-b.jsonl");
    write_file(a, codex_rollout());
    write_file(b, codex_rollout(kOtherUuid));
    (void)home.restarted();
    EXPECT_EQ(home.cache_rows().size(), 2u);
    fs::remove(a);
    // The two calls may run in either order: both start by forgetting the kept summaries, and
    // full_read() leaves the cache file alone.
    EXPECT_EQ(home.restarted(), home.full_read());
    auto rows = home.cache_rows();
    // Stops here unless there is exactly one row, since rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    // Only the end of the key is compared, so the key may carry something before the path.
    EXPECT_TRUE(rows[0].first.ends_with(b.native()));
    EXPECT_EQ(fs::status(home.cache()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

namespace {

// Ends the process with SIGKILL at one step of the cache file's write.
class KillAt : public kavex::test::UnflushedFileOps {
public:
    enum class Step { create, half_written, rename, after_rename };
    explicit KillAt(Step step) : step_(step) {}
    std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) override {
        // Dies before the new file exists, so the old cache file is the only one.
        if (step_ == Step::create) die();
        return FileOps::create_new(p, mode);
    }
    std::error_code write_all(const platform::File& f, std::string_view data) override {
        if (step_ == Step::half_written) {
            (void)FileOps::write_all(f, data.substr(0, data.size() / 2));
            die();
        }
        return FileOps::write_all(f, data);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // The new file is complete but not yet under its final name.
        if (step_ == Step::rename) die();
        return FileOps::rename(from, to);
    }
    std::error_code sync_dir(const std::filesystem::path& dir) override {
        // The directory is synced after the rename, so at this point the new file has already
        // taken the old one's place.
        if (step_ == Step::after_rename) die();
        return UnflushedFileOps::sync_dir(dir);
    }

private:
    static void die() { ::kill(::getpid(), SIGKILL); }
    Step step_;
};

}  // namespace

// Forks a child that lists with KillAt installed and dies in the middle of the write; the parent
// then lists the same home as a new start would.
TEST(SummaryCache, WriterKilledAtEveryStepLeavesAUsableState) {
    using Step = KillAt::Step;
    for (Step step : {Step::create, Step::half_written, Step::rename, Step::after_rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        CachedHome home;
        fill_client_stores(home.root());
        const fs::path p = home.root() / ".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-a.jsonl";
        (void)home.restarted();
        // The killed listing replaces that cache file with one of a longer rollout.
        append(p, std::string(kUserLine));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it never returns into the test framework and never
        // runs the destructor of home, which would delete the folder the parent still checks.
        if (pid == 0) {
            // The fork copied the parent's kept summaries; without this the child would not begin
            // like a new process.
            forget_session_summaries();
            KillAt ops(step);
            ScopedFileOps scoped(ops);
            ::_exit(list_sessions(home.cached_roots()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that got through the listing would exit normally, and the state checked below
        // would not be that of a killed writer.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write never reached the step";
        EXPECT_EQ(home.restarted(), home.full_read());
        EXPECT_EQ(home.cache_rows().size(), 3u);
        // A file left by the killed writer must be gone after the next listing, so the folder may
        // hold nothing but the cache file.
        for (const auto& entry : fs::directory_iterator(home.cache().parent_path()))
            EXPECT_EQ(entry.path(), home.cache()) << "left behind";
    }
}

TEST(SummaryCache, RowKeptWithoutItsTitleIsReadAgainOnceTheIndexNoLongerNamesIt) {
    CachedHome home;
    write_file(codex_path(home), codex_rollout());
    const fs::path index = home.codex() / "session_index.jsonl";
    write_file(index, std::string(R"({"id":")") + std::string(kCodexUuid) + R"(","thread_name":"起的名字"}
)");
    // The index's name is the title in this first list, which is also the listing that writes the
    // cache file.
    EXPECT_NE(home.restarted().find("起的名字"), std::string::npos);
    // Only the index goes and the rollout stays untouched, so nothing about the rollout itself
    // tells that its cached row no longer suffices.
    fs::remove(index);
    const std::string expected = home.full_read();
    // Without the index the title comes from the user's message; this makes sure that the list
    // compared below really contains it.
    EXPECT_NE(expected.find("修复构建"), std::string::npos);
    EXPECT_EQ(home.restarted(), expected);
}
