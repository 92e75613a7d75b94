#pragma once
// Hands every event of the App's broadcast channel to window `main` as the
// front-end event "app-event", and shows notices as system notifications.

#include "app/events.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "shell/app_handle.hpp"

namespace kavex::shell {

// Runs until the channel closes. Events overwritten while the relay lagged
// are lost without notice; a failed notification or emission is ignored.
async::Task<void> forward_app_events(AppHandle& handle, async::Broadcast<app::AppEvent>::Receiver receiver);

// Subscribes to the App's channel now, so only events sent after this call
// are relayed, and starts the relay on the runtime. `handle` must outlive the
// runtime's tasks.
void start_app_event_forwarder(async::Runtime& runtime, AppHandle& handle, async::Broadcast<app::AppEvent>& events);

}  // namespace kavex::shell
