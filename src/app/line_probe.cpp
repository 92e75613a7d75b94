#include "app/line_probe.hpp"

namespace kavex::app {

void cancel_active_probe_run(App& app) {
    auto state = app.line_probe_state->lock();
    if (state && (*state)->running) (*state)->cancel_requested = true;
}

}  // namespace kavex::app
