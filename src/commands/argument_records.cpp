#include "commands/argument_records.hpp"

#include "agents/agent_requests.hpp"
#include "api/records.hpp"
#include "backup/remote_records.hpp"
#include "binding/command_records.hpp"
#include "commands/settings_commands.hpp"
#include "lines/line_records.hpp"
#include "providers/gateway_records.hpp"
#include "providers/provider_requests.hpp"
#include "proxy/config.hpp"
#include "resources/library_records.hpp"
#include "resources/skill_origin.hpp"
#include "settings/settings_records.hpp"

namespace kavex::commands {

void add_argument_records(RecordChecks& checks) {
    checks.add<agents::ConfigRequest>("ConfigRequest");
    checks.add<agents::ConfigRunRequest>("ConfigRunRequest");
    checks.add<agents::ConfigureRequest>("ConfigureRequest");
    checks.add<agents::ConnectRequest>("ConnectRequest");
    checks.add<lines::StartLineProbeRequest>("StartLineProbeRequest");
    checks.add<binding::ConnectionModeRequest>("ConnectionModeRequest");
    checks.add<providers::SaveGateway>("SaveGateway");
    checks.add<settings::CredentialRef>("CredentialRef");
    checks.add<settings::AppliedBinding>("AppliedBinding");
    checks.add<proxy::LocalProxyConfig>("LocalProxyConfig");
    checks.add<resources::SavePrompt>("SavePrompt");
    checks.add<resources::RemoteSource>("RemoteSource");
    checks.add<providers::SaveProvider>("SaveProvider");
    checks.add<providers::SwitchProvider>("SwitchProvider");
    checks.add<providers::PlatformProviderRequest>("PlatformProviderRequest");
    checks.add<backup::Remote>("Remote");
    checks.add<backup::RemoteVersion>("RemoteVersion");
    checks.add<resources::SaveServer>("SaveServer");
    checks.add<resources::SaveProject>("SaveProject");
    checks.add<api::UserKeyCreateRequest>("UserKeyCreateRequest");
    checks.add<api::UserKeyUpdateRequest>("UserKeyUpdateRequest");
    checks.describe<SettingsPatch>("SettingsPatch");
}

}  // namespace kavex::commands
