// What the install worker and its desktop side take from the platform layer:
// watching a process end, placing a file without replacing, telling who owns
// a loopback socket, and telling whether others can change a path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/process.hpp"

using namespace kavex::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Watches a child that sleeps 0.3 s. An empty std::error_code converts to false, so ASSERT_FALSE
// on the watch call means it was set up. The watch has to be placed while the child still runs.
TEST(WorkerFacilities, TheEndOfAWatchedProcessIsReported) {
    ChildCommand c;
    c.program = "/bin/sleep";
    c.arguments = {"0.3"};
    const int pid = start_process(c).value();
    // Atomic, so that the callback can set it from whatever thread runs it while this one polls.
    std::atomic<bool> ended{false};
    ASSERT_FALSE(watch_process_end(pid, [&ended] { ended = true; }));
    EXPECT_FALSE(ended.load());
    while (!try_reap(pid)) std::this_thread::sleep_for(20ms);
    // Reaping the child and running the callback are not ordered against each other, so the flag
    // gets up to 100 × 20 ms = 2 s more to appear.
    for (int i = 0; i < 100 && !ended.load(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended.load());
    // Once try_reap has collected the child its pid names no process, and a new watch must say so
    // instead of waiting for an end that has passed.
    EXPECT_EQ(watch_process_end(pid, [] {}), std::errc::no_such_process);
}

TEST(WorkerFacilities, APlacedFileNeverReplacesOne) {
    // mkdtemp writes the final name over the X's, so the template has to be a writable string of
    // its own.
    std::string tmpl = (fs::temp_directory_path() / "kavex-plat-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    std::ofstream(dir / "new") << "new";
    std::ofstream(dir / "taken") << "old";
    EXPECT_EQ(rename_no_replace(dir / "new", dir / "taken"), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(dir / "new"));
    // False is the empty error code here: the move to an unused name succeeded.
    EXPECT_FALSE(rename_no_replace(dir / "new", dir / "free"));
    EXPECT_FALSE(fs::exists(dir / "new"));
    // Existence alone would not show a replacement, so the content is compared too.
    std::ifstream taken(dir / "taken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "old");
    fs::remove_all(dir);
}

TEST(WorkerFacilities, OnlyWhatNobodyElseCanChangeCountsAsProtected) {
    std::string tmpl = (fs::temp_directory_path() / "kavex-plat-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const unsigned me = ::getuid();
    // The verdict takes in the folders above, so under a temporary folder that others can change
    // none of the positive checks below could hold. The folder is removed first because GTEST_SKIP
    // returns from the test.
    if (!changeable_only_by(dir, me)) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the temporary folder lies where others can change it";
    }
    for (const char* sub : {"closed", "open", "sticky"}) fs::create_directories(dir / sub);
    // Mode 0744: others may read but not write, which leaves the folder protected.
    fs::permissions(dir / "closed", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir / "open", fs::perms::all);
    // Mode 1777: anyone may add files, but the sticky bit keeps users from renaming or deleting
    // files that are not theirs, so a file in it still counts as protected.
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    for (const char* file : {"closed/tool", "open/tool", "sticky/tool", "closed/wide"}) std::ofstream(dir / file) << "x";
    fs::permissions(dir / "closed/wide", fs::perms::all);
    // The link leads to the same tool that passes under its direct path, so only the link can be
    // the reason for the refusal below.
    fs::create_symlink(dir / "closed", dir / "link");

    EXPECT_TRUE(changeable_only_by(dir / "closed/tool", me));
    EXPECT_TRUE(changeable_only_by(dir / "sticky/tool", me));
    EXPECT_FALSE(changeable_only_by(dir / "open/tool", me));     // the folder is anyone's to write
    EXPECT_FALSE(changeable_only_by(dir / "closed/wide", me));   // so is the file
    EXPECT_FALSE(changeable_only_by(dir / "link/tool", me));     // a link on the way
    EXPECT_FALSE(changeable_only_by(dir / "closed/gone", me));
    EXPECT_FALSE(changeable_only_by("closed/tool", me));
    // Another user's: for root a file given away, for anyone else their own
    // file judged for another user.
    if (me == 0) {
        ASSERT_EQ(::chown((dir / "closed/tool").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(changeable_only_by(dir / "closed/tool", 0));
        // The folders above still belong to root, which must not count against the file's new
        // owner.
        EXPECT_TRUE(changeable_only_by(dir / "closed/tool", 65534));
    } else {
        EXPECT_FALSE(changeable_only_by(dir / "closed/tool", me + 1));
    }

    // A private folder is this user's alone, and goes with its value.
    fs::path made;
    {
        // The inner block ends the value's life before the existence check; the path is copied out
        // to outlive it.
        auto priv = PrivateDir::create(dir / "closed", "p-");
        ASSERT_TRUE(priv);
        made = priv->path();
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
        EXPECT_TRUE(changeable_only_by(made, me));
        // With a file inside, removing the folder has to take its contents along.
        std::ofstream(made / "inside") << "x";
    }
    EXPECT_FALSE(fs::exists(made));
    fs::remove_all(dir);
}

TEST(WorkerFacilities, ALoopbackSocketBelongsToTheProcessThatHoldsIt) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the system picks a free one; getsockname
    // reads it back into the same structure.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);

    // A listener has no peer, so its remote port is given as 0.
    EXPECT_TRUE(loopback_socket_belongs_to(port, 0, ::getpid()).value());
    // A child of ours holds nothing of it.
    ChildCommand c;
    c.program = "/bin/sleep";
    c.arguments = {"5"};
    // Started while the listener is open, so the next check also shows that the child did not
    // inherit the descriptor. Its 5 s sleep keeps it alive through the checks.
    const int child = start_process(c).value();
    EXPECT_FALSE(loopback_socket_belongs_to(port, 0, child).value());
    // Nobody calls accept: the system completes the connection from the listen backlog. A
    // connected socket is then looked up by its local and remote port together.
    auto conn = LoopbackConnection::connect(port, 2000ms).value();
    EXPECT_TRUE(loopback_socket_belongs_to(conn.local_port(), port, ::getpid()).value());
    EXPECT_FALSE(loopback_socket_belongs_to(conn.local_port(), port, child).value());
    ::kill(child, SIGKILL);
    while (!try_reap(child)) std::this_thread::sleep_for(10ms);
    ::close(listener);

    EXPECT_TRUE(is_ancestor_process(::getppid()));
    EXPECT_FALSE(is_ancestor_process(::getpid()));
    // Process 1 must not count, although it stands at the head of the process tree.
    EXPECT_FALSE(is_ancestor_process(1));
}
