#include "commands/shell_commands.hpp"

#include "commands/argument_records.hpp"
#include "commands/settings_commands.hpp"
#include "shell/utility_commands.hpp"

namespace kavex::commands {

void add_shell_commands(CommandBodies& bodies) {
    bodies.add_inline_result("open_url", [](const CommandCall& call) {
        return shell::open_with_system(*call.states.app, shell::OpenTargetKind::Url, call.args.string("url"));
    });
    bodies.add_inline_result("open_path", [](const CommandCall& call) {
        return shell::open_with_system(*call.states.app, shell::OpenTargetKind::Path, call.args.string("path"));
    });
    bodies.add_inline_result("test_notification",
                             [](const CommandCall& call) { return shell::show_test_notification(*call.states.app); });
}

CommandBodies built_command_bodies() {
    CommandBodies bodies;
    add_shell_commands(bodies);
    add_settings_commands(bodies);
    return bodies;
}

RecordChecks built_record_checks() {
    RecordChecks checks;
    add_argument_records(checks);
    return checks;
}

}  // namespace kavex::commands
