/*
 * Builds the console logger from two environment variables and sets its levels.
 * install_console_logging() first makes the logger the process default, then has
 * parse_log_filter() turn the filter text into one global level and a map of per-logger levels,
 * which it hands to spdlog's registry. Text that names no known level changes nothing.
 */
#include "shell/logging.hpp"

#include <spdlog/details/registry.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>

#include "core/text.hpp"

namespace kavex::shell {

namespace {

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    using spdlog::level::level_enum;
    struct Entry {
        std::string_view name;
        level_enum level;
    };
    static constexpr Entry entries[] = {
        {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
        {"warn", level_enum::warn},   {"error", level_enum::err},   {"critical", level_enum::critical},
        {"off", level_enum::off},
    };
    // Matching is exact and case-sensitive: "warn" is found, "WARN" and "warning" are not.
    for (const auto& e : entries)
        if (e.name == name) return e.level;
    return std::nullopt;
}

}  // namespace

// Works through the items from left to right, and a later one replaces an earlier one for the same
// target. "warn,proxy=debug" first sets the global level, then stores debug for "proxy";
// "info,debug" ends at debug.
LogFilter parse_log_filter(std::string_view directives) {
    LogFilter filter;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view item = trim_unicode_space(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(item)) filter.global = *level;
            continue;
        }
        std::string_view name = trim_unicode_space(item.substr(0, eq));
        auto level = level_named(trim_unicode_space(item.substr(eq + 1)));
        if (!name.empty() && level) filter.loggers.insert_or_assign(std::string(name), *level);
    }
    return filter;
}

// The content does not matter: NO_COLOR=0 turns colour off just as 1 does.
bool colour_wanted(const char* no_color_value) { return no_color_value == nullptr || no_color_value[0] == '\0'; }

void install_console_logging() {
    // Automatic: colour codes only when standard output is a terminal.
    auto mode = colour_wanted(std::getenv("NO_COLOR")) ? spdlog::color_mode::automatic : spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("kavex", std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
    // This has to precede set_levels(), which adjusts the loggers already registered.
    spdlog::set_default_logger(logger);

    const char* directives = std::getenv(kLogFilterVariable);
    LogFilter filter = parse_log_filter(directives != nullptr ? directives : "");
    spdlog::details::registry::log_levels levels;
    for (const auto& [name, level] : filter.loggers) levels.emplace(name, level);
    auto global = filter.global;
    spdlog::details::registry::instance().set_levels(std::move(levels), &global);
}

}  // namespace kavex::shell
