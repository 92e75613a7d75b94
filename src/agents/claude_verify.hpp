#pragma once
// The live check of a Claude Code binding: one small streamed Anthropic
// Messages request to the line, accepted only when it brings back a complete,
// well-formed text answer. The key goes only into the Authorization header; a
// redirect is answered as a failure, never followed with the key.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "core/error.hpp"

namespace kavex::agents {

boost::asio::awaitable<Status> verify_claude_messages(const api::ApiClient& client, std::string relay_base_url,
                                                      std::string key, std::string model);

}  // namespace kavex::agents
