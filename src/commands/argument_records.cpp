#include "commands/argument_records.hpp"

#include "agents/agent_requests.hpp"
#include "binding/command_records.hpp"
#include "lines/line_records.hpp"
#include "providers/gateway_records.hpp"

namespace kavex::commands {

void add_argument_records(RecordChecks& checks) {
    checks.add<agents::ConfigRequest>("ConfigRequest");
    checks.add<agents::ConfigRunRequest>("ConfigRunRequest");
    checks.add<agents::ConfigureRequest>("ConfigureRequest");
    checks.add<agents::ConnectRequest>("ConnectRequest");
    checks.add<lines::StartLineProbeRequest>("StartLineProbeRequest");
    checks.add<binding::ConnectionModeRequest>("ConnectionModeRequest");
    checks.add<providers::SaveGateway>("SaveGateway");
}

}  // namespace kavex::commands
