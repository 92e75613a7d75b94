#pragma once
// The program's console log: standard output, colour codes only on a terminal
// and unless NO_COLOR is set to a non-empty value (a log kept in a file has
// none), and levels chosen by the comma-separated directives of KAVEX_LOG
// ("info", "warn,proxy=debug"); when it is unset or holds no valid directive,
// warnings and errors pass.

#include <spdlog/common.h>

#include <map>
#include <string>
#include <string_view>

namespace kavex::shell {

inline constexpr const char* kLogFilterVariable = "KAVEX_LOG";

struct LogFilter {
    spdlog::level::level_enum global = spdlog::level::warn;
    // Levels of named loggers.
    std::map<std::string, spdlog::level::level_enum> loggers;
};

// Directives: "LEVEL" for every logger, "NAME=LEVEL" for one; levels are
// trace, debug, info, warn, error, critical and off. Invalid directives are skipped.
LogFilter parse_log_filter(std::string_view directives);

// Colour codes are allowed unless the value is set and not empty.
bool colour_wanted(const char* no_color_value);

// Installs the process-wide console logger from the environment. Called once, first thing at start.
void install_console_logging();

}  // namespace kavex::shell
