// The probe-run registry on a clock the test moves: a running run is never
// dropped, a finished one goes once its result was read (at the next start)
// or an hour after it finished, whichever comes first.

#include <gtest/gtest.h>

#include "lines/probe_registry.hpp"

namespace kavex::lines {
namespace {

using namespace std::chrono_literals;

TEST(ProbeRegistry, FinishedRunsGoWhenReadOrAfterAnHour) {
    ManualClock clock;
    LineProbeRegistry registry;
    registry.clock = &clock;
    auto enter = [&](const std::string& id) {
        auto first = first_probe_snapshot(id, "scope", 20, {"main"}, clock.now());
        EXPECT_TRUE(register_probe_run(registry, first, std::make_shared<std::atomic<bool>>(false)));
        return first;
    };
    auto finish = [&](ProbeRunSnapshot s) {
        s.running = false;
        store_finished_run(registry, s);
    };
    auto known = [&](const std::string& id) {
        auto runs = registry.runs.lock();
        return (*runs)->contains(id);
    };

    auto read = enter("read");
    finish(read);
    auto unread = enter("unread");
    finish(unread);
    enter("running");
    ASSERT_TRUE(find_probe_run(registry, "read"));

    prune_probe_runs(registry, false);
    EXPECT_TRUE(known("read")) << "a cancel or a read prunes only what has grown old";
    prune_probe_runs(registry, true);
    EXPECT_FALSE(known("read"));
    EXPECT_TRUE(known("unread"));
    EXPECT_TRUE(known("running"));

    clock.advance(1h - 1ms);
    prune_probe_runs(registry, false);
    EXPECT_TRUE(known("unread"));
    clock.advance(1ms);
    prune_probe_runs(registry, false);
    EXPECT_FALSE(known("unread"));
    EXPECT_TRUE(known("running")) << "a run still going is kept however long it takes";
}

}  // namespace
}  // namespace kavex::lines
