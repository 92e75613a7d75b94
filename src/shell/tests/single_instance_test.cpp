// The single-instance handoff inside one process: the lock is taken per open
// file, so a second claim here behaves like a second start.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "shell/single_instance.hpp"

using namespace kavex;
using namespace kavex::shell;

namespace {

// A private folder for one test, removed with everything in it. Declare it before the instances
// that use it: locals are destroyed in reverse order, so the folder then goes last.
class RuntimeDir {
public:
    RuntimeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavex-run-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, which is why it gets the string's
        // own writable buffer.
        path_ = mkdtemp(tmpl.data());  // 0700
    }
    ~RuntimeDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Collects delivered starts for a test that waits on another thread. The vector may be read only
// with the mutex held while deliveries can still arrive.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondStart> starts;

    void add(SecondStart s) {
        std::lock_guard lock(mutex);
        starts.push_back(std::move(s));
        changed.notify_all();
    }
    // Waits until at least n starts have arrived in total, not n new ones. Returns false after
    // five seconds, and returns at once when they are already there.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return starts.size() >= n; });
    }
};

}  // namespace

TEST(SingleInstance, LaterStartsHandTheirArgumentsToTheRunningOne) {
    RuntimeDir dir;
    // The identifier, the runtime folder and the patience, which is how long a later start keeps
    // trying to reach the running one.
    SingleInstance::Options options{"com.example.test", dir.path(), std::chrono::milliseconds(2000)};
    std::unique_ptr<SingleInstance> primary;
    // The first claim becomes the primary. Its own arguments are not delivered: the first entry
    // received later is the one from "/w1".
    ASSERT_EQ(SingleInstance::claim(options, {"/opt/kavex", "--x"}, "/home/a", primary).value(),
              SingleInstance::Role::Primary);
    ASSERT_TRUE(primary);
    EXPECT_TRUE(std::filesystem::exists(primary->socket_path()));

    // Before anyone listens, starts wait in order.
    std::unique_ptr<SingleInstance> unused;
    // A start that is handed over gets no instance, so the pointer passed in stays empty.
    EXPECT_EQ(SingleInstance::claim(options, {"/opt/kavex", "kavexdesktop://v1/import?a=1"}, "/w1", unused).value(),
              SingleInstance::Role::HandedOver);
    EXPECT_EQ(SingleInstance::claim(options, {"/opt/kavex", "bad \xff arg"}, "/w2", unused).value(),
              SingleInstance::Role::HandedOver);
    EXPECT_FALSE(unused);

    Received received;
    // Setting the receiver first brings the two starts that were waiting. The third, made
    // afterwards, reaches the same callback.
    primary->deliver_to([&](SecondStart s) { received.add(std::move(s)); });
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(SingleInstance::claim(options, {"/opt/kavex"}, "/w3", unused).value(), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(received.wait_for(3));
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.starts[0].args, (std::vector<std::string>{"/opt/kavex", "kavexdesktop://v1/import?a=1"}));
        EXPECT_EQ(received.starts[0].cwd, "/w1");
        // The byte 0xff is not valid UTF-8, so it arrives as U+FFFD, the bytes ef bf bd. The start
        // is still handed over and not refused.
        EXPECT_EQ(received.starts[1].args[1], "bad \xef\xbf\xbd arg");
        EXPECT_EQ(received.starts[2].cwd, "/w3");
    }

    // Once the running instance ends, the next start runs itself.
    auto socket = primary->socket_path();
    // Destroying the instance gives up the lock and removes the socket file, and both are needed
    // for the next claim to become primary.
    primary.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::unique_ptr<SingleInstance> next;
    EXPECT_EQ(SingleInstance::claim(options, {"/opt/kavex"}, "/", next).value(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, AStuckHolderOfTheLockIsReportedAfterThePatience) {
    RuntimeDir dir;
    SingleInstance::Options options{"com.example.stuck", dir.path(), std::chrono::milliseconds(200)};
    // The lock is held but nobody listens.
    std::unique_ptr<SingleInstance> primary;
    ASSERT_EQ(SingleInstance::claim(options, {"a"}, "/", primary).value(), SingleInstance::Role::Primary);
    // The primary still holds the lock, but without the socket file a later start can't reach it.
    // It can neither take over nor hand its arguments on, so it fails after 200 ms.
    std::filesystem::remove(primary->socket_path());
    std::unique_ptr<SingleInstance> second;
    auto claimed = SingleInstance::claim(options, {"a"}, "/", second);
    ASSERT_FALSE(claimed);
    // Only the beginning of the message is fixed here; what follows the colon is left open.
    EXPECT_TRUE(claimed.error().message().starts_with("the running instance does not answer: ")) << claimed.error().message();
}

// Silent peers hold connections to the running instance while a later start
// hands its arguments over: four would hold a one-at-a-time server for their
// whole limit; forty are more than it reads at once, so the start it drops
// unread tries again within its patience.
TEST(SingleInstance, IdleConnectionsDoNotHoldALaterStartUp) {
    struct Case {
        int idle;
        std::chrono::milliseconds read_limit, patience, within;
    };
    // With four idle peers, a server that waited 3000 ms for each in turn would need 12 s, far
    // beyond the patience of 1500 ms. With forty, the read limit of 600 ms frees places well
    // within the 5000 ms patience.
    for (const Case& c : {Case{4, std::chrono::milliseconds(3000), std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)},
                          Case{40, std::chrono::milliseconds(600), std::chrono::milliseconds(5000), std::chrono::milliseconds(4000)}}) {
        RuntimeDir dir;
        SingleInstance::Options options{"com.example.idle", dir.path(), c.patience};
        options.read_limit = c.read_limit;
        std::unique_ptr<SingleInstance> primary;
        ASSERT_EQ(SingleInstance::claim(options, {"a"}, "/", primary).value(), SingleInstance::Role::Primary);
        Received received;
        primary->deliver_to([&](SecondStart s) { received.add(std::move(s)); });

        // Never run: it is needed only to construct the sockets, which connect synchronously.
        boost::asio::io_context io;
        std::vector<boost::asio::local::stream_protocol::socket> idle;
        // The sockets send nothing and stay open in the vector until the round ends, so all of
        // them are connected before the claim begins.
        for (int i = 0; i < c.idle; ++i) {
            idle.emplace_back(io);
            idle.back().connect(boost::asio::local::stream_protocol::endpoint(primary->socket_path().string()));
        }
        std::unique_ptr<SingleInstance> unused;
        auto started = std::chrono::steady_clock::now();
        auto claimed = SingleInstance::claim(options, {"a", "b"}, "/w", unused);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(claimed) << c.idle << " idle: " << claimed.error().display();
        EXPECT_EQ(*claimed, SingleInstance::Role::HandedOver);
        // This bound is shorter than the patience, so a handover that succeeds only at the last
        // moment still fails the test.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.within) << c.idle << " idle";
        ASSERT_TRUE(received.wait_for(1));
    }
}

TEST(SingleInstance, TheLockInTheDataFolderJoinsStartsWithDifferentRuntimeFolders) {
    RuntimeDir data, first_runtime, second_runtime;
    // The last field names the folder for the lock. It does not exist yet, and the claim creates
    // it with access for the owner only.
    SingleInstance::Options first{"com.example.data", first_runtime.path(), std::chrono::milliseconds(2000),
                                  data.path() / "kavex-desktop"};
    std::unique_ptr<SingleInstance> primary;
    ASSERT_EQ(SingleInstance::claim(first, {"a"}, "/", primary).value(), SingleInstance::Role::Primary);
    EXPECT_EQ(std::filesystem::status(data.path() / "kavex-desktop").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    Received received;
    primary->deliver_to([&](SecondStart s) { received.add(std::move(s)); });

    // Identifier and lock folder stay the same and only the runtime folder differs, so the second
    // start must find the first through the lock folder.
    SingleInstance::Options second = first;
    second.runtime_dir = second_runtime.path();
    std::unique_ptr<SingleInstance> unused;
    EXPECT_EQ(SingleInstance::claim(second, {"a", "x"}, "/w", unused).value(), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(received.wait_for(1));
    // A start that hands over must leave nothing behind in its own runtime folder.
    EXPECT_TRUE(std::filesystem::is_empty(second_runtime.path()));

    // Gone with the instance: the next start runs itself.
    primary.reset();
    EXPECT_FALSE(std::filesystem::exists(data.path() / "kavex-desktop" / "com.example.data.instance"));
    std::unique_ptr<SingleInstance> next;
    // The same options that were handed over before now give a primary, as the lock has been
    // released.
    EXPECT_EQ(SingleInstance::claim(second, {"a"}, "/", next).value(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, MessagesRoundTripAndMalformedOnesAreRefused) {
    // Text outside ASCII and an empty argument must both survive, since dropping the empty one
    // would shift the arguments after it.
    SecondStart start{{"/usr/bin/kavex", "链接", ""}, "/home/用户"};
    auto back = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, start.args);
    EXPECT_EQ(back->cwd, start.cwd);
    // In turn: empty text, an array in place of the object, a missing cwd, an argument that is not
    // a string, and args that is not an array.
    for (std::string_view bad : {"", "[]", R"({"args":["a"]})", R"({"args":[1],"cwd":"/"})", R"({"args":"a","cwd":"/"})"})
        EXPECT_FALSE(decode_second_start(bad)) << bad;
}
