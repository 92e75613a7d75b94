#include <gtest/gtest.h>

#include "account/read_state.hpp"

using namespace kavex;
using namespace kavex::account;

TEST(ReadState, ReadingRules) {
    struct Row {
        const char* input;
        const char* result;  // compact text of the record, or the failure
    };
    const Row rows[] = {
        {R"({"initialized":true,"baseline_ids":["b","a","a"],"acknowledged_ids":["x","x"]})",
         R"({"initialized":true,"baseline_ids":["a","b"],"acknowledged_ids":["x","x"]})"},
        {R"({"acknowledged_ids":[],"version":{"a":[1,null,[2.5]]},"baseline_ids":[],"initialized":false})",
         R"({"initialized":false,"baseline_ids":[],"acknowledged_ids":[]})"},
        {R"([true,["",""],[""]])", R"({"initialized":true,"baseline_ids":[""],"acknowledged_ids":[""]})"},
        {R"({})", "missing field `initialized` at line 1 column 2"},
        {R"({"initialized":true})", "missing field `baseline_ids` at line 1 column 20"},
        {R"({"initialized":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
        {R"({"acknowledged_ids":null})", "invalid type: null, expected a sequence at line 1 column 24"},
        {R"({"baseline_ids":[7]})", "invalid type: integer `7`, expected a string at line 1 column 18"},
        {R"({"initialized":true,"initialized":true})", "duplicate field `initialized` at line 1 column 33"},
        {R"([true,[]])", "invalid length 2, expected struct ReadState with 3 elements at line 1 column 9"},
        {R"(null)", "invalid type: null, expected struct ReadState at line 1 column 4"},
    };
    for (const auto& row : rows) {
        auto r = parse_read_state_json(row.input);
        EXPECT_EQ(r ? json::to_compact(*r).value() : r.error().display(), row.result) << row.input;
        // A parsed value reads alike, without the position.
        auto v = json::parse_json_value(row.input);
        if (!v || std::string_view(row.input).find("\"initialized\":true,\"initialized\"") != std::string_view::npos)
            continue;
        auto rv = json::from_value<ReadState>(*v);
        std::string expected = row.result;
        if (auto at = expected.find(" at line "); at != std::string::npos) expected.resize(at);
        EXPECT_EQ(rv ? json::to_compact(*rv).value() : rv.error().display(), expected) << row.input;
    }
}
