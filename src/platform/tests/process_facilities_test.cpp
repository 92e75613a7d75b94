/*
 * Tests the opener, the private runtime folder, the local socket, the thread stack size and the
 * thread priority against the real system. Openers are small shell scripts written into a
 * temporary folder, which record their arguments in a file the test reads back. The socket test
 * runs its listener on a second thread while the test thread sends. Time limits are kept well
 * apart from the delays they are compared with, so that a slow machine does not decide the
 * outcome.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/opener.hpp"
#include "platform/thread.hpp"

using namespace kavex::platform;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder and removes it with its contents on destruction, also when an ASSERT leaves
// the test early.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the X characters, so it needs a string of its own to
        // change.
        std::string tmpl = (fs::temp_directory_path() / "kavex-plat-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An opener that records its arguments, then exits with $1 after sleeping $2 seconds.
std::string fake_opener(const fs::path& dir, const std::string& name, int status, int sleep_seconds) {
    auto script = dir / name;
    // The quoted "$@" gives printf each argument whole, one per line; an argument split at a space
    // would show as two lines.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / (name + ".args")).string()
                          << "'\nsleep " << sleep_seconds << "\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

}  // namespace

TEST(Opener, RunsTheFirstInstalledOpenerWithTheTargetAsOneArgument) {
    TempFolder dir;
    auto ok = fake_opener(dir.path(), "ok-opener", 0, 0);
    // The first opener is not installed and is passed over. The space, the semicolon and $(id) in
    // the target would be split or expanded if a shell saw them; the recorded line shows them
    // untouched.
    auto result = open_with_openers("https://example.com/a b;$(id)", {{"kavex-no-such-opener"}, {ok, "open"}},
                                    std::chrono::milliseconds(3000));
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(dir.path() / "ok-opener.args"), "open\nhttps://example.com/a b;$(id)\n");
}

TEST(Opener, AFailingOpenerIsReportedAndASlowOneHasAcceptedTheRequest) {
    TempFolder dir;
    auto failing = fake_opener(dir.path(), "failing", 3, 0);
    auto result = open_with_openers("/tmp", {{failing}}, std::chrono::milliseconds(3000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failing + ": no application was found to open it (exit status 3)");

    // This opener would fail, but only after 5 seconds. Still running when the 100 ms are over, it
    // counts as a success, and the 3 second bound shows that its end was not awaited.
    auto slow = fake_opener(dir.path(), "slow", 1, 5);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(open_with_openers("/tmp", {{slow}}, std::chrono::milliseconds(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    auto none = open_with_openers("/tmp", {{"kavex-no-such-opener"}}, std::chrono::milliseconds(100));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no program to open it with (xdg-open or gio) is installed");
}

TEST(RuntimeFolder, OnlyAPrivateFolderOfThisUserServes) {
    TempFolder dir;
    auto good = dir.path() / "good";
    auto open_to_group = dir.path() / "group";
    auto file = dir.path() / "file";
    auto link = dir.path() / "link";
    fs::create_directory(good);
    // Sets the mode to exactly 0700, whatever the umask left at creation.
    fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(open_to_group);
    fs::permissions(open_to_group, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    std::ofstream(file) << "x";
    // The link leads to the folder that passes, so its refusal shows that the link itself is
    // examined and not its target.
    fs::create_directory_symlink(good, link);

    // An error_code is false when there is no error, so this is the folder that passes.
    EXPECT_FALSE(check_private_dir(good));
    EXPECT_EQ(check_private_dir(open_to_group), std::errc::permission_denied);
    EXPECT_EQ(check_private_dir(file), std::errc::not_a_directory);
    EXPECT_EQ(check_private_dir(link), std::errc::not_a_directory);
    EXPECT_EQ(check_private_dir(dir.path() / "missing"), std::errc::no_such_file_or_directory);

    // The session's runtime folder is used only when it passes the same checks.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", good.c_str(), 1);
    EXPECT_EQ(private_runtime_dir("kavex-test").value(), good);
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(LocalSocket, AMessageAndItsAnswer) {
    TempFolder dir;
    auto path = dir.path() / "s.sock";
    auto listener = LocalListener::bind(path);
    ASSERT_TRUE(listener);
    // An ASSERT in this lambda leaves only the lambda, not the test.
    std::thread server([&] {
        auto message = listener->accept_next(16, std::chrono::seconds(2));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text, "hello");
        message->answer("ok");
        // Over the limit: dropped, the next accept waits until stopped.
        EXPECT_FALSE(listener->accept_next(16, std::chrono::seconds(2)));
    });
    EXPECT_EQ(send_local_message(path, "hello", 8, std::chrono::seconds(2)).value(), "ok");
    // 64 bytes against the 16 the listener accepts.
    auto too_long = send_local_message(path, std::string(64, 'x'), 8, std::chrono::seconds(2));
    // Dropped unanswered: an empty answer or a reset connection.
    EXPECT_EQ(too_long.value_or(""), "");
    // Wakes the accept that is still waiting on the server thread; the join has to follow before
    // the thread object and the listener go away.
    listener->stop();
    server.join();
    EXPECT_EQ(send_local_message(dir.path() / "none.sock", "x", 8, std::chrono::milliseconds(100)).error(),
              std::errc::no_such_file_or_directory);
}

TEST(StackThread, RunsWithTheRequestedStackOrNotAtAll) {
    std::size_t stack = 0;
    // The body's result is read right after the call, so the call must return only once the thread
    // has finished. The name has 21 characters, more than the 15 Linux keeps for a thread, and the
    // run must succeed all the same.
    auto ec = run_on_thread_with_stack(8 * 1024 * 1024, "kavex-context-builder", [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    EXPECT_FALSE(ec);
    EXPECT_GE(stack, 8u * 1024 * 1024);

    bool ran = false;
    // One byte is below the smallest stack pthreads accept: an error comes back and the body does
    // not run on some other stack instead.
    EXPECT_TRUE(run_on_thread_with_stack(1, "tiny", [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(ThreadPriority, LowersOnlyTheCallingThread) {
    // -1 is also a valid priority, so only an errno cleared beforehand tells a failure from a
    // result.
    errno = 0;
    const int process_before = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    int own_before = 0, own_after = 0;
    bool lowered = false;
    std::thread([&] {
        // Linux keeps the nice value per thread, and PRIO_PROCESS with a thread id addresses that
        // one thread.
        const auto tid = static_cast<id_t>(gettid());
        own_before = getpriority(PRIO_PROCESS, tid);
        lowered = lower_this_thread_priority(3);
        own_after = getpriority(PRIO_PROCESS, tid);
    }).join();
    ASSERT_TRUE(lowered);
    // 19 is the highest nice value: 0 becomes 3, but 18 becomes 19.
    EXPECT_EQ(own_after, std::min(own_before + 3, 19));
    // The rest of the process keeps its priority.
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), process_before);
}
