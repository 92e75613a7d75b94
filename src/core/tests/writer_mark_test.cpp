// The writer mark that names our temporaries and staged copies: its form,
// and whether real processes (this one, a child that runs, one that ended,
// one that has a dead writer's id) count as gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/tests/temp_dir.hpp"
#include "core/writer_mark.hpp"
#include "platform/file.hpp"

using namespace kavex;
using kavex::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A child that waits until it is killed, and is reaped when the value goes.
struct Sleeper {
    pid_t pid = ::fork();
    Sleeper() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~Sleeper() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

std::uint64_t own_start() { return platform::process_start_ticks(::getpid()).value(); }

}  // namespace

TEST(WriterMark, ThisProcessIsNamedByItsIdAndStart) {
    const std::uint64_t start = own_start();
    EXPECT_EQ(writer_mark_text(), std::to_string(::getpid()) + "." + std::to_string(start));
    // The start of a process is read as the kernel keeps it: later than boot, steady.
    EXPECT_GT(start, 0u);
    EXPECT_EQ(platform::process_start_ticks(::getpid()), start);
    EXPECT_FALSE(platform::process_start_ticks(999999999));

    // A child forked without exec is another writer: it names itself, not the
    // parent whose mark it inherited (the parent would never sweep what it left).
    const std::string parent = writer_mark_text();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string& own = writer_mark_text();
        const bool ok = own != parent && own.starts_with(std::to_string(::getpid()) + ".");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WriterMark, ReadFromTheFrontOfAName) {
    struct Case {
        std::string text;
        std::optional<WriterMark> mark;
        std::string rest;
    };
    const Case cases[] = {
        {"4242.98765-17-0", WriterMark{4242, 98765}, "-17-0"},
        {"4242-17-0", WriterMark{4242, std::nullopt}, "-17-0"},  // older releases: the id alone
        {"7.1", WriterMark{7, 1}, ""},
        {"0.5-x", std::nullopt, ""},
        {"x-1", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"12.-x", std::nullopt, ""},
        {"1234567890-x", std::nullopt, ""},               // no process id has ten digits
        {"12.12345678901234567890-x", std::nullopt, ""},  // nor a start twenty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_writer_mark(c.text);
        ASSERT_EQ(read.has_value(), c.mark.has_value());
        if (!read) continue;
        EXPECT_EQ(read->first, *c.mark);
        EXPECT_EQ(read->second, c.rest);
    }
}

TEST(WriterMark, OnlyAWriterThatEndedIsGone) {
    const int self = ::getpid();
    const std::uint64_t start = own_start();
    EXPECT_FALSE(writer_gone({self, start}));
    EXPECT_FALSE(writer_gone({self, std::nullopt}));
    // A process that had this id before this one: its leftovers are not ours.
    EXPECT_TRUE(writer_gone({self, start + 1}));

    Sleeper child;
    ASSERT_GT(child.pid, 0);
    const auto child_start = platform::process_start_ticks(child.pid);
    ASSERT_TRUE(child_start);
    EXPECT_FALSE(writer_gone({child.pid, *child_start}));
    EXPECT_FALSE(writer_gone({child.pid, std::nullopt}));
    EXPECT_TRUE(writer_gone({child.pid, *child_start + 7}));
    const int ended = child.pid;
    child.end();
    EXPECT_TRUE(writer_gone({ended, *child_start}));
    EXPECT_TRUE(writer_gone({ended, std::nullopt}));
}

TEST(WriterMark, TheSweepTakesWhatDeadWritersLeftAndNothingElse) {
    TempDir dir;
    const std::string own = writer_mark_text();
    const std::string dead = "999999999.4";
    const std::string reused = std::to_string(::getpid()) + "." + std::to_string(own_start() + 1);
    for (const std::string& name : {dead + "-file", reused + "-file", own + "-file", "notes-" + dead})
        test::write_file(dir / name, "x");
    fs::create_directories(dir / (dead + "-folder") / "inner");
    test::write_file(dir / (dead + "-folder") / "inner" / "f", "x");
    fs::create_directories(dir / "kept");
    fs::create_symlink(dir / "kept", dir / (dead + "-link"));
    const MarkOfName mark_of = [](std::string_view name) -> std::optional<WriterMark> {
        auto mark = read_writer_mark(name);
        if (!mark) return std::nullopt;
        return mark->first;
    };

    // Files and links only: a folder of that name is left as it is.
    EXPECT_EQ(remove_dead_writers_leftovers(dir.path(), mark_of), 3u);
    EXPECT_TRUE(fs::exists(dir / (dead + "-folder") / "inner" / "f"));
    EXPECT_TRUE(fs::exists(dir / "kept")) << "a link goes, never what it points to";
    EXPECT_EQ(remove_dead_writers_leftovers(dir.path(), mark_of, LeftoverKind::folders), 1u);
    EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{own + "-file", "kept", "notes-" + dead}));
    EXPECT_EQ(remove_dead_writers_leftovers(dir / "missing", mark_of, LeftoverKind::folders), 0u);
}

// A work folder in a shared temporary folder: what a killed process left
// there (a real child, killed with SIGKILL while it held one) goes with the
// next one made, and nothing of a writer that runs, of another prefix or of
// another shape.
TEST(WriterMark, AWorkFolderClearsWhatKilledProcessesLeftUnderItsPrefix) {
    TempDir dir;
    const std::string prefix = "kavex-work-";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto made = make_work_folder(dir.path(), prefix);
        if (!made) ::_exit(1);
        const std::string name = made->path().filename().string() + "\n";
        test::write_file(made->path() / "partial", "x");
        if (::write(report[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::string left;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') left += c;
    ::close(report[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(left.starts_with(prefix + std::to_string(child) + ".")) << left;
    ASSERT_TRUE(fs::exists(dir / left / "partial"));

    Sleeper running;
    const std::string others = prefix + std::to_string(running.pid) + "-abc123";
    const std::string older_form = prefix + "999999999-abc123";
    for (const std::string& name : {others, older_form, std::string("kavex-other-999999999-abc123"), prefix + "999999999-abc",
                                    prefix + "notes-abc123"})
        fs::create_directories(dir / name);
    test::write_file(dir / (prefix + "999999998-abc123"), "a file, not a folder of ours");

    auto made = make_work_folder(dir.path(), prefix);
    ASSERT_TRUE(made) << made.error().message();
    const std::string name = made->path().filename().string();
    EXPECT_EQ(name.substr(0, name.size() - 6), prefix + writer_mark_text() + "-");
    EXPECT_EQ(fs::status(made->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir / left));
    EXPECT_FALSE(fs::exists(dir / older_form));
    for (const std::string& kept : {others, std::string("kavex-other-999999999-abc123"), prefix + "999999999-abc",
                                    prefix + "notes-abc123", prefix + "999999998-abc123"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}
