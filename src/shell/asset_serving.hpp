#pragma once
// How a page request of the web view becomes a response from the embedded
// assets: path to key, fallbacks to the start page, media type, and the
// content security policy that pages carry.

#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace kavex::shell {

struct AssetResponse {
    std::string key;  // the asset answered
    std::string body;
    std::string media_type;
    std::optional<std::string> content_security_policy;  // only for pages
};

// Percent-decodes a path; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view path);

// The media type for a requested path and the bytes answered.
std::string media_type_for(std::string_view requested_path, std::string_view body);

// The policy of a page: the configured directives, with 'self' and the page's
// script hashes in script-src.
std::string page_content_security_policy(const SecurityConfig& security, const AssetStore& assets,
                                         std::string_view page_key);

// `path` is the request's path component (no query, no fragment). Nothing only
// when the table lacks even the start page.
std::optional<AssetResponse> resolve_asset_request(const AssetStore& assets, const SecurityConfig& security,
                                                   std::string_view path);

}  // namespace kavex::shell
