/*
 * Drives the forwarder that takes app events from a broadcast channel to the page, and notices to
 * the desktop as well. A fake host records what the page gets, and a replaced notify function
 * records what the desktop gets. One test closes the channel first and waits for the forwarder to
 * finish; the other starts it in the background and checks where it joins and what it loses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "shell/event_relay.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::shell;

namespace {

struct Shown {
    std::string title;
    std::string body;
};

// The handle points at host and notify captures this, so the object must stay in place and outlive
// the forwarder. The mutex is there because notify can run on a runtime thread.
struct Relay {
    FakeHost host{HostCallbacks{}};
    AppHandle handle{&host, {}};
    std::mutex mutex;
    std::vector<Shown> shown;
    bool refuse_notifications = false;

    Relay() {
        handle.facilities.notify = [this](std::string_view title, std::string_view body) -> Status {
            std::lock_guard lock(mutex);
            // Recorded before the refusal, so a test can see that the attempt was made.
            shown.push_back({std::string(title), std::string(body)});
            if (refuse_notifications) return std::unexpected(KavexError(ErrorCode::IO, "no notification service"));
            return {};
        };
    }
};

}  // namespace

TEST(EventRelay, EveryEventReachesThePageAndNoticesAlsoTheDesktop) {
    Relay relay;
    relay.refuse_notifications = true;  // a failed notification still leaves the page's copy
    async::Broadcast<app::AppEvent> channel(64);
    // Subscribed before the sends, since a receiver gets only what is sent after it joins.
    auto receiver = channel.subscribe();
    channel.send(app::LineSwitched{std::nullopt, "main"});
    channel.send(app::NotifyEvent{"morvane 余额偏低", "当前余额约 $3.00。", "warn"});
    // Closing lets the forwarder end once it has drained the two waiting events, so block_on can
    // return.
    channel.close();

    async::Runtime runtime(1, 1);
    runtime.block_on(forward_app_events(relay.handle, std::move(receiver)));

    auto events = relay.host.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) EXPECT_EQ(e.event, "app-event");
    EXPECT_EQ(json::compact_text(events[0].payload), R"({"kind":"line_switched","from":null,"to":"main"})");
    EXPECT_EQ(json::compact_text(events[1].payload),
              R"({"kind":"notify","title":"morvane 余额偏低","body":"当前余额约 $3.00。","band":"warn"})");
    ASSERT_EQ(relay.shown.size(), 1u);
    EXPECT_EQ(relay.shown[0].title, "morvane 余额偏低");
    EXPECT_EQ(relay.shown[0].body, "当前余额约 $3.00。");
}

TEST(EventRelay, StartedRelaySeesOnlyLaterEventsAndSkipsWhatItMissedWhileLagging) {
    // Declared before the runtime and so destroyed after it, as the relay task uses the handle.
    Relay relay;
    // Room for two: of a, b, c and d, the first two are pushed out and c and d remain.
    async::Broadcast<app::AppEvent> channel(2);
    channel.send(app::NotifyEvent{"before", "sent before the relay started", "warn"});

    // The relay task cannot run until the runtime's thread is free: hold it busy
    // while more events are sent than the channel keeps.
    async::Runtime runtime(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // The future is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with the temporary lambda.
    runtime.spawn([](std::shared_future<void> f) -> async::Task<void> {
        f.wait();
        co_return;
    }(released));
    // The subscription has to be made inside this call. Made when the task first runs, it would
    // come after all four sends.
    start_app_event_forwarder(runtime, relay.handle, channel);
    for (const char* to : {"a", "b", "c", "d"}) channel.send(app::LineSwitched{std::nullopt, to});
    release.set_value();

    // The deadline turns a stuck relay into a failed count instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (relay.host.events().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    channel.close();
    auto events = relay.host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].payload["to"].if_string(), "c");
    EXPECT_EQ(*events[1].payload["to"].if_string(), "d");
    EXPECT_TRUE(relay.shown.empty());
}
