#pragma once
// Official accounts as upstreams: a fresh bearer token, the base URL and the
// account id header for a ChatGPT account, a short-lived Copilot API token
// for a GitHub account, with the account table loaded and saved under the
// official accounts' lock; and the request edits those upstreams need.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/secret.hpp"
#include "official/account.hpp"
#include "proxy/response.hpp"

namespace kavex::proxy {

struct ProxyState;

// The fixed endpoints (settings of this program; tests point them at fakes).
struct OfficialEndpoints {
    std::string github_api = "https://api.github.com";
    std::string copilot_api = "https://api.githubcopilot.com";
    std::string copilot_domain = "githubcopilot.com";
    std::string openai_auth = "https://auth.openai.com";
    std::string chatgpt_codex = "https://chatgpt.com/backend-api/codex";
    std::string openai_client_id;
};

// What subsystem 27 lends the refresh: the local Codex CLI login, and the
// account a token answer describes. None: the step is refused.
struct OfficialServices {
    std::function<Result<official::Account>()> read_codex_cli_login;
    std::function<Result<official::Account>(const json::Value& answer)> account_from_token_response;
    std::function<std::int64_t()> now_unix_seconds;
};

struct OfficialUpstream {
    std::string kind;
    SecretString token;
    std::string base_url;
    std::optional<std::string> account_id;
};

// The upstream of an official provider, or the response that ends the request.
boost::asio::awaitable<std::variant<OfficialUpstream, ProxyResponse>> resolve_official_upstream(
    const ProxyState& state, const std::string& provider_id, bool cross, bool stream, std::string_view endpoint);

// A Copilot API base URL as the token answer gives it: https, port 443, a host
// under the Copilot domain, nothing else. Without trailing "/" or a refusal.
Result<std::string> check_copilot_endpoint(std::string_view text, std::string_view domain);

// The body edits of an official upstream, made before the body is written.
void apply_official_body_edits(const OfficialUpstream& upstream, json::Value& body);
// Its headers, after the passed-through client headers and before the credential.
void add_official_headers(const OfficialUpstream& upstream, const json::Value& body, http::Request& request);

}  // namespace kavex::proxy
