#include "app/line_probe.hpp"

namespace kavex::app {

void cancel_active_probe_run(App& app) { lines::cancel_active_probe_run(*app.line_probe_state); }

}  // namespace kavex::app
