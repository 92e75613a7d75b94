#pragma once
// The App's side of line-probe runs that other operations need: asking the
// running run to stop.

#include "app/app.hpp"

namespace kavex::app {

// When a line-probe run is active, asks it to stop; otherwise nothing.
void cancel_active_probe_run(App& app);

}  // namespace kavex::app
