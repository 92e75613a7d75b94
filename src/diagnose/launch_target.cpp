#include "diagnose/launch_target.hpp"

#include "diagnose/refusal.hpp"

namespace kavex::diagnose {

Result<LaunchTarget> parse_launch_target(std::string_view agent) {
    if (agent == "codex") return LaunchTarget::codex_app;
    if (agent == "claude") return LaunchTarget::claude_code;
    return refusal(kUnknownLaunchTarget, RefusalReason::unsupported);
}

}  // namespace kavex::diagnose
