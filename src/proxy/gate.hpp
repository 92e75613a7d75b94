#pragma once
// The pure checks of a request before anything goes upstream: the access
// token, the aggregate model and the upstream URL.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/types.hpp"
#include "core/url.hpp"
#include "proxy/config.hpp"
#include "proxy/response.hpp"
#include "settings/settings_records.hpp"

namespace kavex::proxy {

// A stored token shorter than this admits nothing (an empty or edited token
// must not turn "Bearer " into a pass); the start replaces it.
inline constexpr std::size_t kMinAccessTokenLength = 32;

// True when the request carries the proxy's token: no `origin` header, and the
// first usable of Bearer `authorization`, `x-api-key`, `x-goog-api-key`
// equals the token (compared in constant time).
bool check_access_token(std::span<const HeaderView> headers, std::string_view token) noexcept;
bool check_access_token(const HeaderPairs& headers, std::string_view token) noexcept;

// The target of an aggregate model id, none for an ordinary model, or a refusal.
Result<std::optional<StackTarget>> resolve_aggregate_model(
    const std::map<std::string, std::map<std::string, StackTarget>>& stacks, std::string_view client,
    std::string_view model);

// The absolute upstream URL for a provider (its `base_url` and `model` final)
// and an endpoint beginning with "/".
Result<std::string> build_upstream_url(const settings::LocalProvider& provider, std::string_view endpoint);
// The same from the parts that matter (base URL, provider dialect and model),
// parsed, with `suffix` (a query such as "?alt=sse") added to its text.
Result<url::Url> build_upstream_url(std::string_view base_url, std::string_view dialect, std::string_view model,
                                    std::string_view endpoint, std::string_view suffix = {});

// An upstream URL worked out once, when the proxy's state is built: a
// provider's URL does not depend on the model outside Gemini's dialect, so
// each request finds it ready instead of building and parsing it anew.
// Each request to it shares it rather than copying its text and parsed form,
// and may outlive the state that made it.
struct PreparedUrl : http::SharedUrl {
    PreparedUrl(std::string_view endpoint, url::Url u) : http::SharedUrl(std::move(u)), endpoint(endpoint) {}
    std::string_view endpoint;  // as the client sends it (a literal)
};
using PreparedUrls = std::vector<std::shared_ptr<const PreparedUrl>>;
// The URLs of every endpoint a provider of `dialect` at `base_url` can take;
// none for Gemini's dialect (its path holds the model).
PreparedUrls prepare_upstream_urls(std::string_view base_url, std::string_view dialect);
// The prepared URL of the endpoint, shared; none when it was not prepared.
std::shared_ptr<const PreparedUrl> prepared_upstream_url(const PreparedUrls& urls, std::string_view endpoint) noexcept;

}  // namespace kavex::proxy
