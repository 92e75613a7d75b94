#include "app/line_probe.hpp"

namespace kavex::app {

void cancel_active_probe_run(App& app) {
    auto state = app.lock_line_probe_state();
    if (state && (*state)->running) (*state)->cancel_requested = true;
}

}  // namespace kavex::app
