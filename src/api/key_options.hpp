#pragma once
// What the platform lets the user do with personal keys. Deployments that do
// not offer the options, or refuse them to the desktop's token, give the one
// fixed unsupported value instead of an error.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "core/error.hpp"

namespace kavex::api {

KeyOptions unsupported_key_options();
Result<KeyOptions> decode_key_options(std::uint16_t status, std::string_view body);
// No retry hint is taken; every error leaves without the token.
boost::asio::awaitable<Result<KeyOptions>> fetch_key_options(const ApiClient& client, SecretString token);

}  // namespace kavex::api
