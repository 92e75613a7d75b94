#pragma once
// The address rule of a provider bound to a platform line, the reduction of
// an address to its line root, and the check of a provider's advanced
// options against its client. Pure: no file, vault or network.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/toml/document.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

// The protocol stored with a provider of the client: the chosen one when the
// client accepts it, the client's default when none (or "") is chosen.
Result<std::string> normalize_client_api_format(std::string_view client, std::optional<std::string_view> api_format);

// The field check of a provider a user defines: client, protocol, name,
// model and address. Gives the address in its normal form without trailing "/".
Result<std::string> validate_local_provider_fields(std::string_view client, std::optional<std::string_view> api_format,
                                                   std::string_view name, std::string_view model,
                                                   std::string_view base_url);

// The provider's API base URL on the line: the requested one when given (it
// must stay on the line's origin and under its path), else the line's default
// for the API format.
Result<std::string> normalize_provider_base_url(std::string_view line_base_url, std::string_view api_format,
                                                std::optional<std::string_view> requested);

// Trailing "/" removed, then every trailing "/v1".
std::string strip_v1_suffix(std::string_view url);

Status validate_provider_advanced(std::string_view client, const settings::ProviderAdvanced& advanced,
                                  const std::vector<std::string>& models);

// Writes the options that are set into Codex's config.toml (the active
// profile's table when the root names one), keeping everything else of the
// document; `review_model` is written in place of the options' own. Options
// that are not set are neither written nor removed.
Status apply_codex_advanced_options(toml::Document& document, const settings::ProviderAdvanced& advanced,
                                    const std::optional<std::string>& review_model);

}  // namespace kavex::providers
