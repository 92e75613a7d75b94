#pragma once
// The official services' fixed addresses, the client every authorisation call
// goes through, the reader of their JSON answers (capped, wiped), and the
// Copilot API token a GitHub account's access token buys.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/secret.hpp"
#include "official/account.hpp"
#include "official/endpoints.hpp"

namespace kavex::official {

inline constexpr std::size_t kOfficialAnswerLimit = 1'048'576;


// No redirects, 30 s per request, its own user agent.
Result<http::Client> official_auth_client(const http::Network& network);

// The body of an authorisation answer as one JSON value, at most 1 MiB; the
// bytes are wiped whatever the outcome.
boost::asio::awaitable<Result<json::Value>> read_official_json(http::Response& response);

// A JSON answer that carries tokens: its texts are wiped when it goes.
class WipedJson {
public:
    explicit WipedJson(json::Value v) : v_(std::move(v)) {}
    WipedJson(WipedJson&& o) noexcept : v_(std::move(o.v_)) {}
    WipedJson& operator=(WipedJson&&) = delete;
    ~WipedJson();
    const json::Value& operator*() const noexcept { return v_; }
    const json::Value* operator->() const noexcept { return &v_; }

private:
    json::Value v_;
};

// read_official_json, the value wiped when it goes.
boost::asio::awaitable<Result<WipedJson>> read_official_secret_json(http::Response& response);

// A Copilot API base as a token answer names it: https, port 443, the default
// host or a host under its domain, nothing else. Trailing "/" removed.
Result<std::string> check_copilot_endpoint(std::string_view text, std::string_view default_base);

// Fetches a Copilot API token for a GitHub access token.
boost::asio::awaitable<Result<Copilot>> fetch_copilot_token(const http::Client& client,
                                                            const OfficialEndpoints& endpoints,
                                                            const SecretString& github_token, std::int64_t now);

}  // namespace kavex::official
