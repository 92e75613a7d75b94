#pragma once
// The desktop application's start-up and run.

#include <string>
#include <vector>

namespace kavex::desktop {

// Runs the desktop application with the process's arguments (the program path
// first) and gives the process's exit status: 0 when the event loop ended or a
// later start handed over; 1 when the start stopped (the instance check or the
// application state failed; told in a window where one can be shown); 101
// when the application context or the window could not be built.
int run_desktop_app(const std::vector<std::string>& args);

}  // namespace kavex::desktop
