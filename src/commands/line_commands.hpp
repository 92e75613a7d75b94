#pragma once
// The relay-line commands: connection measurement of one or every line, the
// quick key check, probe runs (start, snapshot, cancel) with their progress
// events, and the previewed line switch. Key checks reach the platform with
// the signed-in session's access token, which `tokens` gives for the App.

#include "agents/line_switch.hpp"
#include "commands/dispatcher.hpp"
#include "commands/user_key_commands.hpp"
#include "lines/connection.hpp"
#include "lines/probe_runner.hpp"

namespace kavex::commands {

// How the line commands reach the lines and the tools; tests replace parts.
struct LineCommandEnv {
    AccessTokens tokens = session_access_token;
    // Applied to every measurement's settings (tests: shorter budgets, another resolver).
    std::function<void(lines::MeasureEnv&)> measure;
    // Applied to every probe run's settings (tests: a shorter window).
    std::function<void(lines::ProbeEnv&)> probe;
    // Applied to the line switch's settings (tests: fake detections).
    std::function<void(agents::LineSwitchEnv&)> line_switch;
};

void add_line_commands(CommandBodies& bodies, LineCommandEnv env = {});

}  // namespace kavex::commands
