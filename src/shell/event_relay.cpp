/*
 * Runs one long-lived task that waits on a subscription and passes each received event on to the
 * host, until the channel closes.
 */
#include "shell/event_relay.hpp"

#include <variant>

namespace kavex::shell {

async::Task<void> forward_app_events(AppHandle& handle, async::Broadcast<app::AppEvent>::Receiver receiver) {
    using Channel = async::Broadcast<app::AppEvent>;
    while (true) {
        auto got = co_await receiver.recv();
        if (std::holds_alternative<Channel::Closed>(got)) co_return;
        // A lag only tells how many were overwritten; the next receive carries on with the oldest kept.
        auto* event = std::get_if<app::AppEvent>(&got);
        if (!event) continue;
        // A notice goes both ways: it is shown as a notification here and still emitted to the
        // page below.
        if (auto* notice = std::get_if<app::NotifyEvent>(event); notice && handle.facilities.notify) {
            (void)handle.facilities.notify(notice->title, notice->body);
        }
        // The host is looked up anew for each event; without one the event is dropped.
        if (handle.host) handle.host->emit("app-event", app::app_event_to_value(*event));
    }
}

void start_app_event_forwarder(async::Runtime& runtime, AppHandle& handle, async::Broadcast<app::AppEvent>& events) {
    runtime.spawn(forward_app_events(handle, events.subscribe()), "event relay");
}

}  // namespace kavex::shell
