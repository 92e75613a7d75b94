// Command bodies never hold the runtime's task threads while the system
// answers: with one task thread and system facilities that take a second to
// answer, a heartbeat on the runtime keeps beating while each command runs.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/vault.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kSlowSystem = 1000ms;  // each system facility takes this long to answer
// Has to stay well below kSlowSystem. A facility run on the task thread would leave a gap of about
// 1000 ms, over this limit, while the beats are normally a few milliseconds apart and leave room
// for a busy machine.
constexpr auto kStallLimit = 500ms;   // the longest the task thread may go unseen

// Beats every few milliseconds on the runtime's task thread and keeps the longest gap.
class Heartbeat {
public:
    // Starts beating at once. The coroutine works on this object's members, so the object must
    // stay alive until stop() has returned.
    explicit Heartbeat(async::Runtime& runtime) {
        runtime.spawn(beat(), "heartbeat");
    }
    ~Heartbeat() { stop(); }
    // Waits until the coroutine has left its loop, so it needs a runtime that still runs its
    // tasks. A second call, such as the destructor's after an explicit stop, returns at once
    // because stopped_ stays true.
    void stop() {
        running_ = false;
        while (!stopped_) std::this_thread::sleep_for(1ms);
    }
    std::chrono::milliseconds longest_gap() const { return std::chrono::milliseconds(longest_ms_.load()); }
    // Clears only the maximum. The time of the last beat stays, so the first gap after a reset is
    // still measured from the beat before it.
    void reset() { longest_ms_ = 0; }

private:
    async::Task<void> beat() {
        // The timer runs on the coroutine's own executor, so each beat needs a turn on the task
        // thread and comes late when something holds it.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        auto last = std::chrono::steady_clock::now();
        while (running_) {
            timer.expires_after(2ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            auto now = std::chrono::steady_clock::now();
            // Normally about 2 ms, the timer's wait. If the thread was held for a second, the next
            // beat to run finds a gap of about 1000.
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longest_ms_) longest_ms_ = gap;
            last = now;
        }
        // The coroutine's last use of the object; after this, stop() may return and the object may
        // go.
        stopped_ = true;
    }
    std::atomic<bool> running_{true};
    std::atomic<bool> stopped_{false};
    std::atomic<std::int64_t> longest_ms_{0};
};

}  // namespace

TEST(BlockingWork, CommandBodiesLeaveTheTaskThreadFreeWhileTheSystemAnswers) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("kavex-blocking-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv("KAVEX_VAULT_FILE");

    // A single task thread is what makes the test work: with a second one, the heartbeat could go
    // on there while a command held the first.
    async::Runtime runtime(1, 4);
    app::LoadEnv env;
    env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
    auto core = app::App::load(env).value();

    shell::FakeHost host{shell::HostCallbacks{}};
    shell::AppHandle handle;
    handle.host = &host;
    auto slow = [] { std::this_thread::sleep_for(kSlowSystem); };
    handle.facilities.open = [slow](const std::string&) -> Status {
        slow();
        return {};
    };
    handle.facilities.notify = [slow](std::string_view, std::string_view) -> Status {
        slow();
        return {};
    };
    handle.facilities.clipboard_write = [slow](std::string_view) -> Status {
        slow();
        return {};
    };
    // Reports autostart as off, so the update_settings row, which turns it on, asks for a real
    // change.
    handle.facilities.autostart = shell::AutostartFacility{
        .is_enabled = [slow]() -> Result<bool> {
            slow();
            return false;
        },
        .enable = [slow]() -> Status {
            slow();
            return {};
        },
        .disable = [slow]() -> Status {
            slow();
            return {};
        },
    };
    Dispatcher dispatcher(runtime, register_managed_states(core, &handle), built_command_bodies(),
                          built_record_checks());

    struct Row {
        const char* name;
        std::string args;
    };
    // The arguments are JSON text, parsed for each call. open_path is given the test's own root, a
    // path that surely exists.
    const Row rows[] = {
        {"open_url", R"({"url":"https://www.morvane.example/docs"})"},
        {"open_path", R"({"path":")" + root.string() + R"("})"},
        {"test_notification", "{}"},
        {"get_snapshot", "{}"},
        {"update_settings", R"({"patch":{"autostart":true}})"},
    };
    Heartbeat heartbeat(runtime);
    for (const auto& row : rows) {
        // Each command is judged by its own longest gap, and the name in the message tells which
        // one held the thread.
        heartbeat.reset();
        std::promise<shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        dispatcher.handler()(shell::InvokeRequest{row.name, json::parse_json_value(row.args).value()},
                             shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
        // The wait is far longer than a few slow answers in a row, so running out of it means that
        // the command never answered. Being fatal, it keeps get() from blocking.
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << row.name;
        EXPECT_TRUE(future.get().ok) << row.name;
        EXPECT_LT(heartbeat.longest_gap(), kStallLimit) << row.name << " held the task thread";
    }
    // Before the shutdown, because stop() waits for a last beat that only a running runtime can
    // give.
    heartbeat.stop();
    runtime.shutdown();
    ::unsetenv("KAVEX_DATA_DIR");
    fs::remove_all(root);
}
