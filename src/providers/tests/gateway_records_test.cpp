// The reader of save_provider_gateway's argument.

#include <gtest/gtest.h>

#include "providers/gateway_records.hpp"

using namespace kavex;
using namespace kavex::providers;

namespace {

std::string read_gateway(std::string_view text) {
    auto r = read_save_gateway(json::parse_json_value(text).value());
    if (!r) return "ERR " + r.error().display();
    return "OK " + json::to_compact(*r).value();
}

}  // namespace

TEST(GatewayRecords, SaveGateway) {
    struct Row {
        const char* input;
        std::string expected;
    };
    const Row rows[] = {
        {R"({"name":"gw","clients":{"codex":{"base_url":"https://g.example/v1","model":"m"},)"
         R"("claude":["https://g.example","c","anthropic"]},"unknown":true})",
         R"(OK {"id":null,"expected_revision":null,"name":"gw","api_key":null,"clients":{)"
         R"("claude":{"base_url":"https://g.example","model":"c","api_format":"anthropic"},)"
         R"("codex":{"base_url":"https://g.example/v1","model":"m","api_format":null}}})"},
        {R"(["g1","r1","gw","sk",{}])",
         R"(OK {"id":"g1","expected_revision":"r1","name":"gw","api_key":"sk","clients":{}})"},
        {R"([null,null,"gw",null])", "ERR invalid length 4, expected struct SaveGateway with 5 elements"},
        {R"({"name":"gw"})", "ERR missing field `clients`"},
        {R"({"name":"gw","clients":null})", "ERR invalid type: null, expected a map"},
        {R"({"name":"gw","clients":{"codex":{"base_url":"u"}}})", "ERR missing field `model`"},
        {R"({"name":"gw","clients":{"codex":["u","m"]}})",
         "ERR invalid length 2, expected struct ClientConfig with 3 elements"},
        {R"({"name":"gw","clients":{"codex":{"base_url":"u","model":null}}})",
         "ERR invalid type: null, expected a string"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_gateway(row.input), row.expected) << row.input;
}
