/*
 * Pins down how a directive text becomes a global level with levels per logger, and when log
 * output is coloured.
 */
#include <gtest/gtest.h>

#include "shell/logging.hpp"

using namespace kavex::shell;
using spdlog::level::level_enum;

TEST(LogFilter, DirectivesOrWarningsAndErrors) {
    struct Row {
        const char* directives;
        level_enum global;
        std::map<std::string, level_enum> loggers;
    };
    // Bad parts are dropped one by one and the good ones kept. Level names are lower case only,
    // and the last global level wins, so "trace,off" gives off.
    const Row rows[] = {
        {"", level_enum::warn, {}},
        {"garbage", level_enum::warn, {}},
        {"INFO", level_enum::warn, {}},
        {"info", level_enum::info, {}},
        {" error , proxy=debug", level_enum::err, {{"proxy", level_enum::debug}}},
        {"proxy=debug,bad=loud,=info", level_enum::warn, {{"proxy", level_enum::debug}}},
        {"trace,off", level_enum::off, {}},
    };
    for (const auto& r : rows) {
        auto f = parse_log_filter(r.directives);
        EXPECT_EQ(f.global, r.global) << r.directives;
        EXPECT_EQ(f.loggers, r.loggers) << r.directives;
    }
}

// Null stands for an unset variable, and an empty value counts the same.
TEST(LogFilter, ColourUnlessNoColorHasAValue) {
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_FALSE(colour_wanted("1"));
}
