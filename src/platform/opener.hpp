#pragma once
// Hands an address or a path to the desktop's default handler.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::platform {

// Runs the desktop's opener with the target as its single argument (an
// argument vector, never a shell): xdg-open, or `gio open` where xdg-open is
// missing. Waits up to `patience` for the opener: a non-zero exit in that time
// is a failure; an opener still running then has accepted the request and is
// left to finish on its own. The failure is the facility's own description.
std::expected<void, std::string> open_with_default_handler(
    std::string_view target, std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

// The same with an explicit list of opener commands, each tried in order while
// the previous one is not installed (for tests).
std::expected<void, std::string> open_with_openers(std::string_view target,
                                                   const std::vector<std::vector<std::string>>& openers,
                                                   std::chrono::milliseconds patience);

}  // namespace kavex::platform
