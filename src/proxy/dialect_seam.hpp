#pragma once
// The conversion between dialects as the proxy calls it, served by the
// dialect library through the Chat Completions hub.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "proxy/usage_scan.hpp"

namespace kavex::proxy {

// A client request of dialect `from` as a non-streaming request of dialect `to` for `model`.
Result<json::Value> convert_request(std::string_view from, std::string_view to, const json::Value& body,
                                    std::string_view model);
// A provider answer of dialect `provider` as an answer of dialect `client`;
// `usage` is what the provider dialect's usage reader found in the answer.
Result<json::Value> convert_response(std::string_view client, std::string_view provider, const json::Value& answer,
                                     std::string_view model, const std::optional<TokenUsage>& usage);
// The whole event stream of a converted answer in the client's dialect.
Result<std::string> synthesize_stream(std::string_view client, const json::Value& answer);

}  // namespace kavex::proxy
