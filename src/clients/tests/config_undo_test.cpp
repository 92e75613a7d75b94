// The undo record of agent management, read from text and from a value.

#include <gtest/gtest.h>

#include "clients/config_undo.hpp"

using namespace kavex;
using namespace kavex::clients;

namespace {

TEST(ConfigUndo, ReadsBothRoads) {
    struct Row {
        const char* text;
        const char* expected;  // "ok" or the reading error's message (text road)
    };
    const Row rows[] = {
        {"[[],[]]", "ok"},
        {R"({"files":[["a",null,[104,105]]],"registry":[["k",null,"v"]]})", "ok"},
        {R"({"files":[["a",[0,255],[]]],"registry":[]})", "ok"},
        {R"({"files":[["a",null,[],1]],"registry":[]})", "trailing characters"},
        {R"({"files":[["a",null]],"registry":[]})", "invalid length 2, expected a tuple of size 3"},
        {R"({"files":[["a",null,[256]]],"registry":[]})", "invalid value: integer `256`, expected u8"},
        {R"({"files":[["a",null,[-1]]],"registry":[]})", "invalid value: integer `-1`, expected u8"},
        {R"({"files":[["a",null,[1.5]]],"registry":[]})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"files":[],"registry":[["k",5,"v"]]})", "invalid type: integer `5`, expected a string"},
        {R"({"files":[]})", "missing field `registry`"},
    };
    for (const auto& row : rows) {
        auto text = parse_config_undo(row.text);
        EXPECT_EQ(text ? "ok" : text.error().message, row.expected) << row.text;
        auto value = json::parse_json_value(row.text).value();
        auto from_value = config_undo_from_value(value);
        EXPECT_EQ(from_value.has_value(), text.has_value()) << row.text;
        if (text && from_value) {
            EXPECT_EQ(*text, *from_value);
        }
    }
    auto undo = parse_config_undo(R"({"files":[["a",null,[104,105]]],"registry":[["k","old","v"]]})").value();
    EXPECT_FALSE(std::get<1>(undo.files[0]));
    EXPECT_EQ(json::to_compact(undo).value(), R"({"files":[["a",null,[104,105]]],"registry":[["k","old","v"]]})");
    EXPECT_EQ(config_undo_from_value(json::to_value(undo).value()).value(), undo);
}

}  // namespace
