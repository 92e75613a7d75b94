#pragma once
// The word of the launch command: which tool it starts.

#include <string_view>

#include "core/error.hpp"

namespace kavex::diagnose {

inline constexpr std::string_view kUnknownLaunchTarget = "仅支持启动 Codex App 或 Claude Code";

enum class LaunchTarget : unsigned char { codex_app, claude_code };

// Exactly "codex" or "claude" (no trimming, no other case); anything else is
// refused before anything starts.
Result<LaunchTarget> parse_launch_target(std::string_view agent);

}  // namespace kavex::diagnose
