#include <gtest/gtest.h>

#include "proxy/config.hpp"
#include "proxy/status_records.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::proxy;
using kavex::testing::RecordCase;

namespace {

constexpr const char* kDefaultCircuit =
    R"("circuit":{"failureThreshold":4,"successThreshold":2,"timeoutSeconds":60,"errorRateThreshold":0.6,"minRequests":10})";

std::string with_defaults(const char* port) {
    return std::string(R"({"stacks":{},"port":)") + port + R"(,"routes":{},"fallback_on_http_error":false,"prices":{},)" +
           kDefaultCircuit + "}";
}

}  // namespace

TEST(LocalProxyConfig, ReadingCases) {
    const std::string minimal = with_defaults("15721");
    const std::string port80 = with_defaults("80");
    const RecordCase rows[] = {
        {R"({"port":15721,"routes":{}})", minimal.c_str()},
        {R"([{},15721,{}])", minimal.c_str()},
        {R"({"port":80,"routes":{}})", port80.c_str()},
        {R"({})", "ERR missing field `port` at line 1 column 2"},
        {R"({"routes":{}})", "ERR missing field `port` at line 1 column 13"},
        {R"({"port":1})", "ERR missing field `routes` at line 1 column 10"},
        {R"([])", "ERR invalid length 1, expected struct Config with 6 elements at line 1 column 2"},
        {R"([{}])", "ERR invalid length 1, expected struct Config with 6 elements at line 1 column 4"},
        {R"([{},1])", "ERR invalid length 2, expected struct Config with 6 elements at line 1 column 6"},
        {R"({"port":65536,"routes":{}})", "ERR invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1,"routes":{}})", "ERR invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":15721.0,"routes":{}})",
         "ERR invalid type: floating point `15721.0`, expected u16 at line 1 column 15"},
        {R"({"port":1,"routes":{},"Port":2})",
         "ERR unknown field `Port`, expected one of `stacks`, `port`, `routes`, `fallback_on_http_error`, `prices`, "
         "`circuit` at line 1 column 28"},
        // A strict record refuses the unknown key before looking at what follows it.
        {R"({"x":[1,}]})",
         "ERR unknown field `x`, expected one of `stacks`, `port`, `routes`, `fallback_on_http_error`, `prices`, "
         "`circuit` at line 1 column 4",
         "BAD INPUT"},
        {R"({"port":1,"routes":{},"circuit":null})",
         "ERR invalid type: null, expected struct CircuitBreakerConfig at line 1 column 36"},
        {R"({"port":1,"routes":{},"stacks":null})", "ERR invalid type: null, expected a map at line 1 column 35"},
        {R"({"port":1,"routes":{},"circuit":{"failureThreshold":1,"successThreshold":1,"timeoutSeconds":1,)"
         R"("errorRateThreshold":1}})",
         "ERR missing field `minRequests` at line 1 column 117"},
        {R"({"port":1,"routes":{},"circuit":{"failureThreshold":-4,"successThreshold":1,"timeoutSeconds":1,)"
         R"("errorRateThreshold":1,"minRequests":1}})",
         "ERR invalid value: integer `-4`, expected u32 at line 1 column 54"},
        {R"({"port":1,"routes":{},"circuit":{"failureThreshold":4.5}})",
         "ERR invalid type: floating point `4.5`, expected u32 at line 1 column 55"},
        {R"({"port":1,"routes":{},"circuit":[1,1,60.5,1,1]})",
         "ERR invalid type: floating point `60.5`, expected u64 at line 1 column 41"},
        {R"({"port":1,"routes":{},"circuit":[1,1,1]})",
         "ERR invalid length 3, expected struct CircuitBreakerConfig with 5 elements at line 1 column 39"},
        {R"({"port":1,"routes":{},"stacks":{"codex":{"m":{"provider":"p","model":"x","extra":1}}}})",
         "ERR unknown field `extra`, expected `provider` or `model` at line 1 column 80"},
        {R"({"port":1,"routes":{},"stacks":{"codex":{"m":{"provider":"p"}}}})",
         "ERR missing field `model` at line 1 column 61"},
        {R"({"port":1,"routes":{},"stacks":{"codex":[]}})",
         "ERR invalid type: sequence, expected a map at line 1 column 40"},
        {R"({"port":1,"routes":{},"prices":{"k":{"input_micro_usd_per_million":0,"output_micro_usd_per_million":0,)"
         R"("cache_read_micro_usd_per_million":0,"cache_write_micro_usd_per_million":0,"x":0}}})",
         "ERR unknown field `x`, expected one of `input_micro_usd_per_million`, `output_micro_usd_per_million`, "
         "`cache_read_micro_usd_per_million`, `cache_write_micro_usd_per_million` at line 1 column 180"},
        {R"({"port":1,"routes":{},"prices":{"k":[1,2,3]}})",
         "ERR invalid length 3, expected struct Pricing with 4 elements at line 1 column 43"},
        {R"({"port":1,"routes":{},"port":2})", "ERR duplicate field `port` at line 1 column 28", "SKIP"},
        {R"({"port":1,"routes":{}} x)", "ERR trailing characters at line 1 column 24", "BAD INPUT"},
        {R"("config")", "ERR invalid type: string \"config\", expected struct Config at line 1 column 8"},
    };
    kavex::testing::expect_cases<LocalProxyConfig>(rows);
}

TEST(LocalProxyConfig, CircuitToleratesUnknownKeysAndWholeRates) {
    auto c = parse_local_proxy_config_json(
                 R"({"port":1,"routes":{"codex":["b","a"],"claude":[]},"circuit":{"failureThreshold":3,)"
                 R"("failure_threshold":9,"successThreshold":1,"timeoutSeconds":5,"errorRateThreshold":1,"minRequests":2}})")
                 .value();
    EXPECT_EQ(c.circuit, (CircuitBreakerConfig{3, 1, 5, 1.0, 2}));
    EXPECT_EQ(c.routes.at("codex"), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(c.routes.at("claude").empty());
    // Values outside the proxy's own limits are the saver's business, not the reader's.
    auto wild = parse_local_proxy_config_json(
                    R"({"port":0,"routes":{},"circuit":[0,0,0,5,0],"prices":{"k":[0,0,0,18446744073709551615]}})")
                    .value();
    EXPECT_EQ(wild.circuit.error_rate_threshold, 5.0);
    EXPECT_EQ(wild.prices.at("k").cache_write_micro_usd_per_million, 18446744073709551615ull);
}

TEST(LocalProxyConfig, PrettyFileBytesAndRoundTrip) {
    LocalProxyConfig c;
    c.port = 15721;
    c.stacks["codex"]["gpt-5"] = StackTarget{"relay", "gpt-5-codex"};
    c.routes["codex"] = {"relay", "official-codex-a"};
    c.routes["claude"] = {};
    c.fallback_on_http_error = true;
    c.prices["relay/gpt-5"] = Pricing{1250000, 10000000, 125000, 0};
    // The file's exact bytes: sorted maps, two-space indentation, no trailing newline.
    EXPECT_EQ(json::to_pretty(c).value(), R"({
  "stacks": {
    "codex": {
      "gpt-5": {
        "provider": "relay",
        "model": "gpt-5-codex"
      }
    }
  },
  "port": 15721,
  "routes": {
    "claude": [],
    "codex": [
      "relay",
      "official-codex-a"
    ]
  },
  "fallback_on_http_error": true,
  "prices": {
    "relay/gpt-5": {
      "input_micro_usd_per_million": 1250000,
      "output_micro_usd_per_million": 10000000,
      "cache_read_micro_usd_per_million": 125000,
      "cache_write_micro_usd_per_million": 0
    }
  },
  "circuit": {
    "failureThreshold": 4,
    "successThreshold": 2,
    "timeoutSeconds": 60,
    "errorRateThreshold": 0.6,
    "minRequests": 10
  }
})");
    kavex::testing::expect_round_trip(c);
    auto again = parse_local_proxy_config_json(json::to_pretty(c).value()).value();
    EXPECT_EQ(json::to_compact(again).value(), json::to_compact(c).value());
}

TEST(ProxyStatusRecords, WrittenForms) {
    CircuitSnapshot s{CircuitState::HalfOpen, 0, 1, 12, 5};
    EXPECT_EQ(json::to_compact(s).value(),
              R"({"state":"half_open","consecutiveFailures":0,"consecutiveSuccesses":1,"totalRequests":12,)"
              R"("failedRequests":5})");

    UsageRow priced{"2026-03-01T08:15:30.250+00:00", "codex", "relay", "gpt-5", 200, 10, 20, std::nullopt, 0,
                    nano_usd_to_usd(1234567), true};
    UsageRow unknown{"2026-03-01T08:15:29+00:00", "claude", "p", "m", 502, {}, {}, {}, {}, {}, false};
    EXPECT_EQ(json::to_compact(priced).value(),
              R"({"time":"2026-03-01T08:15:30.250+00:00","client":"codex","provider":"relay","model":"gpt-5",)"
              R"("status":200,"input_tokens":10,"output_tokens":20,"cache_read_tokens":null,"cache_write_tokens":0,)"
              R"("estimated_usd":0.001234567,"complete":true})");
    EXPECT_EQ(json::to_compact(unknown).value(),
              R"({"time":"2026-03-01T08:15:29+00:00","client":"claude","provider":"p","model":"m","status":502,)"
              R"("input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,)"
              R"("estimated_usd":null,"complete":false})");

    EXPECT_EQ(json::to_compact(UsageTotals{}).value(),
              R"({"requests":0,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
              R"("estimated_usd":0.0,"unpriced_requests":0,"recent":[]})");
}
